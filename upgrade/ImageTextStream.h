// ImageTextStream: a seekable input stream over text held elsewhere, so that
// an image read whole into memory is checked and streamed without a second
// copy of its megabytes of text (a string stream copies what it is given).
//
// The text must outlive the stream and stay unchanged while it is read. Like
// any stream, one thread at a time; no locks. Failure shows in the stream
// state, as with a string stream: reading past the end sets eof, a seek
// outside the text fails.
#pragma once

#include <istream>
#include <streambuf>
#include <string_view>

namespace Qel {

namespace detail {

// Reads straight from the caller's characters; never writes to them.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
        off_type base = 0;
        if (dir == std::ios_base::cur) base = gptr() - eback();
        if (dir == std::ios_base::end) base = egptr() - eback();
        const off_type target = base + offset;
        if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

// Holds the buffer so that it exists before the stream that reads it.
struct TextBufferHolder {
    explicit TextBufferHolder(std::string_view text) : buffer(text) {}
    TextBuffer buffer;
};

}  // namespace detail

class ImageTextStream : private detail::TextBufferHolder, public std::istream {
public:
    explicit ImageTextStream(std::string_view text) : detail::TextBufferHolder(text), std::istream(&buffer) {}
    ImageTextStream(const ImageTextStream&) = delete;
    ImageTextStream& operator=(const ImageTextStream&) = delete;
};

}  // namespace Qel

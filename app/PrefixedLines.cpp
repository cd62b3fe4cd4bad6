/*
 * Buffers everything written and hands on only complete lines, each after the prefix. overflow and
 * xsputn just append to `pending_`; sync cuts off the finished lines and sends them to the target
 * in one write under the shared lock, keeping any unfinished tail for the next flush.
 */
#include "app/PrefixedLines.h"

#include <ostream>
#include <utility>

PrefixedLines::PrefixedLines(std::ostream& target, std::mutex& target_lock, std::string prefix)
    : target_(target), target_lock_(target_lock), prefix_(std::move(prefix)) {}

PrefixedLines::~PrefixedLines() {
    if (pending_.empty()) return;
    // The added line end lets sync send a last line that was never ended.
    pending_.push_back('\n');
    sync();
}

PrefixedLines::int_type PrefixedLines::overflow(int_type c) {
    // End-of-file is not stored; not_eof answers success so the stream does not go bad.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    return c;
}

std::streamsize PrefixedLines::xsputn(const char* text, std::streamsize count) {
    pending_.append(text, static_cast<std::size_t>(count));
    return count;
}

int PrefixedLines::sync() {
    std::string lines;
    std::size_t start = 0;
    for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
        // A line with no text (end equals start) is dropped: with prefix "[P] ", "a\n\nb" sends
        // "[P] a\n" and keeps "b" pending.
        if (end > start) lines.append(prefix_).append(pending_, start, end - start).push_back('\n');
        start = end + 1;
    }
    // Only what was sent is erased; text after the last line end waits.
    pending_.erase(0, start);
    if (!lines.empty()) {
        const std::lock_guard<std::mutex> lock(target_lock_);
        target_ << lines << std::flush;
    }
    return 0;
}

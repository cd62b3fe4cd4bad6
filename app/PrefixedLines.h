// PrefixedLines: a stream buffer that hands what is written to it on to
// another stream a whole line at a time, each line after a prefix ("[PORT] "),
// so that the lines of several systems' runs can share one terminal and
// still say whose they are. Empty lines are left out: between other systems'
// lines they would separate nothing.
//
// Lines go on when the stream is flushed (or the buffer is destroyed, which
// ends a last line without its line end); everything that came together
// goes to the target in one write under `target_lock`, the lock every writer
// of the target holds, so lines never mix.
//
// Threads: the buffer itself is used by one thread at a time (its owner
// serialises its writes); the target is shared. Output errors are ignored.
#pragma once

#include <iosfwd>
#include <mutex>
#include <streambuf>
#include <string>

class PrefixedLines : public std::streambuf {
public:
    PrefixedLines(std::ostream& target, std::mutex& target_lock, std::string prefix);
    ~PrefixedLines() override;
    PrefixedLines(const PrefixedLines&) = delete;
    PrefixedLines& operator=(const PrefixedLines&) = delete;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    std::ostream& target_;
    std::mutex& target_lock_;
    const std::string prefix_;
    std::string pending_;  // written, not yet handed on
};

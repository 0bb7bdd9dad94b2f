// printed_lines.h - standard output lines of one step collected and handed
// to stdio in one piece.
//
// Each comparison of a call prints short "i = N" lines; one stdio call for
// each costs more than deciding the comparison. While a PrintedLines object
// lives on a thread, printLines() there appends to it instead. It hands what
// it holds to stdout, in one fwrite and in the order printed, when it has no
// room left, before the module writes any log message (module_log.h), and
// when it ends. Nothing else reaches standard output from that thread in
// between, so stdout receives the same bytes in the same order relative to
// the log as line-by-line writes would give, also on a terminal.
#ifndef QV_PRINTED_LINES_H
#define QV_PRINTED_LINES_H

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace qv {

class PrintedLines {
  public:
    // collect false: the object collects nothing and lines are printed at
    // once, as without it.
    explicit PrintedLines(bool collect = true) : active_(collect) {
        if (!active_) return;
        outer_ = current();
        current() = this;
    }
    ~PrintedLines() {
        if (!active_) return;
        flush();
        current() = outer_;
    }
    PrintedLines(const PrintedLines&) = delete;
    PrintedLines& operator=(const PrintedLines&) = delete;

    // Hands the lines held so far to stdout.
    void flush() {
        if (used_ > 0) std::fwrite(bytes_, 1, used_, stdout);
        used_ = 0;
    }

    // Holds text of length n, after flushing when it does not fit the room
    // left; a text longer than the whole buffer goes to stdout at once.
    void add(const char* text, std::size_t n) {
        if (n > kCapacity - used_) flush();
        if (n > kCapacity) {
            std::fwrite(text, 1, n, stdout);
            return;
        }
        std::memcpy(bytes_ + used_, text, n);
        used_ += n;
    }

    // The collector of this thread, or null. Read before every message of
    // the module: in the initial-exec TLS model, as module_log.h's counter,
    // so that a read is no call into the dynamic TLS allocator.
    static PrintedLines*& current() {
        thread_local PrintedLines* collector [[gnu::tls_model("initial-exec")]] = nullptr;
        return collector;
    }

    static constexpr std::size_t kCapacity = 4096;

  private:
    bool active_;
    PrintedLines* outer_ = nullptr;
    std::size_t used_ = 0;
    char bytes_[kCapacity];
};

// Prints text of length n on standard output: to this thread's collector
// when there is one, else through stdio at once.
inline void printLines(const char* text, std::size_t n) {
    if (PrintedLines* collector = PrintedLines::current()) {
        collector->add(text, n);
    } else {
        std::fwrite(text, 1, n, stdout);
    }
}

// Hands the collected lines to stdout before anything else is written.
inline void flushPrintedLines() {
    if (PrintedLines* collector = PrintedLines::current()) collector->flush();
}

} // namespace qv

#endif // QV_PRINTED_LINES_H

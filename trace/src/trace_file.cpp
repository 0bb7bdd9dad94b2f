// trace_file.cpp - debug traces appended to the file named by QV_TRACE_FILE.
//
// Each call makes one line, "2026-12-22T01:02:03.123456Z 4242 text", and
// hands it to the kernel in a single write on a descriptor opened with
// O_APPEND, so that lines of several processes and threads land whole and
// never interleave. The file is opened for each line, so that a trace file
// moved away or removed is simply made again. Line breaks in the text are
// written as "\n" so that one call stays one line. A text longer than
// kMaxTraceText is cut there, with a visible marker saying how much was left
// out.
#include "trace.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_id.h"
#include "utc_timestamp.h"

namespace {

constexpr const char* kTraceVariable = "QV_TRACE_FILE";
constexpr mode_t kTraceFileMode = 0640;

// The longest text of one trace line; what is longer is cut with a marker.
constexpr std::size_t kMaxTraceText = 64 * 1024;
// Room for the text of most lines at the first attempt.
constexpr std::size_t kInlineText = 512;

const char* tracePath() {
    const char* path = std::getenv(kTraceVariable);
    return (path != nullptr && *path != '\0') ? path : nullptr;
}

// "2026-12-22T01:02:03.123456Z 4242 "
std::string linePrefix() {
    qv::UtcTimestamp stamp = qv::utcTimestampNow();
    std::string prefix(stamp.c_str(), stamp.length());
    prefix += ' ';
    prefix += std::to_string(static_cast<long>(qv::processId()));
    prefix += ' ';
    return prefix;
}

// Formats into text, keeping at most kMaxTraceText characters; returns how
// many characters the whole text has.
__attribute__((format(printf, 2, 0))) std::size_t formatText(std::string& text, const char* format,
                                                             va_list args) {
    va_list again;
    va_copy(again, args);
    text.resize(kInlineText);
    int n = std::vsnprintf(text.data(), text.size() + 1, format, args);
    std::size_t full = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (n < 0) {
        text = "(the trace format cannot be applied)";
        full = text.size();
    } else if (full > kInlineText) {
        text.resize(full < kMaxTraceText ? full : kMaxTraceText);
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    } else {
        text.resize(full);
    }
    va_end(again);
    return full;
}

void appendEscaped(std::string& line, const std::string& text) {
    for (char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
}

void writeLine(const char* path, const std::string& line) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kTraceFileMode);
    if (fd < 0) return;
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

} // namespace

extern "C" int trace_enabled(void) {
    return tracePath() != nullptr ? 1 : 0;
}

extern "C" void trace_debug(const char* format, ...) {
    const char* path = tracePath();
    if (path == nullptr || format == nullptr) return;
    try {
        std::string text;
        va_list args;
        va_start(args, format);
        std::size_t full = formatText(text, format, args);
        va_end(args);
        std::string line = linePrefix();
        appendEscaped(line, text);
        if (full > text.size()) {
            line += " [trace cut: " + std::to_string(full - text.size()) + " more characters]";
        }
        line += '\n';
        writeLine(path, line);
    } catch (...) {
        // A trace that cannot be made (memory exhausted) is dropped: tracing
        // never disturbs the caller.
    }
}

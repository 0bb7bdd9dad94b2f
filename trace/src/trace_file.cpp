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
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kTraceVariable = "QV_TRACE_FILE";
constexpr mode_t kTraceFileMode = 0640;

// The longest text of one trace line; what is longer is cut with a marker.
constexpr std::size_t kMaxTraceText = 64 * 1024;
// Room for the text of most lines at the first attempt.
constexpr std::size_t kInlineText = 512;
constexpr std::size_t kPrefixSize = 64;

const char* tracePath() {
    const char* path = std::getenv(kTraceVariable);
    return (path != nullptr && *path != '\0') ? path : nullptr;
}

// "2026-12-22T01:02:03.123456Z 4242 "
std::string linePrefix() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char prefix[kPrefixSize];
    int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ %ld ",
                          parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                          parts.tm_min, parts.tm_sec, static_cast<long>(now.tv_nsec / 1000),
                          static_cast<long>(::getpid()));
    if (n < 0) return std::string();
    std::size_t length = static_cast<std::size_t>(n);
    return std::string(prefix, length < sizeof prefix ? length : sizeof prefix - 1);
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

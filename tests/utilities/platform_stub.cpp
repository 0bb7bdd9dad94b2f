// Test-only stand-ins for the platform log and the trace library, used
// until libpcm and libtrace provide them: one line a message in the file
// given to pin_log_open, one line a trace in the file named by
// QV_TRACE_FILE.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "pcm.h"
#include "trace.h"

namespace {
std::FILE* logFile = nullptr;
int logLevel = PIN_ERR_LEVEL_ERROR;
} // namespace

extern "C" {

int pin_log_open(const char* path) {
    pin_log_close();
    logFile = std::fopen(path, "a");
    return logFile != nullptr ? 1 : 0;
}

void pin_log_close(void) {
    if (logFile != nullptr) std::fclose(logFile);
    logFile = nullptr;
}

void pin_err_set_level(int32_t level) { logLevel = level; }
int32_t pin_err_get_level(void) { return logLevel; }
int pin_log_enabled(int32_t level) { return level > 0 && level <= logLevel ? 1 : 0; }

void pin_err_log_msg(int32_t level, const char* msg, const char* file, int32_t line) {
    if (logFile == nullptr || pin_log_enabled(level) == 0) return;
    std::fprintf(logFile, "%d %s:%d %s\n", level, file, line, msg);
    std::fflush(logFile);
}

int trace_enabled(void) { return std::getenv("QV_TRACE_FILE") != nullptr ? 1 : 0; }

void trace_debug(const char* format, ...) {
    const char* path = std::getenv("QV_TRACE_FILE");
    if (path == nullptr) return;
    std::FILE* f = std::fopen(path, "a");
    if (f == nullptr) return;
    std::fputs("stub-time 0 ", f);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(f, format, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

} // extern "C"

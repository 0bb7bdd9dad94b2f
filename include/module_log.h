// module_log.h - how the module writes the platform log.
//
// Messages are formatted into a fixed message buffer of the caller's size
// and handed to pin_err_log_msg with the source unit's file name and line.
// A message whose level the log discards is not formatted at all. A message
// that does not fit its buffer is logged cut, followed by a level-1 line
// that says so: nothing is overflowed or cut in silence.
#ifndef QV_MODULE_LOG_H
#define QV_MODULE_LOG_H

#include <cstdarg>

#include "bounded_text.h"
#include "pcm.h"

namespace qv {

// Message buffer sizes of the module's parts.
inline constexpr std::size_t kStartupMessageSize = 2048;
inline constexpr std::size_t kPipelineMessageSize = 1024;
inline constexpr std::size_t kFieldPathMessageSize = 2048;

// Logs that a message of the given source line did not fit its buffer.
inline void logMessageCut(const char* file, int line, std::size_t size) {
    FixedText<160> note;
    note.ref().format("the previous message did not fit its %zu-byte buffer and was cut", size);
    pin_err_log_msg(PIN_ERR_LEVEL_ERROR, note.c_str(), file, line);
}

// Formats and logs one message in a buffer of Size bytes.
template <std::size_t Size>
void logFormatted(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

template <std::size_t Size>
void logFormatted(int level, const char* file, int line, const char* fmt, ...) {
    if (!pin_log_enabled(level)) return;
    FixedText<Size> msg;
    va_list ap;
    va_start(ap, fmt);
    bool whole = msg.ref().vformat(fmt, ap);
    va_end(ap);
    pin_err_log_msg(level, msg.c_str(), file, line);
    if (!whole) logMessageCut(file, line, Size);
}

// Logs a finished text (no formatting), cut visibly at Size - 1 characters.
template <std::size_t Size>
void logText(int level, const char* file, int line, const char* text) {
    if (!pin_log_enabled(level)) return;
    FixedText<Size> msg;
    bool whole = msg.ref().assign(text);
    pin_err_log_msg(level, msg.c_str(), file, line);
    if (!whole) logMessageCut(file, line, Size);
}

} // namespace qv

#endif // QV_MODULE_LOG_H

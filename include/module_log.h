// module_log.h - how the module writes the platform log.
//
// Messages are formatted into a fixed message buffer of the caller's size
// and handed to pin_err_log_msg with the source unit's file name and line.
// A message whose level the log discards is not formatted at all. A message
// that does not fit its buffer is logged cut, followed by a level-1 line
// that says so: nothing is overflowed or cut in silence.
//
// Every source unit of the module names itself once, as
//     constexpr const char kLogUnit[] = "FmEvent.cpp";
// and logs only through the QV_LOG family below, which records that name
// and the caller's line. Every other call that names a place takes QV_SITE,
// and the call sites of guarded platform calls are marked with QV_MARK, so
// the log and the error buffer name the same unit and line.
//
// The message texts in the units are fixed, spelling and all: operators'
// tools and the tests read them verbatim. Do not reword, re-level or reorder
// them; add a new message instead.
#ifndef QV_MODULE_LOG_H
#define QV_MODULE_LOG_H

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "bounded_text.h"
#include "pcm.h"
#include "printed_lines.h"

namespace qv {

// The log level of the running call of the module, read once when the call
// has made its start-up (which may set the level): a call checks the level
// for each of its hundreds of possible messages, and a compare here costs
// far less than a platform call each time. kNoCallLevel while no call runs;
// each check then asks the platform log.
inline constexpr int32_t kNoCallLevel = INT32_MIN;
inline std::atomic<int32_t> gCallLevel{kNoCallLevel};

// Whether a message of level is written: pin_log_enabled, answered from
// the running call's level when there is one.
inline bool logEnabled(int32_t level) {
    int32_t inForce = gCallLevel.load(std::memory_order_relaxed);
    if (inForce == kNoCallLevel) return pin_log_enabled(level) != 0;
    return level >= PIN_ERR_LEVEL_ERROR && level <= PIN_ERR_LEVEL_DEBUG && level <= inForce;
}

// Holds the platform log's level as the running call's level for its
// lifetime. Calls are serialised, so there is one at a time.
class CallLevel {
  public:
    CallLevel() { gCallLevel.store(pin_err_get_level(), std::memory_order_relaxed); }
    ~CallLevel() { gCallLevel.store(kNoCallLevel, std::memory_order_relaxed); }
    CallLevel(const CallLevel&) = delete;
    CallLevel& operator=(const CallLevel&) = delete;
};

// Sees whether this thread wrote any message through the module's log
// operations below since the witness was made. A decision that another row
// may repeat (a constraint's verdict, a path's walk) is made under one, and
// its result says whether it was quiet: only a quiet decision may be
// repeated without its messages, since repeating it must leave the log as
// deciding again would. Witnesses nest, and messages of other threads are
// not seen. A message written by a direct platform call is not seen either:
// code that makes such decisions writes through these operations only.
class LogWitness {
  public:
    LogWitness() : before_(written_) {}

    // Whether a message was written since this witness was made.
    bool wrote() const { return written_ != before_; }
    // Told of each message before it is written.
    static void messageWritten() { ++written_; }

  private:
    // The messages this thread has written; 64 bits never come round.
    static inline thread_local uint64_t written_ [[gnu::tls_model("initial-exec")]] = 0;
    uint64_t before_;
};

// Before each message: tells the witnesses, and hands the standard
// output lines collected so far to stdout, so that they stay ahead of it.
inline void beforeMessage() {
    LogWitness::messageWritten();
    flushPrintedLines();
}

// Message buffer sizes of the module's parts.
inline constexpr std::size_t kStartupMessageSize = 2048;
inline constexpr std::size_t kPipelineMessageSize = 1024;
inline constexpr std::size_t kFieldPathMessageSize = 2048;

// Logs that a message of the given source line did not fit its buffer.
inline void logMessageCut(const char* file, int line, std::size_t size) {
    FixedText<160> note;
    note.ref().format("the previous message did not fit its %zu-byte buffer and was cut", size);
    beforeMessage();
    pin_err_log_msg(PIN_ERR_LEVEL_ERROR, note.c_str(), file, line);
}

// Formats and logs one message in a buffer of Size bytes.
template <std::size_t Size>
void logFormatted(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

template <std::size_t Size>
void logFormatted(int level, const char* file, int line, const char* fmt, ...) {
    if (!logEnabled(level)) return;
    // The format writes the whole text and its terminator: only that is
    // written into the buffer.
    FixedText<Size> msg(kUnfilled);
    va_list ap;
    va_start(ap, fmt);
    bool whole = msg.ref().vformat(fmt, ap);
    va_end(ap);
    beforeMessage();
    pin_err_log_msg(level, msg.c_str(), file, line);
    if (!whole) logMessageCut(file, line, Size);
}

// Logs a finished text (no formatting), cut visibly at Size - 1 characters.
template <std::size_t Size>
void logText(int level, const char* file, int line, const char* text) {
    if (!logEnabled(level)) return;
    FixedText<Size> msg(kUnfilled);
    bool whole = msg.ref().assign(text);
    beforeMessage();
    pin_err_log_msg(level, msg.c_str(), file, line);
    if (!whole) logMessageCut(file, line, Size);
}

// Dumps larger than this are built on the heap rather than the stack.
inline constexpr std::size_t kLargestStackDump = 4096;

// Lets fill write a dump (one of the sprint* operations, which say
// themselves when a dump was cut) into a buffer of Size bytes and logs it as
// one record. Nothing is built when the level is not written.
template <std::size_t Size, typename Fill>
void logDump(int level, const char* file, int line, Fill&& fill) {
    if (!logEnabled(level)) return;
    if constexpr (Size <= kLargestStackDump) {
        // Every dump begins by clearing its buffer and appends to it.
        FixedText<Size> buf(kUnfilled);
        fill(buf.ref());
        beforeMessage();
        pin_err_log_msg(level, buf.c_str(), file, line);
    } else {
        // Unfilled as the stack buffer above: a large dump's buffer is mostly
        // room, and zeroing it would touch every page of it.
        std::unique_ptr<char[]> buf(new char[Size]);
        buf[0] = '\0';
        buf[Size - 1] = '\0';
        fill(TextRef(buf.get(), Size));
        beforeMessage();
        pin_err_log_msg(level, buf.get(), file, line);
    }
}

} // namespace qv

// Macros, so that the format stays a literal the compiler checks and the
// line is the caller's. The level is checked first, so that a message the
// log discards costs no call with its arguments.

// A printf-style message built in a buffer of size bytes.
#define QV_LOG(size, level, ...)                                                \
    do {                                                                        \
        if (qv::logEnabled(level))                                              \
            qv::logFormatted<(size)>((level), kLogUnit, __LINE__, __VA_ARGS__); \
    } while (0)
// A finished text (never a format), cut visibly at size - 1 characters.
#define QV_LOG_TEXT(size, level, text)                                                       \
    do {                                                                                     \
        if (qv::logEnabled(level)) qv::logText<(size)>((level), kLogUnit, __LINE__, (text)); \
    } while (0)
// A dump: fill(qv::TextRef) writes it into a buffer of size bytes.
#define QV_LOG_DUMP(size, level, fill) qv::logDump<(size)>((level), kLogUnit, __LINE__, (fill))
// An flist in its text form, by pin_log_flist at the caller's place,
// counted with the messages above.
#define QV_LOG_FLIST(level, msg, flistp)                                 \
    do {                                                                 \
        if (qv::logEnabled(level)) {                                     \
            qv::beforeMessage();                                         \
            pin_log_flist((level), (msg), kLogUnit, __LINE__, (flistp)); \
        }                                                                \
    } while (0)
// The caller's place, for the platform calls that take a file and a line
// (pin_log_flist, pin_log_poid, pin_errbuf_set).
#define QV_SITE kLogUnit, __LINE__
// Marks the call site of the next guarded platform call.
#define QV_MARK(ebufp) pin_errbuf_mark((ebufp), QV_SITE)

#endif // QV_MODULE_LOG_H

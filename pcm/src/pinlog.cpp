// pinlog.cpp - the platform log.
//
// One record per message:
//
//     D 2026-12-22T01:02:03.123456Z 4242 FmEvent.cpp:215 the message
//     <TAB>its further lines, each after a tab
//
// The whole record is built in memory and appended with one write() on a
// descriptor opened with O_APPEND, so records of several processes sharing
// the file never interleave. Between pin_log_hold and pin_log_release a
// thread's records are gathered and appended together, still whole. A message's line breaks start continuation
// lines; one line break at its very end is dropped, so that "text\n" makes
// no empty continuation line. pin_log_flist and pin_log_poid add the flist
// text form or the POID text as continuation lines.
//
// Until pin_log_open is called the log is "cm.pinlog" in the working
// directory (standard error when that cannot be opened); after
// pin_log_close messages are discarded until the next pin_log_open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pcm_internal.h"
#include "process_id.h"
#include "utc_timestamp.h"

namespace {

constexpr const char* kDefaultLogPath = "cm.pinlog";
constexpr int kStderrFd = 2;

enum class LogState { NotOpened, Open, Closed };

std::mutex gLogMutex;
LogState gState = LogState::NotOpened;
int gFd = -1;
// Whether records may be held: the log is not the standard output or error
// that the module's other output shares (a device that keeps nothing, such
// as /dev/null, has no order to keep).
bool gHoldable = false;
std::atomic<int32_t> gLevel{PIN_ERR_LEVEL_ERROR};
// What pin_log_hold reads without the lock, set under it whenever the state
// or gHoldable changes: kHoldUnknown until the log is first opened (the
// default log is then opened under the lock), else whether records may be
// held.
enum HoldMode : int { kHoldUnknown, kHoldNot, kHoldYes };
std::atomic<int> gHoldMode{kHoldUnknown};

void setHoldableLocked(bool holdable) {
    gHoldable = holdable;
    gHoldMode.store(holdable ? kHoldYes : kHoldNot, std::memory_order_release);
}

// The records held by this thread, and whether it holds them. The log's
// per-thread state is in the initial-exec TLS model: each record reads it
// several times, and so does the fatal signal's handler, which must not
// reach the dynamic TLS allocator. A host links this library, so that it
// is loaded with the program; a module loaded later brings it in under
// the same model as its own state.
constexpr std::size_t kMaxHeldBytes = 64 * 1024;
thread_local bool tHolding [[gnu::tls_model("initial-exec")]] = false;
thread_local std::string tHeld [[gnu::tls_model("initial-exec")]];
// How much of tHeld holds whole records: what a fault may still write out.
thread_local std::size_t tHeldWhole [[gnu::tls_model("initial-exec")]] = 0;
// The buffer in which a thread builds a record it does not hold; it keeps
// its room, so that a record costs no allocation.
thread_local std::string tRecord [[gnu::tls_model("initial-exec")]];
// The log's descriptor as a signal handler may read it.
std::atomic<int> gFaultFd{-1};

bool sameFile(const struct stat& a, int b) {
    struct stat sb {};
    return ::fstat(b, &sb) == 0 && a.st_dev == sb.st_dev && a.st_ino == sb.st_ino;
}

bool holdable(int fd) {
    struct stat st {};
    if (fd == STDOUT_FILENO || fd == STDERR_FILENO || ::fstat(fd, &st) != 0 || ::isatty(fd))
        return false;
    if (S_ISCHR(st.st_mode)) return true;
    return !sameFile(st, STDOUT_FILENO) && !sameFile(st, STDERR_FILENO);
}

int openAppend(const char* path) {
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void closeLocked() {
    gFaultFd.store(-1);
    if (gFd >= 0 && gFd != kStderrFd) ::close(gFd);
    gFd = -1;
}

char levelLetter(int32_t level) {
    switch (level) {
        case PIN_ERR_LEVEL_ERROR:
            return 'E';
        case PIN_ERR_LEVEL_WARNING:
            return 'W';
        default:
            return 'D';
    }
}

// Each line of text as a continuation line: a tab, the line, a line break.
void appendLines(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (true) {
        std::size_t end = text.find('\n', pos);
        out += '\t';
        out.append(text.substr(pos, end == std::string_view::npos ? end : end - pos));
        out += '\n';
        if (end == std::string_view::npos) return;
        pos = end + 1;
    }
}

// The same, with one line break at the end of text dropped.
void appendContinuation(std::string& out, std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    appendLines(out, text);
}

// This process's id as text, made again when the id changes (in a child
// after fork()). Per thread, so that no lock guards it.
struct PidText {
    pid_t pid = 0;
    char text[24] = {};
    std::size_t length = 0;
};
thread_local PidText tPidText [[gnu::tls_model("initial-exec")]];
thread_local qv::UtcSecondText tSecondText [[gnu::tls_model("initial-exec")]];

const PidText& pidText() {
    PidText& cached = tPidText;
    pid_t pid = qv::processId();
    if (pid != cached.pid) {
        cached.length = pcm::detail::writeDecimal(cached.text, pid);
        cached.pid = pid;
    }
    return cached;
}

// The record's first line and the message's further lines, into out. The
// string grows once, to a bound of the first line's length, so that the
// stamp, the process id and the line number are written straight into it
// in pieces of a fixed size (moves, not calls); it is then cut to what was
// written.
void recordHead(std::string& out, int32_t level, const char* msg, const char* file, int32_t line) {
    const std::string_view place = file != nullptr ? file : "?";
    std::string_view text = msg != nullptr ? msg : "";
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::size_t firstBreak = text.find('\n');
    const std::string_view first = text.substr(0, firstBreak);
    const PidText& pid = pidText();
    constexpr std::size_t kLineRoom = 24;

    // "L STAMP PID FILE:LINE FIRST\n"
    const std::size_t start = out.size();
    out.resize(start + 7 + qv::kUtcTimestampSize + sizeof pid.text + place.size() + kLineRoom +
               first.size());
    char* const begin = out.data() + start;
    char* at = begin;
    *at++ = levelLetter(level);
    *at++ = ' ';
    char stamp[qv::kUtcTimestampSize];
    const std::size_t stampLength = qv::writeUtcTimestampNow(stamp, tSecondText);
    std::memcpy(at, stamp, sizeof stamp);
    at += stampLength;
    *at++ = ' ';
    std::memcpy(at, pid.text, sizeof pid.text);
    at += pid.length;
    *at++ = ' ';
    at = std::copy_n(place.data(), place.size(), at);
    *at++ = ':';
    char lineText[kLineRoom];
    const std::size_t lineLength = pcm::detail::writeDecimal(lineText, line);
    std::memcpy(at, lineText, sizeof lineText);
    at += lineLength;
    *at++ = ' ';
    at = std::copy_n(first.data(), first.size(), at);
    *at++ = '\n';
    out.resize(start + static_cast<std::size_t>(at - begin));
    if (firstBreak != std::string_view::npos) appendLines(out, text.substr(firstBreak + 1));
}

void openDefaultLocked() {
    if (gState != LogState::NotOpened) return;
    gFd = openAppend(kDefaultLogPath);
    if (gFd < 0) gFd = kStderrFd;
    gFaultFd.store(gFd);
    setHoldableLocked(holdable(gFd));
    gState = LogState::Open;
}

// Writes the bytes with one write (more only if the system writes part of
// them); nothing but write(2), so a signal handler may call it.
void writeAll(int fd, const char* data, std::size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the log is lost, the caller goes on
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Appends whole records.
void writeRecords(std::string_view records) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    openDefaultLocked();
    if (gState != LogState::Open) return;
    writeAll(gFd, records.data(), records.size());
}

// Builds and writes one record when level is in force; a failure to build
// it (no memory) drops the record. While the thread holds its records, the
// record is built at the end of the held ones, so that it is not copied
// again.
template <class AddLines>
void logRecord(int32_t level, const char* msg, const char* file, int32_t line, AddLines&& add) {
    if (!pin_log_enabled(level)) return;
    const bool holding = tHolding;
    try {
        if (!holding) {
            tRecord.clear();
            recordHead(tRecord, level, msg, file, line);
            add(tRecord);
            writeRecords(tRecord);
            return;
        }
        const std::size_t start = tHeld.size();
        recordHead(tHeld, level, msg, file, line);
        add(tHeld);
        if (tHeld.size() > kMaxHeldBytes) {
            // The records before this one go out first; this one is held
            // unless it is too large alone.
            if (start > 0) {
                writeRecords(std::string_view(tHeld).substr(0, start));
                tHeldWhole = 0;
                tHeld.erase(0, start);
            }
            if (tHeld.size() > kMaxHeldBytes) {
                writeRecords(tHeld);
                tHeld.clear();
            }
        }
        tHeldWhole = tHeld.size();
    } catch (...) {
        // The part of a record built before the failure is dropped.
        if (holding) tHeld.resize(tHeldWhole);
    }
}

void releaseHeld() {
    if (!tHeld.empty()) writeRecords(tHeld);
    tHeldWhole = 0;
    tHeld.clear();
}

} // namespace

extern "C" {

int pin_log_open(const char* path) {
    if (path == nullptr) return 0;
    std::string_view wanted = path;
    int fd = wanted == "-" ? kStderrFd : openAppend(path);
    if (fd < 0) return 0;
    releaseHeld();
    std::lock_guard<std::mutex> lock(gLogMutex);
    closeLocked();
    gFd = fd;
    gFaultFd.store(fd);
    setHoldableLocked(holdable(fd));
    gState = LogState::Open;
    return 1;
}

void pin_log_close(void) {
    releaseHeld();
    std::lock_guard<std::mutex> lock(gLogMutex);
    closeLocked();
    gState = LogState::Closed;
}

// Called around every call of a host: once the log is open, its mode is
// read without the lock.
void pin_log_hold(void) {
    int mode = gHoldMode.load(std::memory_order_acquire);
    if (mode == kHoldUnknown) {
        std::lock_guard<std::mutex> lock(gLogMutex);
        openDefaultLocked();
        mode = gHoldable ? kHoldYes : kHoldNot;
    }
    tHolding = mode == kHoldYes;
}

void pin_log_release(void) {
    tHolding = false;
    releaseHeld();
}

void pin_log_write_held_on_fault(void) {
    // Only write(2) and the thread's own buffer: no lock, no allocation.
    const int fd = gFaultFd.load();
    if (!tHolding || fd < 0) return;
    writeAll(fd, tHeld.data(), tHeldWhole);
    tHeldWhole = 0;
}

// Negative levels act as 0: nothing is written.
void pin_err_set_level(int32_t level) {
    gLevel.store(level < 0 ? 0 : level);
}

int32_t pin_err_get_level(void) {
    return gLevel.load();
}

int pin_log_enabled(int32_t level) {
    return level >= PIN_ERR_LEVEL_ERROR && level <= PIN_ERR_LEVEL_DEBUG && level <= gLevel.load();
}

void pin_err_log_msg(int32_t level, const char* msg, const char* file, int32_t line) {
    logRecord(level, msg, file, line, [](std::string&) {});
}

void pin_err_log_msgs(int32_t level, const char* file, const pin_log_line_t* lines, size_t count) {
    if (lines == nullptr || count == 0 || !pin_log_enabled(level)) return;
    // The first record's builder adds the others behind it, so that all go
    // out in the one write of logRecord.
    logRecord(level, lines[0].msg, file, lines[0].line, [&](std::string& records) {
        for (size_t i = 1; i < count; ++i)
            recordHead(records, level, lines[i].msg, file, lines[i].line);
    });
}

// A NULL flist is shown as the comment line "# NULL flist", an empty one as
// "# empty flist", so that the lines stay valid text form.
void pin_log_flist(int32_t level, const char* msg, const char* file, int32_t line,
                   const pin_flist_t* flistp) {
    logRecord(level, msg, file, line, [flistp](std::string& record) {
        if (flistp == nullptr) {
            appendLines(record, "# NULL flist");
            return;
        }
        const std::size_t before = record.size();
        pcm::appendFlistLines(record, *flistp, "\t");
        if (record.size() == before) appendLines(record, "# empty flist");
    });
}

// A NULL POID is shown as "NULL POID".
void pin_log_poid(int32_t level, const char* msg, const char* file, int32_t line,
                  const poid_t* poidp) {
    logRecord(level, msg, file, line, [poidp](std::string& record) {
        appendContinuation(record, poidp != nullptr ? pcm::detail::poidText(*poidp) : "NULL POID");
    });
}

} // extern "C"

// host_inputs.cpp - the inputs of a host program: whole files, flist files,
// the input flists of a platform log and the objects file, read the same
// way by every tool.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "host_inputs.h"

namespace qv::tools {

namespace {

// Hands out the lines of a text one by one, counted from 1; a line's '\n'
// is not part of it.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}
    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        std::size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) end = text_.size();
        line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        ++lineNo_;
        return true;
    }
    int lineNo() const { return lineNo_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int lineNo_ = 0;
};

// Reads all of f into text; false with errno's reason.
bool readStream(std::FILE* f, std::string& text, std::string& reason) {
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    if (std::ferror(f) == 0) return true;
    // fread leaves the reason in errno (a directory gives EISDIR).
    reason = std::strerror(errno != 0 ? errno : EIO);
    return false;
}

// The whole file, or the bare reason why not.
bool readAll(const std::string& path, std::string& text, std::string& reason) {
    text.clear();
    if (path == "-") {
        errno = 0;
        return readStream(stdin, text, reason);
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    errno = 0;
    bool ok = readStream(f, text, reason);
    std::fclose(f);
    return ok;
}

} // namespace

bool readWholeFile(const std::string& path, std::string& text, std::string& why) {
    std::string reason;
    if (readAll(path, text, reason)) return true;
    why = path + ": " + reason;
    return false;
}

bool readFlistFile(const std::string& path, FlistFile& file, std::string& why) {
    std::string text, reason;
    if (!readAll(path, text, reason)) {
        why = path + ": cannot read: " + reason;
        return false;
    }
    pcm::ParseResult parsed = pcm::parseFlists(text);
    if (parsed.error) {
        why = path + ":" + std::to_string(parsed.error->line) + ": " + parsed.error->reason;
        return false;
    }
    file.name = path;
    file.flists = std::move(parsed.flists);
    file.firstLines = std::move(parsed.firstLines);
    return true;
}

namespace {

// Whether the first line of a log record, "L TIMESTAMP PID FILE:LINE
// MESSAGE", is a level-3 record of the module's input message: the message
// is what follows its fourth space.
bool isInputDumpHead(std::string_view head) {
    if (head.empty() || head[0] != 'D') return false;
    std::size_t pos = 0;
    for (int spaces = 0; spaces < 4; ++spaces) {
        pos = head.find(' ', pos);
        if (pos == std::string_view::npos) return false;
        ++pos;
    }
    return head.substr(pos) == kModuleInputDumpMessage;
}

} // namespace

bool readLoggedInputs(const std::string& path, FlistFile& file, std::string& why) {
    LoggedInputStream stream(path);
    FlistFile found;
    found.name = path;
    if (!stream.start(why)) return false;
    pcm::FlistPtr flist;
    int firstLine = 0;
    while (stream.next(flist, firstLine, why)) {
        found.flists.push_back(std::move(flist));
        found.firstLines.push_back(firstLine);
    }
    if (!why.empty()) return false;
    file = std::move(found);
    return true;
}

InputLines::InputLines(std::string path) : path_(std::move(path)) {}

InputLines::~InputLines() {
    stop();
    if (spool_ != nullptr) std::fclose(spool_);
}

bool InputLines::readError(std::string& why) const {
    why = path_ + ": cannot read: " + std::strerror(errno != 0 ? errno : EIO);
    return false;
}

std::string InputLines::copied() const {
    return path_ == "-" ? "standard input" : "the pipe " + path_;
}

bool InputLines::keepCopy(std::FILE* from, std::string& why) {
    const std::string what = copied();
    spool_ = std::tmpfile();
    if (spool_ == nullptr) {
        why = path_ + ": cannot keep a copy of " + what + ": " + std::strerror(errno);
        return false;
    }
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, from)) > 0) {
        if (std::fwrite(chunk, 1, n, spool_) != n) {
            why = path_ + ": cannot keep a copy of " + what + ": " +
                  std::strerror(errno != 0 ? errno : EIO);
            break;
        }
    }
    if (why.empty() && std::ferror(from) != 0) readError(why);
    if (why.empty()) return true;
    std::fclose(spool_);
    spool_ = nullptr;
    return false;
}

bool InputLines::startAt(std::uint64_t offset, int linesBefore, std::string& why) {
    stop();
    lineNo_ = linesBefore;
    offset_ = offset;
    lastLineStart_ = offset;
    errno = 0;
    if (spool_ == nullptr && path_ == "-" && !keepCopy(stdin, why)) return false;
    if (spool_ == nullptr) {
        std::FILE* file = std::fopen(path_.c_str(), "rb");
        if (file == nullptr) return readError(why);
        struct stat now {};
        if (::fstat(::fileno(file), &now) != 0) {
            readError(why);
            std::fclose(file);
            return false;
        }
        if (S_ISFIFO(now.st_mode) || S_ISCHR(now.st_mode) || S_ISSOCK(now.st_mode)) {
            // A pipe (a FIFO, a process substitution's /dev/fd/N) gives its
            // bytes once: it is copied as standard input is.
            const bool kept = keepCopy(file, why);
            std::fclose(file);
            if (!kept) return false;
        } else {
            // A reading after the first reads the file that the first read,
            // as it was: one replaced, or written to, in between is refused.
            const FileIdentity identity{now.st_dev, now.st_ino, now.st_size, now.st_mtim.tv_sec,
                                        now.st_mtim.tv_nsec};
            if (identity_ && !(*identity_ == identity)) {
                std::fclose(file);
                why = path_ + ": the file changed since it was first read";
                return false;
            }
            identity_ = identity;
            file_ = file;
            // The stream only holds the file open: its bytes are read by
            // whole blocks from its descriptor (see next).
            if (offset != 0 &&
                ::lseek(::fileno(file_), static_cast<off_t>(offset), SEEK_SET) < 0) {
                readError(why);
                stop();
                return false;
            }
            return true;
        }
    }
    if (std::fflush(spool_) != 0 ||
        ::lseek(::fileno(spool_), static_cast<off_t>(offset), SEEK_SET) < 0) {
        why = path_ + ": cannot read the copy of " + copied() + ": " + std::strerror(errno);
        return false;
    }
    file_ = spool_;
    return true;
}

bool InputLines::next(std::string_view& line, int& lineNo, std::string& why) {
    // Most lines lie whole in the bytes read ahead.
    const char* const start = buf_.get() + bufStart_;
    const void* newline =
        bufStart_ < bufEnd_ ? std::memchr(start, '\n', bufEnd_ - bufStart_) : nullptr;
    if (newline == nullptr || file_ == nullptr) return nextAfterRead(line, lineNo, why);
    const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
    line = std::string_view(start, length);
    bufStart_ += length + 1;
    lastLineStart_ = offset_;
    offset_ += static_cast<std::uint64_t>(length + 1);
    lineNo = ++lineNo_;
    return true;
}

bool InputLines::nextAfterRead(std::string_view& line, int& lineNo, std::string& why) {
    if (file_ == nullptr) return false;
    std::size_t scanFrom = bufStart_; // the bytes before it hold no '\n'
    std::size_t length = 0;           // of the line, its '\n' counted
    for (;;) {
        char* const base = buf_.get();
        if (scanFrom < bufEnd_) {
            const void* newline = std::memchr(base + scanFrom, '\n', bufEnd_ - scanFrom);
            if (newline != nullptr) {
                length = static_cast<std::size_t>(static_cast<const char*>(newline) - base) + 1 -
                         bufStart_;
                break;
            }
        }
        if (atEnd_) {
            // The last line may lack its '\n'.
            length = bufEnd_ - bufStart_;
            if (length == 0) return false;
            break;
        }
        // Room for a further block: what is left of the line read so far
        // goes to the front, and a line longer than the buffer makes it grow.
        constexpr std::size_t kBlock = 65536;
        if (bufStart_ != 0) {
            std::memmove(base, base + bufStart_, bufEnd_ - bufStart_);
            bufEnd_ -= bufStart_;
            bufStart_ = 0;
        }
        scanFrom = bufEnd_;
        if (bufSize_ - bufEnd_ < kBlock / 2) {
            const std::size_t size = bufSize_ == 0 ? kBlock : 2 * bufSize_;
            std::unique_ptr<char[]> bigger(new char[size]);
            if (bufEnd_ != 0) std::memcpy(bigger.get(), buf_.get(), bufEnd_);
            buf_ = std::move(bigger);
            bufSize_ = size;
        }
        errno = 0;
        const ssize_t n = ::read(::fileno(file_), buf_.get() + bufEnd_, bufSize_ - bufEnd_);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A directory gives EISDIR.
            return readError(why);
        }
        if (n == 0)
            atEnd_ = true;
        else
            bufEnd_ += static_cast<std::size_t>(n);
    }
    line = std::string_view(buf_.get() + bufStart_, length);
    bufStart_ += length;
    lastLineStart_ = offset_;
    offset_ += static_cast<std::uint64_t>(length);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    lineNo = ++lineNo_;
    return true;
}

std::string_view InputLines::wholeLines() {
    if (file_ == nullptr || bufStart_ == bufEnd_) return {};
    const char* const start = buf_.get() + bufStart_;
    const void* last = ::memrchr(start, '\n', bufEnd_ - bufStart_);
    if (last == nullptr) return {};
    return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(last) - start) + 1);
}

void InputLines::skipLines(std::size_t bytes, int lines) {
    if (bytes == 0) return;
    const char* const start = buf_.get() + bufStart_;
    // The last line skipped begins after the '\n' before its own.
    const void* before = bytes > 1 ? ::memrchr(start, '\n', bytes - 1) : nullptr;
    const std::size_t lastStart =
        before == nullptr ? 0
                          : static_cast<std::size_t>(static_cast<const char*>(before) - start) + 1;
    lastLineStart_ = offset_ + lastStart;
    bufStart_ += bytes;
    offset_ += static_cast<std::uint64_t>(bytes);
    lineNo_ += lines;
}

void InputLines::stop() {
    if (file_ != nullptr && file_ != spool_) std::fclose(file_);
    file_ = nullptr;
    bufStart_ = 0;
    bufEnd_ = 0;
    atEnd_ = false;
}

FlistStream::FlistStream(std::string path) : lines_(std::move(path)) {}

bool FlistStream::startAt(const FlistPlace& place, std::string& why) {
    if (!lines_.startAt(place.offset, place.line, why)) return false;
    parser_ = std::make_unique<pcm::FlistParser>(mode_, place.line);
    ended_ = false;
    taken_ = place.flists;
    return true;
}

FlistPlace FlistStream::place() const {
    // An flist is handed out as soon as the line that ends it is read: the
    // lines read so far end at a place between two flists.
    return FlistPlace{lines_.offset(), lines_.lineNo(), taken_};
}

void FlistStream::setMode(pcm::ParseMode mode) {
    mode_ = mode;
    if (parser_) parser_->setMode(mode);
}

bool FlistStream::next(pcm::FlistPtr& flist, int& firstLine, std::string& why) {
    if (!lines_.started() || !parser_) return false;
    for (;;) {
        if (parser_->take(flist, firstLine)) {
            ++taken_;
            return true;
        }
        if (ended_) return false;
        // The parser's refusal, as "FILE:LINE: reason".
        auto refused = [&] {
            const pcm::ParseError& error = parser_->error();
            why = name() + ":" + std::to_string(error.line) + ": " + error.reason;
            return false;
        };
        // Lines go to the parser until one of them finishes an flist: the
        // whole lines read ahead at once, else the next line (which reads
        // further).
        do {
            const std::string_view ahead = lines_.wholeLines();
            if (!ahead.empty()) {
                int count = 0;
                bool ok = true;
                const std::size_t used = parser_->addLines(ahead, count, ok);
                lines_.skipLines(used, count);
                if (!ok) return refused();
                continue;
            }
            std::string_view line;
            int lineNo = 0;
            if (!lines_.next(line, lineNo, why)) {
                if (!why.empty()) return false;
                parser_->finish();
                ended_ = true;
                break;
            }
            if (!parser_->addLine(line)) return refused();
        } while (!parser_->ready());
    }
}

void FlistStream::stop() {
    lines_.stop();
    parser_.reset();
}

LoggedInputStream::LoggedInputStream(std::string path) : lines_(std::move(path)) {}

bool LoggedInputStream::startAt(const FlistPlace& place, std::string& why) {
    record_ = Record{};
    open_ = false;
    ended_ = false;
    taken_ = place.flists;
    return lines_.startAt(place.offset, place.line, why);
}

FlistPlace LoggedInputStream::place() const {
    // A record ends where the next one begins: the first line of the record
    // read last is read again by a reading that begins here.
    if (open_ && !ended_) return FlistPlace{lines_.lastLineStart(), lines_.lineNo() - 1, taken_};
    return FlistPlace{lines_.offset(), lines_.lineNo(), taken_};
}

void LoggedInputStream::stop() {
    lines_.stop();
    record_ = Record{};
    open_ = false;
}

bool LoggedInputStream::take(const Record& record, pcm::FlistPtr& flist, int& firstLine,
                             std::string& why) const {
    if (!record.isInputDump) return false;
    const std::string& path = name();
    const std::string where = path + ":" + std::to_string(record.bodyLine);
    pcm::ParseResult parsed = pcm::parseFlists(record.body, mode_);
    if (parsed.error) {
        why = path + ":" + std::to_string(record.bodyLine + parsed.error->line - 1) + ": " +
              parsed.error->reason;
        return false;
    }
    if (parsed.flists.size() > 1) {
        why = where + ": the logged input holds more than one flist";
        return false;
    }
    if (parsed.flists.empty()) {
        // pin_log_flist writes an empty flist as a comment line, and a NULL
        // flist as another: the first is fed again as it was, the second is
        // not an flist a host can hand over.
        if (record.body != "# empty flist\n") {
            why = where + ": the logged input is no flist (" +
                  record.body.substr(0, record.body.find('\n')) + ")";
            return false;
        }
        pin_errbuf_t ebuf;
        pin_errbuf_clear(&ebuf);
        flist.reset(mode_ == pcm::ParseMode::Build ? pin_flist_create(&ebuf) : nullptr);
        firstLine = record.bodyLine;
        return true;
    }
    flist = std::move(parsed.flists.front());
    firstLine = record.bodyLine + parsed.firstLines.front() - 1;
    return true;
}

bool LoggedInputStream::next(pcm::FlistPtr& flist, int& firstLine, std::string& why) {
    if (!lines_.started() || ended_) return false;
    std::string_view line;
    int lineNo = 0;
    for (;;) {
        if (!lines_.next(line, lineNo, why)) {
            if (!why.empty()) return false;
            ended_ = true;
            if (open_ && take(record_, flist, firstLine, why)) {
                ++taken_;
                return true;
            }
            if (why.empty() && taken_ == 0)
                why = name() + ": holds no input of the module (logged at level 3 as \"" +
                      kModuleInputDumpMessage + "\")";
            return false;
        }
        if (!line.empty() && line[0] == '\t') {
            if (!open_) continue; // a further line of a record cut off before the log began
            if (!record_.isInputDump) continue; // only a dump's lines are kept
            if (record_.body.empty()) record_.bodyLine = lineNo;
            record_.body.append(line.substr(1));
            record_.body += '\n';
            continue;
        }
        // A new record begins: the one before it is complete.
        Record finished = std::move(record_);
        const bool hadRecord = open_;
        record_ = Record{};
        record_.isInputDump = isInputDumpHead(line);
        open_ = true;
        if (hadRecord && take(finished, flist, firstLine, why)) {
            ++taken_;
            return true;
        }
        if (!why.empty()) return false;
    }
}

bool inputSources(const std::vector<std::string>& files, const std::string& fromLog,
                  const std::string& log, std::vector<std::unique_ptr<FlistSource>>& sources,
                  std::string& why) {
    if (!fromLog.empty()) {
        struct stat replayed {};
        struct stat written {};
        if (::stat(fromLog.c_str(), &replayed) == 0 && ::stat(log.c_str(), &written) == 0 &&
            replayed.st_dev == written.st_dev && replayed.st_ino == written.st_ino) {
            why = "the log " + log + " is the replayed log " + fromLog;
            return false;
        }
        sources.push_back(std::make_unique<LoggedInputStream>(fromLog));
    }
    for (const std::string& name : files) sources.push_back(std::make_unique<FlistStream>(name));
    return true;
}

bool loadObjectsFile(const std::string& path, int32_t ctx, std::string& why) {
    std::string text, reason;
    if (!readAll(path, text, reason)) {
        why = path + ": cannot read the objects file: " + reason;
        return false;
    }
    LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        pcm::PoidPtr poid;
        if (line.find('\0') != std::string_view::npos)
            reason = "the line holds a NUL byte";
        else
            poid = pcm::parsePoid(line, true, reason);
        if (!poid) {
            why = path + ":" + std::to_string(lines.lineNo()) + ": " + reason;
            return false;
        }
        if (!pcm_context_add_object(ctx, poid.get())) {
            why = path + ": cannot add the objects to the context";
            return false;
        }
    }
    return true;
}

} // namespace qv::tools

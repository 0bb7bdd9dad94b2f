// host_inputs.cpp - the inputs of a host program: whole files, flist files,
// the input flists of a platform log and the objects file, read the same
// way by every tool.
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "pcm_host.h"

namespace pcm {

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
    ParseResult parsed = parseFlists(text);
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

// One record of the platform log: "L TIMESTAMP PID FILE:LINE MESSAGE" on its
// first line, its further lines each after a tab.
struct LogRecordText {
    char level = '?';
    std::string_view message; // the first line's message
    std::string body;         // the further lines, tabs taken off
    int bodyLine = 0;         // the log line of the first further line
};

// The message of a record's first line: what follows its fourth space.
std::string_view headMessage(std::string_view head) {
    std::size_t pos = 0;
    for (int spaces = 0; spaces < 4; ++spaces) {
        pos = head.find(' ', pos);
        if (pos == std::string_view::npos) return {};
        ++pos;
    }
    return head.substr(pos);
}

// Calls use(record) for each record of the log text, in order.
template <class Use>
bool forEachLogRecord(std::string_view text, Use&& use) {
    LogRecordText record;
    bool open = false;
    LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        if (!line.empty() && line[0] == '\t') {
            if (!open) continue; // a further line of a record cut off before the log began
            if (record.body.empty()) record.bodyLine = lines.lineNo();
            record.body.append(line.substr(1));
            record.body += '\n';
            continue;
        }
        if (open && !use(record)) return false;
        record = LogRecordText{};
        record.level = line.empty() ? '?' : line[0];
        record.message = headMessage(line);
        open = true;
    }
    return !open || use(record);
}

} // namespace

bool readLoggedInputs(const std::string& path, FlistFile& file, std::string& why) {
    std::string text, reason;
    if (!readAll(path, text, reason)) {
        why = path + ": cannot read: " + reason;
        return false;
    }
    FlistFile found;
    found.name = path;
    bool ok = forEachLogRecord(text, [&](const LogRecordText& record) {
        if (record.level != 'D' || record.message != kModuleInputDumpMessage) return true;
        const std::string where = path + ":" + std::to_string(record.bodyLine);
        ParseResult parsed = parseFlists(record.body);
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
            // pin_log_flist writes an empty flist as a comment line, and a
            // NULL flist as another: the first is fed again as it was, the
            // second is not an flist a host can hand over.
            if (record.body != "# empty flist\n") {
                why = where + ": the logged input is no flist (" +
                      record.body.substr(0, record.body.find('\n')) + ")";
                return false;
            }
            pin_errbuf_t ebuf;
            pin_errbuf_clear(&ebuf);
            found.flists.emplace_back(pin_flist_create(&ebuf));
            found.firstLines.push_back(record.bodyLine);
            return true;
        }
        found.flists.push_back(std::move(parsed.flists.front()));
        found.firstLines.push_back(record.bodyLine + parsed.firstLines.front() - 1);
        return true;
    });
    if (!ok) return false;
    if (found.flists.empty()) {
        why = path + ": holds no input of the module (logged at level 3 as \"" +
              kModuleInputDumpMessage + "\")";
        return false;
    }
    file = std::move(found);
    return true;
}

FlistStream::FlistStream(std::string path) : path_(std::move(path)) {}

FlistStream::~FlistStream() {
    stop();
    if (spool_ != nullptr) std::fclose(spool_);
    std::free(line_);
}

bool FlistStream::readError(std::string& why) const {
    why = path_ + ": cannot read: " + std::strerror(errno != 0 ? errno : EIO);
    return false;
}

bool FlistStream::start(std::string& why) {
    stop();
    errno = 0;
    if (path_ != "-") {
        file_ = std::fopen(path_.c_str(), "rb");
        if (file_ == nullptr) return readError(why);
    } else {
        if (spool_ == nullptr) {
            spool_ = std::tmpfile();
            if (spool_ == nullptr) {
                why = path_ + ": cannot keep a copy of standard input: " + std::strerror(errno);
                return false;
            }
            char chunk[65536];
            std::size_t n = 0;
            while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
                if (std::fwrite(chunk, 1, n, spool_) != n) {
                    why = path_ + ": cannot keep a copy of standard input: " +
                          std::strerror(errno != 0 ? errno : EIO);
                    return false;
                }
            }
            if (std::ferror(stdin) != 0) return readError(why);
        }
        if (std::fflush(spool_) != 0 || std::fseek(spool_, 0, SEEK_SET) != 0) {
            why = path_ + ": cannot read the copy of standard input: " + std::strerror(errno);
            return false;
        }
        file_ = spool_;
    }
    parser_ = std::make_unique<FlistParser>();
    ended_ = false;
    return true;
}

bool FlistStream::next(FlistPtr& flist, int& firstLine, std::string& why) {
    if (file_ == nullptr || !parser_) return false;
    for (;;) {
        if (parser_->take(flist, firstLine)) return true;
        if (ended_) return false;
        errno = 0;
        ssize_t n = ::getline(&line_, &lineCapacity_, file_);
        if (n < 0) {
            // getline leaves the reason of a read error in errno (a
            // directory gives EISDIR).
            if (std::ferror(file_) != 0) return readError(why);
            parser_->finish();
            ended_ = true;
            continue;
        }
        std::string_view line(line_, static_cast<std::size_t>(n));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!parser_->addLine(line)) {
            const ParseError& error = parser_->error();
            why = path_ + ":" + std::to_string(error.line) + ": " + error.reason;
            return false;
        }
    }
}

void FlistStream::stop() {
    if (file_ != nullptr && file_ != spool_) std::fclose(file_);
    file_ = nullptr;
    parser_.reset();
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
        PoidPtr poid;
        if (line.find('\0') != std::string_view::npos)
            reason = "the line holds a NUL byte";
        else
            poid = parsePoid(line, true, reason);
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

} // namespace pcm

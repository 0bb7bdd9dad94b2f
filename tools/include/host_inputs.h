// host_inputs.h - what a host program reads before it calls a module: whole
// input files, the flists they hold (in flist files, or as a module logged
// them), the objects file of read-object; and the words for what a call
// left in the error buffer.
//
// Every reader returns false with a one-line reason in why that starts with
// the file's name ("FILE: ..." or "FILE:LINE: ..."); the caller puts its
// program's name in front. The name "-" stands for standard input.
#ifndef QV_TOOLS_HOST_INPUTS_H
#define QV_TOOLS_HOST_INPUTS_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "pcm_cpp.h"

namespace qv::tools {

// Reads the whole file into text (replacing what it held). A directory or
// a read error is refused with the system's reason: "FILE: REASON".
bool readWholeFile(const std::string& path, std::string& text, std::string& why);

// One input file of flists, parsed: each flist with the line its first
// field is on.
struct FlistFile {
    std::string name;
    std::vector<pcm::FlistPtr> flists;
    std::vector<int> firstLines;
};

// Reads and parses an input of flists. A file that cannot be read gives
// "FILE: cannot read: REASON"; a syntax error "FILE:LINE: reason".
bool readFlistFile(const std::string& path, FlistFile& file, std::string& why);

// The message under which the module logs each input flist (at level 3,
// with pin_log_flist): the records a replay reads back.
inline constexpr const char* kModuleInputDumpMessage = "do_custom_opcode input : in_flistp";

// Reads the input flists that the platform log at path holds in the
// module's input dumps, in log order; records of any other message are
// skipped. Each flist's first line is the log line of its first field, so
// that "FILE:LINE" names it in the log. A dump that does not parse gives
// "FILE:LINE: reason" at its line in the log; a log that holds no dump,
// "FILE: holds no input of the module (logged at level 3 as ...)".
bool readLoggedInputs(const std::string& path, FlistFile& file, std::string& why);

// The error buffer's content in words: the error's name, then what the
// buffer says it concerns (field, element, location, class), e.g.
// "PIN_ERR_NOT_FOUND on field PIN_FLD_USERID (POID 63)". An error of the
// event store says whether the event's fate is known. The call site is not
// part of it (hosts show it beside).
std::string errorText(const pin_errbuf_t& ebuf);

// The lines of an input file, one at a time, without their '\n'. It can be
// read through more than once, from its start or from a place it reached
// before: a file is opened again at each start, and refused when it is no
// longer the file (or no longer holds the bytes) that the first start
// found; standard input and pipes, which can be read only once, are copied
// at the first start into a temporary file (deleted when the reader goes),
// and read from that copy every time. Errors are "FILE: cannot read:
// REASON", and "FILE: the file changed since it was first read".
class InputLines {
  public:
    explicit InputLines(std::string path);
    ~InputLines();
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    const std::string& name() const { return path_; }
    bool start(std::string& why) { return startAt(0, 0, why); }
    // Begins a reading offset bytes into the input, after its first
    // linesBefore lines (a place that offset() and lineNo() gave at a line's
    // end in an earlier reading).
    bool startAt(std::uint64_t offset, int linesBefore, std::string& why);
    // The next line (valid until the next call) and its number, from 1.
    // false at the end of the input (why left empty) or on an error (why set).
    bool next(std::string_view& line, int& lineNo, std::string& why);
    // The whole lines read ahead, each with its '\n' (empty when none is),
    // for a reader that takes several at once; skipLines(bytes, lines)
    // then marks the first `lines` of them, `bytes` in all, as read.
    std::string_view wholeLines();
    void skipLines(std::size_t bytes, int lines);
    // Ends a reading: a file is closed (standard input's copy is kept).
    void stop();
    bool started() const { return file_ != nullptr; }
    // The bytes and the lines read so far, and the byte where the last line
    // read began.
    std::uint64_t offset() const { return offset_; }
    int lineNo() const { return lineNo_; }
    std::uint64_t lastLineStart() const { return lastLineStart_; }

  private:
    // What tells that a file was replaced or written to: its device, inode,
    // size and time of last change.
    struct FileIdentity {
        dev_t device;
        ino_t inode;
        off_t size;
        time_t changedSeconds;
        long changedNanoseconds;
        bool operator==(const FileIdentity&) const = default;
    };

    // next() for a line that does not lie whole in the bytes read ahead.
    bool nextAfterRead(std::string_view& line, int& lineNo, std::string& why);
    bool readError(std::string& why) const;
    // Copies the input from `from` into spool_; what it copies, in words.
    bool keepCopy(std::FILE* from, std::string& why);
    std::string copied() const;

    std::string path_;
    std::optional<FileIdentity> identity_; // the file, as its first start found it
    std::FILE* file_ = nullptr;  // the file being read, or the copy of standard input
    std::FILE* spool_ = nullptr; // the copy of standard input or a pipe, once made
    // The bytes read ahead of the lines handed out: [bufStart_, bufEnd_) of
    // buf_ are read and not yet handed out; the file is read by whole
    // blocks, and a line is handed out where it lies in the block.
    std::unique_ptr<char[]> buf_;
    std::size_t bufSize_ = 0;
    std::size_t bufStart_ = 0;
    std::size_t bufEnd_ = 0;
    bool atEnd_ = false; // the file gave all its bytes
    int lineNo_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t lastLineStart_ = 0;
};

// Where a reading of an input stands between two of its flists: the bytes
// and lines before that place, and the flists handed out before it. A later
// reading can begin there and goes on as the first one did.
struct FlistPlace {
    std::uint64_t offset = 0;
    int line = 0;
    std::size_t flists = 0;
};

// An input that hands out its flists one at a time, and can be read
// through again from its start or from a place it reached.
class FlistSource {
  public:
    virtual ~FlistSource() = default;
    virtual const std::string& name() const = 0;
    // Begins a reading from the first line.
    bool start(std::string& why) { return startAt(FlistPlace{}, why); }
    // Begins a reading at a place that place() gave in an earlier reading.
    virtual bool startAt(const FlistPlace& place, std::string& why) = 0;
    // The next flist and the line of its first field. false at the end of
    // the input (why left empty) or on an error (why set).
    virtual bool next(pcm::FlistPtr& flist, int& firstLine, std::string& why) = 0;
    // Where the reading stands: after the last flist handed out.
    virtual FlistPlace place() const = 0;
    // Whether the flists from the next one on are built (the default) or
    // only checked: next() then hands out a null flist for each, and every
    // error a build would find.
    virtual void setMode(pcm::ParseMode mode) = 0;
    // Ends a reading: a file is closed (standard input's copy is kept).
    virtual void stop() = 0;
};

// An input of flists read one flist at a time, so that a host holds the
// flist it calls with and not the whole input; read through again at each
// start as InputLines is. Errors are told as readFlistFile tells them.
class FlistStream : public FlistSource {
  public:
    explicit FlistStream(std::string path);

    const std::string& name() const override { return lines_.name(); }
    bool startAt(const FlistPlace& place, std::string& why) override;
    bool next(pcm::FlistPtr& flist, int& firstLine, std::string& why) override;
    FlistPlace place() const override;
    void setMode(pcm::ParseMode mode) override;
    void stop() override;

  private:
    InputLines lines_;
    std::unique_ptr<pcm::FlistParser> parser_;
    pcm::ParseMode mode_ = pcm::ParseMode::Build;
    bool ended_ = false;
    std::size_t taken_ = 0;
};

// The module's input dumps of a platform log, read one record at a time, so
// that a replay holds the record and the flist it calls with and not the
// whole log; read through again at each start as InputLines is. Flists,
// their first lines and errors are those of readLoggedInputs.
class LoggedInputStream : public FlistSource {
  public:
    explicit LoggedInputStream(std::string path);

    const std::string& name() const override { return lines_.name(); }
    bool startAt(const FlistPlace& place, std::string& why) override;
    // The next logged input and the log line of its first field. false at
    // the end of the log (why left empty; set when the log held no input)
    // or on an error (why set).
    bool next(pcm::FlistPtr& flist, int& firstLine, std::string& why) override;
    FlistPlace place() const override;
    void setMode(pcm::ParseMode mode) override { mode_ = mode; }
    void stop() override;

  private:
    // One record of the log: "L TIMESTAMP PID FILE:LINE MESSAGE" on its
    // first line, its further lines each after a tab.
    struct Record {
        bool isInputDump = false; // a level-3 record of the module's input message
        std::string body;         // the further lines, tabs taken off
        int bodyLine = 0;         // the log line of the first further line
    };
    // The flist of a finished record: true with it for an input dump; false
    // with why set for a dump that is no flist, without for another record.
    bool take(const Record& record, pcm::FlistPtr& flist, int& firstLine, std::string& why) const;

    InputLines lines_;
    pcm::ParseMode mode_ = pcm::ParseMode::Build;
    Record record_;
    bool open_ = false;  // record_ holds a record whose end is not yet read
    bool ended_ = false; // the last line was read
    std::size_t taken_ = 0;
};

// The inputs of a run that writes its platform log to log: the input dumps
// of the replayed log fromLog first (when given), then each flist file, in
// order. false (with why) when log and fromLog name one file: read as it is
// written to, the log would hand back every input the run logs, without end.
bool inputSources(const std::vector<std::string>& files, const std::string& fromLog,
                  const std::string& log, std::vector<std::unique_ptr<FlistSource>>& sources,
                  std::string& why);

// Adds the objects of an objects file to the context: one POID text
// "DB TYPE ID [REV]" a line; blank lines and lines whose first non-blank
// character is '#' are skipped, a line may end in "\r\n". A file that
// cannot be read gives "FILE: cannot read the objects file: REASON"; a bad
// line "FILE:LINE: reason", and then no later line is read.
bool loadObjectsFile(const std::string& path, int32_t ctx, std::string& why);

} // namespace qv::tools

#endif // QV_TOOLS_HOST_INPUTS_H

// qvrules.h - the rule checker and the dry run of the quorvane event module.
//
// `qvrules check` reads the two settings files with the module's own table
// reader and reports what would make the module stop at start-up or a rule
// row never (or always) match. `qvrules explain` runs the module's own
// decision code on events without touching the event store, and says what
// each step did with each rule row. `qvrules diff` runs it with two rule
// sets and lists the events whose outcome changes.
//
// All three commands keep the process's standard output for their report: the
// module's own printf lines (the table reader's notices, the substring
// helpers' traces) are sent to /dev/null, see ReportStream.
#ifndef QV_QVRULES_H
#define QV_QVRULES_H

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_inputs.h"
#include "pcm.h"
#include "utilities.h"

namespace qvrules {

// Exit statuses of check; explain ends with kExitClean or kExitErrors, diff
// with its own statuses below or kExitErrors.
inline constexpr int kExitClean = 0;
inline constexpr int kExitWarnings = 1;
inline constexpr int kExitErrors = 2; // also usage and input errors

// The report goes to what standard output was when the program started;
// standard output itself then leads to /dev/null, so that the module's own
// lines do not mix with the report.
class ReportStream {
  public:
    ReportStream();
    ~ReportStream();
    ReportStream(const ReportStream&) = delete;
    ReportStream& operator=(const ReportStream&) = delete;
    std::FILE* out() const { return out_; }

  private:
    std::FILE* out_ = nullptr;
};

// One problem found in a settings file. Line 0 stands for the file as a
// whole (a key that no line holds, a file that cannot be read).
struct Diagnostic {
    std::string file;
    int line = 0;
    bool error = true;
    std::string message;
};

// A settings file as the module reads it: the table loadFile filled, and for
// each row the physical line it came from, as loadFile told it. The lines
// that loadFile refused (too long, too many cells or rows) are diagnostics.
struct LoadedTable {
    std::string path;
    bool opened = false;
    std::string unreadable; // not opened: the system's reason
    std::unique_ptr<qv::TextTable> table = std::make_unique<qv::TextTable>();
    int cellCounts[qv::kTableRows] = {};
    int rowCount = 0;
    std::vector<int> rowLines;
    std::vector<Diagnostic> refused;

    const char* cell(int row, int c) const { return table->cell(row, c); }
};

// Reads path with loadFile and the given separator.
void loadSettingsFile(LoadedTable& loaded, const std::string& path, int separator);

// The directory the module finds along QV_PORTAL_PATH, by the module's own
// search. nullopt when none; why then says why.
std::optional<std::string> findSettingsDirectory(std::string& why);

// The configuration key that a key not known to the module was most
// likely meant to be: key is null when none is near. byteOrderMark tells
// that the written key begins with one (an editor's, invisible). With
// wholeLine, written is a line without '=', and a line that begins with a
// key is taken for that key.
struct KeySuggestion {
    const char* key = nullptr;
    bool byteOrderMark = false;
};
KeySuggestion suggestKey(std::string_view written, bool wholeLine);

// A key quoted for a report, every byte outside printable ASCII written as
// \xNN, so that an invisible byte shows.
std::string shownKey(std::string_view key);

// The shortened POID text that step 1 makes of a POID and compares with
// the quorvane id: "DB TYPE ID", single spaces, no revision; empty for
// null.
std::string poidShortText(const poid_t* poid);

// What check finds in one constraint set (a rule row's cell 4), judged by
// what start-up's preparation reads in it: each problem as an error or a
// warning, and, when the set can hold, its constraints as component lists.
struct SetFinding {
    bool error = true;
    std::string message;
};
struct ConstraintSetCheck {
    std::vector<SetFinding> findings;
    std::vector<std::vector<std::string>> constraints; // empty: the set never holds
};
ConstraintSetCheck checkConstraintSet(const char* cellText);

// `qvrules check [DIR]`; returns the exit status.
int runCheck(const std::vector<std::string>& args, std::FILE* out);

// The events a command decides: the flists of its files (or of a platform
// log's input dumps), each with its place "FILE:LINE", and the objects that
// exist for read-object. Every input is read through once when it is
// opened, then again, one flist at a time, for each pass over the events.
class EventInputs {
  public:
    EventInputs() = default;
    ~EventInputs();
    EventInputs(const EventInputs&) = delete;
    EventInputs& operator=(const EventInputs&) = delete;

    // Checks every input (fromLog when not empty, else files) and reads the
    // objects file, then opens the platform log the module writes to; false
    // with the reason in why ("FILE: ..." or "FILE:LINE: ...").
    bool open(const std::vector<std::string>& files, const std::string& fromLog,
              const std::string& objects, const std::string& log, std::string& why);

    struct Event {
        std::string where;
        const pin_flist_t* flist;
    };
    // Hands each event in turn to use, holding only that one; false with
    // why when an input can no longer be read as it was checked.
    bool forEach(const std::function<void(const Event&)>& use, std::string& why) const;
    int32_t context() const { return ctx_; }

  private:
    std::vector<std::unique_ptr<qv::tools::FlistSource>> inputs_;
    int32_t ctx_ = 0;
};

// Where the module's platform log goes unless --log says otherwise.
inline constexpr const char* kDiscardedLog = "/dev/null";

// What `qvrules explain` is told on its command line.
struct ExplainOptions {
    std::string objects;            // the objects file; empty: no object exists
    std::string log = kDiscardedLog; // where the module's platform log goes
    std::string fromLog;            // the platform log whose input dumps are the events
    bool summary = false;           // after the events, the counts of each row and reason
    bool brief = false;             // one line per event
    std::vector<std::string> files; // flist files, "-" standard input
};

// `qvrules explain [--objects PATH] [--log PATH|-] [--summary] [--brief]
// FILE...`; returns the exit status: 0, or 2 when an input cannot be read
// or start-up stopped before reading the rule file.
int runExplain(const ExplainOptions& opts, std::FILE* out);

// What `qvrules diff` is told on its command line.
struct DiffOptions {
    std::string oldDir, newDir;     // the two settings directories
    std::string objects;            // the objects file; empty: no object exists
    std::string log = kDiscardedLog; // where the module's platform log goes
    std::string fromLog;            // the platform log whose input dumps are the events
    bool summary = false;           // after the events, the count of changes of each row
    std::vector<std::string> files; // flist files, "-" standard input
};

// Exit statuses of `qvrules diff`.
inline constexpr int kExitNoChange = 0;
inline constexpr int kExitChanges = 1;

// `qvrules diff OLD_DIR NEW_DIR [--objects PATH] FILE...`: decides every
// event with both rule sets and lists the events whose outcome changes;
// returns kExitNoChange, kExitChanges or kExitErrors.
int runDiff(const DiffOptions& opts, std::FILE* out);

} // namespace qvrules

#endif // QV_QVRULES_H

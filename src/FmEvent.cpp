// FmEvent.cpp - registration table, module state, start-up, the opcode
// entry and the event pipeline.
#include "FmEvent.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "compactConstraints.h"
#include "configuration_mask.h"
#include "constraint_ops.h"
#include "database.h"
#include "dry_run.h"
#include "module_log.h"
#include "preparedConstraints.h"
#include "printed_lines.h"
#include "rule_cells.h"
#include "settings_search.h"
#include "trace.h"

namespace {

constexpr const char kLogUnit[] = "FmEvent.cpp";
// The item vector into which step 2 splits the event POID's text.
constexpr std::size_t kEventItems = 4;
constexpr std::size_t kEventItemSize = 255;
// The buffer of the lines every call writes ("isFirstTime = " and a number).
constexpr std::size_t kCallLineSize = 64;

// ---- module state: set up once, kept until the module is unloaded --------

struct ModuleState {
    int isFirstTime = 1;
    const char* dsn = nullptr;
    const char* dbUser = nullptr;
    const char* dbPassword = nullptr;
    const char* quorvaneId = nullptr;
    const char* logLevel = nullptr;
    const char* logFile = nullptr;

    std::unique_ptr<qv::TextTable> configTable;
    int configCellCounts[qv::kTableRows] = {};
    int nblineConfigTable = 0;

    std::unique_ptr<qv::TextTable> table;
    int tableSize[qv::kTableRows] = {};
    int nbline = 0;
    // The physical line of each rule row, for tools that name rows.
    int tableLines[qv::kTableRows] = {};
    // The constraint set of each rule row, prepared once at start-up.
    std::vector<qv::PreparedSet> constraintSets;
    // The action array field number of each rule row, read once at start-up.
    std::vector<int32_t> actionArrays;
    // The length of the event class cell of each rule row.
    std::vector<std::size_t> classLengths;
    // The constraint sets in the form a call evaluates, one row for each
    // prepared set, made after the sets and kept with them. Constraints of
    // the same text share a verdict slot: one event decides each text once
    // where deciding writes nothing to the log.
    qv::CompactConstraints compactSets;

    int tableResults[qv::kSelectionVectorSize] = {};
    qv::FixedText<qv::kEventIdSize> eventId;

    qv::FixedText<qv::kDirectorySize> foundDirectory;

    const char* tableName = "QUORVANE_EVENTS";
    const char* tableNameEventId = "QUORVANE_CURRENT_EVENT_ID";
};

ModuleState& state() {
    static ModuleState s;
    return s;
}

// One call at a time: the host may call from several threads, and the
// pipeline works in the process-global selection vector.
std::mutex& callLock() {
    static std::mutex m;
    return m;
}

// A dump of a whole text table can be far longer than a message buffer; it
// is built in a buffer sized for the largest table, so it is never cut.
constexpr std::size_t kTableDumpSize =
    1 + qv::kTableRows * (qv::kTableCells * (qv::kCellSize + 1) + 1) + 1;

// The fill of a table's dump, for QV_LOG_DUMP.
auto tableDump(qv::TextTableRef table, std::span<const int> counts, int rows) {
    return [=](qv::TextRef buffer) { sprintTable(buffer, table, counts, rows); };
}

// The fill of the configuration table's dump: a copy with every value that
// may be secret masked (configuration_mask.h), made only when the dump is
// written.
auto maskedConfigDump() {
    return [](qv::TextRef buffer) {
        const ModuleState& s = state();
        auto masked = std::make_unique<qv::TextTable>(*s.configTable);
        maskConfigurationTable(masked->ref(), s.configCellCounts, s.nblineConfigTable);
        sprintTable(buffer, masked->ref(), s.configCellCounts, s.nblineConfigTable);
    };
}

// What the table reader met in one settings file: the physical line of each
// row (when lines is not empty), how many lines it refused, and the
// system's reason when the file could not be read.
class TableReadRecord : public qv::TableReadListener {
  public:
    explicit TableReadRecord(std::span<int> lines = {}) : lines_(lines) {}
    void rowRead(int row, int line) override {
        if (row >= 0 && static_cast<std::size_t>(row) < lines_.size())
            lines_[static_cast<std::size_t>(row)] = line;
    }
    void lineRefused(const qv::RefusedLine& /*refused*/) override { ++refused; }
    void fileUnreadable(int error) override { readError = error; }

    int refused = 0;
    int readError = 0; // 0: the file was read to its end

  private:
    std::span<int> lines_;
};

// Every start-up that leaves this process unable to report any event ends
// with one line that begins so and names the cause, so that an operator
// does not have to infer it from the lines before.
#define QV_NO_EVENT "ERROR : this process reports no event: "

// "; N of its lines were refused, see above" when the reader refused lines
// (a refused configuration line is a missing key), else empty.
qv::FixedText<64> refusedNote(int refused) {
    qv::FixedText<64> note;
    if (refused > 0) note.ref().format("; %d of its lines were refused, see above", refused);
    return note;
}

// The list of configuration paths the search tried, each with the system's
// reason for not opening it: one entry of at most a path and a reason.
constexpr std::size_t kSearchedListSize =
    qv::kMaxPortalDirectories * (qv::kConfigPathSize + 64) + 128;

// Start-up's words for what the settings search meets, all at level 1.
class StartUpSearchLog : public qv::SettingsSearchListener {
  public:
    void portalPathUnset() override {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR : the environment variable %s has not been found.", qv::kPortalPathVariable);
    }
    void portalPathRead(const char* value) override {
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace2");
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "DEBUG : the environment variable %s has been found. value = %s",
               qv::kPortalPathVariable, value);
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace2.0");
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace2.1");
        for (std::size_t i = 0; i < qv::kMaxPortalDirectories; ++i)
            QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace2.2....");
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace2.3");
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "DEBUG : qv_portal_path_separator =  |%c|", qv::kPortalPathSeparator);
    }
    void directoriesBeyondLimit(int item) override {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR : %s names more than %zu directories; directory %d and the ones "
               "after it are not searched.",
               qv::kPortalPathVariable, qv::kMaxPortalDirectories, item);
        skipped_ = true;
    }
    void directoryTooLong(int item) override {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR : directory %d of %s is longer than %zu characters and is not "
               "searched.",
               item, qv::kPortalPathVariable, qv::kDirectorySize - 1);
        skipped_ = true;
    }
    void directoriesSplit(int /*count*/) override {
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace3");
    }
    void pathTooLong(const char* directory, const char* fileName, std::size_t maxLength) override {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR : the path %s/%s is longer than %zu characters and is not tried.", directory,
               fileName, maxLength);
        skipped_ = true;
    }
    void pathTried(const char* path) override {
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, path);
    }
    void pathNotOpened(const char* path, int error) override {
        qv::TextRef list = searched_.ref();
        if (!list.appendFormat("%s%s (%s)", list.length() == 0 ? "" : ", ", path,
                               std::strerror(error)))
            listCut_ = true;
    }

    // After a search that found nothing: the one line that says why.
    void logNotFound() {
        QV_LOG(
            kSearchedListSize + 512, PIN_ERR_LEVEL_ERROR,
            QV_NO_EVENT
            "start-up stopped, no directory of %s holds a %s that can be opened for reading (tried: %s%s)%s.",
            qv::kPortalPathVariable, qv::kConfigFileName,
            searched_.empty() ? "no path" : searched_.c_str(), listCut_ ? ", ..." : "",
            skipped_ ? "; some of its items were not searched, see above" : "");
    }

  private:
    qv::FixedText<kSearchedListSize> searched_;
    bool listCut_ = false;
    bool skipped_ = false;
};

// Looks the six keys up in start-up's order; the first key that is missing,
// or null when every key is found.
const char* lookUpKeys() {
    ModuleState& s = state();
    struct Key {
        const char* name;
        const char** into;
    };
    const Key keys[] = {{qv::kKeyDsn, &s.dsn},
                        {qv::kKeyDbUser, &s.dbUser},
                        {qv::kKeyDbPassword, &s.dbPassword},
                        {qv::kKeyQuorvaneId, &s.quorvaneId},
                        {qv::kKeyLogLevel, &s.logLevel},
                        {qv::kKeyLogFile, &s.logFile}};
    for (const Key& k : keys) {
        if (!giveValue(k.into, s.configTable->ref(), s.nblineConfigTable, k.name, 0, 1)) {
            QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                        "ERROR = problem about the file quorvane.cnf");
            return k.name;
        }
    }
    return nullptr;
}

// Why the keys were not all found: the missing key, and what the reader met
// in the file that explains it.
void logMissingKey(const char* key, const char* configPath, const TableReadRecord& read) {
    auto refused = refusedNote(read.refused);
    if (read.readError != 0) {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               QV_NO_EVENT
               "start-up stopped, %s could not be read (%s), so the key \"%s\" is "
               "missing%s.",
               configPath, std::strerror(read.readError), key, refused.c_str());
    } else {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               QV_NO_EVENT
               "start-up stopped, the key \"%s\" is missing from %s (keys are "
               "matched exactly, letter case included)%s.",
               key, configPath, refused.c_str());
    }
}

// What a rule file that gives no rule row, or not all of its rows, means.
void logRuleFileOutcome(const char* rulePath, int rows, const TableReadRecord& read) {
    if (rows > 0) {
        if (read.readError == 0) return;
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR : the rule file %s could not be read to its end (%s): only its first %d "
               "rows are used.",
               rulePath, std::strerror(read.readError), rows);
    } else if (read.readError != 0) {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               QV_NO_EVENT "the rule file %s cannot be read (%s), so the rule table is empty.",
               rulePath, std::strerror(read.readError));
    } else {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               QV_NO_EVENT "the rule file %s holds no rule row%s.", rulePath,
               refusedNote(read.refused).c_str());
    }
}

// Prepares the constraint set, and reads the action array number and the
// event class length, of every rule row, so that a call only reads values
// and compares. Writes nothing: a set that does not fit is refused by step
// 5 at each call, with its messages, as it is read from the table.
void prepareRuleRows() {
    ModuleState& s = state();
    const auto rows = static_cast<std::size_t>(s.nbline);
    s.constraintSets.resize(rows);
    s.actionArrays.resize(rows);
    s.classLengths.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        qv::prepareSet(s.constraintSets[r], s.table->ref().cell(r, qv::kCellConstraints).c_str());
        s.actionArrays[r] =
            qv::leadingDecimal(s.table->ref().cell(r, qv::kCellActionArray).c_str());
        s.classLengths[r] = s.table->ref().cell(r, qv::kCellEventClass).length();
    }
    s.compactSets.clear();
    for (const qv::PreparedSet& set : s.constraintSets) s.compactSets.addSet(set);
}

} // namespace

extern "C" {
// The served entry, then two zero entries: the layout a host of the
// platform expects (in the 32-bit layout, 24 bytes with 16 zero bytes at the
// end).
cm_fm_config_t fm_qv_config[] = {{QV_OPCODE, "do_custom_opcode"}, {0, nullptr}, {0, nullptr}};
}

namespace qv {

void startUp(StoreUse store) {
    ModuleState& s = state();
    // Start-up runs once per process; a dry run may run it again, so it
    // begins from the unset state rather than from what a previous run left.
    s.dsn = s.dbUser = s.dbPassword = s.quorvaneId = s.logLevel = s.logFile = nullptr;
    s.nbline = 0;
    s.nblineConfigTable = 0;
    s.table.reset();
    s.constraintSets.clear();
    s.actionArrays.clear();
    s.classLengths.clear();
    s.compactSets.clear();
    s.configTable.reset();
    s.foundDirectory.ref().clear();
    QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "fm_qv_config_func start");
    QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace1");

    StartUpSearchLog searchLog;
    SettingsLocation settings = findSettings(searchLog);
    if (!settings.portalPathSet) {
        QV_LOG(kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               QV_NO_EVENT "start-up stopped, %s is not set.", kPortalPathVariable);
        return;
    }
    s.foundDirectory.ref().assign(settings.directory.c_str());
    QV_LOG_TEXT(kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace4");
    QV_LOG(kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "config file = %s",
           settings.configPath.c_str());
    if (!settings.found) {
        QV_LOG(kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR : the %s file has not been found in the paths defined by %s.",
               kConfigFileName, kPortalPathVariable);
        searchLog.logNotFound();
        return;
    }
    const char* configPath = settings.configPath.c_str();

    s.configTable = std::make_unique<TextTable>();
    TableReadRecord configRead;
    loadFile(configPath, s.configTable->ref(), s.configCellCounts, &s.nblineConfigTable, '=', '"',
             &configRead);
    QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "nblineConfigTable = %d",
           s.nblineConfigTable);
    QV_LOG_DUMP(kTableDumpSize, PIN_ERR_LEVEL_ERROR, maskedConfigDump());

    if (const char* missing = lookUpKeys()) {
        logMissingKey(missing, configPath, configRead);
        return;
    }

    QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace4");
    QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "logfile = %s", s.logFile);
    QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace5");
    trace_debug("%s", "quorvane event module: settings read, start-up goes on");

    pin_err_set_level(leadingDecimal(s.logLevel));

    QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace6");
    QV_LOG_DUMP(kTableDumpSize, PIN_ERR_LEVEL_ERROR, maskedConfigDump());
    QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
           "***NOT AN ERROR :O) **** no problem about the file config.\n"
           "dsn = %s\ndbUser = %s\ndbPassword = %s\nquorvaneId = %s\nlogLevel = %s\n",
           s.dsn, s.dbUser, kSecretMask, s.quorvaneId, s.logLevel);

    FixedText<kRulePathSize> rulePath;
    joinSettingsPath(rulePath, s.foundDirectory.c_str(), kRuleFileName, searchLog);
    QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, rulePath.c_str());
    QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "the config file to open is : %s\n",
           rulePath.c_str());

    s.table = std::make_unique<TextTable>();
    TableReadRecord ruleRead(s.tableLines);
    loadFile(rulePath.c_str(), s.table->ref(), s.tableSize, &s.nbline, '|', '"', &ruleRead);
    logRuleFileOutcome(rulePath.c_str(), s.nbline, ruleRead);
    prepareRuleRows();
    QV_LOG_DUMP(kTableDumpSize, PIN_ERR_LEVEL_ERROR,
                tableDump(s.table->ref(), s.tableSize, s.nbline));

    if (store == StoreUse::None) return;
    // The closing line below is logged whether or not the store opened; when
    // it did not, the line before it says that start-up ends unconnected.
    if (!database_connect(s.dbUser, s.dbPassword)) {
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                    "ERROR : the event store could not be opened now: start-up ends without a "
                    "connection (the next line only marks its end), and the store is tried "
                    "again at the next event to report.");
    }
    QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                "connected to database, end of initialize.");
}

RuleTableView ruleTable() {
    ModuleState& s = state();
    static TextTable empty;
    TextTableRef ref = s.table ? s.table->ref() : empty.ref();
    return RuleTableView{ref, std::span<const int>(s.tableSize), s.table ? s.nbline : 0,
                         std::span<const int>(s.tableLines), s.table != nullptr};
}

const char* settingsDirectory() {
    return state().foundDirectory.c_str();
}

} // namespace qv

void initialize() {
    qv::startUp(qv::StoreUse::Connect);
}

// ---- the event pipeline ---------------------------------------------------

namespace {

using qv::Decision;
using qv::Outcome;
using qv::PipelineObserver;

// What one call's steps share: the event, the rule table and the selection
// vector.
struct PipelineRun {
    const pin_flist_t* flist;
    int32_t ctxHandle;
    pin_errbuf_t* ebufp;
    PipelineObserver* observer;
    qv::RuleTableView rules;
    std::span<int> results;
    std::span<const qv::PreparedSet> constraintSets;
    // The same sets in compact form, row for row.
    const qv::CompactConstraints& compactSets;
    std::span<const int32_t> actionArrays;
    std::span<const std::size_t> classLengths;
    // One past the last row that step 3 selected: steps only drop rows, so
    // the steps after it look no further.
    int selectedEnd = 0;

    const char* cell(int row, int c) const { return rules.table.cell(row, c).c_str(); }
    // Whether the row is still selected; rows are below kTableRows, within
    // the selection vector.
    bool selected(int row) const { return results[static_cast<std::size_t>(row)] != 0; }
    static_assert(qv::kTableRows <= qv::kSelectionVectorSize);

    // Tells the observer, if there is one; a dropped row is cleared.
    void judge(const qv::RowVerdict& verdict) const {
        if (!verdict.kept) results[static_cast<std::size_t>(verdict.row)] = 0;
        if (observer) {
            // Whatever the observer writes comes after the lines printed so far.
            qv::flushPrintedLines();
            observer->rowJudged(verdict);
        }
    }
    void drop(int step, int row, qv::RowReason reason) const {
        judge({.step = step, .row = row, .reason = reason, .kept = false});
    }
    void keep(int step, int row, qv::RowReason reason) const {
        judge({.step = step, .row = row, .reason = reason, .kept = true});
    }
    void logSelection() const {
        QV_LOG_DUMP(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, [this](qv::TextRef buffer) {
            sprintSelectedLines(buffer, results, rules.rowCount);
        });
    }
};

// poidToString, and a level-1 line when the conversion itself failed: the
// POID's text does not fit the 302 characters of its buffer. The failure
// stays in the error buffer for the host, as every conversion failure does;
// an error that was already pending is not reported again.
void convertPoid(const PipelineRun& run, qv::PoidText& text, const poid_t* poid, const char* whose,
                 const char* consequence) {
    bool pending = PIN_ERR_IS_ERR(run.ebufp);
    poidToString(text, poid, run.ebufp);
    if (pending || !PIN_ERR_IS_ERR(run.ebufp)) return;
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
           "ERROR : the text of the %s POID does not fit its %zu characters; %s, and the "
           "error is left for the host.",
           whose, qv::kPoidTextSize - 1, consequence);
}

// Reads a POID field the call cannot go on without; null (the flist logged
// with failureText, the error left for the host) when it is missing.
const poid_t* requiredPoid(const PipelineRun& run, pin_fld_num_t field, const char* failureText) {
    QV_MARK(run.ebufp);
    auto* poid = static_cast<const poid_t*>(pini_flist_get(run.flist, field, 0, 0, 0, run.ebufp));
    if (!PIN_ERR_IS_ERR(run.ebufp)) return poid;
    pin_log_flist(PIN_ERR_LEVEL_ERROR, failureText, QV_SITE, run.flist);
    return nullptr;
}

// Step 1: false when the call ends here (user POID missing, or the
// integration's own user made the event).
bool stepUser(const PipelineRun& run, Decision& decision) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 1*************\nThe user id.");
    const poid_t* user = requiredPoid(
        run, PIN_FLD_USERID, "do_custom_opcode cannot retrieve the PIN_FLD_USERID in input flist");
    if (user == nullptr) {
        decision.outcome = Outcome::MissingUser;
        return false;
    }
    pin_log_poid(PIN_ERR_LEVEL_DEBUG, "do_custom_opcode : PIN_FLD_USERID found.", QV_SITE, user);
    qv::PoidText userText(qv::kUnfilled);
    qv::PoidText userShort(qv::kUnfilled);
    convertPoid(run, userText, user, "user", "the event is not examined");
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "trace1");
    substringPoid(userShort, userText.c_str());
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "trace2");
    const char* ownUser = state().quorvaneId;
    if (ownUser != nullptr && equalString(userShort.c_str(), ownUser)) {
        decision.outcome = Outcome::OwnUser;
        return false;
    }
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "trace3");
    return true;
}

// Step 2: the event's storable class; false when the event POID is missing.
bool stepEvent(const PipelineRun& run, qv::PoidText& eventClass, Decision& decision) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 2*************\nGet the event.");
    const poid_t* event = requiredPoid(
        run, PIN_FLD_POID, "do_custom_opcode cannot retrieve the PIN_FLD_POID in input flist");
    if (event == nullptr) {
        decision.outcome = Outcome::MissingEvent;
        return false;
    }
    convertPoid(run, eventClass, event, "event", "its storable class is read as empty");
    {
        qv::FixedStringVector<kEventItems, kEventItemSize> items(qv::kUnfilled);
        int count = 0;
        splitTheLine(items.ref(), eventClass.c_str(), ' ', &count);
        eventClass.ref().assign(count > 1 ? items[1] : "");
    }
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
           "do_custom_opcode : storable class of the event = |%s|\n", eventClass.c_str());
    return true;
}

// Step 3: select the rows of the event's class; one past the last row
// selected (0: none).
int stepSelectByClass(const PipelineRun& run, const char* eventClass) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 3*************\nfilter on the event name.");
    selectLines(run.results, run.rules.table, run.classLengths, run.rules.rowCount,
                qv::kCellEventClass, eventClass);
    if (run.observer) {
        for (int i = 0; i < run.rules.rowCount; ++i) {
            if (run.selected(i))
                run.keep(3, i, qv::RowReason::ClassMatches);
            else
                run.drop(3, i, qv::RowReason::ClassDiffers);
        }
    }
    run.logSelection();
    int end = 0;
    for (int i = 0; i < run.rules.rowCount; ++i) {
        if (run.selected(i)) end = i + 1;
    }
    return end;
}

// The verb a single-element action array gives; nullptr when the element or
// its element id field cannot be read (the row is then dropped), and then
// read tells which element was found and whether it has the field.
const char* verbOfOneElement(const PipelineRun& run, pin_fld_num_t arrayField,
                             qv::ElementIdRead& read) {
    read.element = 1;
    QV_MARK(run.ebufp);
    auto* elem =
        static_cast<const pin_flist_t*>(pini_flist_get(run.flist, arrayField, 1, 0, 0, run.ebufp));
    if (PIN_ERR_IS_ERR(run.ebufp)) {
        read.element = 0;
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                    "small error (bad element id in step4 (case 1): PIN_FLIST_ELEM_GET_NEXT");
        pin_errbuf_clear(run.ebufp);
        QV_MARK(run.ebufp);
        elem = static_cast<const pin_flist_t*>(
            pini_flist_get(run.flist, arrayField, 0, 0, 0, run.ebufp));
        if (PIN_ERR_IS_ERR(run.ebufp)) {
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                        "BIG ERROR (bad element id in step4 (case 1): PIN_FLIST_ELEM_GET_NEXT");
            pin_errbuf_clear(run.ebufp);
            read.element = -1;
        }
    }
    QV_MARK(run.ebufp);
    auto* idValue =
        static_cast<const int32_t*>(pini_flist_get(elem, PIN_FLD_ELEMENT_ID, 0, 0, 0, run.ebufp));
    if (PIN_ERR_IS_ERR(run.ebufp) || idValue == nullptr) {
        read.hasElementId = !PIN_ERR_IS_ERR(run.ebufp);
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                    "ERROR in step4 (case 1): PIN_FLIST_FLD_GET");
        pin_errbuf_clear(run.ebufp);
        return nullptr;
    }
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "The value of element id is %d",
           *idValue);
    if (*idValue > 0) {
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                    "element id >= 0, so it is a DELETE");
        return qv::kVerbDelete;
    }
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                "element id <= 0, so it is a CREATE");
    return qv::kVerbCreate;
}

// Step 4: keep the rows whose verb letter agrees with the action array.
void stepAction(const PipelineRun& run) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 4*************\nAction determination (CUD).");
    // The element count of the array the previous row asked for: rows of
    // one array field read it once (the event does not change during a
    // call), and a later row meets what the first met, error included.
    struct {
        pin_fld_num_t field;
        int32_t count;
        bool failed;
        bool known;
    } last{};
    // Start-up reads the number of every row it reads; the bound only keeps
    // the index within them.
    const std::size_t numbered = run.actionArrays.size();
    for (int i = 0; i < run.selectedEnd && static_cast<std::size_t>(i) < numbered; ++i) {
        if (!run.selected(i)) continue;
        int32_t n = run.actionArrays[static_cast<std::size_t>(i)];
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "field = %d", n);
        pin_fld_num_t arrayField = PIN_MAKE_FLD(PIN_FLDT_ARRAY, n);
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
               "PIN_MAKE_FLD(PIN_FLDT_ARRAY, field) = %d", static_cast<int>(arrayField));
        QV_MARK(run.ebufp);
        int32_t count = 0;
        bool failed = false;
        const bool clean = !PIN_ERR_IS_ERR(run.ebufp);
        if (last.known && last.field == arrayField && clean) {
            // A failed count's error is cleared below: the buffer ends as
            // the count would leave it.
            count = last.count;
            failed = last.failed;
        } else {
            count = pin_flist_elem_count(run.flist, arrayField, run.ebufp);
            failed = PIN_ERR_IS_ERR(run.ebufp);
            // A count made on a pending error did not look at the event.
            if (clean) last = {arrayField, count, failed, true};
        }
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "1- line %d : count is %d", i, count);
        if (failed) {
            QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                   "do_custom_opcode error: array of code %d not Present",
                   static_cast<int>(arrayField));
            pin_errbuf_clear(run.ebufp);
        }
        const char* verb = nullptr;
        if (count == 0) {
            run.drop(4, i, qv::RowReason::ActionArrayEmpty);
            continue;
        } else if (count == 1) {
            qv::ElementIdRead read{.array = n};
            verb = verbOfOneElement(run, arrayField, read);
            if (verb == nullptr) {
                run.judge({.step = 4,
                           .row = i,
                           .reason = qv::RowReason::ElementIdUnreadable,
                           .kept = false,
                           .elementId = read});
                continue;
            }
        } else if (count == 2) {
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                        "do_custom_opcode Action is UPDATE");
            verb = qv::kVerbUpdate;
        } else {
            QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                   "ERROR for the line i = %d !!! count is not 0, 1 or 2, count = %d", i, count);
            run.keep(4, i, qv::RowReason::NoVerbCheck);
            continue;
        }
        const bool agrees = equalString(verb, run.cell(i, qv::kCellVerb)) != 0;
        run.judge({.step = 4,
                   .row = i,
                   .reason = agrees ? qv::RowReason::VerbAgrees : qv::RowReason::VerbDiffers,
                   .kept = agrees,
                   .verb = verb});
    }
    run.logSelection();
}

// Whether any row is still selected.
bool anySelected(const PipelineRun& run) {
    for (int i = 0; i < run.selectedEnd; ++i) {
        if (run.selected(i)) return true;
    }
    return false;
}

// Step 5 on the rows still selected; tracing: whether traces are on.
void constrainRows(const PipelineRun& run, bool tracing) {
    qv::ObjectReads reads;
    qv::EventVerdicts verdicts(run.compactSets.verdictSlots());
    qv::EventPaths paths(run.compactSets.pathSlots());
    // Without traces the comparisons' standard output lines go out together
    // (printed_lines.h); with traces they are printed as the text helpers
    // print them, between the traces.
    qv::PrintedLines printed(!tracing);
    // Start-up prepares a set for every row it reads; the bound only keeps
    // the index within the sets.
    const qv::CompactConstraints& compact = run.compactSets;
    const std::size_t prepared = std::min(run.constraintSets.size(), compact.rowCount());
    for (int i = 0; i < run.selectedEnd && static_cast<std::size_t>(i) < prepared; ++i) {
        if (!run.selected(i)) continue;
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "line number = %d", i);
        const qv::PreparedSet& set = run.constraintSets[static_cast<std::size_t>(i)];
        const qv::CompactConstraints::Row& row = compact.row(static_cast<std::size_t>(i));
        QV_LOG_DUMP(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, [&](qv::TextRef buffer) {
            qv::ConstraintVector items = set.items;
            sprintStringVector(buffer, items.ref(), set.split.count);
        });
        if (!set.split.fits()) {
            if (set.split.tooManyItems) {
                QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                       "ERROR : the constraint set of line %d is refused: it holds more than "
                       "%zu constraints; the line is not selected.",
                       i, qv::kMaxConstraints);
            }
            if (set.split.itemTooLong) {
                QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                       "ERROR : the constraint set of line %d is refused: a constraint is "
                       "longer than %zu characters (spaces around '&' included); the line is "
                       "not selected.",
                       i, qv::kConstraintSize - 1);
            }
            run.drop(5, i, qv::RowReason::ConstraintSetTooLarge);
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                        "set of constraints not satisfied");
            continue;
        }
        bool holds = true;
        for (std::size_t k = 0; k < row.count; ++k) {
            const std::size_t index = row.first + k;
            // What the constraint read is asked for only when it is told.
            qv::ConstraintRead read;
            if (qv::evaluateCompact(compact, index, verdicts, reads, tracing, run.ctxHandle,
                                    run.flist, run.ebufp, run.observer ? &read : nullptr,
                                    &paths) == 0) {
                QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                            "constraint not satisfied");
                run.judge({.step = 5,
                           .row = i,
                           .reason = qv::RowReason::ConstraintFails,
                           .kept = false,
                           .constraint = compact[index].full->trimmed.c_str(),
                           .constraintIndex = static_cast<int>(k) + 1,
                           .read = read});
                holds = false;
                break;
            }
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "constraint satisfied");
        }
        if (holds) {
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                        "set of constraints satisfied, bravo!!!!");
            run.keep(5, i, qv::RowReason::ConstraintsHold);
        } else {
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                        "set of constraints not satisfied");
        }
    }
}

// Step 5: keep the rows whose constraint set holds. The sets were prepared
// at start-up; the trace setting is read once for the whole step (not at
// all when no row is left to test), each object is read once for every
// existence test of the event on its field, and a constraint text that
// several rows hold is decided once where deciding it writes nothing to
// the log (each row still writes its standard output lines).
void stepConstraints(const PipelineRun& run) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 5*************\nfilter on constraints");
    if (anySelected(run)) constrainRows(run, trace_enabled() != 0);
    run.logSelection();
}

// Step 6, without the store: the record of the first selected row.
bool makeRecord(const PipelineRun& run, qv::EventRecord& record) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 6*************");
    int row = -1;
    for (int i = 0; i < run.selectedEnd; ++i) {
        if (run.selected(i)) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                    "NO LINE SELECTED, EVENT NO REPORTED TO QUORVANE.");
        return false;
    }
    record.row = row;

    // Cell 5 is "object.verb": split at the first '.'; without one the verb
    // is empty.
    const qv::ObjectAndVerb objectVerb = qv::splitObjectVerb(run.cell(row, qv::kCellObjectVerb));
    qv::FixedStringVector<2, qv::kObjectTextSize> parts(qv::kUnfilled);
    int partCount = objectVerb.hasDot ? 2 : 1;
    parts.item(0).assign(objectVerb.object.data(), objectVerb.object.size());
    if (objectVerb.hasDot) parts.item(1).assign(objectVerb.verb.data(), objectVerb.verb.size());
    QV_LOG_DUMP(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                [&](qv::TextRef buffer) { sprintStringVector(buffer, parts.ref(), partCount); });
    record.objName.ref().assign(parts[0]);
    record.objVerb.ref().assign(parts[1]);
    record.priority = run.cell(row, qv::kCellPriority);
    record.comment = run.cell(row, qv::kCellComment);

    int32_t n = qv::leadingDecimal(run.cell(row, qv::kCellKeyField));
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "field = %d", n);
    QV_MARK(run.ebufp);
    auto* key = static_cast<const poid_t*>(
        pini_flist_get(run.flist, PIN_MAKE_FLD(PIN_FLDT_POID, n), 0, 0, 0, run.ebufp));
    if (PIN_ERR_IS_ERR(run.ebufp)) {
        // Left in the error buffer: the host learns that the key is missing.
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "field %d can't be found in the in_flist", n);
    }
    qv::PoidText keyText(qv::kUnfilled);
    convertPoid(run, keyText, key, "key",
                "the event is recorded with an empty key (as for a missing key field)");
    substringPoid(record.objKey, keyText.c_str());

    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "objName = |%s|\n",
           record.objName.c_str());
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "objVerb = |%s|\n",
           record.objVerb.c_str());
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "objKey = |%s|\n", record.objKey.c_str());
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "priority = |%s|\n", record.priority);
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "comment = |%s|\n", record.comment);
    return true;
}

// Step 6, the store: read the id, advance it, add the record. An event that
// did not reach the store is logged and left as an error for the host.
void storeRecord(const qv::EventRecord& record, pin_errbuf_t* ebufp) {
    ModuleState& s = state();
    s.eventId.ref().clear();
    const char* failed = nullptr;
    if (!database_getEventId(s.eventId.data())) {
        failed = "the event store gave no event id";
    }
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "eventId = |%s|\n", s.eventId.c_str());
    if (failed == nullptr && !database_incrementEventId()) {
        failed = "the event store could not advance the event id";
    }
    if (failed == nullptr &&
        !database_addEvent(s.eventId.c_str(), record.objName.c_str(), record.objKey.c_str(),
                           record.objVerb.c_str(), record.priority, record.comment)) {
        failed = "the event store could not add the event";
    }
    if (failed == nullptr) return;
    if (database_lastOutcomeUnknown()) {
        // The commit may have taken effect: neither "reported" nor "not
        // reported" is known, and the host is told so by its own code.
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR : the event %s |%s| (line %d) MAY have been reported to quorvane: the "
               "event store lost the answer to its commit, the outcome is unknown.",
               record.objName.c_str(), record.objKey.c_str(), record.row);
        if (!PIN_ERR_IS_ERR(ebufp)) pin_errbuf_set(ebufp, PIN_ERR_STORAGE_UNKNOWN, 0, QV_SITE);
        return;
    }
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
           "ERROR : the event %s |%s| (line %d) was NOT reported to quorvane: %s.",
           record.objName.c_str(), record.objKey.c_str(), record.row, failed);
    if (!PIN_ERR_IS_ERR(ebufp)) pin_errbuf_set(ebufp, PIN_ERR_STORAGE, 0, QV_SITE);
}

} // namespace

namespace qv {

Decision decideEvent(const pin_flist_t* in_flistp, int32_t ctxHandle, pin_errbuf_t* ebufp,
                     PipelineObserver* observer) {
    Decision decision;
    PipelineRun run{in_flistp,
                    ctxHandle,
                    ebufp,
                    observer,
                    ruleTable(),
                    std::span<int>(state().tableResults),
                    std::span<const qv::PreparedSet>(state().constraintSets),
                    state().compactSets,
                    std::span<const int32_t>(state().actionArrays),
                    std::span<const std::size_t>(state().classLengths)};
    if (!stepUser(run, decision)) return decision;
    PoidText eventClass(kUnfilled);
    if (!stepEvent(run, eventClass, decision)) return decision;
    run.selectedEnd = stepSelectByClass(run, eventClass.c_str());
    stepAction(run);
    stepConstraints(run);
    decision.outcome =
        makeRecord(run, decision.record) ? Outcome::Reported : Outcome::NoRowSelected;
    return decision;
}

} // namespace qv

// ---- the opcode ---------------------------------------------------------------

namespace {

void runOpcode(cm_connection_t* connp, pin_flist_t* in_flistp, pin_errbuf_t* ebufp) {
    ModuleState& s = state();
    // The two lines of every call are short (built in a buffer of their
    // size) and go to the log in one write.
    if (pin_log_enabled(PIN_ERR_LEVEL_ERROR)) {
        qv::FixedText<kCallLineSize> firstTime(qv::kUnfilled);
        firstTime.ref().assign("isFirstTime = ");
        firstTime.ref().appendDecimal(s.isFirstTime);
        const pin_log_line_t lines[] = {{"do_custom_opcode : start", __LINE__},
                                        {firstTime.c_str(), __LINE__}};
        pin_err_log_msgs(PIN_ERR_LEVEL_ERROR, kLogUnit, lines, 2);
    }
    if (s.isFirstTime == 1) {
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                    "want to execute fm_qv_config_func");
        initialize();
        s.isFirstTime = 0;
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "isFirstTime = %d", s.isFirstTime);
    }
    // Start-up is done and the level is the one this call writes at.
    qv::CallLevel callLevel;
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************START*************\n");
    int32_t ctxHandle = connp ? connp->ctx_handle : 0;
    pin_log_flist(PIN_ERR_LEVEL_DEBUG, "do_custom_opcode input : in_flistp", QV_SITE, in_flistp);
    if (PIN_ERR_IS_ERR(ebufp)) {
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                    "ther was an error before calling this module");
        return;
    }
    pin_errbuf_clear(ebufp);

    Decision decision = qv::decideEvent(in_flistp, ctxHandle, ebufp, nullptr);
    switch (decision.outcome) {
        case Outcome::OwnUser:
        case Outcome::MissingUser:
        case Outcome::MissingEvent:
            return;
        case Outcome::Reported:
            storeRecord(decision.record, ebufp);
            break;
        case Outcome::NoRowSelected:
            break;
    }
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "****************END*************");
}

} // namespace

extern "C" void do_custom_opcode(cm_connection_t* connp, int32_t /*opcode*/, int32_t /*flags*/,
                                 pin_flist_t* in_flistp, pin_flist_t** /*ret_flistpp*/,
                                 pin_errbuf_t* ebufp) {
    if (ebufp == nullptr) {
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                    "do_custom_opcode called without an error buffer");
        return;
    }
    std::lock_guard<std::mutex> guard(callLock());
    try {
        runOpcode(connp, in_flistp, ebufp);
    } catch (const std::exception& e) {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR : do_custom_opcode stopped on an internal error: %s", e.what());
        pin_errbuf_set(ebufp, PIN_ERR_NO_MEM, 0, QV_SITE);
    } catch (...) {
        QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                    "ERROR : do_custom_opcode stopped on an internal error");
        pin_errbuf_set(ebufp, PIN_ERR_NO_MEM, 0, QV_SITE);
    }
}

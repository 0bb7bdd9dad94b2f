// FmEvent.cpp - registration table, module state, start-up and the opcode
// entry. The event pipeline the entry runs is in eventPipeline.cpp.
#include "FmEvent.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "compactConstraints.h"
#include "configuration_mask.h"
#include "database.h"
#include "dry_run.h"
#include "module_log.h"
#include "module_state.h"
#include "preparedConstraints.h"
#include "settings_search.h"
#include "trace.h"

namespace qv::internal {

ModuleState& state() {
    static ModuleState s;
    return s;
}

} // namespace qv::internal

namespace {

using qv::internal::ModuleState;
using qv::internal::state;

constexpr const char kLogUnit[] = "FmEvent.cpp";
// The buffer of the lines every call writes ("isFirstTime = " and a number).
constexpr std::size_t kCallLineSize = 64;

// One call at a time: the host may call from several threads, and the
// pipeline works in the process-global module state (the selection vector,
// the event's caches). The opcode holds it for the whole call, start-up
// included.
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

// Keeps the cause of a start-up that leaves the process unable to report an
// event, for the module's status query; QV_LOG_NO_EVENT logs it.
void keepStopReason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void keepStopReason(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    state().stopReason.ref().vformat(fmt, ap);
    va_end(ap);
}

// The level-1 line "QV_NO_EVENT cause" in a buffer of size bytes, its cause
// kept first (whatever the log level, since the status query answers even
// when the log discards the line). The cause buffer holds more than any
// message buffer, so the line is what formatting it at once would give.
#define QV_LOG_NO_EVENT(size, ...)                                                        \
    do {                                                                                  \
        keepStopReason(__VA_ARGS__);                                                      \
        QV_LOG((size), PIN_ERR_LEVEL_ERROR, QV_NO_EVENT "%s", state().stopReason.c_str()); \
    } while (0)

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
static_assert(qv::internal::kStopReasonSize >= kSearchedListSize + 512,
              "the cause of a stopped start-up is kept whole");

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
        QV_LOG_NO_EVENT(kSearchedListSize + 512,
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
        QV_LOG_NO_EVENT(qv::kStartupMessageSize,
               "start-up stopped, %s could not be read (%s), so the key \"%s\" is "
               "missing%s.",
               configPath, std::strerror(read.readError), key, refused.c_str());
    } else {
        QV_LOG_NO_EVENT(qv::kStartupMessageSize,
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
        QV_LOG_NO_EVENT(qv::kStartupMessageSize,
               "the rule file %s cannot be read (%s), so the rule table is empty.",
               rulePath, std::strerror(read.readError));
    } else {
        QV_LOG_NO_EVENT(qv::kStartupMessageSize,
               "the rule file %s holds no rule row%s.", rulePath,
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
    s.eventCaches.resize(s.compactSets);
}

} // namespace

extern "C" {
// The served entry, then two zero entries: the layout a host of the
// platform expects (in the 32-bit layout, 24 bytes with 16 zero bytes at the
// end).
cm_fm_config_t fm_qv_config[] = {{QV_OPCODE, "do_custom_opcode"}, {0, nullptr}, {0, nullptr}};
}

namespace qv {

// Its caller holds the call lock (the opcode's first call) or is alone in
// the module (a dry run); see dry_run.h for what a second run frees.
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
    s.eventCaches.resize(s.compactSets);
    s.configTable.reset();
    s.foundDirectory.ref().clear();
    s.stopReason.ref().clear();
    // However start-up returns, the status query then tells whether it left
    // the process able to report events. A start-up that throws has not run
    // to an end (the opcode's next call runs it again): it is not called
    // ready.
    struct StatusOnReturn {
        ModuleState& s;
        int thrownBefore = std::uncaught_exceptions();
        ~StatusOnReturn() {
            if (std::uncaught_exceptions() > thrownBefore)
                s.startUpStatus = FM_QV_STARTUP_NOT_RUN;
            else
                s.startUpStatus =
                    s.stopReason.empty() ? FM_QV_STARTUP_READY : FM_QV_STARTUP_STOPPED;
        }
    } statusOnReturn{s};
    QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "fm_qv_config_func start");
    QV_LOG_TEXT(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR, "trace1");

    StartUpSearchLog searchLog;
    SettingsLocation settings = findSettings(searchLog);
    if (!settings.portalPathSet) {
        QV_LOG_NO_EVENT(kStartupMessageSize,
               "start-up stopped, %s is not set.", kPortalPathVariable);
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

// ---- the opcode ---------------------------------------------------------------

namespace {

using qv::Decision;
using qv::Outcome;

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
            qv::internal::storeRecord(decision.record, ebufp);
            break;
        case Outcome::NoRowSelected:
            break;
    }
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "****************END*************");
}

} // namespace

namespace {

// Copies text into a caller's buffer of size bytes, marking a cut with
// "..." at its end rather than cutting in silence.
void copyShown(const char* text, char* into, std::size_t size) {
    constexpr std::string_view kCut = "...";
    if (qv::TextRef(into, size).assign(text) || size <= kCut.size()) return;
    kCut.copy(into + size - 1 - kCut.size(), kCut.size());
}

} // namespace

extern "C" int fm_qv_status(struct fm_qv_status_info* status) {
    if (status == nullptr || status->size != sizeof *status) return 0;
    // As in the opcode, a lock that fails does not escape the C entry.
    std::unique_lock<std::mutex> guard(callLock(), std::defer_lock);
    try {
        guard.lock();
    } catch (const std::exception&) {
        return 0;
    }
    const ModuleState& s = state();
    status->startUp = s.startUpStatus;
    std::string_view reason;
    if (s.startUpStatus == FM_QV_STARTUP_STOPPED) {
        // The query's answer says "start-up stopped" itself.
        reason = s.stopReason.c_str();
        constexpr std::string_view kSaid = "start-up stopped, ";
        if (reason.starts_with(kSaid)) reason.remove_prefix(kSaid.size());
    }
    copyShown(reason.data() == nullptr ? "" : reason.data(), status->stopReason,
              sizeof status->stopReason);
    copyShown(s.firstEventId.c_str(), status->firstEventId, sizeof status->firstEventId);
    return 1;
}

extern "C" void do_custom_opcode(cm_connection_t* connp, int32_t /*opcode*/, int32_t /*flags*/,
                                 pin_flist_t* in_flistp, pin_flist_t** /*ret_flistpp*/,
                                 pin_errbuf_t* ebufp) {
    if (ebufp == nullptr) {
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                    "do_custom_opcode called without an error buffer");
        return;
    }
    // The lock is taken inside the try: a lock that fails (std::system_error)
    // is answered like any other internal error, and nothing escapes to the
    // host through the C entry.
    try {
        std::lock_guard<std::mutex> guard(callLock());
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

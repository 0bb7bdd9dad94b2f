// FmEvent.h - the module's face to the host: the registration table, the
// opcode function, start-up, and the event pipeline that decides, by the
// rule file, whether an event is reported and with which record.
#ifndef QV_FMEVENT_H
#define QV_FMEVENT_H

#include <cstdint>
#include <span>

#include "bounded_text.h"
#include "infUtilities.h"
#include "pcm.h"
#include "utilities.h"

// The opcode the module serves.
#define QV_OPCODE 1234321

extern "C" {

// Registration table: one entry (QV_OPCODE, "do_custom_opcode"), then a
// zero entry.
extern cm_fm_config_t fm_qv_config[];

// The opcode function. Reports at most one event to the event store per
// call; answers the host with nothing but the state of the error buffer.
void do_custom_opcode(cm_connection_t* connp, int32_t opcode, int32_t flags, pin_flist_t* in_flistp,
                      pin_flist_t** ret_flistpp, pin_errbuf_t* ebufp);

} // extern "C"

// Start-up: finds "quorvane.cnf" along QV_PORTAL_PATH, reads the settings
// and the rule table, sets the log level and connects to the event store.
void initialize();

namespace qv {

// Sizes of the module's own state.
inline constexpr std::size_t kSelectionVectorSize = 2048;
inline constexpr std::size_t kEventIdSize = 50;
inline constexpr std::size_t kMaxPortalDirectories = 20;
inline constexpr std::size_t kDirectorySize = 128;
inline constexpr std::size_t kConfigPathSize = 255;
inline constexpr std::size_t kRulePathSize = 2048;
inline constexpr std::size_t kObjectTextSize = 128;

inline constexpr const char* kConfigFileName = "quorvane.cnf";
inline constexpr const char* kRuleFileName = "event_code.txt";
inline constexpr const char* kPortalPathVariable = "QV_PORTAL_PATH";

// The six keys of the configuration file, all required, in the order
// start-up looks them up.
inline constexpr const char* kKeyDsn = "ODBC Name";
inline constexpr const char* kKeyDbUser = "db user";
inline constexpr const char* kKeyDbPassword = "db password";
inline constexpr const char* kKeyQuorvaneId = "quorvane id";
inline constexpr const char* kKeyLogLevel = "log level";
inline constexpr const char* kKeyLogFile = "log file";
inline constexpr const char* kConfigurationKeys[] = {kKeyDsn,        kKeyDbUser,   kKeyDbPassword,
                                                     kKeyQuorvaneId, kKeyLogLevel, kKeyLogFile};

// The cells of a rule row.
enum RuleCell : int {
    kCellEventClass = 0,
    kCellVerb = 1,
    kCellActionArray = 2,
    kCellKeyField = 3,
    kCellConstraints = 4,
    kCellObjectVerb = 5,
    kCellPriority = 6,
    kCellComment = 7,
    kRuleCells = 8
};

// Whether start-up connects to the event store (a dry run does not).
enum class StoreUse { Connect, None };

// Runs start-up as initialize() does; with StoreUse::None it stops before
// the connection.
void startUp(StoreUse store);

// The rule table as start-up read it, and the directory it came from (empty
// when start-up stopped before finding the configuration file).
struct RuleTableView {
    TextTableRef table;
    std::span<const int> cellCounts;
    int rowCount;
};
RuleTableView ruleTable();
const char* settingsDirectory();

// Told, step by step, what the pipeline did with each rule row; lets a dry
// run explain a decision with the same code the opcode runs.
class PipelineObserver {
  public:
    virtual ~PipelineObserver() = default;
    // The row was dropped at the step (3, 4 or 5), for the reason given.
    virtual void rowDropped(int step, int row, const char* reason) = 0;
    // The row survived the step (3, 4 or 5); note says how.
    virtual void rowKept(int step, int row, const char* note) = 0;
};

// The record that step 6 makes of the first selected row.
struct EventRecord {
    int row = -1;
    FixedText<kObjectTextSize> objName;
    FixedText<kObjectTextSize> objVerb;
    PoidText objKey;
    const char* priority = "";
    const char* comment = "";
};

enum class Outcome {
    Reported,      // a row was selected: record holds the event to store
    NoRowSelected, // no row survived steps 3 to 5
    OwnUser,       // the integration's own user made the event
    MissingUser,   // PIN_FLD_USERID absent (error left for the host)
    MissingEvent,  // PIN_FLD_POID absent (error left for the host)
};

struct Decision {
    Outcome outcome = Outcome::NoRowSelected;
    EventRecord record;
};

// Steps 1 to 5 and the record-making of step 6, with every message of the
// opcode, but no call of the event store. The error buffer must be clear on
// entry; on return it holds what the steps left for the host.
Decision decideEvent(const pin_flist_t* in_flistp, int32_t ctxHandle, pin_errbuf_t* ebufp,
                     PipelineObserver* observer);

} // namespace qv

#endif // QV_FMEVENT_H

// dry_run.h - the module's decision without the host and without the event
// store, for tools that explain what the opcode would do: start-up that
// stops before the store, the rule table it read, and the pipeline's steps 1
// to 6 with an observer told what each step did with each rule row.
#ifndef QV_DRY_RUN_H
#define QV_DRY_RUN_H

#include <cstdint>
#include <span>

#include "bounded_text.h"
#include "infUtilities.h"
#include "pcm.h"
#include "utilities.h"

namespace qv {

inline constexpr std::size_t kObjectTextSize = 128;

// Whether start-up connects to the event store (a dry run does not).
enum class StoreUse { Connect, None };

// Runs start-up as the first call of the opcode does; with StoreUse::None it
// stops before the connection. It may run again: each run begins from the
// unset state.
//
// Threads: it writes the module state that every call reads. The opcode
// runs it holding the module's call lock; any other caller (a tool's dry
// run) must be the only thread in the module while it runs, with no opcode
// call and no decideEvent at the same time.
//
// A second run frees the rule table, the settings and the prepared sets of
// the first: every view that ruleTable() or settingsDirectory() gave before
// it, and the texts of a Decision made before it, then point at freed or
// rewritten memory. Take them again after each run.
void startUp(StoreUse store);

// The rule table as start-up read it (empty when start-up stopped before
// the rule file), and the directory it came from (empty when start-up
// stopped before finding the configuration file). Both are views into the
// module state, valid until the next startUp.
struct RuleTableView {
    TextTableRef table;
    std::span<const int> cellCounts;
    int rowCount;
    std::span<const int> lines; // the physical line (from 1) of each row
    bool ruleFileRead;          // start-up went as far as reading the rule file
};
RuleTableView ruleTable();
const char* settingsDirectory();

// Why a step kept or dropped a rule row.
enum class RowReason {
    ClassMatches,          // step 3 kept: its event class is the event's storable class
    ClassDiffers,          // step 3 dropped: it is not
    ActionArrayEmpty,      // step 4 dropped: the action array is absent or empty
    ElementIdUnreadable,   // step 4 dropped: the one element's element id cannot be read
    NoVerbCheck,           // step 4 kept: more than two elements, no verb check
    VerbAgrees,            // step 4 kept: the verb the array gives is the row's
    VerbDiffers,           // step 4 dropped: the verb the array gives is another
    ConstraintSetTooLarge, // step 5 dropped: more constraints, or longer ones, than it holds
    ConstraintFails,       // step 5 dropped: a constraint does not hold
    ConstraintsHold,       // step 5 kept: every constraint holds
};

// What a constraint read in the event while it was decided, as the evaluator
// walked it. Pointers are valid during the call of the observer only.
enum class ReadKind {
    Nothing,             // the constraint's form reads nothing
    ValueFound,          // a comparison found the value at its path
    FieldMissing,        // a comparison's path has no leaf field of its type
    ElementMissing,      // an array step of the path has no such element
    SubstructureMissing, // an "S" step of the path has no substructure
    PoidFieldMissing,    // an existence test's event has no such POID field
    ObjectFound,         // the read-object operation found the object
    ObjectMissing,       // the read-object operation did not find it
};

struct ConstraintRead {
    ReadKind kind = ReadKind::Nothing;
    const char* path = "";        // a comparison's field path
    int typeCode = 0;             // a comparison's type code
    const void* value = nullptr;  // ValueFound: the value (null: a field without one)
    int32_t field = 0;            // the leaf, the missing step's array, or the POID field
    pin_rec_id_t element = 0;     // ElementMissing: the element the step asked for
    const poid_t* poid = nullptr; // ObjectFound, ObjectMissing: the POID that was read
};

// What step 4 read of a one-element action array when its element id was
// unreadable: the element it found (1 or 0; -1 for neither) and whether that
// element has an element id field.
struct ElementIdRead {
    int32_t array = 0;
    int element = -1;
    bool hasElementId = false;
};

// What one step did with one row. The texts are valid during the call of
// the observer only.
struct RowVerdict {
    int step = 0; // 3, 4 or 5
    int row = 0;  // row of the rule table, from 0
    RowReason reason = RowReason::ClassMatches;
    bool kept = false;
    // VerbAgrees, VerbDiffers: the verb letter the action array gives.
    const char* verb = "";
    // ConstraintFails: the constraint (trimmed) and its place in the set,
    // from 1.
    const char* constraint = "";
    int constraintIndex = 0;
    ConstraintRead read = {};
    // ElementIdUnreadable: what step 4 read of the action array.
    ElementIdRead elementId = {};
};

// Told, step by step, what the pipeline did with each rule row; lets a dry
// run explain a decision with the same code the opcode runs.
class PipelineObserver {
  public:
    virtual ~PipelineObserver() = default;
    virtual void rowJudged(const RowVerdict& verdict) = 0;
};

// The record that step 6 makes of the first selected row.
struct EventRecord {
    int row = -1;
    // Made for every event, written only for a reported one.
    FixedText<kObjectTextSize> objName{kUnfilled};
    FixedText<kObjectTextSize> objVerb{kUnfilled};
    PoidText objKey{kUnfilled};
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
//
// Threads: it works in the module state (the selection vector, the event's
// caches) and reads what start-up made. The opcode calls it holding the
// module's call lock; any other caller must be the only thread in the
// module while it runs. The record's texts point into the rule table and
// stay valid until the next start-up.
Decision decideEvent(const pin_flist_t* in_flistp, int32_t ctxHandle, pin_errbuf_t* ebufp,
                     PipelineObserver* observer);

} // namespace qv

#endif // QV_DRY_RUN_H

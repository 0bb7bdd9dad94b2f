// module_state.h - what the module keeps from start-up until it is
// unloaded, shared by its entry and start-up (FmEvent.cpp) and its event
// pipeline (eventPipeline.cpp). Private to the module's sources: nothing
// here is exported from the library.
#ifndef QV_MODULE_STATE_H
#define QV_MODULE_STATE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FmEvent.h"
#include "bounded_text.h"
#include "compactConstraints.h"
#include "dry_run.h"
#include "pcm.h"
#include "preparedConstraints.h"
#include "settings_search.h"
#include "startup_status.h"
#include "utilities.h"

namespace qv::internal {

// The cause of a stopped start-up is kept whole: it is formatted before
// the message that names it, which is at most this long.
inline constexpr std::size_t kStopReasonSize =
    qv::kMaxPortalDirectories * (qv::kConfigPathSize + 64) + 128 + 512;

struct [[gnu::visibility("hidden")]] ModuleState {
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
    // What the constraints of the event being decided have decided and
    // read, sized for compactSets' slots; each decision begins its own
    // generation of it.
    qv::EventCaches eventCaches;

    int tableResults[qv::kSelectionVectorSize] = {};
    qv::FixedText<qv::kEventIdSize> eventId;
    // What the status query (startup_status.h) answers: how far start-up
    // got, why it stopped when it left the process unable to report an
    // event (the cause its level-1 line names), and the id of the first
    // event this process stored.
    int32_t startUpStatus = FM_QV_STARTUP_NOT_RUN;
    qv::FixedText<kStopReasonSize> stopReason;
    qv::FixedText<qv::kEventIdSize> firstEventId;

    qv::FixedText<qv::kDirectorySize> foundDirectory;

    const char* tableName = "QUORVANE_EVENTS";
    const char* tableNameEventId = "QUORVANE_CURRENT_EVENT_ID";
};

// The process's one module state.
[[gnu::visibility("hidden")]] ModuleState& state();

// Step 6, the store: reads the event id, advances it and adds the record.
// An event that did not reach the store is logged and left as an error for
// the host.
[[gnu::visibility("hidden")]] void storeRecord(const EventRecord& record, pin_errbuf_t* ebufp);

} // namespace qv::internal

#endif // QV_MODULE_STATE_H

// commands.h - the four commands of qvevents over an opened store.
//
// Each returns the process's exit status: kExitOk; kExitProblem when status
// finds the store inconsistent; kExitError when the store cannot be opened
// or read (one line "qvevents: COMMAND: WHY" on standard error, scrubbed of
// every password). Events go to standard output, progress and the summary
// line to standard error.
#ifndef QV_QVEVENTS_COMMANDS_H
#define QV_QVEVENTS_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "event_output.h"
#include "event_reader.h"
#include "store_address.h"

namespace qvevents {

inline constexpr int kExitOk = 0;
inline constexpr int kExitProblem = 1;
inline constexpr int kExitError = 2;

// The largest number of events one prune transaction deletes, and the
// default.
inline constexpr std::int64_t kMaxPruneBatch = 10000;
inline constexpr std::int64_t kDefaultPruneBatch = 500;

struct StoreTarget {
    qv::db::StoreConfig config;
    // Texts that must never be shown: the URL's passwords, PGPASSWORD.
    std::vector<std::string> secrets;
};

// The target that address names (nullptr: QV_EVENT_STORE, then the
// default); false, after saying why, for an address that names no store.
bool chooseStore(const char* address, StoreTarget& target);

struct ListOptions {
    EventId after = 0;
    std::optional<std::int64_t> limit;
    Format format = Format::Text;
};
int runList(const StoreTarget& target, const ListOptions& options);

// Polls for events above the last one printed until SIGINT or SIGTERM, or
// until the event with id until (or a later one) has been seen.
struct FollowOptions {
    EventId after = 0;
    std::optional<EventId> until;
    Format format = Format::Text;
};
int runFollow(const StoreTarget& target, const FollowOptions& options);

int runStatus(const StoreTarget& target);

struct PruneOptions {
    EventId through = 0;
    std::int64_t batch = kDefaultPruneBatch;
};
int runPrune(const StoreTarget& target, const PruneOptions& options);

} // namespace qvevents

#endif

// commands.h - the commands of qvevents over an opened store.
//
// Each returns the process's exit status: kExitOk; kExitProblem when status
// finds the store inconsistent, or when the store's state refuses what was
// asked (a prune of an inconsistent store or past the ids ever issued, an
// acknowledgement below a consumer's position, an unknown consumer);
// kExitError when the store cannot be opened or read (one line
// "qvevents: COMMAND: WHY" on standard error, scrubbed of every password).
// Events go to standard output, progress and the summary line to standard
// error.
#ifndef QV_QVEVENTS_COMMANDS_H
#define QV_QVEVENTS_COMMANDS_H

#include <chrono>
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

// How long follow goes on trying to reach a store it lost, by default.
inline constexpr std::int64_t kDefaultRetrySeconds = 300;
// The lag above which status warns about a consumer, by default.
inline constexpr std::int64_t kDefaultMaxLag = 10000;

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
// until the event with id until (or a later one) has been seen. With a
// consumer, starts after its stored position (registering it at after, or
// 0, when it has none) and, with ackOnWrite, advances the position to each
// event once it is written and flushed. A lost connection is tried again,
// with a growing pause, for retryFor; only then does follow end.
struct FollowOptions {
    std::optional<EventId> after;
    std::optional<EventId> until;
    Format format = Format::Text;
    std::optional<std::string> consumer;
    bool ackOnWrite = false;
    std::chrono::seconds retryFor{kDefaultRetrySeconds};
};
int runFollow(const StoreTarget& target, const FollowOptions& options);

enum class StatusFormat { Text, Json, OpenMetrics };
struct StatusOptions {
    StatusFormat format = StatusFormat::Text;
    std::int64_t maxLag = kDefaultMaxLag;
};
int runStatus(const StoreTarget& target, const StatusOptions& options);

// Deletes through the lower of through and (with consumed) the lowest
// consumer's position; with dryRun only says what it would delete.
struct PruneOptions {
    std::optional<EventId> through;
    bool consumed = false;
    bool dryRun = false;
    std::int64_t batch = kDefaultPruneBatch;
};
int runPrune(const StoreTarget& target, const PruneOptions& options);

struct AckOptions {
    std::string consumer;
    EventId through = 0;
};
int runAck(const StoreTarget& target, const AckOptions& options);

// Lists the consumers, or adds one at a position, or removes one.
struct ConsumersOptions {
    std::optional<std::string> add;
    EventId at = 0;
    std::optional<std::string> remove;
};
int runConsumers(const StoreTarget& target, const ConsumersOptions& options);

} // namespace qvevents

#endif

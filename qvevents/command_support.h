// command_support.h - what the commands share: opening the store,
// reporting a failure, writing the output.
#ifndef QV_QVEVENTS_COMMAND_SUPPORT_H
#define QV_QVEVENTS_COMMAND_SUPPORT_H

#include <memory>
#include <string>

#include "commands.h"

namespace qvevents {

// "qvevents: COMMAND: WHY" on standard error, scrubbed of the secrets.
void report(const StoreTarget& target, const char* command, const std::string& why);

// The opened reader, or nullptr after reporting why not.
std::unique_ptr<StoreReader> openReader(const StoreTarget& target, Access access,
                                        const char* command);

// Standard output is flushed and was written whole; says so otherwise.
bool outputWritten(const StoreTarget& target, const char* command);

// The store's counter (the id the next event gets); reports and gives
// false when it cannot be read or is not one integer.
bool readCounter(StoreReader& reader, const StoreTarget& target, const char* command,
                 EventId& counter);

// Refuses id when it is not below counter (the id the next event gets),
// reporting "refused: OPTION ID is past the highest id ever issued (N)"
// and then consequence. Gives kExitOk or kExitProblem.
int refusePastIssued(const StoreTarget& target, const char* command, EventId id, EventId counter,
                     const char* option, const std::string& consequence);

// Refuses an id that no event has been given yet: a position past it
// would pass over the events that get those ids. Gives kExitOk, or the
// status to exit with after saying why not (option names the id's option).
int checkIssued(StoreReader& reader, const StoreTarget& target, const char* command, EventId id,
                const char* option);

// "1 event", "2 events".
std::string counted(std::int64_t count, const char* one, const char* many);

} // namespace qvevents

#endif

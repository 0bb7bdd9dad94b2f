// store_health.h - whether a store is consistent, from a snapshot of it.
//
// Consistent: the counter table has one integer row, the stored ids run
// without a hole from the lowest to the highest, and the counter is above
// the highest. A missing prefix (events pruned below the lowest) is not a
// hole, and an empty store is consistent whatever its counter says.
#ifndef QV_QVEVENTS_STORE_HEALTH_H
#define QV_QVEVENTS_STORE_HEALTH_H

#include <optional>
#include <string>

#include "event_reader.h"

namespace qvevents {

// The first problem found, in the order above; nothing when consistent.
std::optional<std::string> firstProblem(const StoreSnapshot& snapshot);

// The status report: one "name: value" line each for the event count, the
// lowest and highest id, the counter and the verdict.
std::string statusReport(const StoreSnapshot& snapshot);

} // namespace qvevents

#endif

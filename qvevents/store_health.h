// store_health.h - whether a store is consistent, from a snapshot of it.
//
// Consistent: the counter table has one integer row, the stored ids run
// without a hole from the lowest to the highest, and the counter is above
// the highest. A missing prefix (events pruned below the lowest) is not a
// hole, and an empty store is consistent whatever its counter says.
#ifndef QV_QVEVENTS_STORE_HEALTH_H
#define QV_QVEVENTS_STORE_HEALTH_H

#include <string>
#include <vector>

#include "event_reader.h"

namespace qvevents {

// Every problem found, in the order above; none when consistent.
std::vector<std::string> storeProblems(const StoreSnapshot& snapshot);

} // namespace qvevents

#endif

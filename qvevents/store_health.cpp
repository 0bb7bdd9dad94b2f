// store_health.cpp - the consistency verdict.
#include "store_health.h"

namespace qvevents {

std::vector<std::string> storeProblems(const StoreSnapshot& s) {
    std::vector<std::string> problems;
    // One chain, so at most one of these three problems is reported; the integer test matters only
    // when there is a single row.
    if (s.counterRows == 0) {
        problems.push_back("the counter table QUORVANE_CURRENT_EVENT_ID has no row");
    } else if (s.counterRows > 1) {
        problems.push_back("the counter table QUORVANE_CURRENT_EVENT_ID has " +
                           std::to_string(s.counterRows) + " rows instead of one");
    } else if (!s.counter) {
        problems.push_back("the counter in QUORVANE_CURRENT_EVENT_ID is not an integer");
    }
    // Both ends are stored ids: 4 and 7 give "ids 5 to 6 are missing", 4 and 6 give "id 5 is
    // missing".
    if (s.holeAfter && s.holeResumes) {
        EventId first = *s.holeAfter + 1;
        EventId last = *s.holeResumes - 1;
        std::string ids =
            first == last ? "id " + std::to_string(first) + " is"
                          : "ids " + std::to_string(first) + " to " + std::to_string(last) + " are";
        std::string problem = ids + " missing between the stored ids " +
                              std::to_string(*s.holeAfter) + " and " +
                              std::to_string(*s.holeResumes);
        // More holes further up: how many ids are missing in all.
        std::int64_t missing = *s.highest - *s.lowest + 1 - s.count;
        // With ids 1 to 10 and 6 stored, 4 are missing; a first hole of 2 leaves others, so the
        // total is added.
        if (missing > last - first + 1) {
            problem += " (" + std::to_string(missing) + " ids missing in all)";
        }
        problems.push_back(problem);
    }
    // Equality counts too, as the counter is the next id given out: counter 10 with highest id 10
    // would repeat 10. An empty store has no highest id and skips this.
    if (s.counter && s.counterRows > 0 && s.highest && *s.counter <= *s.highest) {
        problems.push_back("the counter " + std::to_string(*s.counter) +
                           " is not above the highest id " + std::to_string(*s.highest) +
                           ": the next event would reuse an id");
    }
    return problems;
}

} // namespace qvevents

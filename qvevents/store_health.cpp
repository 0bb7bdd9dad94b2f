// store_health.cpp - the consistency verdict and the status report.
#include "store_health.h"

namespace qvevents {

namespace {

std::string idOrNone(const std::optional<EventId>& id) {
    return id ? std::to_string(*id) : "none";
}

} // namespace

std::optional<std::string> firstProblem(const StoreSnapshot& s) {
    if (s.counterRows == 0) return "the counter table QUORVANE_CURRENT_EVENT_ID has no row";
    if (s.counterRows > 1) {
        return "the counter table QUORVANE_CURRENT_EVENT_ID has " + std::to_string(s.counterRows) +
               " rows instead of one";
    }
    if (!s.counter) return "the counter in QUORVANE_CURRENT_EVENT_ID is not an integer";
    if (s.holeAfter && s.holeResumes) {
        EventId first = *s.holeAfter + 1;
        EventId last = *s.holeResumes - 1;
        std::string ids =
            first == last ? "id " + std::to_string(first) + " is"
                          : "ids " + std::to_string(first) + " to " + std::to_string(last) + " are";
        return ids + " missing between the stored ids " + std::to_string(*s.holeAfter) + " and " +
               std::to_string(*s.holeResumes);
    }
    if (s.highest && *s.counter <= *s.highest) {
        return "the counter " + std::to_string(*s.counter) + " is not above the highest id " +
               std::to_string(*s.highest) + ": the next event would reuse an id";
    }
    return std::nullopt;
}

std::string statusReport(const StoreSnapshot& s) {
    std::optional<std::string> problem = firstProblem(s);
    std::string counter = s.counter ? std::to_string(*s.counter) : "none";
    return "events: " + std::to_string(s.count) + "\n" + "lowest id: " + idOrNone(s.lowest) + "\n" +
           "highest id: " + idOrNone(s.highest) + "\n" + "counter: " + counter + "\n" +
           "consistent: " + (problem ? "no: " + *problem : std::string("yes")) + "\n";
}

} // namespace qvevents

// status_report.cpp - the three forms of the status report.
#include "status_report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "event_output.h"

namespace qvevents {

namespace {

// The test is on the optional and not on the number, so a stored id of 0 prints as "0" and only a
// missing one as "none".
std::string idOrNone(const std::optional<EventId>& id) {
    return id ? std::to_string(*id) : "none";
}

// Both branches are wrapped in ordered_json because the conditional operator needs one common
// type. A missing id becomes null, so its key stays in the object.
nlohmann::ordered_json idOrNull(const std::optional<EventId>& id) {
    return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
}

// Only a count of exactly 1 takes the singular: 0 gives "0 events", 1 gives "1 event".
std::string plural(std::int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Seconds with three decimals, the exposition's float form.
std::string metricNumber(double value) {
    char text[32];
    // Rounds to three decimals, so 12.34567 gives "12.346"; sizeof text bounds the write and keeps
    // the terminator.
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Opens a metric family; the samples that follow must carry the same name. The help text is
// written as it is, so it must hold no line feed.
void family(std::string& out, const char* name, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += " gauge\n";
}

// An empty consumer means a gauge of the whole store, written without labels. With consumer "a"
// and value "3" the line is name{consumer="a"} 3.
void sample(std::string& out, const char* name, const std::string& value,
            const std::string& consumer = {}) {
    out += name;
    if (!consumer.empty()) out += "{consumer=\"" + metricLabelValue(consumer) + "\"}";
    out += ' ' + value + '\n';
}

} // namespace

// Returns the line without a line feed; statusText adds the prefix and the line end.
std::string consumerLine(const Consumer& c) {
    std::string line = escapedText(c.name) + ": position " + std::to_string(c.position) + ", lag " +
                       plural(c.lag, "event", "events");
    if (c.oldestAgeSeconds) {
        // The age is rounded down to whole seconds, so 59.9 prints as 59; floor comes before the
        // cast because the cast alone would round a negative age towards zero.
        line += ", oldest unacknowledged event " +
                std::to_string(static_cast<std::int64_t>(std::floor(*c.oldestAgeSeconds))) +
                " s old";
    }
    return line;
}

std::string statusText(const StatusFindings& f) {
    const StoreSnapshot& s = f.snapshot;
    std::string out = "events: " + std::to_string(s.count) + "\n" +
                      "lowest id: " + idOrNone(s.lowest) + "\n" +
                      "highest id: " + idOrNone(s.highest) + "\n" +
                      "counter: " + idOrNone(s.counter) + "\n" +
                      "consistent: " + (f.problems.empty() ? "yes" : "no") + "\n";
    for (const std::string& p : f.problems) out += "problem: " + p + "\n";
    for (const Consumer& c : f.consumers) out += "consumer " + consumerLine(c) + "\n";
    for (const std::string& w : f.warnings) out += "warning: " + w + "\n";
    return out;
}

std::string statusJson(const StatusFindings& f) {
    const StoreSnapshot& s = f.snapshot;
    // ordered_json writes keys in the order they are first assigned, so the order of the
    // assignments below is the order in the output.
    nlohmann::ordered_json object;
    object["events"] = s.count;
    object["lowest_id"] = idOrNull(s.lowest);
    object["highest_id"] = idOrNull(s.highest);
    object["counter"] = idOrNull(s.counter);
    object["consistent"] = f.problems.empty();
    object["problems"] = f.problems;
    // Made an array from the start, so that a store without consumers gives [] and not null.
    nlohmann::ordered_json consumers = nlohmann::ordered_json::array();
    for (const Consumer& c : f.consumers) {
        nlohmann::ordered_json one;
        one["name"] = c.name;
        one["position"] = c.position;
        one["lag"] = c.lag;
        // null keeps an unknown age apart from an age of 0, and a known age is passed on with its
        // fraction, unlike in the text form.
        one["oldest_unacknowledged_age_seconds"] =
            c.oldestAgeSeconds ? nlohmann::ordered_json(*c.oldestAgeSeconds)
                               : nlohmann::ordered_json(nullptr);
        one["acknowledged_at"] =
            c.ackedAt ? nlohmann::ordered_json(*c.ackedAt) : nlohmann::ordered_json(nullptr);
        consumers.push_back(std::move(one));
    }
    object["consumers"] = std::move(consumers);
    object["warnings"] = f.warnings;
    // An indent of -1 puts the object on one line. The replace handler writes U+FFFD for bytes
    // that are not valid UTF-8, where the default handler would throw.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

std::string statusOpenMetrics(const StatusFindings& f) {
    const StoreSnapshot& s = f.snapshot;
    std::string out;
    family(out, "qv_events_stored", "Events in the store.");
    sample(out, "qv_events_stored", std::to_string(s.count));
    family(out, "qv_events_lowest_id", "The lowest stored event id (absent when none is stored).");
    // Without an id the family keeps its HELP and TYPE lines and has no sample, so no invented 0
    // reaches the monitoring system.
    if (s.lowest) sample(out, "qv_events_lowest_id", std::to_string(*s.lowest));
    family(out, "qv_events_highest_id",
           "The highest stored event id (absent when none is stored).");
    if (s.highest) sample(out, "qv_events_highest_id", std::to_string(*s.highest));
    family(out, "qv_events_counter", "The id the next event gets.");
    if (s.counter) sample(out, "qv_events_counter", std::to_string(*s.counter));
    family(out, "qv_store_consistent", "1 when the store is consistent, else 0.");
    sample(out, "qv_store_consistent", f.problems.empty() ? "1" : "0");
    // One loop for each family, since the format wants all samples of a family together; a single
    // loop over the consumers would interleave them.
    if (!f.consumers.empty()) {
        family(out, "qv_consumer_position", "The highest id the consumer has acknowledged.");
        for (const Consumer& c : f.consumers) {
            sample(out, "qv_consumer_position", std::to_string(c.position), c.name);
        }
        family(out, "qv_consumer_lag_events", "Events stored above the consumer's position.");
        for (const Consumer& c : f.consumers) {
            sample(out, "qv_consumer_lag_events", std::to_string(c.lag), c.name);
        }
        family(out, "qv_consumer_oldest_unacknowledged_age_seconds",
               "Age of the oldest event the consumer has not acknowledged (0 without lag).");
        // A time stamp that cannot be read gives no sample rather than a
        // made-up age.
        for (const Consumer& c : f.consumers) {
            // Past this line a consumer with lag above 0 has an age, which the dereference below
            // relies on.
            if (c.lag > 0 && !c.oldestAgeSeconds) continue;
            sample(out, "qv_consumer_oldest_unacknowledged_age_seconds",
                   metricNumber(c.lag == 0 ? 0.0 : *c.oldestAgeSeconds), c.name);
        }
    }
    // OpenMetrics requires this as the last line; without it a reader takes the exposition for cut
    // short.
    out += "# EOF\n";
    return out;
}

// Works in one pass over the input, so the backslashes it adds are not escaped again: a\b becomes
// a\\b.
std::string metricLabelValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace qvevents

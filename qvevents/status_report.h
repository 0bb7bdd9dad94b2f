// status_report.h - what status found, as text for people, as one JSON
// object, or in the OpenMetrics text format for a monitoring system.
#ifndef QV_QVEVENTS_STATUS_REPORT_H
#define QV_QVEVENTS_STATUS_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "consumers.h"
#include "event_reader.h"

namespace qvevents {

struct StatusFindings {
    StoreSnapshot snapshot;
    std::vector<std::string> problems; // each makes the store inconsistent
    std::vector<std::string> warnings; // worth an operator's look, no more
    std::vector<Consumer> consumers;
};

// "NAME: position P, lag L events, oldest unacknowledged event S s old",
// the name escaped as the text form escapes event texts.
std::string consumerLine(const Consumer& consumer);

//  text: "name: value" lines (events, lowest id, highest id, counter,
//        consistent), a "problem: ..." line for each problem, a
//        "consumer ..." line for each consumer, a "warning: ..." line for
//        each warning.
//  json: one object with the same, ending in '\n'.
//  openmetrics: gauges of the store and of each consumer (labelled
//        consumer="NAME"), ending in "# EOF\n".
std::string statusText(const StatusFindings& findings);
std::string statusJson(const StatusFindings& findings);
std::string statusOpenMetrics(const StatusFindings& findings);

// A label value as the exposition format writes it: backslash, double
// quote and line feed escaped.
std::string metricLabelValue(const std::string& value);

} // namespace qvevents

#endif

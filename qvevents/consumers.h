// consumers.h - named consumers' positions in the store's table
// QUORVANE_CONSUMERS, on either backend.
//
// A consumer's position is the highest id it has acknowledged: every event
// up to it has been processed, and reading goes on after it. Positions only
// move forward. The table is created, when absent, by the first command
// that registers a consumer; commands that only read positions take an
// absent table for one without consumers.
#ifndef QV_QVEVENTS_CONSUMERS_H
#define QV_QVEVENTS_CONSUMERS_H

#include <optional>
#include <string>
#include <vector>

#include "event_reader.h"

namespace qvevents {

struct Consumer {
    std::string name;
    EventId position = 0;
    // When the position last moved, as the store keeps time stamps.
    std::optional<std::string> ackedAt;
    // Events stored above the position.
    std::int64_t lag = 0;
    // The time stamp of the first of them, and its age in seconds now, at
    // least 0 (absent without lag, or for a time stamp that cannot be read).
    std::optional<std::string> oldestUnacknowledged;
    std::optional<double> oldestAgeSeconds;
};

// Whether the table exists; with create, makes it when it does not.
Outcome consumersTable(StoreReader& reader, bool create, bool& exists, std::string& error);

// The consumer's position, absent when no consumer has the name.
Outcome findConsumer(StoreReader& reader, const std::string& name,
                     std::optional<EventId>& position, std::string& error);

// Registers the consumer at position unless it exists.
Outcome registerConsumer(StoreReader& reader, const std::string& name, EventId position,
                         std::string& error);

enum class Ack {
    Advanced,    // the position is now through
    AlreadyThere, // it was through already
    Behind,      // through is below the position: refused, nothing changed
    Unknown,     // no consumer of that name
    NotOwned,    // another role registered it and this one may not move it
};
// Moves the consumer's position forward to through; stored is the position
// after the call.
Outcome advanceConsumer(StoreReader& reader, const std::string& name, EventId through, Ack& ack,
                        EventId& stored, std::string& error);

// Every consumer, by name; none when the table is absent.
Outcome listConsumers(StoreReader& reader, std::vector<Consumer>& consumers, std::string& error);

Outcome removeConsumer(StoreReader& reader, const std::string& name, bool& removed,
                       std::string& error);

// Seconds from a stored time stamp ("2026-12-22T01:02:03.123456Z") to now;
// absent for a text of another form.
std::optional<double> secondsSince(const std::string& stamp);

} // namespace qvevents

#endif

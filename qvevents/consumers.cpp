// consumers.cpp - registering, advancing, listing and removing consumers.
#include "consumers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "event_queries.h"
#include "utc_timestamp.h"

namespace qvevents {

namespace {

// Keeps consumers' positions in one table by running fixed SQL through a StoreReader, and hands
// failures back as an Outcome with an error text. listConsumers and removeConsumer first ask
// consumersTable whether the table exists, and take an absent one as having no consumers.
// findConsumer, registerConsumer and advanceConsumer go straight to the table, so their caller
// must have made sure of it. Columns arrive as text, which integerOf and secondsSince turn into
// numbers.
std::optional<std::int64_t> integerOf(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. The whole text must be used up: "42" gives 42, "42x" stops at the x and
    // gives nothing.
    errno = 0;
    long long value = std::strtoll(text->c_str(), &end, 10);
    if (*end != '\0' || errno != 0) return std::nullopt;
    return value;
}

std::string now() {
    return qv::utcTimestampNow().c_str();
}

} // namespace

Outcome consumersTable(StoreReader& reader, bool create, bool& exists, std::string& error) {
    StoreReader::IntegerRow row;
    Outcome outcome = reader.firstRow(reader.hasConsumersSql(), {},
                                      "cannot look for the consumers' table", row, error);
    if (outcome != Outcome::Ok) return outcome;
    exists = row.size() == 1 && row[0].value_or(0) == 1;
    // Ok alone does not mean the table is there: without create, an absent table is Ok with exists
    // false, so callers check both.
    if (exists || !create) return Outcome::Ok;
    std::int64_t ignored = 0;
    outcome = reader.change(reader.consumersTableSql(), {},
                            "cannot create the consumers' table QUORVANE_CONSUMERS (the tables'"
                            " owner can, with the store's schema.sql)",
                            ignored, error);
    exists = outcome == Outcome::Ok;
    return outcome;
}

Outcome findConsumer(StoreReader& reader, const std::string& name,
                     std::optional<EventId>& position, std::string& error) {
    TextRows rows;
    Outcome outcome =
        reader.rows(sql::kConsumer, {name}, "cannot read the consumer's position", rows, error);
    if (outcome != Outcome::Ok) return outcome;
    // Clears what the caller passed in, so that Ok without a position means the name is not
    // registered.
    position.reset();
    if (rows.empty()) return Outcome::Ok;
    position = integerOf(rows[0][0]);
    if (!position) {
        error = "the position of consumer \"" + name + "\" is not an integer";
        return Outcome::Failed;
    }
    return Outcome::Ok;
}

// The time is stored at registration too, so ackedAt is set before the first acknowledgement.
Outcome registerConsumer(StoreReader& reader, const std::string& name, EventId position,
                         std::string& error) {
    std::int64_t ignored = 0;
    return reader.change(sql::kRegisterConsumer, {name, position, now()},
                         "cannot register the consumer", ignored, error);
}

Outcome advanceConsumer(StoreReader& reader, const std::string& name, EventId through, Ack& ack,
                        EventId& stored, std::string& error) {
    std::int64_t changed = 0;
    // The statement compares and moves in one step (POSITION < $2), so of two acknowledgements at
    // once the lower cannot pull the position back.
    Outcome outcome = reader.change(sql::kAdvanceConsumer, {name, through, now()},
                                    "cannot advance the consumer's position", changed, error);
    if (outcome != Outcome::Ok) return outcome;
    if (changed > 0) {
        ack = Ack::Advanced;
        stored = through;
        return Outcome::Ok;
    }
    // Nothing moved: say why.
    std::optional<EventId> position;
    outcome = findConsumer(reader, name, position, error);
    if (outcome != Outcome::Ok) return outcome;
    if (!position) {
        ack = Ack::Unknown;
        return Outcome::Ok;
    }
    stored = *position;
    // With the position at 50, through 50 is AlreadyThere and 40 is Behind. Through 60 would have
    // met the update's condition, so a row that can be read but did not change is taken as another
    // role's.
    ack = *position == through ? Ack::AlreadyThere
          : *position > through ? Ack::Behind
                                : Ack::NotOwned;
    return Outcome::Ok;
}

Outcome listConsumers(StoreReader& reader, std::vector<Consumer>& consumers, std::string& error) {
    bool exists = false;
    Outcome outcome = consumersTable(reader, false, exists, error);
    if (outcome != Outcome::Ok || !exists) return outcome;
    TextRows rows;
    outcome = reader.rows(sql::kConsumers, {}, "cannot read the consumers", rows, error);
    if (outcome != Outcome::Ok) return outcome;
    for (const TextRow& row : rows) {
        Consumer c;
        c.name = row[0].value_or("");
        c.position = integerOf(row[1]).value_or(0);
        c.ackedAt = row[2];
        c.lag = integerOf(row[3]).value_or(0);
        c.oldestUnacknowledged = row[4];
        // A host's clock ahead of this one's would give a negative age.
        if (c.oldestUnacknowledged) {
            if (std::optional<double> age = secondsSince(*c.oldestUnacknowledged)) {
                c.oldestAgeSeconds = std::max(0.0, *age);
            }
        }
        consumers.push_back(std::move(c));
    }
    return Outcome::Ok;
}

Outcome removeConsumer(StoreReader& reader, const std::string& name, bool& removed,
                       std::string& error) {
    bool exists = false;
    Outcome outcome = consumersTable(reader, false, exists, error);
    // Set before the early return, so an absent table gives Ok with removed false.
    removed = false;
    if (outcome != Outcome::Ok || !exists) return outcome;
    std::int64_t changed = 0;
    outcome = reader.change(sql::kRemoveConsumer, {name}, "cannot remove the consumer", changed,
                            error);
    removed = changed > 0;
    return outcome;
}

std::optional<double> secondsSince(const std::string& stamp) {
    std::tm parts{};
    int micros = 0;
    int used = 0;
    // %n stores how many characters were read and is not among the 7 conversions. Comparing it
    // with the length rejects trailing text, and a missing Z, which leaves used at 0.
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &parts.tm_year,
                    &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                    &micros, &used) != 7 ||
        static_cast<std::size_t>(used) != stamp.size()) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the parts as UTC; mktime would shift them by the local time zone.
    std::time_t then = timegm(&parts);
    timespec current{};
    clock_gettime(CLOCK_REALTIME, &current);
    // Whole seconds and fractions are subtracted apart to keep precision: from 8.75 to 10.25 is 2
    // + (0.25 - 0.75) = 1.5. A stamp in the future gives a negative result, which listConsumers
    // raises to 0.
    return static_cast<double>(current.tv_sec - then) +
           (static_cast<double>(current.tv_nsec) / 1e9 - micros / 1e6);
}

} // namespace qvevents

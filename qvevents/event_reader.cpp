// event_reader.cpp - what the two readers share: the queries behind a
// snapshot, which each backend runs through its firstRow.
#include "event_reader.h"

#include "event_queries.h"

namespace qvevents {

Outcome StoreReader::readSnapshot(StoreSnapshot& snap, std::string& error) {
    IntegerRow row;
    Outcome outcome = firstRow(sql::kSummary, {}, "cannot read the summary", row, error);
    if (outcome != Outcome::Ok) return outcome;
    snap.count = row[0].value_or(0);
    snap.lowest = row[1];
    snap.highest = row[2];
    outcome = firstRow(sql::kCounter, {}, "cannot read the counter", row, error);
    if (outcome != Outcome::Ok) return outcome;
    snap.counterRows = row[0].value_or(0);
    snap.counter = row[1];
    // Ids that fill the range from the lowest to the highest have no hole
    // to look for.
    if (snap.count == 0 || snap.count == *snap.highest - *snap.lowest + 1) return Outcome::Ok;
    outcome = firstRow(sql::kFirstHole, {*snap.highest}, "cannot look for missing ids", row, error);
    if (outcome != Outcome::Ok || !row[0]) return outcome;
    snap.holeAfter = row[0];
    outcome =
        firstRow(sql::kNextAfter, {*snap.holeAfter}, "cannot look for missing ids", row, error);
    if (outcome == Outcome::Ok) snap.holeResumes = row[0];
    return outcome;
}

} // namespace qvevents

// What an operator reads after a cmhost run with the real module: each
// failed event's reason and input place, the run's summary line, and a
// replay of a level-3 log that stores the same records.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace qv::test {
namespace {

const char* const kClerk = "0.0.0.1 /user/clerk 2 1";
// The first rule takes its key from field 41 but tests field 40, so an event without field 41
// passes the constraint and then fails on its key. The second uses field 40 for both.
const char* const kRules =
    "/event/x | C | 1100 | 41 | 40 exists | x.create | 1 | created\n"
    "/event/y | U | 1100 | 40 | 40 exists | y.update | 2 | updated\n";

// The module's call sites and the run's time vary: "FmEvent.cpp:N" and
// "T s" stand for them.
std::string withoutSitesAndTime(const std::string& err) {
    static const std::regex site("FmEvent\\.cpp:[0-9]+");
    // Anchored to the end of the line, so only the time is replaced: "2 in error, 0.01 s" becomes
    // "2 in error, T s" and the counts are still compared.
    static const std::regex seconds(", [0-9]+\\.[0-9][0-9] s\n");
    return std::regex_replace(std::regex_replace(err, site, "FmEvent.cpp:N"), seconds, ", T s\n");
}

// Compares the whole error output, so a line for the clean first event would fail the test as
// surely as a wrong reason.
TEST(OperatorReport, FailedEventsNameTheirReasonAndInputAndTheRunIsSummedUp) {
    Deployment d;
    d.settings(kRules);
    const std::string events =
        eventFlist("/event/x", kClerk, 1100, {1}, 0, "0 41 POID [0] 0.0.0.1 /account 42 1\n") +
        // lines 8 on: the key field 41 is absent
        eventFlist("/event/x", kClerk, 1100, {1}, 0) +
        // lines 14 on: no user
        eventFlist("/event/y", "", 1100, {0, 1}, 0);
    RunResult r = d.run(events);
    EXPECT_EQ(r.status, 1);
    const std::string input = d.path("input.flist");
    EXPECT_EQ(withoutSitesAndTime(r.err),
              "cmhost: event 2: error left by the opcode (set at FmEvent.cpp:N): "
              "PIN_ERR_NOT_FOUND on field 41 (POID); input " +
                  input +
                  ":8\n"
                  "cmhost: event 3: error left by the opcode (set at FmEvent.cpp:N): "
                  "PIN_ERR_NOT_FOUND on field PIN_FLD_USERID (POID 63); input " +
                  input +
                  ":14\n"
                  "cmhost: 3 events, 1 clean, 2 in error, T s\n");
}

TEST(OperatorReport, AStoreFailureIsWordedAsSuch) {
    Deployment d;
    d.settings(kRules);
    // SQLite creates a missing database file but not a missing directory, so the store cannot be
    // opened.
    d.env["QV_EVENT_STORE"] = "sqlite:" + d.path("missing-dir/events.db");
    RunResult r = d.run(eventFlist("/event/y", kClerk, 1100, {0, 1}, 0));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("): PIN_ERR_STORAGE: the event store did not record the event; input " +
                         d.path("input.flist") + ":1\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cmhost: 1 events, 0 clean, 1 in error, "), std::string::npos) << r.err;
}

TEST(OperatorReport, ALevel3LogReplayedStoresTheSameRecords) {
    Deployment d;
    d.settings(kRules);
    std::string events;
    // Each round sends four events and stores two, giving 6 records from 12 events; no rule names
    // /event/z.
    for (int i = 0; i < 3; ++i)
        events +=
            eventFlist("/event/x", kClerk, 1100, {1}, 0, "0 41 POID [0] 0.0.0.1 /account 42 1\n") +
            eventFlist("/event/y", kClerk, 1100, {0, 1}, 0) +
            eventFlist("/event/y", "0.0.0.1 /user/quorvane 99 1", 1100, {0, 1}, 0) +
            eventFlist("/event/z", kClerk, 1100, {1}, 0);
    RunResult first = d.run(events);
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<StoredEvent> stored = d.events();
    ASSERT_EQ(stored.size(), 6u);
    d.write("first.pinlog", first.log);

    // An empty store issues ids from the start again, so the replayed records can be compared id
    // for id.
    d.env["QV_EVENT_STORE"] = "sqlite:" + d.path("replay.db");
    RunResult replay =
        d.runArgs({"--objects", d.path("objects.txt"), "--from-log", d.path("first.pinlog")});
    ASSERT_EQ(replay.status, 0) << replay.err;
    // An event that stores nothing is still clean, so all 12 count.
    EXPECT_NE(replay.err.find("cmhost: 12 events, 12 clean, 0 in error, "), std::string::npos)
        << replay.err;
    std::vector<StoredEvent> replayed = d.events();
    ASSERT_EQ(replayed.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const StoredEvent &a = stored[i], &b = replayed[i];
        EXPECT_EQ(
            std::vector<std::string>({a.id, a.objName, a.objKey, a.objVerb, a.priority, a.comment}),
            std::vector<std::string>({b.id, b.objName, b.objKey, b.objVerb, b.priority, b.comment}))
            << "event " << i;
    }
    EXPECT_EQ(replay.err.find("issued ids before"), std::string::npos) << replay.err;

    // Into a store that holds events already, the replayed events are new
    // ones, and the summary says from which id.
    RunResult again =
        d.runArgs({"--objects", d.path("objects.txt"), "--from-log", d.path("first.pinlog")});
    // The first replay left ids 1 to 6 in this store, so the second begins at 7 and doubles the
    // records instead of replacing them.
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("cmhost: the store had issued ids before this replay: the replayed "
                             "events got new ids, from 7\n"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(d.events().size(), 2 * stored.size());
}

TEST(OperatorReport, AReplayedLogIsCheckedWholeBeforeTheFirstCall) {
    Deployment d;
    d.settings(kRules);
    std::string events;
    for (int i = 0; i < 50; ++i) events += eventFlist("/event/y", kClerk, 1100, {0, 1}, 0);
    RunResult first = d.run(events);
    ASSERT_EQ(first.status, 0) << first.err;
    // The lines of the good log are counted because the error must name a place in the joined
    // file: the added header is line lines + 1, the first field lines + 2, and the bad one lines +
    // 3.
    const std::size_t lines =
        static_cast<std::size_t>(std::count(first.log.begin(), first.log.end(), '\n'));
    // A dump that does not parse, after every good one.
    d.write("first.pinlog", first.log +
                                "D 2026-12-22T01:02:03.000002Z 11 FmEvent.cpp:710 "
                                "do_custom_opcode input : in_flistp\n"
                                "\t0 PIN_FLD_POID POID [0] 0.0.0.1 /a 1 0\n\t0 40 BOGUS [0] 1\n");

    d.env["QV_EVENT_STORE"] = "sqlite:" + d.path("replay.db");
    RunResult replay = d.runArgs({"--from-log", d.path("first.pinlog")});
    // Status 2 marks input that was refused before the run, against 1 for a run with failed
    // events.
    EXPECT_EQ(replay.status, 2);
    EXPECT_EQ(replay.err, "cmhost: " + d.path("first.pinlog") + ":" + std::to_string(lines + 3) +
                              ": unknown type 'BOGUS': want INT, UINT, ENUM, STR, POID or ARRAY\n");
    EXPECT_EQ(replay.log, "") << "no call was made";
    // Not even an empty database may be left behind: the fifty good events before the bad dump
    // must not reach the store.
    EXPECT_FALSE(std::filesystem::exists(d.path("replay.db")));
}

} // namespace
} // namespace qv::test

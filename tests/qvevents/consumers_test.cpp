// Named consumers on each backend: positions that move only forward and
// survive restarts, pruning what every consumer has acknowledged, the
// monitoring forms of status, and followers that are killed or lose their
// server.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "database.h"
#include "process.h"
#include "reader_fixture.h"

namespace qvtest {
namespace {

using qv::test::linesOf;

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = first; i <= last; ++i) out.push_back(i);
    return out;
}

// The position a consumer has in the store; -1 for none.
std::int64_t positionOf(storetest::Backend& backend, const std::string& name) {
    std::vector<storetest::Row> rows = backend.query(
        "SELECT POSITION FROM QUORVANE_CONSUMERS WHERE CONSUMER_NAME = '" + name + "'");
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

// Standard output of a follower killed at any moment: its last line may
// have been cut.
std::string wholeLines(const std::string& out) {
    std::size_t end = out.rfind('\n');
    return end == std::string::npos ? "" : out.substr(0, end + 1);
}

TEST_P(ReaderTest, ConsumerPositionsMoveOnlyForwardAndOutliveTheReader) {
    seed(20);
    // A new consumer starts after --after and, acknowledging on write, is
    // where it stopped.
    ProcessResult r = run({"follow", "--consumer", "billing", "--after", "5", "--until", "8",
                           "--ack-on-write", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jsonIds(r.out), range(6, 8));
    EXPECT_EQ(r.err,
              "qvevents: follow: consumer billing registered, after id 5\n"
              "qvevents: follow: 3 events, last id 8\n");
    EXPECT_EQ(positionOf(*backend_, "billing"), 8);
    // Without --ack-on-write the position stays; --after no longer counts.
    r = run({"follow", "--consumer", "billing", "--after", "0", "--until", "10", "--format",
             "json"});
    EXPECT_EQ(jsonIds(r.out), range(9, 10));
    EXPECT_NE(r.err.find("consumer billing resumes after id 8 (--after 0 sets only a new"
                         " consumer's start)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(positionOf(*backend_, "billing"), 8);

    struct AckCase {
        std::string consumer, through;
        int status;
        std::string says;
    };
    const AckCase acks[] = {
        {"billing", "12", 0, "qvevents: ack: consumer billing is at id 12\n"},
        {"billing", "12", 0, "qvevents: ack: consumer billing is at id 12 already\n"},
        {"billing", "3", 1,
         "qvevents: ack: refused: consumer billing is at id 12, above 3: a position only moves"
         " forward\n"},
        {"billing", "21", 1,
         "qvevents: ack: refused: --through 21 is past the highest id ever issued (20): the"
         " consumer would pass over the events that get those ids\n"},
        {"audit", "4", 1,
         "qvevents: ack: refused: no consumer is named audit (follow --consumer audit or"
         " consumers --add audit registers it)\n"},
    };
    for (const AckCase& c : acks) {
        SCOPED_TRACE(c.consumer + " " + c.through);
        r = run({"ack", "--consumer", c.consumer, "--through", c.through});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.says);
    }
    EXPECT_EQ(positionOf(*backend_, "billing"), 12);
    EXPECT_EQ(positionOf(*backend_, "audit"), -1);

    r = run({"consumers"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("billing: position 12, lag 8 events, oldest unacknowledged event "
                          "[0-9]+ s old\n")))
        << r.out;
    EXPECT_EQ(r.err, "qvevents: consumers: 1 consumer\n");
}

TEST_P(ReaderTest, PruneConsumedStopsAtTheLowestPositionAndNeedsAConsumer) {
    seed(20);
    // A store made before consumers existed: the first one makes the table.
    backend_->query("DROP TABLE IF EXISTS QUORVANE_CONSUMERS");
    ProcessResult r = run({"prune", "--consumed"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qvevents: prune: refused: no consumer is registered, so none has consumed"
              " anything\n");
    ASSERT_EQ(run({"consumers", "--add", "billing", "--at", "12"}).status, 0);
    ASSERT_EQ(run({"consumers", "--add", "audit", "--at", "4"}).status, 0);
    r = run({"consumers", "--add", "audit"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qvevents: consumers: refused: consumer audit exists already, at id 4\n");

    r = run({"prune", "--consumed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qvevents: prune: deleted 4 events with ids up to 4 in 1 transaction\n");
    EXPECT_EQ(backend_->ids(), range(5, 20));
    // With a bound of its own too, the lower one wins.
    r = run({"prune", "--consumed", "--through", "2"});
    EXPECT_EQ(r.err, "qvevents: prune: deleted 0 events with ids up to 2 in 0 transactions\n");

    // An abandoned consumer, removed, holds nothing back.
    r = run({"consumers", "--remove", "audit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qvevents: consumers: removed consumer audit\n");
    EXPECT_EQ(run({"consumers", "--remove", "audit"}).status, 1);
    r = run({"prune", "--consumed", "--batch", "3"});
    EXPECT_EQ(r.err, "qvevents: prune: deleted 8 events with ids up to 12 in 3 transactions\n");
    EXPECT_EQ(backend_->ids(), range(13, 20));
}

// One series of the exposition text: its name, its labels as written, its
// value.
struct Series {
    std::string name, labels;
    double value = 0;
};

// Reads the text exposition format strictly: HELP and TYPE at most once a
// family and before its samples, each family's samples together, names
// and label names of the allowed characters, label values quoted with
// only \\, \" and \n escaped, values that are numbers, no series twice,
// and "# EOF" as the last line. Each fault is a test failure.
std::vector<Series> parseExposition(const std::string& text) {
    static const std::regex name("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::regex comment("# (HELP|TYPE) ([^ ]+) (.*)");
    static const std::regex sample(
        "([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{((?:[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\\\n]|\\\\[\\\\\"n])*"
        "\",?)*)\\})? ([^ ]+)");
    static const std::set<std::string> types = {"counter", "gauge", "histogram", "summary",
                                                "unknown", "untyped"};
    std::vector<Series> series;
    std::set<std::string> closed, helped, typed, seen;
    std::string current;
    EXPECT_TRUE(text.size() >= 6 && text.compare(text.size() - 6, 6, "# EOF\n") == 0)
        << "no # EOF at the end";
    std::vector<std::string> lines = qv::test::linesOf(text);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::smatch m;
        if (std::regex_match(line, m, comment)) {
            std::string family = m[2];
            EXPECT_TRUE(std::regex_match(family, name)) << line;
            std::set<std::string>& once = m[1] == "HELP" ? helped : typed;
            EXPECT_TRUE(once.insert(family).second) << "given twice: " << line;
            if (m[1] == "TYPE") {
                EXPECT_EQ(types.count(m[3]), 1u) << line;
            }
            EXPECT_EQ(closed.count(family), 0u) << "after its samples: " << line;
            if (family != current && !current.empty()) closed.insert(current);
            current = family;
            continue;
        }
        if (!std::regex_match(line, m, sample)) {
            ADD_FAILURE() << "not a sample: " << line;
            continue;
        }
        std::string family = m[1];
        if (family != current) {
            if (!current.empty()) closed.insert(current);
            EXPECT_EQ(closed.count(family), 0u) << "family split: " << line;
            current = family;
        }
        const std::string value = m[4];
        char* end = nullptr;
        double number = std::strtod(value.c_str(), &end);
        EXPECT_TRUE(*end == '\0' || value == "+Inf" || value == "-Inf" || value == "NaN")
            << "not a number: " << line;
        EXPECT_TRUE(seen.insert(family + "{" + std::string(m[3]) + "}").second)
            << "series twice: " << line;
        series.push_back({family, m[3], number});
    }
    return series;
}

TEST_P(ReaderTest, StatusGivesJsonAndMetricsWithEveryConsumer) {
    seed(10);
    ASSERT_EQ(run({"consumers", "--add", "billing", "--at", "10"}).status, 0);
    // A name that needs every escape of a label value.
    ASSERT_EQ(run({"consumers", "--add", "odd \"one\"\\\nx", "--at", "4"}).status, 0);

    ProcessResult r = run({"status", "--format", "openmetrics", "--max-lag", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, double> got;
    for (const Series& s : parseExposition(r.out)) got[s.name + "{" + s.labels + "}"] = s.value;
    const std::string odd = "consumer=\"odd \\\"one\\\"\\\\\\nx\"";
    std::map<std::string, double> want = {
        {"qv_events_stored{}", 10},
        {"qv_events_lowest_id{}", 1},
        {"qv_events_highest_id{}", 10},
        {"qv_events_counter{}", 11},
        {"qv_store_consistent{}", 1},
        {"qv_consumer_position{consumer=\"billing\"}", 10},
        {"qv_consumer_position{" + odd + "}", 4},
        {"qv_consumer_lag_events{consumer=\"billing\"}", 0},
        {"qv_consumer_lag_events{" + odd + "}", 6},
        {"qv_consumer_oldest_unacknowledged_age_seconds{consumer=\"billing\"}", 0},
    };
    for (const auto& [series, value] : want) {
        ASSERT_EQ(got.count(series), 1u) << series << " missing from\n" << r.out;
        EXPECT_EQ(got[series], value) << series;
    }
    // The seeded events were made long before now.
    EXPECT_GT(got["qv_consumer_oldest_unacknowledged_age_seconds{" + odd + "}"], 3600);

    // The text forms keep such a name on one line.
    r = run({"consumers"});
    EXPECT_NE(r.out.find("\nodd \"one\"\\\\\\nx: position 4, lag 6 events, "), std::string::npos)
        << r.out;

    r = run({"status", "--format", "json", "--max-lag", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json status = nlohmann::json::parse(r.out);
    EXPECT_EQ(status["events"], 10);
    EXPECT_EQ(status["counter"], 11);
    EXPECT_EQ(status["consistent"], true);
    EXPECT_EQ(status["problems"], nlohmann::json::array());
    ASSERT_EQ(status["consumers"].size(), 2u);
    EXPECT_EQ(status["consumers"][0]["name"], "billing");
    EXPECT_EQ(status["consumers"][0]["lag"], 0);
    EXPECT_TRUE(status["consumers"][0]["oldest_unacknowledged_age_seconds"].is_null());
    std::string warnings = status["warnings"].dump();
    EXPECT_NE(warnings.find("lags 6 events behind, more than 3 (--max-lag)"), std::string::npos)
        << warnings;

    // A broken store is 0 in the metrics and every problem in the object.
    backend_->query("DELETE FROM QUORVANE_EVENTS WHERE EVENT_ID = 5;"
                    " UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = 3");
    r = run({"status", "--format", "openmetrics"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nqv_store_consistent 0\n"), std::string::npos) << r.out;
    r = run({"status", "--format", "json"});
    EXPECT_EQ(nlohmann::json::parse(r.out)["problems"].size(), 2u) << r.out;
}

// A follower that acknowledges what it wrote, killed at random moments
// while hosts write and started again each time: together its runs print
// every event, in order; an event comes again only after a kill.
TEST_P(ReaderTest, AKilledConsumerResumesWithoutAGap) {
    constexpr int kSeeded = 20000;
    constexpr int kHosts = 3;
    constexpr int kEach = 200;
    constexpr int kTotal = kSeeded + kHosts * kEach;
    constexpr int kKills = 12;
    seed(kSeeded);
    std::mt19937 random(std::random_device{}());
    std::vector<std::vector<std::int64_t>> runs;
    bool finished = false;
    runHosts(kHosts, kEach, [&] {
        for (int attempt = 0; attempt < 300 && !finished; ++attempt) {
            RunningProcess follow(qvevents({"follow", "--consumer", "k", "--ack-on-write",
                                            "--until", std::to_string(kTotal), "--format",
                                            "json"},
                                           toolEnv()));
            if (attempt < kKills) {
                ::usleep(std::uniform_int_distribution<int>(5000, 60000)(random));
                follow.signal(SIGKILL);
            }
            ProcessResult r = follow.finish(std::chrono::seconds(60));
            finished = r.status == 0;
            runs.push_back(jsonIds(finished ? r.out : wholeLines(r.out)));
        }
    });
    ASSERT_TRUE(finished) << "no run of the follower reached the last event";
    EXPECT_EQ(positionOf(*backend_, "k"), kTotal);
    // Each run starts at or before where the runs before it got to.
    std::int64_t reached = 0;
    std::size_t repeated = 0;
    for (const std::vector<std::int64_t>& ids : runs) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i > 0) {
                ASSERT_EQ(ids[i], ids[i - 1] + 1) << "a gap inside a run";
            }
            if (ids[i] <= reached) ++repeated;
        }
        if (ids.empty()) continue;
        ASSERT_LE(ids.front(), reached + 1) << "events " << reached + 1 << " to " << ids.front() - 1
                                            << " were skipped";
        reached = std::max(reached, ids.back());
    }
    EXPECT_EQ(reached, kTotal);
    std::cout << runs.size() << " runs, " << repeated << " events printed again after a kill\n";
}

// Hosts write, one consumer follows and acknowledges what it prints,
// another acknowledges by hand and lags behind, and prunes of consumed
// events run all the while: no prune takes an event above the lowest
// position, so the follower sees every event.
TEST_P(ReaderTest, PruneConsumedUnderWritersTakesNoUnacknowledgedEvent) {
    constexpr int kHosts = 3;
    constexpr int kEach = 200;
    constexpr int kTotal = kHosts * kEach;
    ASSERT_EQ(connect(), 1);
    database_disconnect();
    ASSERT_EQ(run({"consumers", "--add", "slow"}).status, 0);
    RunningProcess follow(qvevents({"follow", "--consumer", "fast", "--ack-on-write", "--until",
                                    std::to_string(kTotal), "--format", "json"},
                                   toolEnv()));
    int prunes = 0;
    runHosts(kHosts, kEach, [&] {
        for (int step = 0; step < 400; ++step) {
            std::int64_t slow = positionOf(*backend_, "slow");
            std::int64_t fast = std::max<std::int64_t>(positionOf(*backend_, "fast"), 0);
            if (slow >= kTotal) break;
            // The slow consumer takes half of the way to the fast one.
            std::int64_t next = slow + (fast - slow) / 2;
            if (next > slow) {
                ASSERT_EQ(run({"ack", "--consumer", "slow", "--through", std::to_string(next)})
                              .status,
                          0);
            } else if (fast >= kTotal) {
                ASSERT_EQ(run({"ack", "--consumer", "slow", "--through",
                               std::to_string(kTotal)})
                              .status,
                          0);
            }
            ProcessResult pruned = run({"prune", "--consumed", "--batch", "7"});
            ASSERT_EQ(pruned.status, 0) << pruned.err;
            ++prunes;
            std::int64_t lowest = std::min(positionOf(*backend_, "slow"),
                                           std::max<std::int64_t>(positionOf(*backend_, "fast"), 0));
            std::vector<std::int64_t> ids = backend_->ids();
            if (!ids.empty()) {
                ASSERT_LE(ids.front(), lowest + 1) << "an unacknowledged event was deleted";
            }
            ::usleep(20000);
        }
    });
    ProcessResult r = follow.finish(std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jsonIds(r.out), range(1, kTotal));
    EXPECT_GT(prunes, 3);
}

// The PostgreSQL server goes away under a follower: stopped and started
// again, the follower goes on where it was; gone for longer than
// --retry-for, it ends with status 2.
TEST_P(ReaderTest, FollowRidesAServerRestartAndGivesUpOnlyPastItsLimit) {
    const char* ctl = std::getenv("QV_TEST_PG_CTL");
    if (GetParam() != "postgresql") GTEST_SKIP() << "a SQLite store has no server";
    if (ctl == nullptr) GTEST_SKIP() << "QV_TEST_PG_CTL is not set";
    auto server = [&](const char* action) {
        ASSERT_EQ(qv::test::runProcess({ctl, {action}, {}, {}, "", ""}).status, 0) << action;
    };
    seed(100);
    RunningProcess follow(qvevents({"follow", "--until", "200", "--format", "json"}, toolEnv()));
    for (int i = 0; i < 500 && linesOf(follow.outSoFar()).size() < 100; ++i) ::usleep(10000);
    server("stop");
    ::usleep(700000);
    server("start");
    backend_->query("WITH RECURSIVE n(i) AS (SELECT 101 UNION ALL SELECT i + 1 FROM n WHERE"
                    " i < 200) INSERT INTO QUORVANE_EVENTS (EVENT_ID, COMMENT) SELECT i,"
                    " 'after ' || i FROM n");
    ProcessResult r = follow.finish(std::chrono::seconds(60));
    expectPasswordKept(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jsonIds(r.out), range(1, 200));
    EXPECT_NE(r.err.find("qvevents: follow: lost the store after id 100: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; trying again for up to 300 s\n"), std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("qvevents: follow: reconnected after [0-9.]+ s; going on after id 100\n")))
        << r.err;

    RunningProcess lost(
        qvevents({"follow", "--after", "200", "--retry-for", "2", "--format", "json"}, toolEnv()));
    ::usleep(300000);
    server("stop");
    auto stopped = std::chrono::steady_clock::now();
    r = lost.finish(std::chrono::seconds(30));
    auto waited = std::chrono::steady_clock::now() - stopped;
    server("start");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("qvevents: follow: the store stayed unreachable for 2 s: "),
              std::string::npos)
        << r.err;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(15));
}

} // namespace
} // namespace qvtest

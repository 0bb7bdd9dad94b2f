// qvevents against a real store on each backend, with real cmhost hosts
// writing into it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "database.h"
#include "process.h"
#include "reader_fixture.h"

namespace qvtest {
namespace {

using qv::test::linesOf;
using storetest::Row;

// Checks the tool against live stores, running each ReaderTest case once on SQLite and once on
// PostgreSQL. A test fills the store with seed(), with the module's own calls or with several
// hosts writing at once, then runs the tool as a separate process. What it prints is compared with
// fixed texts and with ids from range(), which includes both ends; backend_ reads and alters the
// tables directly, past the tool. The tests that loop over a table of cases call freshStore() for
// each row, so no row sees what an earlier one deleted. The last test uses no fixture and needs a
// PostgreSQL address from the environment.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = first; i <= last; ++i) out.push_back(i);
    return out;
}

// An event whose texts need escaping in both output forms, and one with a
// NULL key.
void storeAwkwardEvents() {
    // Needs an open connection in the test process, so callers run connect() first. A failed
    // ASSERT here leaves only this helper and the caller goes on, which is why the callers check
    // the number of lines they get.
    char id[DATABASE_EVENT_ID_SIZE];
    // The && keeps the module's order: read the id, move the counter on, then add the event under
    // the id that was read. The texts hold a quote, a backslash, a newline, a tab, a two-byte
    // UTF-8 letter and a control character with no short escape.
    ASSERT_TRUE(database_getEventId(id) && database_incrementEventId() &&
                database_addEvent(id, "acc\"ount", "0.0.0.1 /account 42", "up\\date", "2",
                                  "line1\nline2\ttab \xc3\xa9 \x01"));
    ASSERT_TRUE(database_getEventId(id) && database_incrementEventId() &&
                database_addEvent(id, "account", nullptr, "create", "1", "plain"));
}

TEST_P(ReaderTest, ListWritesJsonLinesThatAParserReadsBack) {
    ASSERT_EQ(connect(), 1);
    storeAwkwardEvents();
    ProcessResult r = run({"list", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The column order is relied on below: column 0 is the id, and column k + 1 belongs to
    // keys[k].
    std::vector<Row> stored = backend_->query(
        "SELECT EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT, CREATED_AT"
        " FROM QUORVANE_EVENTS ORDER BY EVENT_ID");
    std::vector<std::string> got = linesOf(r.out);
    ASSERT_EQ(got.size(), stored.size()) << r.out;
    const char* keys[] = {"obj_name", "obj_key", "obj_verb", "priority", "comment", "created_at"};
    for (std::size_t i = 0; i < got.size(); ++i) {
        // parse() throws on malformed JSON, which fails the test, so a badly escaped character
        // cannot slip through.
        nlohmann::json event = nlohmann::json::parse(got[i]);
        // The id must be a JSON number; the other fields are compared as strings, even the
        // priority "2".
        ASSERT_TRUE(event["event_id"].is_number_integer()) << got[i];
        EXPECT_EQ(event["event_id"].get<std::int64_t>(), std::stoll(stored[i][0]));
        for (std::size_t k = 0; k < std::size(keys); ++k) {
            const std::string& want = stored[i][k + 1];
            // The backend's query gives a NULL column as this text, while the tool must write a
            // JSON null and not a string.
            if (want == "<null>") {
                EXPECT_TRUE(event[keys[k]].is_null()) << keys[k] << " of " << got[i];
            } else {
                EXPECT_EQ(event[keys[k]], want) << keys[k] << " of " << got[i];
            }
        }
    }
    // The summary is on standard error, which leaves standard output as pure JSON lines.
    EXPECT_EQ(r.err, "qvevents: list: 2 events, ids 1 to 2\n");
}

TEST_P(ReaderTest, ListTextKeepsEachEventOnOneLine) {
    ASSERT_EQ(connect(), 1);
    storeAwkwardEvents();
    std::vector<std::string> got = linesOf(run({"list"}).out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("1 "), std::string::npos);
    // In text form the bars mark off a value, so the quote stays as it is. The backslash is
    // doubled, newline and tab become \n and \t, the control character becomes \x01, and the UTF-8
    // letter passes unchanged.
    EXPECT_NE(got[0].find(" objName=|acc\"ount| objKey=|0.0.0.1 /account 42| objVerb=|up\\\\date|"
                          " priority=|2| comment=|line1\\nline2\\ttab \xc3\xa9 \\x01|"),
              std::string::npos)
        << got[0];
    // NULL stands without bars, so it cannot be confused with a key whose text is "NULL", which
    // would read |NULL|.
    EXPECT_NE(got[1].find(" objKey=NULL "), std::string::npos) << got[1];
}

TEST_P(ReaderTest, ListAfterAndLimitSelectAWindowInEitherOptionForm) {
    seed(2500); // more than one page
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "--after", "1200", "--limit", "1100", "--format",
                                   "json"},
          std::vector<std::string>{"list", "--after=1200", "--limit=1100", "--format=json"}}) {
        ProcessResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // --after leaves out the id it names: 1100 events after 1200 are 1201 to 2300.
        EXPECT_EQ(jsonIds(r.out), range(1201, 2300));
        EXPECT_EQ(r.err, "qvevents: list: 1100 events, ids 1201 to 2300\n");
    }
    ProcessResult all = run({"list", "--format", "json"});
    EXPECT_EQ(jsonIds(all.out), range(1, 2500));
    // 2500 is the highest id, so nothing follows it, and the summary names the bound instead of a
    // range of ids.
    EXPECT_EQ(run({"list", "--after", "2500"}).err, "qvevents: list: no events after id 2500\n");
}

// Each case starts from events 1..5 and a counter of 6.
struct StatusCase {
    const char* why;
    // Skipped when empty, as is pruneArgs; rows with neither test the store just as seeded.
    std::string sql;                    // run on the store first
    std::vector<std::string> pruneArgs; // or a prune by qvevents
    // 0 for a consistent store, 1 for one that was read and found broken.
    int status;
    // Pieces that must each occur in standard output; lines whose order matters are kept together
    // in one piece.
    std::vector<std::string> says;
};

TEST_P(ReaderTest, StatusTellsAConsistentStoreFromABrokenOne) {
    // A hole is an id missing between the lowest and the highest stored. With 2 and 4 deleted,
    // only the first hole is spelled out and the total of 2 follows it. Pruning through 3 leaves 4
    // and 5 with nothing missing between them, so the store stays consistent. The counter must be
    // above the highest id: at 5, the next event would get id 5 again.
    const StatusCase cases[] = {
        {"a store as the module leaves it",
         "",
         {},
         0,
         {"events: 5\nlowest id: 1\nhighest id: 5\ncounter: 6\nconsistent: yes\n"}},
        {"a hole of two ids",
         "DELETE FROM QUORVANE_EVENTS WHERE EVENT_ID IN (2, 3)",
         {},
         1,
         {"consistent: no\nproblem: ids 2 to 3 are missing between the stored ids 1 and 4\n"}},
        {"a hole of one id below the highest",
         "DELETE FROM QUORVANE_EVENTS WHERE EVENT_ID = 4",
         {},
         1,
         {"problem: id 4 is missing between the stored ids 3 and 5\n"}},
        {"two holes",
         "DELETE FROM QUORVANE_EVENTS WHERE EVENT_ID IN (2, 4)",
         {},
         1,
         {"problem: id 2 is missing between the stored ids 1 and 3 (2 ids missing in all)\n"}},
        {"a counter that would reuse the highest id",
         "UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = 5",
         {},
         1,
         {"counter: 5\n", "problem: the counter 5 is not above the highest id 5"}},
        {"every problem at once",
         "DELETE FROM QUORVANE_EVENTS WHERE EVENT_ID = 3;"
         " INSERT INTO QUORVANE_CURRENT_EVENT_ID VALUES (2)",
         {},
         1,
         {"consistent: no\nproblem: the counter table QUORVANE_CURRENT_EVENT_ID has 2 rows instead"
          " of one\nproblem: id 3 is missing between the stored ids 2 and 4\n"}},
        {"a pruned prefix is not a hole",
         "",
         {"prune", "--through", "3"},
         0,
         {"events: 2\nlowest id: 4\nhighest id: 5\ncounter: 6\nconsistent: yes\n"}},
        {"everything pruned",
         "",
         {"prune", "--through", "5"},
         0,
         {"events: 0\nlowest id: none\nhighest id: none\ncounter: 6\nconsistent: yes\n"}},
        {"two counter rows",
         "INSERT INTO QUORVANE_CURRENT_EVENT_ID VALUES (9)",
         {},
         1,
         {"has 2 rows instead of one"}},
        {"no counter row",
         "DELETE FROM QUORVANE_CURRENT_EVENT_ID",
         {},
         1,
         {"counter: none\n",
          "consistent: no\nproblem: the counter table QUORVANE_CURRENT_EVENT_ID has no row\n"}},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.why);
        // Comes before seed(), so that the ids start at 1 again and damage done for the previous
        // row is gone.
        freshStore();
        seed(5);
        if (!c.sql.empty()) backend_->query(c.sql);
        if (!c.pruneArgs.empty()) {
            // If the prune failed, status would be judged on a store other than the one the row
            // describes, so the test stops here.
            ASSERT_EQ(run(c.pruneArgs).status, 0);
        }
        ProcessResult r = run({"status"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& text : c.says)
            EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    }
}

TEST_P(ReaderTest, StatusOfAStoreWithoutItsTablesIsAReadError) {
    // Opening the store once through the module leaves it with its tables. Dropping one afterwards
    // gives a store that still opens but cannot be read.
    ASSERT_EQ(connect(), 1);
    database_disconnect();
    backend_->query("DROP TABLE QUORVANE_EVENTS");
    ProcessResult r = run({"status"});
    // 2 means that no verdict was possible, unlike the 1 of a store that was read and found
    // inconsistent.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qvevents: status: cannot read the summary"), std::string::npos) << r.err;
}

// The hosts' functions are made at the first open; a store whose writers
// may not make them is slower, which status tells without failing.
TEST_P(ReaderTest, StatusWarnsOfAPostgresqlStoreWithoutTheHostsFunctions) {
    if (GetParam() != "postgresql") GTEST_SKIP() << "only a PostgreSQL store has functions";
    const std::string warning = "warning: the store has no functions QUORVANE_NEXT_EVENT_ID() and "
                                "QUORVANE_ADD_EVENT(), and its writers may not create them";
    seed(3);
    // The run before the drop is the control: the same store gives no warning while it has both
    // functions.
    ProcessResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
    // PostgreSQL tells functions apart by their argument types, so this list must match the
    // function's signature. Dropping one of the two is enough for the warning, which names both.
    backend_->query(
        "DROP FUNCTION QUORVANE_ADD_EVENT(bigint, bigint, text, text, text, text, text, text)");
    r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("consistent: yes\n"), std::string::npos) << r.out;
}

// Each case starts from events 1..200 and a counter of 201; the summary
// counts the transactions that ran, none deleting nothing.
struct PruneCase {
    const char* why;
    std::vector<std::string> args;
    // The summary without its "qvevents: prune: " prefix and newline, which the test adds.
    std::string says;
    std::int64_t lowestLeft; // 0: none left
};

TEST_P(ReaderTest, PruneDeletesInBatchesUpToTheBoundAndCountsItsTransactions) {
    // The number of transactions is the number of events divided by the batch, rounded up: 200 by
    // 50 gives 4 with no empty fifth, and 7 by 3 gives 3 + 3 + 1, so 3. A bound of 0 is valid,
    // matches nothing and runs none.
    const PruneCase cases[] = {
        {"a batch that divides the range",
         {"--through", "200", "--batch", "50"},
         "deleted 200 events with ids up to 200 in 4 transactions",
         0},
        {"a batch that does not",
         {"--through", "7", "--batch", "3"},
         "deleted 7 events with ids up to 7 in 3 transactions",
         8},
        {"one event, one transaction",
         {"--through", "1", "--batch", "1"},
         "deleted 1 event with ids up to 1 in 1 transaction",
         2},
        {"the bound below the lowest",
         {"--through", "0"},
         "deleted 0 events with ids up to 0 in 0 transactions",
         1},
    };
    for (const PruneCase& c : cases) {
        SCOPED_TRACE(c.why);
        freshStore();
        seed(200);
        std::vector<std::string> args = {"prune"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "qvevents: prune: " + c.says + "\n");
        // Read from the table itself, so the summary's count is not taken on its word.
        EXPECT_EQ(backend_->ids(), c.lowestLeft == 0 ? std::vector<std::int64_t>{}
                                                     : range(c.lowestLeft, 200));
        // The counter stays at 201 even when every event is gone; otherwise the next event would
        // reuse an id.
        EXPECT_EQ(backend_->counter(), 201);
    }
}

// What a prune must not do: it says so, exits 1 and deletes nothing.
TEST_P(ReaderTest, PruneRefusesALikelyMistakeAndAnInconsistentStore) {
    seed(20);
    // After 20 events the counter is 21, so 20 is the highest id ever issued and the largest bound
    // accepted.
    ProcessResult r = run({"prune", "--through", "999999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qvevents: prune: refused: --through 999999 is past the highest id ever issued"
              " (20), likely a mistake; give at most 20\n");
    // The dry run still works out the batches: 12 events by 5 are 5 + 5 + 2, so 3 transactions.
    r = run({"prune", "--through", "12", "--batch", "5", "--dry-run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "qvevents: prune: would delete 12 events (ids 1 to 12) with ids up to 12 in 3"
              " transactions; dry run, nothing deleted\n");
    // Covers both runs above, the refused one and the dry one.
    EXPECT_EQ(backend_->ids(), range(1, 20));

    // The bound of 5 used next is well within the stored ids, so the missing counter row is the
    // only ground for refusing.
    backend_->query("DELETE FROM QUORVANE_CURRENT_EVENT_ID");
    r = run({"prune", "--through", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qvevents: prune: refused: the store is not consistent: the counter table"
              " QUORVANE_CURRENT_EVENT_ID has no row\n");
    EXPECT_EQ(backend_->ids(), range(1, 20));
}

TEST_P(ReaderTest, FollowSeesEveryEventOfFourHostsOnceAndInOrder) {
    constexpr int kHosts = 4;
    constexpr int kEach = 150;
    // The tool creates no store, so it has to exist before follow starts; the module's first open
    // makes it.
    ASSERT_EQ(connect(), 1);
    database_disconnect();
    // Started before the hosts, so that it reads while they write. It ends by itself at the last
    // id, 4 * 150 = 600.
    RunningProcess follow(qvevents(
        {"follow", "--until", std::to_string(kHosts * kEach), "--format", "json"}, toolEnv()));
    runHosts(kHosts, kEach, [] {});
    ProcessResult r = follow.finish(std::chrono::seconds(120));
    expectPasswordKept(r);
    EXPECT_EQ(r.status, 0) << r.err;
    // One comparison covers it all: a lost, repeated or misplaced id would each make the lists
    // differ.
    EXPECT_EQ(jsonIds(r.out), range(1, kHosts * kEach));
    EXPECT_EQ(r.err, "qvevents: follow: 600 events, last id 600\n");
}

TEST_P(ReaderTest, FollowResumesAfterTheGivenIdAndStopsAtUntil) {
    seed(20);
    ProcessResult r = run({"follow", "--after", "5", "--until", "12", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // --after is exclusive and --until inclusive, which gives 6 to 12.
    EXPECT_EQ(jsonIds(r.out), range(6, 12));
    // An --until already passed ends at once, once the store has been read.
    r = run({"follow", "--after", "15", "--until", "12"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The same call that just ended with 0 must now fail, which shows that the store is read even
    // when there is nothing to deliver.
    backend_->query("DROP TABLE QUORVANE_EVENTS");
    r = run({"follow", "--after", "15", "--until", "12"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qvevents: follow: cannot read the summary"), std::string::npos) << r.err;
}

TEST_P(ReaderTest, FollowEndsCleanlyOnSigintAndSigterm) {
    seed(3);
    for (int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number);
        RunningProcess follow(qvevents({"follow", "--format", "json"}, toolEnv()));
        // Waits until all three events are out, for about 5 seconds at most (500 times 10 ms). A
        // signal sent at once could end the run before it had printed them, and the checks below
        // would fail.
        for (int i = 0; i < 500 && linesOf(follow.outSoFar()).size() < 3; ++i) ::usleep(10000);
        follow.signal(number);
        ProcessResult r = follow.finish(std::chrono::seconds(10));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(jsonIds(r.out), range(1, 3));
        // Being stopped this way is a normal end for follow: the status is 0, and the summary
        // gives the last id, from which a later run can go on.
        EXPECT_EQ(r.err, "qvevents: follow: 3 events, last id 3, stopped by a signal\n");
    }
}

TEST_P(ReaderTest, PruneWhileHostsWriteDisturbsNoWriterAndNothingAboveTheBound) {
    constexpr int kSeeded = 3000;
    constexpr int kHosts = 4;
    constexpr int kEach = 100;
    seed(kSeeded);
    ProcessResult pruned;
    // The prune runs from the callback while the hosts write. Batches of 10 split the 3000 events
    // into 300 short transactions, which leaves many points for the writers to come in between.
    runHosts(kHosts, kEach, [&] {
        pruned = run({"prune", "--through", std::to_string(kSeeded), "--batch", "10"});
    });
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_EQ(pruned.err,
              "qvevents: prune: deleted 3000 events with ids up to 3000 in 300"
              " transactions\n");
    // The hosts added 400 events after the seeded 3000, so 3001 to 3400 must all be left, and the
    // counter must stand at 3401.
    EXPECT_EQ(backend_->ids(), range(kSeeded + 1, kSeeded + kHosts * kEach));
    EXPECT_EQ(backend_->counter(), kSeeded + kHosts * kEach + 1);
    EXPECT_EQ(run({"status"}).status, 0);
}

// A password written into the address, in either place a URL can hold one,
// is in no output even when the server refuses it.
TEST(QveventsPostgres, APasswordInTheAddressNeverShows) {
    const char* url = std::getenv("QV_TEST_PG_URL");
    const char* user = std::getenv("QV_TEST_PG_USER");
    if (url == nullptr || user == nullptr) GTEST_SKIP() << "QV_TEST_PG_URL is not set";
    const std::string secret = "Wr0ng-S3cret-in-url";
    std::string base = url;
    std::string inUserPart = base;
    inUserPart.replace(0, std::string("postgresql:///").size(),
                       "postgresql://" + std::string(user) + ":" + secret + "@/");
    // The second form is joined on with "&", so the address must already have a "?" part.
    for (const std::string& address : {inUserPart, base + "&password=" + secret}) {
        SCOPED_TRACE(address);
        ProcessResult r = runTool({"status", "--store", address}, {{"PGPASSWORD", ""}});
        EXPECT_EQ(r.status, 2);
        // Both streams are searched together, so the secret may turn up in neither.
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.err;
        // Shows that the run got as far as opening the store; an earlier usage error would keep
        // the secret out as well and prove nothing.
        EXPECT_NE(r.err.find("qvevents: status: cannot open the PostgreSQL store"),
                  std::string::npos)
            << r.err;
    }
}

// The parameter doubles as the suffix of the test's name, where googletest allows only letters,
// digits and underscores, so a new backend's name must keep to these.
INSTANTIATE_TEST_SUITE_P(Qvevents, ReaderTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& test) { return test.param; });

} // namespace
} // namespace qvtest

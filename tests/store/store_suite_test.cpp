// The event store's guarantees, checked once on each backend.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>

#include "database.h"
#include "store_fixture.h"

namespace storetest {
namespace {

// Runs each test once for every backend named in the instantiation at the end, the name reaching
// the fixture as the test parameter. Tests drive the library in this process or through writer
// processes, then check ids, counter and rows over the backend's separate connection, which sees
// committed state only. The counter holds the next id to give out, so after n events the ids are 1
// to n and the counter is n + 1. Tests that loop over cases rebuild the store each time by
// disconnecting, tearing down and setting up, in that order.
class StoreSuite : public StoreTest, public ::testing::WithParamInterface<std::string> {
  protected:
    StoreSuite() : StoreTest(GetParam()) {}
};

TEST_P(StoreSuite, IdsRunFromOneAndTheCounterFollows) {
    ASSERT_EQ(connect(), 1);
    EXPECT_EQ(backend_->counter(), 1) << "a new store's counter is 1";
    // The returned id is text, so it is compared with the decimal form of i; the first mismatch
    // ends the test.
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(storeEvent(), std::to_string(i));
    EXPECT_EQ(backend_->ids(), sequence(10));
    EXPECT_EQ(backend_->counter(), 11);
    Row row = backend_->event(10);
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0], "/account");
    // regex_match covers the whole string, so the time must have exactly six fraction digits and a
    // closing Z with nothing after it.
    EXPECT_TRUE(std::regex_match(row[5], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
        << row[5];
}

TEST_P(StoreSuite, ASecondProcessContinuesTheSequence) {
    ASSERT_EQ(connect(), 1);
    for (int i = 0; i < 3; ++i) ASSERT_NE(storeEvent(), "");
    // The argument is a count: the writer stores ids 4 to 7, which makes the next one here 8.
    Writer writer = startWriter("4");
    ASSERT_EQ(waitWriter(writer), 0);
    // This process's connection is still open: it sees the writer's events.
    EXPECT_EQ(storeEvent(), "8");
    EXPECT_EQ(backend_->ids(), sequence(8));
}

// Eight processes start on a store that does not exist yet: they also race
// to create it.
TEST_P(StoreSuite, ConcurrentProcessesGetUniqueGaplessIds) {
    constexpr int kWriters = 8;
    constexpr int kEach = 500;
    // No connect() comes first, so the store is still without tables when the writers start.
    runWriters(kWriters, std::to_string(kEach));
    // Eight writers of 500 events give ids 1 to 4000 and a counter of 4001. A lost, repeated or
    // skipped id breaks the equality.
    EXPECT_EQ(backend_->ids(), sequence(kWriters * kEach));
    EXPECT_EQ(backend_->counter(), kWriters * kEach + 1);
    // Each writer's own events got increasing ids, in the order it made them.
    std::map<std::string, std::pair<long, long>> lastByWriter; // pid -> (seq, id)
    // Rows arrive in id order, so it is enough to check that each writer's sequence numbers rise
    // along the way.
    for (const Row& row :
         backend_->query("SELECT COMMENT, EVENT_ID FROM QUORVANE_EVENTS ORDER BY EVENT_ID")) {
        std::string comment = row.at(0);
        // Splits at the last space: "writer 4711 12" gives the key "writer 4711" and the sequence
        // number 12.
        std::size_t space = comment.rfind(' ');
        std::string pid = comment.substr(0, space);
        long seq = std::stol(comment.substr(space + 1));
        auto it = lastByWriter.find(pid);
        // A writer's first row has no predecessor to compare with.
        if (it != lastByWriter.end()) {
            EXPECT_GT(seq, it->second.first) << comment;
        }
        lastByWriter[pid] = {seq, std::stol(row.at(1))};
    }
    // Eight distinct keys show that each process contributed events.
    EXPECT_EQ(lastByWriter.size(), static_cast<std::size_t>(kWriters));
}

TEST_P(StoreSuite, AProcessKilledInsideItsEventLeavesNoTrace) {
    // The first mode dies after reading the id, the second after advancing the counter as well;
    // neither has committed.
    for (const char* mode : {"hold-read", "hold-advance"}) {
        SCOPED_TRACE(mode);
        database_disconnect();
        backend_->tearDown();
        backend_->setUp();
        ASSERT_EQ(connect(), 1);
        ASSERT_EQ(storeEvent(), "1");
        Writer writer = startWriter(mode);
        // readLine blocks until the writer has printed its id, so the kill is sure to land inside
        // the open transaction.
        ASSERT_EQ(readLine(writer), "2") << "the writer holds id 2";
        ::kill(writer.pid, SIGKILL);
        // Reaps the process as well, so it is gone before the counter is read.
        EXPECT_EQ(waitWriter(writer), -SIGKILL);
        EXPECT_EQ(backend_->counter(), 2);
        // The id the dead writer held is given out again, which keeps the sequence free of gaps.
        EXPECT_EQ(storeEvent(), "2");
        EXPECT_EQ(backend_->ids(), sequence(2));
        EXPECT_EQ(backend_->counter(), 3);
    }
}

// A child forked with the parent's connection open leaves that connection
// to the parent and opens its own.
TEST_P(StoreSuite, AForkedChildOpensItsOwnConnection) {
    ASSERT_EQ(connect(), 1);
    ASSERT_EQ(storeEvent(), "1");
    // Buffered output would be copied into the child and printed a second time when its exit
    // flushes.
    std::fflush(nullptr);
    pid_t child = ::fork();
    // Parent and child both pass this check, as fork returns 0 in the child.
    ASSERT_GE(child, 0);
    // exit, not _exit: the library's own clean-up runs in the child too.
    if (child == 0) std::exit(storeEvent("child") == "2" ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child's result travels as an exit status, because a failure recorded in its copy of the
    // test would not reach this process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Shows that the parent's connection still works after the child has run its clean-up and
    // exited.
    EXPECT_EQ(storeEvent(), "3");
    EXPECT_EQ(backend_->event(2).at(4), "child");
}

TEST_P(StoreSuite, AFailedAddRollsTheIncrementBack) {
    ASSERT_EQ(connect(), 1);
    ASSERT_EQ(storeEvent(), "1");
    // A row already holding id 2 makes the insert of event 2 fail.
    backend_->query("INSERT INTO QUORVANE_EVENTS (EVENT_ID, COMMENT) VALUES (2, 'in the way')");
    // The capture starts after the preparation, so only output of the calls under test is counted.
    StderrCapture err;
    char id[DATABASE_EVENT_ID_SIZE];
    ASSERT_EQ(database_getEventId(id), 1);
    ASSERT_EQ(database_incrementEventId(), 1);
    // The insert collides with the row already there. The increment belongs to the same
    // transaction and is undone with it, so the counter stays at 2 instead of 3.
    EXPECT_EQ(database_addEvent(id, "/account", "42", "create", "2", "lost"), 0);
    std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 1u) << err.text();
    // rfind with position 0 looks only at the start of the line, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("database: database_addEvent: cannot store event 2", 0), 0u)
        << lines[0];
    EXPECT_EQ(backend_->counter(), 2);
    EXPECT_EQ(backend_->event(2).at(4), "in the way");
    // With the obstacle gone, the next event takes the very id that failed.
    backend_->query("DELETE FROM QUORVANE_EVENTS WHERE EVENT_ID = 2");
    EXPECT_EQ(storeEvent(), "2");
    EXPECT_EQ(backend_->counter(), 3);
}

// Calls out of order fail and roll back what was open, except a read with a
// transaction still open, which starts afresh with the same id. Afterwards
// the next whole event gets id 1: nothing was lost or stored.
TEST_P(StoreSuite, CallsOutOfOrderLoseNoId) {
    enum Call { Read, Advance, Add, AddOtherId };
    struct Case {
        std::vector<std::pair<Call, int>> calls; // call, expected result
        std::size_t lines;                       // lines on standard error
        const char* why;
    };
    // The last two cases succeed in every call and still expect one line, since a restarted read
    // is reported. In the second-increment case, the failure also undoes the first increment, so
    // the counter is back at 1.
    const Case cases[] = {
        {{{Add, 0}}, 1, "an add with no transaction"},
        {{{Advance, 0}}, 1, "an increment with no read"},
        {{{Read, 1}, {Add, 0}}, 1, "an add without the increment"},
        {{{Read, 1}, {Advance, 1}, {Advance, 0}}, 1, "a second increment"},
        {{{Read, 1}, {Advance, 1}, {AddOtherId, 0}}, 1, "an add of an id not read"},
        {{{Read, 1}, {Read, 1}}, 1, "a read with a transaction open starts again"},
        {{{Read, 1}, {Advance, 1}, {Read, 1}}, 1, "a read after the increment starts again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        database_disconnect();
        backend_->tearDown();
        backend_->setUp();
        ASSERT_EQ(connect(), 1);
        // Preset because the first case adds without a read and would otherwise pass an
        // uninitialised buffer.
        char id[DATABASE_EVENT_ID_SIZE] = "1";
        StderrCapture err;
        for (auto [call, expected] : c.calls) {
            int got = 0;
            switch (call) {
                case Read:
                    got = database_getEventId(id);
                    if (got) {
                        EXPECT_STREQ(id, "1");
                    }
                    break;
                case Advance:
                    got = database_incrementEventId();
                    break;
                case Add:
                    got = database_addEvent(id, "/a", "1", "create", "2", "x");
                    break;
                case AddOtherId:
                    // Id 7 was not the one read, so accepting it would leave a gap behind it.
                    got = database_addEvent("7", "/a", "1", "create", "2", "x");
                    break;
            }
            EXPECT_EQ(got, expected);
        }
        EXPECT_EQ(err.lines().size(), c.lines) << err.text();
        // In the last two cases a transaction is still open here; this query uses another
        // connection and sees the committed value, 1.
        EXPECT_EQ(backend_->counter(), 1);
        database_disconnect(); // abandons a transaction the case left open
        // No connect() comes before this, so the library also has to reopen the store by itself.
        EXPECT_EQ(storeEvent(), "1");
        EXPECT_EQ(backend_->ids(), sequence(1));
    }
}

TEST_P(StoreSuite, TextsAreStoredAsGiven) {
    const char* objName = "O'Brien \"quoted\" /account";
    const char* objKey = "1; DROP TABLE QUORVANE_EVENTS; --";
    const char* objVerb = "'); DELETE FROM QUORVANE_CURRENT_EVENT_ID; SELECT ('";
    // Empty text must come back as "" and not as "<null>", which is how a NULL cell reads.
    const char* priority = "";
    // Holds placeholder forms of both databases, a backslash, a tab and two-byte UTF-8 letters,
    // all of which must stay plain data.
    const char* comment = "100% \\ backslash ? $1 :name \xc3\xa9t\xc3\xa9 \t tab";
    ASSERT_EQ(connect(), 1);
    char id[DATABASE_EVENT_ID_SIZE];
    ASSERT_EQ(database_getEventId(id), 1);
    ASSERT_EQ(database_incrementEventId(), 1);
    ASSERT_EQ(database_addEvent(id, objName, objKey, objVerb, priority, comment), 1);
    Row row = backend_->event(1);
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0], objName);
    EXPECT_EQ(row[1], objKey);
    EXPECT_EQ(row[2], objVerb);
    EXPECT_EQ(row[3], priority);
    EXPECT_EQ(row[4], comment);
    // counter() insists on exactly one row, so this also shows that the DELETE inside the verb
    // text did not run.
    EXPECT_EQ(backend_->counter(), 2);
}

// A counter too large for the caller's buffer fails the read: nothing is
// written past the 50 bytes, and the buffer holds no stale id.
TEST_P(StoreSuite, AnIdThatDoesNotFitFailsTheRead) {
    ASSERT_EQ(connect(), 1);
    // The connect above created the tables. Disconnecting frees them for the column change and
    // makes the library open the widened table anew.
    database_disconnect();
    backend_->setOversizeCounter();
    // Sixteen guard bytes follow the part the library may use; filled with 'x', they reveal a
    // write past its end.
    char buffer[DATABASE_EVENT_ID_SIZE + 16];
    std::memset(buffer, 'x', sizeof buffer);
    StderrCapture err;
    EXPECT_EQ(database_getEventId(buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
    for (std::size_t i = DATABASE_EVENT_ID_SIZE; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'x');
    EXPECT_EQ(err.lines().size(), 1u) << err.text();
    EXPECT_EQ(database_incrementEventId(), 0) << "no transaction stays open";
}

// Tables made ahead of time that cannot keep the store's promises are
// refused at the open, in one line, and nothing is written into them; a
// unique index in place of the primary key is as good as one.
TEST_P(StoreSuite, TablesOfAWrongShapeAreRefused) {
    const std::string texts =
        "OBJ_NAME TEXT, OBJ_KEY TEXT, OBJ_VERB TEXT, PRIORITY TEXT,"
        " COMMENT TEXT, CREATED_AT TEXT";
    const std::string goodEvents =
        "CREATE TABLE QUORVANE_EVENTS (EVENT_ID BIGINT PRIMARY KEY, " + texts + ");";
    // Creates the table without a row, so that cases can add none, one or two.
    const std::string goodCounter =
        "CREATE TABLE QUORVANE_CURRENT_EVENT_ID (CURRENT_EVENT_ID BIGINT NOT NULL);";
    const std::string oneRow = "INSERT INTO QUORVANE_CURRENT_EVENT_ID VALUES (1);";
    struct Case {
        std::string sql;
        const char* refusal; // "" when the tables are good
        const char* why;
    };
    // Refusals about a column's type stop at the opening quote, which leaves the type's spelling
    // on each backend out of the comparison.
    const Case cases[] = {
        {"CREATE TABLE QUORVANE_EVENTS (EVENT_ID TEXT, " + texts + ");",
         "the column EVENT_ID of QUORVANE_EVENTS is of type \"", "a text id, no key"},
        {"CREATE TABLE QUORVANE_EVENTS (EVENT_ID NUMERIC PRIMARY KEY, " + texts + ");",
         "the column EVENT_ID of QUORVANE_EVENTS is of type \"", "a numeric id holds fractions"},
        {"CREATE TABLE QUORVANE_EVENTS (EVENT_ID BIGINT, " + texts + ");",
         "EVENT_ID of QUORVANE_EVENTS is neither its primary key nor unique", "no key"},
        {"CREATE TABLE QUORVANE_EVENTS (EVENT_ID BIGINT, " + texts +
             ", PRIMARY KEY (EVENT_ID, OBJ_NAME));",
         "neither its primary key nor unique", "the id is only part of the key"},
        {"CREATE TABLE QUORVANE_EVENTS (ID BIGINT PRIMARY KEY, " + texts + ");",
         "the table QUORVANE_EVENTS has no column EVENT_ID", "no id column"},
        {"CREATE TABLE QUORVANE_EVENTS (EVENT_ID BIGINT PRIMARY KEY, OBJ_NAME TEXT, OBJ_KEY TEXT,"
         " OBJ_VERB TEXT, PRIORITY TEXT);",
         "the table QUORVANE_EVENTS lacks the columns COMMENT, CREATED_AT", "columns missing"},
        {goodEvents + goodCounter + oneRow + oneRow,
         "the counter table QUORVANE_CURRENT_EVENT_ID has 2 rows instead of one", "two rows"},
        {goodEvents + goodCounter + "INSERT INTO QUORVANE_CURRENT_EVENT_ID VALUES (-3);",
         "the current event id \"-3\" in QUORVANE_CURRENT_EVENT_ID is negative", "negative"},
        {goodEvents + "CREATE TABLE QUORVANE_CURRENT_EVENT_ID (CURRENT_EVENT_ID TEXT);" +
             "INSERT INTO QUORVANE_CURRENT_EVENT_ID VALUES ('7');",
         "the column CURRENT_EVENT_ID of QUORVANE_CURRENT_EVENT_ID is of type \"",
         "a text counter"},
        {"CREATE TABLE QUORVANE_EVENTS (EVENT_ID BIGINT NOT NULL, " + texts + ");" +
             "CREATE UNIQUE INDEX QV_EVENT_IDS ON QUORVANE_EVENTS (EVENT_ID);",
         "", "a unique index serves as the key"},
        {goodEvents + goodCounter, "", "an empty counter is seeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        database_disconnect();
        backend_->tearDown();
        backend_->setUp();
        // Runs before connect(), so the library finds these tables instead of making its own.
        backend_->query(c.sql);
        StderrCapture err;
        // Good tables must work in full: the first event gets id 1 even where the counter table
        // started empty.
        if (*c.refusal == '\0') {
            EXPECT_EQ(connect(), 1) << err.text();
            EXPECT_EQ(storeEvent(), "1");
            EXPECT_EQ(backend_->ids(), sequence(1));
            continue;
        }
        EXPECT_EQ(connect(), 0);
        std::vector<std::string> lines = err.lines();
        // The lines were read before the storeEvent below, so whatever that call prints is not
        // counted.
        ASSERT_EQ(lines.size(), 1u) << err.text();
        EXPECT_EQ(lines[0].rfind("database: database_connect: cannot open the ", 0), 0u)
            << lines[0];
        EXPECT_NE(lines[0].find(c.refusal), std::string::npos) << lines[0];
        // The refusal must hold for a later call too, not just for the connect.
        EXPECT_EQ(storeEvent(), "") << "no event goes into refused tables";
        // Each case creates this table, whatever its columns, so counting its rows works for all
        // of them.
        EXPECT_EQ(backend_->query("SELECT count(*) FROM QUORVANE_EVENTS").at(0).at(0), "0");
    }
}

// A counter spoiled under a running writer is named when it is read.
TEST_P(StoreSuite, ASpoiledCounterIsNamedAtTheRead) {
    ASSERT_EQ(connect(), 1);
    ASSERT_EQ(storeEvent(), "1");
    // The library's connection is open but its event is committed, so no lock of its own stands in
    // the way of this update.
    backend_->query("UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = -5");
    StderrCapture err;
    EXPECT_EQ(storeEvent(), "");
    std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 1u) << err.text();
    EXPECT_NE(lines[0].find("the current event id \"-5\" in QUORVANE_CURRENT_EVENT_ID is negative"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(backend_->ids(), sequence(1));
}

// The lambda turns the backend's name into the test's suffix; googletest accepts only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Backends, StoreSuite, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

} // namespace
} // namespace storetest

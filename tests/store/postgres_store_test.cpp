// What only the PostgreSQL store meets: passwords, and a server that goes
// away in the middle of a run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cutting_proxy.h"
#include "database.h"
#include "store_fixture.h"

namespace storetest {
namespace {

class PostgresOnly : public StoreTest {
  protected:
    PostgresOnly() : StoreTest("postgresql") {}

    // The test server's control script (made by scripts/pg-cluster.sh).
    static int serverControl(const char* action) {
        const char* ctl = std::getenv("QV_TEST_PG_CTL");
        if (ctl == nullptr) return -1;
        return qv::test::runProcess({ctl, {action}, {}, {}, "", ""}).status;
    }

    // Makes every commit of an event take this long on the server, so that
    // a server stopped meanwhile catches the commit in flight.
    void slowCommits(const char* seconds) {
        backend_->query(
            std::string("CREATE FUNCTION qv_slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN PERFORM pg_sleep(") +
            seconds +
            "); RETURN NULL; END $$;"
            "CREATE CONSTRAINT TRIGGER qv_slow_commit AFTER INSERT ON QUORVANE_EVENTS"
            " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION qv_slow_commit()");
    }

    // A proxy in front of the test server, with QV_EVENT_STORE pointed
    // through it.
    static std::unique_ptr<CuttingProxy> throughProxy() {
        std::string url = std::getenv("QV_EVENT_STORE");
        std::string::size_type host = url.find("host=");
        std::string::size_type portAt = url.find("port=");
        if (host == std::string::npos || portAt == std::string::npos) {
            ADD_FAILURE() << "no host and port in " << url;
            return nullptr;
        }
        std::string::size_type end = url.find('&', host);
        std::string serverDir = url.substr(host + 5, end - host - 5);
        std::string port = url.substr(portAt + 5, url.find('&', portAt) - portAt - 5);
        auto proxy = std::make_unique<CuttingProxy>(serverDir + "/.s.PGSQL." + port, port);
        ::setenv("QV_EVENT_STORE",
                 (url.substr(0, host + 5) + proxy->dir() + url.substr(end)).c_str(), 1);
        return proxy;
    }

    static void expectNoSecret(const std::string& output, const std::string& secret) {
        EXPECT_EQ(output.find(secret), std::string::npos) << output;
    }
};

TEST_F(PostgresOnly, AWrongPasswordFailsWithoutShowingIt) {
    const std::string wrong = "Wr0ng-pass-" + backend_->password();
    {
        StderrCapture err;
        EXPECT_EQ(database_connect(backend_->user().c_str(), wrong.c_str()), 0);
        char id[DATABASE_EVENT_ID_SIZE];
        EXPECT_EQ(database_getEventId(id), 0);
        std::vector<std::string> lines = err.lines();
        ASSERT_EQ(lines.size(), 2u) << err.text();
        EXPECT_NE(lines[0].find("password authentication failed"), std::string::npos) << lines[0];
        expectNoSecret(err.text(), wrong);
    }
    // A password inside the URL is hidden too, and the URL's user wins over
    // the one given to database_connect.
    std::string url = std::getenv("QV_EVENT_STORE");
    std::string::size_type slashes = url.find("://") + 3;
    const std::string inUrl = "Url-secret-42";
    url.insert(slashes, backend_->user() + ":" + inUrl + "@");
    ::setenv("QV_EVENT_STORE", url.c_str(), 1);
    {
        StderrCapture err;
        EXPECT_EQ(database_connect("nobody", backend_->password().c_str()), 0);
        ASSERT_EQ(err.lines().size(), 1u) << err.text();
        expectNoSecret(err.text(), inUrl);
        expectNoSecret(err.text(), backend_->password());
        EXPECT_NE(err.text().find("user \"" + backend_->user() + "\""), std::string::npos)
            << "the URL's user, not the one given: " << err.text();
        EXPECT_NE(err.text().find(":***@"), std::string::npos) << err.text();
    }
}

// A server still starting up when the host connects, and ready a moment
// later when the host asks whether it answers at all, is not taken for one
// that refuses the host: the host connects again, says nothing, and the
// event is stored. (A refusal that stays, such as a wrong password, fails
// at once: above.)
TEST_F(PostgresOnly, AServerReadyJustAfterRefusingAConnectAsStartingUpIsUsed) {
    std::unique_ptr<CuttingProxy> proxy = throughProxy();
    ASSERT_NE(proxy, nullptr);
    proxy->refuseNextAsStartingUp();
    StderrCapture err;
    EXPECT_EQ(connect(), 1);
    EXPECT_EQ(storeEvent(), "1");
    EXPECT_EQ(err.text(), "");
}

// An event's transaction carries the store's limits and commits durably
// even where the session says otherwise (here the address turns
// synchronous_commit off): a trigger writes what the insert saw into the
// comment.
TEST_F(PostgresOnly, AnEventsTransactionSetsItsOwnLimits) {
    std::string url = std::getenv("QV_EVENT_STORE");
    std::string::size_type options = url.find("options=");
    ASSERT_NE(options, std::string::npos) << url;
    url.insert(options + 8, "-csynchronous_commit%3Doff%20");
    ::setenv("QV_EVENT_STORE", url.c_str(), 1);
    ASSERT_EQ(connect(), 1);
    backend_->query(
        "CREATE FUNCTION qv_seen() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " NEW.COMMENT := concat_ws(' ', current_setting('synchronous_commit'),"
        " current_setting('lock_timeout'), current_setting('idle_in_transaction_session_timeout'));"
        " RETURN NEW; END $$;"
        "CREATE TRIGGER qv_seen BEFORE INSERT ON QUORVANE_EVENTS FOR EACH ROW"
        " EXECUTE FUNCTION qv_seen()");
    ASSERT_EQ(storeEvent(), "1");
    EXPECT_EQ(backend_->event(1).at(4), "on 10s 5s");
}

// An advance the server does not carry out fails the add and stores
// nothing, whether it sets no counter row or the server refuses it; the
// next event gets the id.
TEST_F(PostgresOnly, AnAdvanceThatDoesNotHappenStoresNothing) {
    struct Case {
        const char* trigger; // body of a BEFORE UPDATE trigger on the counter table
        const char* error;
    };
    const Case cases[] = {
        {"RETURN NULL;", "the counter row of QUORVANE_CURRENT_EVENT_ID was not updated"},
        {"RAISE EXCEPTION 'no advance today';", "no advance today"},
    };
    ASSERT_EQ(connect(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        backend_->query(std::string("CREATE FUNCTION qv_hold() RETURNS trigger LANGUAGE plpgsql "
                                    "AS $$ BEGIN ") +
                        c.trigger +
                        " END $$;"
                        "CREATE TRIGGER qv_hold BEFORE UPDATE ON QUORVANE_CURRENT_EVENT_ID"
                        " FOR EACH ROW EXECUTE FUNCTION qv_hold()");
        {
            StderrCapture err;
            char id[DATABASE_EVENT_ID_SIZE];
            ASSERT_EQ(database_getEventId(id), 1);
            ASSERT_EQ(database_incrementEventId(), 1);
            EXPECT_EQ(database_addEvent(id, "/a", "1", "c", "2", "held"), 0);
            EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
        }
        EXPECT_EQ(backend_->ids(), sequence(0));
        EXPECT_EQ(backend_->counter(), 1);
        backend_->query(
            "DROP TRIGGER qv_hold ON QUORVANE_CURRENT_EVENT_ID; DROP FUNCTION qv_hold()");
    }
    EXPECT_EQ(storeEvent(), "1");
}

// A store made before its functions existed gets them from the hosts that
// open it, however many open it at once (one makes them, under the schema
// lock; no open fails), and its events go through them from then on.
TEST_F(PostgresOnly, HostsOpeningAStoreWithoutItsFunctionsMakeThemOnce) {
    const std::string addEvent =
        "QUORVANE_ADD_EVENT(bigint, bigint, text, text, text, text, text, text)";
    ASSERT_EQ(connect(), 1);
    database_disconnect();
    backend_->query("DROP FUNCTION QUORVANE_NEXT_EVENT_ID(); DROP FUNCTION " + addEvent);
    constexpr int kWriters = 6;
    constexpr int kEvents = 20;
    runWriters(kWriters, std::to_string(kEvents));
    EXPECT_EQ(backend_->ids(), sequence(kWriters * kEvents));
    backend_->query("CREATE OR REPLACE FUNCTION " + addEvent +
                    " RETURNS bigint LANGUAGE plpgsql AS"
                    " $$ BEGIN RAISE EXCEPTION 'added through the function'; END $$");
    ASSERT_EQ(connect(), 1);
    StderrCapture err;
    EXPECT_EQ(storeEvent(), "");
    EXPECT_NE(err.text().find("added through the function"), std::string::npos) << err.text();
    EXPECT_EQ(backend_->ids(), sequence(kWriters * kEvents));
}

// Tables made ahead of time with other column types: with string columns
// (and any integer id and counter) the functions are made and used; a text
// column of another type takes the values as the plain statement's
// untyped ones, so such tables keep the plain statements and no function
// is made.
TEST_F(PostgresOnly, TextColumnsOfOtherTypesKeepThePlainStatements) {
    struct Case {
        const char* columns; // of QUORVANE_EVENTS after EVENT_ID INTEGER PRIMARY KEY
        bool functions;
    };
    const Case cases[] = {
        {"OBJ_NAME VARCHAR(20), OBJ_KEY CHAR(2), OBJ_VERB TEXT, PRIORITY TEXT, COMMENT TEXT,"
         " CREATED_AT TEXT",
         true},
        {"OBJ_NAME TEXT, OBJ_KEY TEXT, OBJ_VERB TEXT, PRIORITY INTEGER, COMMENT TEXT,"
         " CREATED_AT TIMESTAMPTZ",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        database_disconnect();
        backend_->tearDown();
        backend_->setUp();
        backend_->query(
            std::string("CREATE TABLE QUORVANE_EVENTS (EVENT_ID INTEGER PRIMARY KEY, ") +
            c.columns +
            ");"
            "CREATE TABLE QUORVANE_CURRENT_EVENT_ID (CURRENT_EVENT_ID NUMERIC(12, 0));"
            "INSERT INTO QUORVANE_CURRENT_EVENT_ID VALUES (1)");
        ASSERT_EQ(connect(), 1);
        EXPECT_EQ(storeEvent(), "1");
        EXPECT_EQ(storeEvent(), "2");
        EXPECT_EQ(backend_->ids(), sequence(2));
        EXPECT_EQ(backend_->event(2).at(3), "2");
        EXPECT_EQ(backend_->counter(), 3);
        EXPECT_EQ(backend_->query("SELECT to_regprocedure('QUORVANE_NEXT_EVENT_ID()') IS NOT NULL")
                      .at(0)
                      .at(0),
                  c.functions ? "t" : "f");
    }
}

// A server stopped at any point of an event and back within the wait is
// ridden: with no transaction open the read waits for it, and an event
// whose transaction the stop cut is stored under its id on a new
// connection, since nobody took the id meanwhile.
TEST_F(PostgresOnly, AServerBackWithinTheWaitIsRiddenAtEveryStep) {
    if (std::getenv("QV_TEST_PG_CTL") == nullptr) GTEST_SKIP() << "QV_TEST_PG_CTL is not set";
    enum Stop { BeforeRead, AfterRead, AfterAdvance };
    struct Case {
        Stop stop;
        const char* said;
    };
    const Case cases[] = {
        {BeforeRead, "waiting up to 10 s for a writable server"},
        {AfterRead, "its id is still free: it is stored now"},
        {AfterAdvance, "its id is still free: it is stored now"},
    };
    ASSERT_EQ(connect(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        std::int64_t before = backend_->counter();
        ASSERT_EQ(storeEvent(), std::to_string(before));
        char id[DATABASE_EVENT_ID_SIZE];
        std::string text;
        {
            StderrCapture err;
            if (c.stop != BeforeRead) {
                ASSERT_EQ(database_getEventId(id), 1);
            }
            if (c.stop == AfterAdvance) {
                ASSERT_EQ(database_incrementEventId(), 1);
            }
            ASSERT_EQ(serverControl("stop"), 0);
            std::thread starter([] {
                ::usleep(1000000);
                serverControl("start");
            });
            bool ok = (c.stop != BeforeRead || database_getEventId(id)) &&
                      (c.stop == AfterAdvance || database_incrementEventId()) &&
                      database_addEvent(id, "/a", "1", "c", "2", "ridden");
            starter.join();
            text = err.text();
            EXPECT_TRUE(ok) << text;
        }
        EXPECT_EQ(std::string(id), std::to_string(before + 1));
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_EQ(backend_->event(before + 1).at(4), "ridden");
        EXPECT_EQ(storeEvent(), std::to_string(before + 2));
        EXPECT_EQ(backend_->ids(), sequence(before + 2));
    }
}

// A server that stays away past the wait fails the event; the calls after
// it fail at once (one short try at most each second) instead of waiting
// again, and the first event after the server's return is stored with the
// next id.
TEST_F(PostgresOnly, AServerAwayPastTheWaitFailsAtOnceUntilItReturns) {
    if (std::getenv("QV_TEST_PG_CTL") == nullptr) GTEST_SKIP() << "QV_TEST_PG_CTL is not set";
    ::setenv("QV_EVENT_STORE_WAIT_SECONDS", "1", 1);
    ASSERT_EQ(connect(), 1);
    ASSERT_EQ(storeEvent(), "1");
    ASSERT_EQ(serverControl("stop"), 0);
    char id[DATABASE_EVENT_ID_SIZE];
    {
        StderrCapture err;
        EXPECT_EQ(database_getEventId(id), 0);
        std::vector<std::string> lines = err.lines();
        ASSERT_EQ(lines.size(), 2u) << err.text();
        EXPECT_NE(lines[0].find("waiting up to 1 s for a writable server"), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find("no writable server within 1 s"), std::string::npos) << lines[1];
    }
    for (int i = 0; i < 3; ++i) {
        StderrCapture err;
        EXPECT_EQ(database_getEventId(id), 0);
        ASSERT_EQ(err.lines().size(), 1u) << "no new wait: " << err.text();
    }
    ASSERT_EQ(serverControl("start"), 0);
    ::usleep(1100000); // past the gap between two short tries
    EXPECT_EQ(storeEvent(), "2");
    EXPECT_EQ(backend_->ids(), sequence(2));
    ::unsetenv("QV_EVENT_STORE_WAIT_SECONDS");
}

// The server stops while a commit is in flight (a fast stop rolls it
// back). Back within the time allowed, the store asks again, finds the
// event's id still free and stores it then; still away at the end of it,
// the outcome is reported unknown, and the module can learn so.
TEST_F(PostgresOnly, ACommitCutByAStoppedServerIsResolvedWithinTheBound) {
    if (std::getenv("QV_TEST_PG_CTL") == nullptr) GTEST_SKIP() << "QV_TEST_PG_CTL is not set";
    struct Case {
        const char* seconds; // QV_EVENT_STORE_RESOLVE_SECONDS
        bool restart;        // the server comes back while the store asks
        int added;           // database_addEvent's result
        int unknown;         // database_lastOutcomeUnknown afterwards
        const char* said;
    };
    const Case cases[] = {
        {"10", true, 1, 0, "its id is still free: it is stored now"},
        {"1", false, 0, 1,
         "whether the server stored it is unknown: it could not be learnt within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ::setenv("QV_EVENT_STORE_RESOLVE_SECONDS", c.seconds, 1);
        database_disconnect();
        backend_->tearDown();
        backend_->setUp();
        ASSERT_EQ(connect(), 1);
        slowCommits("2");
        char id[DATABASE_EVENT_ID_SIZE];
        ASSERT_EQ(database_getEventId(id), 1);
        ASSERT_EQ(database_incrementEventId(), 1);
        std::thread stopper([&] {
            ::usleep(500000);
            serverControl("stop");
            if (c.restart) serverControl("start");
        });
        int added = 0;
        std::string text;
        {
            StderrCapture err;
            added = database_addEvent(id, "/a", "1", "c", "2", "cut");
            stopper.join();
            text = err.text();
        }
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(database_lastOutcomeUnknown(), c.unknown);
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        if (!c.restart) {
            ASSERT_EQ(serverControl("start"), 0);
        }
        EXPECT_EQ(backend_->ids(), sequence(c.added)) << "stored once, or not at all";
        EXPECT_EQ(storeEvent(), std::to_string(c.added + 1));
        EXPECT_EQ(database_lastOutcomeUnknown(), 0);
    }
    ::unsetenv("QV_EVENT_STORE_RESOLVE_SECONDS");
}

// A commit cut on its way (a proxy between the store and the server cuts
// the connection just after the commit has passed, or instead of passing
// it): the store asks again on a new connection and reports what the
// server holds. An event of the same texts stored meanwhile under the id by
// someone else (only its time differs) is not taken for the lost one: the
// lost one is stored under the next free id, and the log says so. A
// counter that another writer moves while the store stores the event again
// is not set back: the event goes under the id after it. A server that
// refuses writes (as one turned standby does) settles nothing: the store
// tries again within its window, and fails the event, not stored, at its
// end.
TEST_F(PostgresOnly, ACommitCutOnItsWayIsReportedAsTheServerHoldsIt) {
    enum Meanwhile { Nothing, TakeTheId, MoveTheCounter, RefuseWritesAWhile, RefuseWrites };
    struct Case {
        bool passed;         // the commit reached the server
        Meanwhile meanwhile; // before the store asks again
        std::int64_t storedAs; // 0: not stored
        std::vector<std::int64_t> ids; // afterwards, with one more event stored
        const char* said;
    };
    const Case cases[] = {
        {true, Nothing, 2, {1, 2, 3}, "asked again, the server holds the event: it is stored"},
        {false, Nothing, 2, {1, 2, 3}, "its id is still free: it is stored now"},
        {false, TakeTheId, 3, {1, 2, 3, 4},
         "event 2 is stored as event 3: the answer to its commit was lost, and the server now "
         "serving the store did not hold it, while another event took id 2 meanwhile"},
        {false, MoveTheCounter, 10, {1, 10, 11},
         "event 2 is stored as event 10: the answer to its commit was lost, and the server now "
         "serving the store did not hold it, while the counter had passed id 2"},
        {false, RefuseWritesAWhile, 2, {1, 2, 3}, "its id is still free: it is stored now"},
        {false, RefuseWrites, 0, {1, 2},
         "asked again, the server does not hold the event, and it could not be stored again "
         "within 2 s"},
    };
    const auto refuseWrites = [&](bool refuse) {
        backend_->query(
            refuse ? "CREATE FUNCTION qv_read_only() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                     " RAISE EXCEPTION 'read-only' USING ERRCODE = '25006'; END $$;"
                     "CREATE TRIGGER qv_read_only BEFORE INSERT ON QUORVANE_EVENTS"
                     " FOR EACH ROW EXECUTE FUNCTION qv_read_only()"
                   : "DROP TRIGGER qv_read_only ON QUORVANE_EVENTS; DROP FUNCTION qv_read_only()");
    };
    constexpr const char* kTwinTime = "2000-01-01T00:00:00.000000Z";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        database_disconnect();
        backend_->tearDown();
        backend_->setUp();
        std::unique_ptr<CuttingProxy> proxy = throughProxy();
        ASSERT_EQ(connect(), 1);
        ASSERT_EQ(storeEvent(), "1");
        std::thread mover;
        if (c.passed) {
            proxy->cutAfterCommit();
        } else {
            proxy->cutBeforeCommit([&] {
                if (c.meanwhile == TakeTheId) {
                    backend_->query(std::string("INSERT INTO QUORVANE_EVENTS VALUES (2, '/account',"
                                                " '42', 'create', '2', 'twin', '") +
                                    kTwinTime +
                                    "');"
                                    "UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = 3");
                }
                if (c.meanwhile == RefuseWrites || c.meanwhile == RefuseWritesAWhile) {
                    refuseWrites(true);
                }
                if (c.meanwhile == RefuseWritesAWhile) {
                    mover = std::thread([&] {
                        ::usleep(1000000);
                        refuseWrites(false);
                    });
                }
                if (c.meanwhile != MoveTheCounter) return;
                // A writer that takes the counter's row lock but not the
                // event lock holds it for 2 s, then moves the counter on.
                mover = std::thread([&] {
                    backend_->query(
                        "BEGIN; SELECT 1 FROM QUORVANE_CURRENT_EVENT_ID FOR UPDATE;"
                        " SELECT pg_sleep(2);"
                        " UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = 10; COMMIT");
                });
                for (int i = 0; i < 100; ++i) {
                    std::vector<Row> sleeping = backend_->query(
                        "SELECT 1 FROM pg_stat_activity WHERE wait_event = 'PgSleep'"
                        " AND usename = current_user AND pid <> pg_backend_pid()");
                    if (!sleeping.empty()) return;
                    ::usleep(50000);
                }
                ADD_FAILURE() << "the writer holding the counter's row did not start";
            });
        }
        if (c.meanwhile == RefuseWrites) ::setenv("QV_EVENT_STORE_RESOLVE_SECONDS", "2", 1);
        std::string text;
        {
            StderrCapture err;
            EXPECT_EQ(storeEvent("twin"), c.storedAs != 0 ? "2" : "");
            text = err.text();
        }
        ::unsetenv("QV_EVENT_STORE_RESOLVE_SECONDS");
        if (mover.joinable()) mover.join();
        if (c.meanwhile == RefuseWrites) refuseWrites(false);
        EXPECT_TRUE(proxy->cut()) << "the proxy saw no commit";
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_EQ(database_lastOutcomeUnknown(), 0);
        if (c.storedAs != 0) {
            Row ours = backend_->event(c.storedAs);
            ASSERT_EQ(ours.size(), 6u) << "no event " << c.storedAs;
            EXPECT_EQ(ours.at(4), "twin");
            EXPECT_NE(ours.at(5), kTwinTime) << "the event stored is the lost one";
        }
        EXPECT_EQ(storeEvent(), std::to_string(c.ids.back()));
        EXPECT_EQ(backend_->ids(), c.ids);
        database_disconnect();
    }
}

// A fast stop of the server for about 2 s while four writers commit event
// after event: the writers ride it. Every event is reported stored and is
// there once, whatever step of its transaction the stop caught, and the ids
// stay gapless.
TEST_F(PostgresOnly, FourWritersRideARestartOfTwoSeconds) {
    if (std::getenv("QV_TEST_PG_CTL") == nullptr) GTEST_SKIP() << "QV_TEST_PG_CTL is not set";
    constexpr int kWriters = 4;
    constexpr int kEvents = 150;
    ASSERT_EQ(connect(), 1);
    slowCommits("0.01");
    std::vector<Writer> writers;
    for (int i = 0; i < kWriters; ++i) writers.push_back(startWriter("report", std::to_string(kEvents)));
    ::usleep(1000000);
    ASSERT_EQ(serverControl("stop"), 0);
    ::usleep(2000000);
    ASSERT_EQ(serverControl("start"), 0);
    std::map<std::string, std::string> outcomes; // comment -> outcome
    for (Writer& writer : writers) {
        std::string pid = std::to_string(writer.pid);
        for (std::string line = readLine(writer); !line.empty(); line = readLine(writer)) {
            std::istringstream words(line);
            std::string seq, outcome;
            words >> seq >> outcome;
            outcomes["writer " + pid + " " + seq] = outcome;
        }
        EXPECT_EQ(waitWriter(writer), 0);
    }
    ASSERT_EQ(outcomes.size(), std::size_t{kWriters * kEvents});
    std::set<std::string> present;
    for (const Row& row : backend_->query("SELECT COMMENT FROM QUORVANE_EVENTS")) {
        present.insert(row.at(0));
    }
    for (const auto& [comment, outcome] : outcomes) {
        EXPECT_EQ(outcome, "stored") << comment;
        EXPECT_EQ(present.count(comment), outcome == "stored" ? 1u : 0u)
            << comment << " " << outcome;
    }
    EXPECT_EQ(backend_->ids(), sequence(static_cast<std::int64_t>(present.size())));
}

// The path to the server goes silent (the connection stays open, nothing
// passes either way), before a read and while the store holds the event
// lock. The host gives up within its deadlines and reports (a failure; an
// unknown outcome for the commit sent into the silence), and the server
// ends the silent session's transaction soon, so two writers on a path of
// their own go on and fail nothing.
TEST_F(PostgresOnly, ASilentPathNeitherHangsTheHostNorStallsTheOthers) {
    struct Case {
        bool holdingLock;
        int unknown; // database_lastOutcomeUnknown afterwards
        const char* said;
    };
    const Case cases[] = {
        {false, 0, "no writable server since a connection stayed silent past its deadline"},
        {true, 1, "whether the server stored it is unknown"},
    };
    ASSERT_EQ(connect(), 1);
    slowCommits("0.005");
    const std::string direct = std::getenv("QV_EVENT_STORE");
    std::vector<Writer> writers;
    for (int i = 0; i < 2; ++i) writers.push_back(startWriter("report", "1000000"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        std::unique_ptr<CuttingProxy> proxy = throughProxy();
        ASSERT_EQ(connect(), 1);
        ASSERT_NE(storeEvent(), "");
        char id[DATABASE_EVENT_ID_SIZE];
        if (c.holdingLock) {
            ASSERT_EQ(database_getEventId(id), 1);
            ASSERT_EQ(database_incrementEventId(), 1);
        }
        proxy->goSilent();
        auto started = std::chrono::steady_clock::now();
        std::string text;
        {
            StderrCapture err;
            int result = c.holdingLock ? database_addEvent(id, "/a", "1", "c", "2", "silent")
                                       : database_getEventId(id);
            text = err.text();
            EXPECT_EQ(result, 0);
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                             .count();
        std::printf("silent path %s: the host reported after %.1f s\n",
                    c.holdingLock ? "while holding the event lock" : "before the read", seconds);
        EXPECT_LT(seconds, 60.0) << "the host hung";
        EXPECT_EQ(database_lastOutcomeUnknown(), c.unknown);
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        database_disconnect();
        ::setenv("QV_EVENT_STORE", direct.c_str(), 1);
    }
    for (Writer& writer : writers) ::kill(writer.pid, SIGTERM);
    std::size_t stored = 0;
    for (Writer& writer : writers) {
        for (std::string line = readLine(writer); !line.empty(); line = readLine(writer)) {
            EXPECT_NE(line.find(" stored"), std::string::npos) << line;
            ++stored;
        }
        waitWriter(writer);
    }
    EXPECT_GT(stored, 0u);
    EXPECT_EQ(backend_->query("SELECT count(*) FROM QUORVANE_EVENTS WHERE COMMENT = 'silent'")
                  .at(0)
                  .at(0),
              "0")
        << "the event sent into the silence was not stored";
    std::vector<std::int64_t> ids = backend_->ids();
    EXPECT_EQ(ids, sequence(static_cast<std::int64_t>(ids.size())));
    std::string gap = backend_
                          ->query("SELECT round(max(gap)::numeric, 1) FROM (SELECT EXTRACT(EPOCH"
                                  " FROM CREATED_AT::timestamptz - lag(CREATED_AT::timestamptz)"
                                  " OVER (ORDER BY EVENT_ID)) AS gap FROM QUORVANE_EVENTS) AS g")
                          .at(0)
                          .at(0);
    std::printf("silent path: %zu events of the other writers, their longest pause %s s\n",
                stored, gap.c_str());
    EXPECT_LT(std::stod(gap), 30.0) << "the other writers stalled";
}

// An address that takes the connection and never answers (a listening
// socket nobody serves, as a machine dropping packets behind a load
// balancer): the wait ends within its window, plus what libpq's whole
// seconds add, and does not spend another connect timeout asking whether
// the server answers at all.
TEST(PostgresAddress, ASilentAddressEndsTheWaitWithinItsWindow) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    for (int p = 21000; p < 21010 && port == 0; ++p) {
        address.sin_port = htons(static_cast<std::uint16_t>(p));
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) port = p;
    }
    ASSERT_NE(port, 0) << "no free port in 21000-21009";
    ASSERT_EQ(::listen(listener, 8), 0);
    const char* saved = std::getenv("QV_EVENT_STORE");
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("QV_EVENT_STORE", ("postgresql://127.0.0.1:" + std::to_string(port) + "/qv").c_str(),
             1);
    ::setenv("QV_EVENT_STORE_WAIT_SECONDS", "4", 1);
    auto started = std::chrono::steady_clock::now();
    std::string text;
    {
        StderrCapture err;
        EXPECT_EQ(database_connect("qv", "secret"), 0);
        text = err.text();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("silent address: the wait of 4 s ended after %.1f s\n", seconds);
    EXPECT_LT(seconds, 6.0) << text;
    EXPECT_NE(text.find("no writable server within 4 s"), std::string::npos) << text;
    database_disconnect();
    ::unsetenv("QV_EVENT_STORE_WAIT_SECONDS");
    if (saved != nullptr) {
        ::setenv("QV_EVENT_STORE", before.c_str(), 1);
    } else {
        ::unsetenv("QV_EVENT_STORE");
    }
    ::close(listener);
}

} // namespace
} // namespace storetest

// What only the PostgreSQL store meets: passwords, and a server that goes
// away in the middle of a run.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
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

// The answer to a commit that the server carried out is lost on the way
// back (a proxy between the store and the server cuts the connection as
// soon as the commit has passed): the store asks again and reports the
// event stored.
TEST_F(PostgresOnly, ACommitWhoseAnswerIsLostIsReportedStored) {
    std::string url = std::getenv("QV_EVENT_STORE");
    std::string::size_type host = url.find("host=");
    ASSERT_NE(host, std::string::npos) << url;
    std::string::size_type end = url.find('&', host);
    std::string serverDir = url.substr(host + 5, end - host - 5);
    std::string::size_type portAt = url.find("port=");
    ASSERT_NE(portAt, std::string::npos) << url;
    std::string port = url.substr(portAt + 5, url.find('&', portAt) - portAt - 5);
    CuttingProxy proxy(serverDir + "/.s.PGSQL." + port, port);
    ::setenv("QV_EVENT_STORE", (url.substr(0, host + 5) + proxy.dir() + url.substr(end)).c_str(),
             1);
    ASSERT_EQ(connect(), 1);
    ASSERT_EQ(storeEvent(), "1");
    proxy.cutAfterCommit();
    std::string text;
    {
        StderrCapture err;
        EXPECT_EQ(storeEvent("answer lost"), "2");
        text = err.text();
    }
    EXPECT_TRUE(proxy.cut()) << "the proxy saw no commit";
    EXPECT_NE(text.find("asked again, the server holds the event: it is stored"), std::string::npos)
        << text;
    EXPECT_EQ(database_lastOutcomeUnknown(), 0);
    EXPECT_EQ(backend_->event(2).at(4), "answer lost");
    EXPECT_EQ(storeEvent(), "3");
    EXPECT_EQ(backend_->ids(), sequence(3));
}

// A fast stop and start of the server while a writer commits event after
// event: each event it was told was stored is there, each it was told had
// failed is not, and none is left unknown, since the server came back in
// time.
TEST_F(PostgresOnly, EveryOutcomeReportedAcrossAServerRestartIsTrue) {
    if (std::getenv("QV_TEST_PG_CTL") == nullptr) GTEST_SKIP() << "QV_TEST_PG_CTL is not set";
    ASSERT_EQ(connect(), 1);
    slowCommits("0.05");
    Writer writer = startWriter("report", "40");
    ::usleep(400000);
    ASSERT_EQ(serverControl("stop"), 0);
    ::usleep(500000);
    ASSERT_EQ(serverControl("start"), 0);
    std::map<std::string, std::string> outcomes; // comment -> outcome
    std::string pid = std::to_string(writer.pid);
    for (std::string line = readLine(writer); !line.empty(); line = readLine(writer)) {
        std::string::size_type space = line.find(' ');
        outcomes["writer " + pid + " " + line.substr(0, space)] = line.substr(space + 1);
    }
    EXPECT_EQ(waitWriter(writer), 0);
    ASSERT_EQ(outcomes.size(), 40u);
    std::set<std::string> present;
    for (const Row& row : backend_->query("SELECT COMMENT FROM QUORVANE_EVENTS")) {
        present.insert(row.at(0));
    }
    for (const auto& [comment, outcome] : outcomes) {
        EXPECT_NE(outcome, "unknown") << comment;
        EXPECT_EQ(present.count(comment), outcome == "stored" ? 1u : 0u)
            << comment << " " << outcome;
    }
    EXPECT_EQ(backend_->ids(), sequence(static_cast<std::int64_t>(present.size())));
}

} // namespace
} // namespace storetest

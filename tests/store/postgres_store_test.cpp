// What only the PostgreSQL store meets: passwords, and a server that goes
// away in the middle of a run.
#include <unistd.h>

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

TEST_F(PostgresOnly, AStoppedServerFailsCallsAndTheSequenceGoesOnAfterItsReturn) {
    if (std::getenv("QV_TEST_PG_CTL") == nullptr) GTEST_SKIP() << "QV_TEST_PG_CTL is not set";
    enum Stop { BeforeRead, AfterRead, AfterAdvance };
    for (Stop stop : {BeforeRead, AfterRead, AfterAdvance}) {
        SCOPED_TRACE(static_cast<int>(stop));
        ASSERT_EQ(connect(), 1);
        std::int64_t before = backend_->counter();
        ASSERT_EQ(storeEvent(), std::to_string(before));
        char id[DATABASE_EVENT_ID_SIZE];
        {
            StderrCapture err;
            if (stop != BeforeRead) {
                ASSERT_EQ(database_getEventId(id), 1);
            }
            if (stop == AfterAdvance) {
                ASSERT_EQ(database_incrementEventId(), 1);
            }
            ASSERT_EQ(serverControl("stop"), 0);
            int result = stop == BeforeRead  ? database_getEventId(id)
                         : stop == AfterRead ? database_incrementEventId()
                                             : database_addEvent(id, "/a", "1", "c", "2", "x");
            EXPECT_EQ(result, 0);
            EXPECT_EQ(database_getEventId(id), 0) << "the server is still away";
            EXPECT_EQ(err.lines().size(), 2u) << err.text();
            ASSERT_EQ(serverControl("start"), 0);
        }
        EXPECT_EQ(storeEvent(), std::to_string(before + 1)) << "the next event, the next id";
        EXPECT_EQ(backend_->ids(), sequence(before + 1));
        EXPECT_EQ(backend_->counter(), before + 2);
    }
}

// The server stops while a commit is in flight. Back within the time
// allowed, the store asks again and reports the truth (not stored: a fast
// stop rolls the commit back); still away at the end of it, the outcome is
// reported unknown, and the module can learn so.
TEST_F(PostgresOnly, ACommitCutByAStoppedServerIsResolvedWithinTheBound) {
    if (std::getenv("QV_TEST_PG_CTL") == nullptr) GTEST_SKIP() << "QV_TEST_PG_CTL is not set";
    struct Case {
        const char* seconds; // QV_EVENT_STORE_RESOLVE_SECONDS
        bool restart;        // the server comes back while the store asks
        int unknown;         // database_lastOutcomeUnknown afterwards
        const char* said;
    };
    const Case cases[] = {
        {"10", true, 0, "asked again, the server does not hold the event: it is not stored"},
        {"1", false, 1,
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
        EXPECT_EQ(added, 0);
        EXPECT_EQ(database_lastOutcomeUnknown(), c.unknown);
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        if (!c.restart) {
            ASSERT_EQ(serverControl("start"), 0);
        }
        EXPECT_EQ(backend_->ids(), std::vector<std::int64_t>{}) << "the cut commit did not land";
        EXPECT_EQ(storeEvent(), "1");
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
        std::istringstream words(line);
        std::string seq, outcome;
        words >> seq >> outcome;
        outcomes["writer " + pid + " " + seq] = outcome;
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

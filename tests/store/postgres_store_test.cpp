// What only the PostgreSQL store meets: passwords, and a server that goes
// away in the middle of a run.
#include <cstdlib>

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
        std::string command = std::string(ctl) + " " + action + " >/dev/null 2>&1";
        return std::system(command.c_str());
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

} // namespace
} // namespace storetest

// Events stored by several processes at once on PostgreSQL: ids stay
// gapless and become visible only in id order, with writers of the
// library's transaction and writers of the earlier one (the counter row's
// lock alone) side by side.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "database.h"

namespace {

// Forks writer processes that share one PostgreSQL schema and polls the event table from the
// parent until their events have arrived. The fixture creates the schema and sets QV_EVENT_STORE
// before any fork, so the children inherit it. One kind of writer uses the library, the other
// issues its own SQL under the counter row's lock. Each process opens its own connections after
// the fork, because a libpq connection cannot be shared between processes. Children report through
// their exit status, which the parent checks.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

PGconn* connectTo(const std::string& url) {
    std::string user = envOr("QV_TEST_PG_USER");
    std::string password = envOr("QV_TEST_PG_PASSWORD");
    const char* keys[] = {"user", "password", "dbname", nullptr};
    const char* values[] = {user.c_str(), password.c_str(), url.c_str(), nullptr};
    // The 1 makes libpq read dbname as a full connection URL. The result may be a failed
    // connection, so callers check PQstatus.
    PGconn* c = PQconnectdbParams(keys, values, 1);
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return c;
}

// The first row of a query, "" cells on failure.
std::vector<std::string> firstRow(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    std::vector<std::string> row;
    // An error or an empty result leaves the vector without cells, which callers detect by its
    // size.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
        for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, 0, j));
    }
    PQclear(r);
    return row;
}

bool run(PGconn* c, const char* sql, ExecStatusType want = PGRES_COMMAND_OK) {
    PGresult* r = PQexec(c, sql);
    // For several statements in one string this is the last result, or that of the first one to
    // fail, after which the rest is not run.
    bool ok = PQresultStatus(r) == want;
    PQclear(r);
    return ok;
}

// count events through the library; the exit status says whether all were
// stored.
int libraryWriter(int count) {
    // The result is not checked here; without a working store the events below fail and are
    // counted.
    database_connect(envOr("QV_TEST_PG_USER").c_str(), envOr("QV_TEST_PG_PASSWORD").c_str());
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        char id[DATABASE_EVENT_ID_SIZE];
        bool ok = database_getEventId(id) && database_incrementEventId() &&
                  database_addEvent(id, "/account", "1", "create", "2", "library");
        if (!ok) ++failed;
    }
    database_disconnect();
    return failed == 0 ? 0 : 1;
}

// count events with the transaction of earlier versions: the counter row
// locked by SELECT ... FOR UPDATE, no event lock.
int rowLockWriter(const std::string& url, int count) {
    PGconn* c = connectTo(url);
    if (PQstatus(c) != CONNECTION_OK) return 2;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        bool ok = run(c, "BEGIN");
        // FOR UPDATE keeps the counter row locked until the transaction ends, so the next writer
        // waits and then reads the advanced value.
        std::vector<std::string> id =
            firstRow(c, "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID FOR UPDATE");
        ok = ok && id.size() == 1;
        if (ok) {
            // With the counter at 7, the event gets id 7 and the counter becomes 8.
            std::string next = std::to_string(std::stoll(id[0]) + 1);
            // COMMIT travels in the same string, so it is reached only if the update and the
            // insert both succeed.
            std::string sql = "UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = " + next +
                              "; INSERT INTO QUORVANE_EVENTS (EVENT_ID, COMMENT) VALUES (" + id[0] +
                              ", 'row lock'); COMMIT";
            ok = run(c, sql.c_str());
        }
        if (!ok) {
            // Ends the failed transaction, so that the next round's BEGIN starts a new one.
            run(c, "ROLLBACK");
            ++failed;
        }
    }
    PQfinish(c);
    return failed == 0 ? 0 : 1;
}

template <class Body>
pid_t spawn(Body body) {
    pid_t pid = ::fork();
    // _exit skips exit handlers and the flushing of buffers copied from the parent, so a child
    // cannot repeat the test program's output or clean-up.
    if (pid == 0) ::_exit(body());
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A writer killed by a signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StoreOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = envOr("QV_TEST_PG_URL");
        // Skipping leaves admin_ null, which is how TearDown knows there is nothing to drop.
        if (base_.empty()) GTEST_SKIP() << "QV_TEST_PG_URL is not set";
        static std::atomic<int> serial{0};
        schema_ = "qvo_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
        url_ = base_ + (base_.find('?') == std::string::npos ? "?" : "&") +
               "options=-csearch_path%3D" + schema_;
        // Connects without the test's search_path and stays open until TearDown, which drops the
        // schema over it.
        admin_ = connectTo(base_);
        ASSERT_EQ(PQstatus(admin_), CONNECTION_OK) << PQerrorMessage(admin_);
        ASSERT_TRUE(run(admin_, ("CREATE SCHEMA " + schema_).c_str()));
        ::setenv("QV_EVENT_STORE", url_.c_str(), 1);
    }
    void TearDown() override {
        if (admin_ == nullptr) return;
        run(admin_, ("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE").c_str());
        PQfinish(admin_);
    }

    std::string base_, url_, schema_;
    PGconn* admin_ = nullptr;
};

TEST_F(StoreOrder, ReadersSeeOnlyGaplessPrefixesWhileProcessesWriteAtOnce) {
    constexpr int kLibraryWriters = 6;
    constexpr int kLibraryEach = 120;
    constexpr int kRowLockEach = 120;
    // The first event creates the store.
    ASSERT_EQ(waitFor(spawn([] { return libraryWriter(1); })), 0);

    std::vector<pid_t> writers;
    for (int i = 0; i < kLibraryWriters; ++i) {
        writers.push_back(spawn([] { return libraryWriter(kLibraryEach); }));
    }
    // A local copy, so that the lambda captures the text itself and not the fixture's this
    // pointer.
    std::string url = url_;
    writers.push_back(spawn([url] { return rowLockWriter(url, kRowLockEach); }));

    // While they write, every look shows ids 1..n with none missing: an id
    // visible before a smaller one would show as a gap.
    PGconn* reader = connectTo(url_);
    ASSERT_EQ(PQstatus(reader), CONNECTION_OK);
    // 1 + 6 * 120 + 120 = 841 events.
    const long total = 1 + kLibraryWriters * kLibraryEach + kRowLockEach;
    long looks = 0, gaps = 0, seen = 0;
    // The limit on looks ends the loop when a writer fails and the total is never reached.
    while (seen < total && looks < 200000) {
        std::vector<std::string> r =
            firstRow(reader,
                     "SELECT count(*), COALESCE(min(EVENT_ID), 1), COALESCE(max(EVENT_ID), 0)"
                     " FROM QUORVANE_EVENTS");
        ASSERT_EQ(r.size(), 3u);
        long count = std::stol(r[0]), low = std::stol(r[1]), high = std::stol(r[2]);
        // Ids are unique, so a minimum of 1 and a maximum equal to the count leave no room for
        // holes. Ids 1, 2, 4 give count 3 but maximum 4 and are counted as a gap.
        if (low != 1 || high != count) ++gaps;
        seen = count;
        ++looks;
    }
    PQfinish(reader);
    for (pid_t w : writers) EXPECT_EQ(waitFor(w), 0);
    EXPECT_EQ(gaps, 0) << "of " << looks << " looks";
    // Guards against a hollow pass in which the writers had finished before the reader got going.
    EXPECT_GT(looks, 10) << "the reader looked while the writers wrote";

    PGconn* check = connectTo(url_);
    std::vector<std::string> end =
        firstRow(check,
                 "SELECT count(*), max(EVENT_ID), (SELECT CURRENT_EVENT_ID FROM"
                 " QUORVANE_CURRENT_EVENT_ID) FROM QUORVANE_EVENTS");
    PQfinish(check);
    ASSERT_EQ(end.size(), 3u);
    EXPECT_EQ(end[0], std::to_string(total));
    EXPECT_EQ(end[1], std::to_string(total));
    // The counter names the next free id, 842 after 841 events.
    EXPECT_EQ(end[2], std::to_string(total + 1));
}

} // namespace

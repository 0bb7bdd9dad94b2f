// store_fixture.cpp - fresh stores on SQLite and PostgreSQL for the tests,
// writer processes and captured standard error.
#include "store_fixture.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "child_process.h"
#include "database.h"
#include "scratch_dir.h"

namespace storetest {

namespace fs = std::filesystem;

namespace {

// Puts SQLite and PostgreSQL behind one interface, so that the same tests can run on both. Setting
// up a backend makes an empty store and exports its location in QV_EVENT_STORE, which the library
// reads, so this must happen before the library connects. Direct queries open a connection of
// their own for each call and therefore see only committed data. The fixture disconnects the
// library before it removes the store. Writers are child processes whose output comes back through
// a pipe and whose exit status is collected by waitWriter.
constexpr const char* kNull = "<null>";

std::string envOr(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

class SqliteBackend final : public Backend {
  public:
    bool available(std::string&) const override { return true; }

    void setUp() override {
        // A fresh temporary folder per test.
        scratch_.emplace("qv-store");
        dir_ = scratch_->dir();
        path_ = (dir_ / "events.db").string();
        ::setenv("QV_EVENT_STORE", ("sqlite:" + path_).c_str(), 1);
    }

    void tearDown() override { scratch_.reset(); }

    std::vector<Row> query(const std::string& sql) override {
        sqlite3* db = nullptr;
        std::vector<Row> rows;
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            // SQLite usually returns a handle even when the open fails, so it has to be closed
            // here too; closing a null handle does nothing.
            sqlite3_close(db);
            ADD_FAILURE() << "cannot open " << path_;
            return rows;
        }
        // Waits up to 10 seconds for a lock held by the library or a writer instead of failing at
        // once with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 10000);
        char* error = nullptr;
        // A lambda without captures converts to the C callback that sqlite3_exec takes, so the
        // result vector travels through the void pointer. Returning anything but 0 would abort the
        // query.
        auto collect = [](void* out, int n, char** values, char**) {
            Row row;
            for (int i = 0; i < n; ++i) row.emplace_back(values[i] != nullptr ? values[i] : kNull);
            static_cast<std::vector<Row>*>(out)->push_back(row);
            return 0;
        };
        // One string may hold several statements. Rows collected before an error are still
        // returned.
        if (sqlite3_exec(db, sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
            ADD_FAILURE() << "SQL failed: " << sql << ": " << (error != nullptr ? error : "?");
            sqlite3_free(error);
        }
        sqlite3_close(db);
        return rows;
    }

    void setOversizeCounter() override {
        // A 1 followed by 59 zeros from the padded printf makes an id of 60 digits.
        query("UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = '1' || printf('%059d', 0)");
    }

  private:
    // Optional so that a test can call tearDown and setUp again on the same backend and get
    // another folder.
    std::optional<qv::test::ScratchDir> scratch_;
    fs::path dir_;
    std::string path_;
};

// Each test gets a schema of its own in the test database, reached through
// the search_path of the URL, so that tests and test runs never share
// tables.
class PostgresBackend final : public Backend {
  public:
    bool available(std::string& why) const override {
        if (!envOr("QV_TEST_PG_URL").empty()) return true;
        why = "QV_TEST_PG_URL is not set (scripts/pg-cluster.sh starts a test server)";
        return false;
    }

    void setUp() override {
        static std::atomic<int> serial{0};
        baseUrl_ = envOr("QV_TEST_PG_URL");
        // The process id keeps parallel runs apart and the serial keeps stores within one run
        // apart: qvt_4711_0, then qvt_4711_1.
        schema_ = "qvt_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
        // Appends to the URL's query if it has one, else starts it. %3D is an encoded equals sign,
        // so the server receives -csearch_path=qvt_4711_0.
        url_ = baseUrl_ + (baseUrl_.find('?') == std::string::npos ? "?" : "&") +
               "options=-csearch_path%3D" + schema_;
        // Must come before the library connects: PostgreSQL accepts a search_path naming a missing
        // schema, but creating a table there then fails.
        runOn(baseUrl_, "CREATE SCHEMA " + schema_);
        ::setenv("QV_EVENT_STORE", url_.c_str(), 1);
    }

    void tearDown() override { runOn(baseUrl_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"); }

    std::string user() const override { return envOr("QV_TEST_PG_USER"); }
    std::string password() const override { return envOr("QV_TEST_PG_PASSWORD"); }

    std::vector<Row> query(const std::string& sql) override { return runOn(url_, sql); }

    void setOversizeCounter() override {
        // The type changes first, because a BIGINT ends at 19 digits and 10^59 needs 60.
        query(
            "ALTER TABLE QUORVANE_CURRENT_EVENT_ID ALTER COLUMN CURRENT_EVENT_ID TYPE NUMERIC;"
            "UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = 10::numeric ^ 59");
    }

  private:
    std::vector<Row> runOn(const std::string& url, const std::string& sql) {
        std::vector<Row> rows;
        std::string u = user();
        std::string p = password();
        const char* keys[] = {"user", "password", "dbname", nullptr};
        const char* values[] = {u.c_str(), p.c_str(), url.c_str(), nullptr};
        // The last argument, 1, lets libpq expand the URL passed as dbname. As dbname comes last,
        // a user or password inside the URL wins over the ones before it.
        PGconn* conn = PQconnectdbParams(keys, values, 1);
        if (PQstatus(conn) != CONNECTION_OK) {
            ADD_FAILURE() << "cannot connect to the test server: " << PQerrorMessage(conn);
            PQfinish(conn);
            return rows;
        }
        // Drops notices, which libpq would otherwise print on standard error, where tests count
        // lines.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        // Statements sent in one string run as a single transaction unless they say otherwise, and
        // only the last result comes back.
        PGresult* r = PQexec(conn, sql.c_str());
        ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK) {
            for (int i = 0; i < PQntuples(r); ++i) {
                Row row;
                for (int j = 0; j < PQnfields(r); ++j) {
                    // PQgetvalue gives an empty string for NULL, so only PQgetisnull can tell it
                    // from empty text.
                    row.emplace_back(PQgetisnull(r, i, j) ? kNull : PQgetvalue(r, i, j));
                }
                rows.push_back(row);
            }
        } else if (status != PGRES_COMMAND_OK) {
            ADD_FAILURE() << "SQL failed: " << sql << ": " << PQresultErrorMessage(r);
        }
        PQclear(r);
        PQfinish(conn);
        return rows;
    }

    std::string baseUrl_;
    std::string url_;
    std::string schema_;
};

} // namespace

std::vector<std::int64_t> Backend::ids() {
    std::vector<std::int64_t> out;
    // Duplicates and gaps stay in the list, so comparing it with sequence(n) catches both.
    for (const Row& row : query("SELECT EVENT_ID FROM QUORVANE_EVENTS ORDER BY EVENT_ID")) {
        out.push_back(std::stoll(row.at(0)));
    }
    return out;
}

std::int64_t Backend::counter() {
    std::vector<Row> rows = query("SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID");
    if (rows.size() != 1) {
        ADD_FAILURE() << "the counter table has " << rows.size() << " rows";
        return -1;
    }
    return std::stoll(rows[0].at(0));
}

Row Backend::event(std::int64_t id) {
    std::vector<Row> rows = query(
        "SELECT OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT, CREATED_AT FROM QUORVANE_EVENTS "
        "WHERE EVENT_ID = " +
        std::to_string(id));
    // A missing id gives an empty row, so callers check the size before they index.
    return rows.size() == 1 ? rows[0] : Row{};
}

std::unique_ptr<Backend> makeBackend(const std::string& name) {
    if (name == "postgresql") return std::make_unique<PostgresBackend>();
    return std::make_unique<SqliteBackend>();
}

Writer startWriter(const std::string& mode, const std::string& count) {
    Writer writer;
    int pipeFds[2];
    // Close-on-exec keeps the pipe out of other programs started meanwhile; a stray write end
    // there would hold off end of file.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return writer;
    qv::spawn::ChildSpec child{STORE_WRITER_PATH, {mode},     std::nullopt, "",
                               STDIN_FILENO,      pipeFds[1], STDERR_FILENO};
    if (!count.empty()) child.args.push_back(count);
    int error = 0;
    writer.pid = qv::spawn::startChild(child, error);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now, so a reader gets end of file once the writer dies
    // instead of blocking.
    writer.out = pipeFds[0];
    return writer;
}

int waitWriter(Writer& writer) {
    int status = 0;
    // A pid of -1 would make waitpid reap any child. The value -1000 lies outside both exit
    // statuses and negated signal numbers.
    if (writer.pid <= 0 || ::waitpid(writer.pid, &status, 0) != writer.pid) return -1000;
    writer.pid = -1;
    if (writer.out >= 0) ::close(writer.out);
    writer.out = -1;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

void runWriters(int writers, const std::string& mode) {
    std::vector<Writer> started;
    // Starts them all before waiting for the first, so that they overlap.
    for (int i = 0; i < writers; ++i) started.push_back(startWriter(mode));
    for (Writer& writer : started) EXPECT_EQ(waitWriter(writer), 0);
}

std::string readLine(const Writer& writer) {
    std::string line;
    char c;
    while (::read(writer.out, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string storeEvent(const char* comment) {
    char id[DATABASE_EVENT_ID_SIZE];
    // The three calls form one transaction and must run in this order; the first failure stops the
    // chain.
    if (!database_getEventId(id) || !database_incrementEventId() ||
        !database_addEvent(id, "/account", "42", "create", "2", comment)) {
        return "";
    }
    return id;
}

void StoreTest::SetUp() {
    backend_ = makeBackend(backendName_);
    std::string why;
    // GTEST_SKIP returns from here, so setUp does not run and TearDown must leave the backend
    // alone.
    if (!backend_->available(why)) GTEST_SKIP() << why;
    backend_->setUp();
}

void StoreTest::TearDown() {
    // Comes first because a transaction left open would hold locks that make DROP SCHEMA wait.
    database_disconnect();
    if (backend_ != nullptr && !IsSkipped()) backend_->tearDown();
}

int StoreTest::connect() {
    return database_connect(backend_->user().c_str(), backend_->password().c_str());
}

std::vector<std::int64_t> StoreTest::sequence(std::int64_t n) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 1; i <= n; ++i) out.push_back(i);
    return out;
}

} // namespace storetest

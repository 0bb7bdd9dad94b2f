// sqlite_store.cpp - the event store in a SQLite file.
//
// The file runs in WAL mode with synchronous=FULL, so that a committed event
// survives a crash of the process and of the machine. An event's transaction
// begins with BEGIN IMMEDIATE, which takes the write lock before the counter
// is read: two processes can never read the same id, and a busy store is
// waited for (kLockWaitMs) before the read fails.
#include <sqlite3.h>
#include <time.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "event_store.h"

namespace qv::db {

namespace {

// Creates the schema when absent and seeds the counter of a new store (one
// past the highest stored id, so 1 when there is none). Runs under the
// write lock, so that processes creating the store at once do it one after
// the other.
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS QUORVANE_EVENTS ("
    " EVENT_ID INTEGER PRIMARY KEY, OBJ_NAME TEXT, OBJ_KEY TEXT, OBJ_VERB TEXT,"
    " PRIORITY TEXT, COMMENT TEXT, CREATED_AT TEXT);"
    "CREATE TABLE IF NOT EXISTS QUORVANE_CURRENT_EVENT_ID ("
    " CURRENT_EVENT_ID INTEGER NOT NULL);"
    "INSERT INTO QUORVANE_CURRENT_EVENT_ID (CURRENT_EVENT_ID)"
    " SELECT (SELECT COALESCE(MAX(EVENT_ID), 0) + 1 FROM QUORVANE_EVENTS)"
    " WHERE NOT EXISTS (SELECT 1 FROM QUORVANE_CURRENT_EVENT_ID);";

constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kReadId = "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID";
constexpr const char* kAdvanceId = "UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = ?1";
constexpr const char* kInsertEvent =
    "INSERT INTO QUORVANE_EVENTS (EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT,"
    " CREATED_AT) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

// Waiting for a busy store: short sleeps with a little jitter, up to
// kLockWaitMs in all. SQLite's own timeout handler sleeps ever longer (up
// to 100 ms a try), so under steady contention a waiter could lose every
// race for the lock to processes that ask again sooner, and fail after the
// whole wait while the others went on.
constexpr long kBusySleepMinNs = 100'000;
constexpr long kBusySleepJitterNs = 400'000;

long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

struct BusyWait {
    long since = 0;
    std::minstd_rand jitter{std::random_device{}()};
};

int waitWhileBusy(void* state, int attempt) {
    auto* wait = static_cast<BusyWait*>(state);
    long now = monotonicMs();
    if (attempt == 0) wait->since = now;
    if (now - wait->since >= kLockWaitMs) return 0;
    timespec pause{0, kBusySleepMinNs + static_cast<long>(wait->jitter() % kBusySleepJitterNs)};
    nanosleep(&pause, nullptr);
    return 1;
}

// Result codes after which the connection is not trusted again: the next
// call opens the file anew.
bool breaksConnection(int rc) {
    switch (rc & 0xff) {
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_MISUSE:
            return true;
        default:
            return false;
    }
}

struct StatementCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

class SqliteStore final : public EventStore {
  public:
    explicit SqliteStore(const StoreConfig& config) : path_(config.target) {}
    ~SqliteStore() override { close(); }

    bool open(std::string& error) override {
        close();
        int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
        if (rc != SQLITE_OK) return failOpen("cannot open", rc, error);
        sqlite3_busy_handler(db_, waitWhileBusy, &busy_);
        if (sqlite3_db_readonly(db_, "main") == 1) {
            error = "the store file is read-only";
            close();
            return false;
        }
        if (!setJournalMode(error)) return false;
        rc = sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return failOpen("cannot set synchronous=FULL on", rc, error);
        if (!createSchema(error)) return false;
        if (!prepare(kBegin, begin_, error) || !prepare(kReadId, readId_, error) ||
            !prepare(kAdvanceId, advanceId_, error) ||
            !prepare(kInsertEvent, insertEvent_, error) || !prepare(kCommit, commit_, error) ||
            !prepare(kRollback, rollback_, error)) {
            close();
            return false;
        }
        broken_ = false;
        return true;
    }

    bool beginAndReadId(EventId& id, std::string& error) override {
        if (!runOnce(begin_, "cannot begin the event transaction", error)) return false;
        sqlite3_stmt* s = readId_.get();
        int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW) {
            if (rc == SQLITE_DONE) {
                error = "the counter table QUORVANE_CURRENT_EVENT_ID has no row";
            } else {
                fail("cannot read the current event id", rc, error);
            }
            sqlite3_reset(s);
            return false;
        }
        bool integer = sqlite3_column_type(s, 0) == SQLITE_INTEGER;
        id = sqlite3_column_int64(s, 0);
        rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (!integer) {
            error = "the current event id in QUORVANE_CURRENT_EVENT_ID is not an integer";
            return false;
        }
        if (rc != SQLITE_DONE) {
            error = "the counter table QUORVANE_CURRENT_EVENT_ID has more than one row";
            return false;
        }
        return true;
    }

    bool advanceCounter(EventId next, std::string& error) override {
        sqlite3_bind_int64(advanceId_.get(), 1, next);
        if (!runOnce(advanceId_, "cannot advance the current event id", error)) return false;
        if (sqlite3_changes(db_) != 1) {
            error = "the counter row of QUORVANE_CURRENT_EVENT_ID was not updated";
            return false;
        }
        return true;
    }

    bool insertAndCommit(const EventRecord& record, std::string& error) override {
        sqlite3_stmt* s = insertEvent_.get();
        sqlite3_bind_int64(s, 1, record.id);
        const char* texts[] = {record.objName,  record.objKey,  record.objVerb,
                               record.priority, record.comment, record.createdAt};
        int column = 2;
        for (const char* text : texts) {
            if (text == nullptr) {
                sqlite3_bind_null(s, column);
            } else {
                sqlite3_bind_text(s, column, text, -1, SQLITE_STATIC);
            }
            ++column;
        }
        bool inserted = runOnce(insertEvent_, "cannot insert the event", error);
        sqlite3_clear_bindings(s);
        if (!inserted) return false;
        return runOnce(commit_, "cannot commit the event", error);
    }

    void rollback() override {
        if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return;
        sqlite3_step(rollback_.get());
        sqlite3_reset(rollback_.get());
    }

    bool usable() const override { return db_ != nullptr && !broken_; }

  private:
    std::array<Statement*, 6> statements() {
        return {&begin_, &readId_, &advanceId_, &insertEvent_, &commit_, &rollback_};
    }

    void close() {
        for (Statement* s : statements()) s->reset();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    std::string message(int rc) const {
        std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        int sys = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
        if (sys != 0 && breaksConnection(rc)) {
            text += " (";
            text += std::strerror(sys);
            text += ")";
        }
        return text;
    }

    bool fail(const char* what, int rc, std::string& error) {
        error = std::string(what) + ": " + message(rc);
        if ((rc & 0xff) == SQLITE_BUSY) {
            error += " (waited " + std::to_string(kLockWaitMs / 1000) + " s for the write lock)";
        }
        if (breaksConnection(rc)) broken_ = true;
        return false;
    }

    bool failOpen(const char* what, int rc, std::string& error) {
        error = std::string(what) + " the store file: " + message(rc);
        close();
        return false;
    }

    // Steps a statement that returns no row, and resets it.
    bool runOnce(const Statement& statement, const char* what, std::string& error) {
        int rc = sqlite3_step(statement.get());
        bool done = rc == SQLITE_DONE || fail(what, rc, error);
        sqlite3_reset(statement.get());
        return done;
    }

    bool prepare(const char* sql, Statement& statement, std::string& error) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        statement.reset(s);
        if (rc == SQLITE_OK) return true;
        error = std::string("cannot prepare \"") + sql + "\": " + message(rc);
        return false;
    }

    // WAL for durable commits that readers do not block; an in-memory store
    // has no journal file and reports "memory".
    bool setJournalMode(std::string& error) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
        Statement statement(s);
        if (rc == SQLITE_OK) rc = sqlite3_step(s);
        if (rc != SQLITE_ROW) return failOpen("cannot set WAL journal mode on", rc, error);
        const unsigned char* mode = sqlite3_column_text(s, 0);
        std::string got = mode != nullptr ? reinterpret_cast<const char*>(mode) : "";
        if (got != "wal" && got != "memory") {
            error = "the store file refused WAL journal mode (it stays in \"" + got + "\" mode)";
            statement.reset();
            close();
            return false;
        }
        return true;
    }

    bool createSchema(std::string& error) {
        int rc = sqlite3_exec(db_, kBegin, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return failOpen("cannot lock", rc, error);
        rc = sqlite3_exec(db_, kCreateSchema, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kCommit, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return true;
        error = "cannot create the schema: " + message(rc);
        sqlite3_exec(db_, kRollback, nullptr, nullptr, nullptr);
        close();
        return false;
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    BusyWait busy_;
    bool broken_ = false;
    Statement begin_, readId_, advanceId_, insertEvent_, commit_, rollback_;
};

} // namespace

std::unique_ptr<EventStore> makeSqliteStore(const StoreConfig& config) {
    return std::make_unique<SqliteStore>(config);
}

} // namespace qv::db

// sqlite_store.cpp - the event store in a SQLite file.
//
// The file runs in WAL mode with synchronous=FULL, so that a committed event
// survives a crash of the process and of the machine. An event's transaction
// begins with BEGIN IMMEDIATE, which takes the write lock before the counter
// is read: two processes can never read the same id, and a busy store is
// waited for (kLockWaitMs) before the read fails.
#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "event_store.h"
#include "schema_sql.h"
#include "sqlite_files.h"
#include "store_shape.h"

namespace qv::db {

namespace {

// Reads what the catalog says of a table: its columns (cid, name, declared
// type, pk) and, for the events table, whether EVENT_ID alone is its
// primary key or the only column of a unique index that is not partial.
constexpr const char* kTableColumns = "SELECT name, type, pk FROM pragma_table_info(?1)";
constexpr const char* kIdIndexed =
    "SELECT count(*) FROM pragma_index_list(?1) AS l"
    " WHERE l.\"unique\" = 1 AND l.partial = 0"
    " AND (SELECT count(*) FROM pragma_index_info(l.name)) = 1"
    " AND (SELECT upper(name) FROM pragma_index_info(l.name)) = 'EVENT_ID'";
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kReadId = "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID";
constexpr const char* kAdvanceId = "UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = ?1";
constexpr const char* kInsertEvent =
    "INSERT INTO QUORVANE_EVENTS (EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT,"
    " CREATED_AT) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

// The write-ahead log: a 32-byte header, then frames of a 24-byte header
// and one page. An event's commit adds two frames (the counter's page and
// the events' page), so the log ends a few frames past the automatic
// checkpoint's threshold before the checkpoint lets it start again.
constexpr long long kWalHeaderBytes = 32;
constexpr long long kWalFrameHeaderBytes = 24;
constexpr long long kFramesPastCheckpoint = 8;
// The log's length, in frames, at which a commit checkpoints it into the
// store file (SQLite's own automatic checkpoint, which the store does in
// its place: see walCommitted).
constexpr int kCheckpointFrames = 1000;
// At most this much is written ahead (a store with large pages).
constexpr long long kMaxPresizedLogBytes = 8LL << 20;

// The page size of a new store file: at least 4 KiB, SQLite's default and
// the physical sector of most devices today. A power cut while a
// checkpoint writes the file can garble the whole sector around a torn
// write; with pages smaller than a sector that takes the neighbouring pages
// along, which the log no longer holds, and the file can be lost whole.
// SQLite fixes the size when it writes the first page: a store that exists
// keeps its own.
constexpr long long kMinNewStorePageBytes = 4096;

// The mode of new store files: the owner writes, a readers' group reads,
// others nothing (the events hold customers' keys and comments). The umask
// may take more away. SQLite gives the -wal and -shm files the mode of the
// store file.
constexpr mode_t kNewStoreMode = 0640;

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
    SqliteStore(const StoreConfig& config, bool mayCreate)
        : path_(config.target), inMemory_(config.target == ":memory:"), mayCreate_(mayCreate) {}
    ~SqliteStore() override { close(); }

    bool open(std::string& error) override {
        close();
        struct stat st;
        if (!mayCreate_ && !inMemory_ && ::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
            error = "the store file \"" + path_ +
                    "\" that this process wrote is gone; no new store is made in its place, as "
                    "its ids would start again at 1 (restore the file, or restart the host to "
                    "begin a new store)";
            return false;
        }
        // The calls layer uses a connection under its own lock, one call at
        // a time: SQLite's per-connection locking (some sixty lock pairs an
        // event) would guard nothing more.
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX;
        if (mayCreate_ || inMemory_) flags |= SQLITE_OPEN_CREATE;
        if (mayCreate_ && !inMemory_) createFile();
        int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) return failOpen("cannot open", rc, error);
        sqlite3_busy_handler(db_, waitWhileBusy, &busy_);
        if (sqlite3_db_readonly(db_, "main") == 1) {
            error = "the store file is read-only";
            std::string why = explainRefusal(path_);
            if (!why.empty()) error += ": " + why;
            close();
            return false;
        }
        if (pragmaNumber("PRAGMA page_size") < kMinNewStorePageBytes) {
            const std::string sql = "PRAGMA page_size=" + std::to_string(kMinNewStorePageBytes);
            rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) return failOpen("cannot set the page size of", rc, error);
        }
        if (!setJournalMode(error)) return false;
        if (!inMemory_) sqlite3_wal_hook(db_, walCommitted, this);
        rc = sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return failOpen("cannot set synchronous=FULL on", rc, error);
        if (!createAndCheckSchema(error)) return false;
        if (!prepare(kBegin, begin_, error) || !prepare(kReadId, readId_, error) ||
            !prepare(kAdvanceId, advanceId_, error) ||
            !prepare(kInsertEvent, insertEvent_, error) || !prepare(kCommit, commit_, error) ||
            !prepare(kRollback, rollback_, error)) {
            close();
            return false;
        }
        if (!inMemory_ &&
            !files_.record(sqlite3_db_filename(db_, "main"),
                           sqlite3_filename_wal(sqlite3_db_filename(db_, "main")), error)) {
            close();
            return false;
        }
        if (!inMemory_) presizeLog();
        broken_ = false;
        return true;
    }

    bool beginAndReadId(EventId& id, std::string& error) override {
        if (!runOnce(begin_, "cannot begin the event transaction", error)) return false;
        return readCounter(readId_.get(), id, error);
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

    CommitOutcome insertAndCommit(const EventRecord& record, std::string& error) override {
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
        if (!inserted || !stillInPlace(error)) return CommitOutcome::NotStored;
        commitChecked_ = false;
        if (!runOnce(commit_, "cannot commit the event", error)) return CommitOutcome::NotStored;
        return committedInPlace(error) ? CommitOutcome::Stored : CommitOutcome::NotStored;
    }

    void rollback() override {
        if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return;
        sqlite3_step(rollback_.get());
        sqlite3_reset(rollback_.get());
    }

    bool usable() const override { return db_ != nullptr && !broken_; }

  private:
    // Makes the store file, when there is none, with kNewStoreMode: SQLite
    // would make it readable by all (0644 under the usual umask). An empty
    // file is a new store to SQLite. Only a file made here is opened and
    // closed here: closing a descriptor of a file drops every lock this
    // process holds on it, other connections' included. When the file
    // cannot be made, SQLite's open that follows says why.
    void createFile() const {
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK,
                        kNewStoreMode);
        if (fd >= 0) ::close(fd);
    }

    std::array<Statement*, 6> statements() {
        return {&begin_, &readId_, &advanceId_, &insertEvent_, &commit_, &rollback_};
    }

    void close() {
        for (Statement* s : statements()) s->reset();
        if (db_ != nullptr) {
            if (files_.recorded()) leaveFiles();
            // The watches go while SQLite closes (its last checkpoint takes
            // some milliseconds): then closing their instance waits for
            // nothing.
            files_.stopWatching();
            sqlite3_close_v2(db_);
        }
        db_ = nullptr;
        files_.forget();
    }

    // Before the connection closes: SQLite's last connection to a store
    // copies the log into the store file and removes the log. Into a store
    // file that is no longer at its path, that copy would take the events
    // of every host out of the log the store at the path reads, and the
    // removal would take the log that the store at the path uses: neither
    // is done then. A log deleted while the store file stays holds events
    // told stored that may not be in the store file yet: they are copied
    // into it first, while the shared index still describes that log (once
    // a host has done so, or a new log was begun, the deleted one holds
    // nothing the store needs).
    void leaveFiles() {
        std::string why;
        StoreFiles::Change change = files_.changed(why);
        if (change == StoreFiles::Change::None) return;
        if (change == StoreFiles::Change::Log && files_.indexDescribesOpenLog()) {
            sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        }
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }

    // Called by SQLite after each commit that wrote the log, before the
    // commit returns. The files are looked at once more (the event's
    // commit reports what was found here: committedInPlace), and the log
    // is copied into the store file at SQLite's own threshold, but never
    // into a store file or from a log that is no longer the store's.
    static int walCommitted(void* self, sqlite3* db, const char* name, int frames) {
        auto* store = static_cast<SqliteStore*>(self);
        store->commitError_.clear();
        store->commitChange_ = store->files_.unlinked(store->commitError_);
        store->commitChecked_ = true;
        // A checkpoint comes once in some 500 events: the paths are worth
        // a look too then (a file moved away keeps its links; while the
        // files are watched, the look above has told a move already, and
        // this one an epoll_wait).
        std::string moved;
        if (store->commitChange_ == StoreFiles::Change::None && frames >= kCheckpointFrames &&
            store->files_.unchanged(moved)) {
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
    }

    // What SQLite says of a failure; for one that breaks the connection,
    // with the file system's refusal when there is one (the system error
    // SQLite last saw may belong to another file).
    std::string message(int rc) const {
        std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        if (!breaksConnection(rc) || inMemory_) return text;
        std::string why = explainRefusal(path_);
        int sys = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
        if (!why.empty()) {
            text += ": " + why;
        } else if (sys != 0) {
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

    // Reads the one counter row with s (a SELECT of CURRENT_EVENT_ID), and
    // resets s.
    bool readCounter(sqlite3_stmt* s, EventId& id, std::string& error) {
        int rc = sqlite3_step(s);
        long long rows = 0;
        bool valid = false;
        while (rc == SQLITE_ROW) {
            if (++rows == 1) {
                const unsigned char* text = sqlite3_column_text(s, 0);
                valid = checkCounterValue(reinterpret_cast<const char*>(text),
                                          sqlite3_column_type(s, 0) == SQLITE_INTEGER, id, error);
            }
            rc = sqlite3_step(s);
        }
        if (rc != SQLITE_DONE) {
            fail("cannot read the current event id", rc, error);
        } else if (rows != 1) {
            checkCounterRows(rows, error);
        }
        sqlite3_reset(s);
        return rc == SQLITE_DONE && rows == 1 && valid;
    }

    // The file and its log are still the ones this connection writes:
    // otherwise the commit would report an event stored in a file nobody
    // reads again. The connection is not used again; the next event opens
    // the store anew. (The paths are compared with the files noted at open;
    // SQLite's own moved-file check would stat the file, see StoreFiles.)
    bool stillInPlace(std::string& error) {
        if (inMemory_ || files_.unchanged(error)) return true;
        error += "; the event is not stored, and the store is opened anew at the next event";
        broken_ = true;
        return false;
    }

    // The same once the event's commit returned: a file replaced or
    // removed between the check before the commit and the commit's end has
    // taken the commit into a file that is no longer the store, and the
    // event is not counted as stored. (When the log was replaced but not
    // the store file, the commit may still reach the store: see leaveFiles.)
    bool committedInPlace(std::string& error) {
        if (inMemory_) return true;
        std::string why;
        bool inPlace = commitChecked_ ? commitChange_ == StoreFiles::Change::None
                                      : files_.unlinked(why) == StoreFiles::Change::None;
        if (inPlace) return true;
        error = (commitChecked_ ? commitError_ : why) +
                " during the event's commit, which went into that file; the event is not counted "
                "as stored, and the store is opened anew at the next event";
        broken_ = true;
        return false;
    }

    // Gives the write-ahead log the size it reaches at its automatic
    // checkpoint, so that commits write over the log instead of growing it
    // (StoreFiles::extendLog). Only worth doing, never needed: it is left
    // to a writer that holds the lock now, and a log that stays short only
    // commits more slowly until it has grown.
    void presizeLog() {
        long long pageBytes = pragmaNumber("PRAGMA page_size");
        long long frames = kCheckpointFrames;
        if (pageBytes <= 0) return;
        long long bytes = std::min(
            kWalHeaderBytes + (frames + kFramesPastCheckpoint) * (kWalFrameHeaderBytes + pageBytes),
            kMaxPresizedLogBytes);
        // A log already that long (another host sized it) needs no lock;
        // extendLog looks at the size again under the lock.
        if (!files_.logShorterThan(bytes)) return;
        sqlite3_busy_handler(db_, nullptr, nullptr);
        if (sqlite3_exec(db_, kBegin, nullptr, nullptr, nullptr) == SQLITE_OK) {
            files_.extendLog(bytes);
            sqlite3_exec(db_, kCommit, nullptr, nullptr, nullptr);
        }
        sqlite3_busy_handler(db_, waitWhileBusy, &busy_);
    }

    long long pragmaNumber(const char* sql) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        Statement statement(s);
        if (rc != SQLITE_OK || sqlite3_step(s) != SQLITE_ROW) return -1;
        return sqlite3_column_int64(s, 0);
    }

    // WAL for durable commits that readers do not block; an in-memory store
    // has no journal file and reports "memory".
    // Switching a new file to WAL reads its first page under a shared lock
    // and then asks for the write lock. SQLite calls no busy handler for
    // that second lock (a reader waiting for a writer could wait for
    // itself), so when several processes open a new store at once all but
    // one get "database is locked" at once. The switch is asked again,
    // with the waits of any other busy lock, until it is done or the wait
    // is over; once the file is in WAL mode the switch takes no write lock.
    bool setJournalMode(std::string& error) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
        Statement statement(s);
        for (int attempt = 0; rc == SQLITE_OK; ++attempt) {
            rc = sqlite3_step(s);
            if ((rc & 0xff) != SQLITE_BUSY || waitWhileBusy(&busy_, attempt) == 0) break;
            sqlite3_reset(s);
            rc = SQLITE_OK;
        }
        if (rc != SQLITE_ROW) return failOpen("cannot set WAL journal mode on", rc, error);
        const unsigned char* mode = sqlite3_column_text(s, 0);
        std::string got = mode != nullptr ? reinterpret_cast<const char*>(mode) : "";
        if (got != "wal" && got != "memory") {
            error = "the store file refused WAL journal mode (it stays in \"" + got + "\" mode)";
            std::string why = explainRefusal(path_);
            if (!why.empty()) error += ": " + why;
            statement.reset();
            close();
            return false;
        }
        return true;
    }

    // Creates the tables when absent and checks them, under the write lock
    // so that processes creating the store at once do it one after the
    // other. Tables that cannot keep the store's promises are left as they
    // were and the open fails.
    bool createAndCheckSchema(std::string& error) {
        int rc = sqlite3_exec(db_, kBegin, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return failOpen("cannot lock", rc, error);
        if (!checkSchema(true, error)) {
            // refused as found: nothing is created beside it
        } else if ((rc = sqlite3_exec(db_, kSqliteSchemaSql, nullptr, nullptr, nullptr)) !=
                   SQLITE_OK) {
            error = "cannot create the schema: " + message(rc);
        } else if (checkSchema(false, error)) {
            rc = sqlite3_exec(db_, kCommit, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return true;
            error = "cannot create the schema: " + message(rc);
        }
        sqlite3_exec(db_, kRollback, nullptr, nullptr, nullptr);
        close();
        return false;
    }

    // The tables as found (existingOnly: before the schema has run, when
    // either may be absent) and, once both exist, the counter's one row.
    bool checkSchema(bool existingOnly, std::string& error) {
        TableShape events, counter;
        if (!readShape(kEventsTable, events, error) || !readShape(kCounterTable, counter, error) ||
            !checkShapes(events, counter, existingOnly, error)) {
            return false;
        }
        if (existingOnly) return true;
        Statement read;
        EventId id = 0;
        return prepare(kReadId, read, error) && readCounter(read.get(), id, error);
    }

    bool readShape(const char* table, TableShape& shape, std::string& error) {
        Statement columns, indexed;
        if (!prepare(kTableColumns, columns, error) || !prepare(kIdIndexed, indexed, error)) {
            return false;
        }
        sqlite3_bind_text(columns.get(), 1, table, -1, SQLITE_STATIC);
        int pkColumns = 0;
        bool idIsKey = false;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
            ColumnShape c;
            c.name = textColumn(columns.get(), 0);
            c.type = textColumn(columns.get(), 1);
            // SQLite's own rule: a declared type holding "INT" gives the
            // column integer affinity.
            std::string upper = c.type;
            for (char& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            c.integer = upper.find("INT") != std::string::npos;
            if (sqlite3_column_int(columns.get(), 2) > 0) {
                ++pkColumns;
                if (strcasecmp(c.name.c_str(), "EVENT_ID") == 0) idIsKey = true;
            }
            shape.columns.push_back(std::move(c));
        }
        if (rc != SQLITE_DONE) return fail("cannot read the shape of the tables", rc, error);
        shape.exists = !shape.columns.empty();
        sqlite3_bind_text(indexed.get(), 1, table, -1, SQLITE_STATIC);
        rc = sqlite3_step(indexed.get());
        if (rc != SQLITE_ROW) return fail("cannot read the indexes of the tables", rc, error);
        shape.idUnique = (idIsKey && pkColumns == 1) || sqlite3_column_int(indexed.get(), 0) > 0;
        return true;
    }

    static std::string textColumn(sqlite3_stmt* s, int column) {
        const unsigned char* text = sqlite3_column_text(s, column);
        return text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }

    std::string path_;
    bool inMemory_;
    bool mayCreate_;
    sqlite3* db_ = nullptr;
    BusyWait busy_;
    bool broken_ = false;
    StoreFiles files_;
    // What walCommitted found at the last commit, and whether it ran.
    bool commitChecked_ = false;
    StoreFiles::Change commitChange_ = StoreFiles::Change::None;
    std::string commitError_;
    Statement begin_, readId_, advanceId_, insertEvent_, commit_, rollback_;
};

} // namespace

std::unique_ptr<EventStore> makeSqliteStore(const StoreConfig& config, bool mayCreate) {
    return std::make_unique<SqliteStore>(config, mayCreate);
}

} // namespace qv::db

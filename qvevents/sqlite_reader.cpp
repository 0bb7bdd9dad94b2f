// sqlite_reader.cpp - reading (and pruning) a SQLite event store.
//
// The file is opened without SQLITE_OPEN_CREATE, so a missing store stays
// missing, and read-only unless the reader prunes. A busy store (a writer
// checkpointing, or holding the write lock that a prune needs) is waited
// for kBusyWaitMs, in short steps, so that a prune among busy writers
// takes the lock soon after one of them lets it go rather than sleeping
// through its turns. The journal mode and every other setting of the file
// are left as the module set them.
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "event_queries.h"
#include "event_reader.h"

namespace qvevents {

namespace {

// Reads and prunes an event store held in a SQLite file, through one connection that open() makes
// and the destructor closes. A query goes through prepare(), which compiles it and binds its
// parameters, then sqlite3_step(), and on an error through fail(), which turns the result code
// into an Outcome and a message. Locks held by others are waited for in waitWhileBusy(), which
// SQLite calls back during any of these steps. open() has to succeed before the other queries run,
// since they all use db_.
constexpr const char* kMemoryName = ":memory:";
// The least page size that a torn write of a 4 KiB sector cannot garble
// beyond the page it belongs to.
constexpr int kSafePageSize = 4096;
// How long a busy statement sleeps before it tries the lock again.
constexpr auto kBusyStep = std::chrono::microseconds(500);

// What a path that is not a regular file is, for the refusal.
std::string notAFile(const std::string& path, const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return "\"" + path + "\" is a directory, not a store file";
    if (S_ISFIFO(info.st_mode)) return "\"" + path + "\" is a FIFO, not a store file";
    if (S_ISSOCK(info.st_mode)) return "\"" + path + "\" is a socket, not a store file";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        return "\"" + path + "\" is a device, not a store file";
    }
    // The caller has already ruled out a regular file, so this covers whatever kinds the tests
    // above do not name.
    return "\"" + path + "\" is not a regular file";
}

// Finalizes a statement on every way out of a method, early error returns included, so none is
// left holding a read lock or keeping the connection alive.
struct StatementCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Keeps NULL (absent) apart from an empty string. The type is asked first, because reading a
// column as text may convert it, and the size after the text, so that it counts the bytes of the
// converted form. Using that size keeps any zero bytes inside the value.
std::optional<std::string> textColumn(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(s, column);
    int size = sqlite3_column_bytes(s, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// Takes only values stored as integers: a text '12' or a real 12.0 comes back absent instead of
// being converted.
std::optional<EventId> integerColumn(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s, column);
}

// Holds the connection and the clock of the current busy wait. The busy handler keeps a pointer to
// this object, so it must stay at one address while the connection is open.
class SqliteReader final : public StoreReader {
  public:
    SqliteReader(const qv::db::StoreConfig& config, Access access)
        : path_(config.target), access_(access) {}
    ~SqliteReader() override {
        // A failed sqlite3_open_v2 usually leaves a handle as well, and that one is released here
        // too.
        if (db_ != nullptr) sqlite3_close_v2(db_);
    }

    Outcome open(std::string& error) override {
        // Tested before stat, which would look for a file of that name and report it missing.
        if (path_ == kMemoryName) {
            error = "an in-memory store lives inside its writer and cannot be read";
            return Outcome::Failed;
        }
        struct stat info {};
        if (::stat(path_.c_str(), &info) != 0) {
            // ENOTDIR counts as missing too: for a path such as store.db/x, where store.db is a
            // plain file, there is nothing to open either.
            error = errno == ENOENT || errno == ENOTDIR
                        ? "the store file does not exist (nothing is created)"
                        : "cannot look at the store file: " + std::string(std::strerror(errno));
            return Outcome::Failed;
        }
        // stat follows symbolic links, so a link to a regular file passes.
        if (!S_ISREG(info.st_mode)) {
            error = notAFile(path_, info);
            return Outcome::Failed;
        }
        // With extended result codes rc carries detail above its low byte, which is why fail()
        // masks it before comparing.
        int flags = (access_ == Access::Read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_EXRESCODE;
        int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
        // SQLite reads the file lazily, so a file that is no database can pass here and fail at
        // the first statement.
        if (rc != SQLITE_OK) return fail("cannot open the store file", rc, error);
        sqlite3_busy_handler(db_, waitWhileBusy, this);
        return Outcome::Ok;
    }

    // The connection is left as it is. fail() reports Busy or Failed, not Lost, so errors of this
    // reader do not ask for a reconnect.
    Outcome reopen(std::string& error) override {
        error = "a SQLite store has no connection to reopen";
        return Outcome::Failed;
    }

    void storeWarnings(std::vector<std::string>& warnings) override {
        IntegerRow row;
        std::string ignored;
        // A failed look gives no warning. A page size of 1024 warns, 4096 does not.
        if (firstRow("PRAGMA page_size", {}, "cannot read the page size", row, ignored) ==
                Outcome::Ok &&
            row.size() == 1 && row[0] && *row[0] < kSafePageSize) {
            warnings.push_back(
                "the store's pages are " + std::to_string(*row[0]) + " bytes, fewer than " +
                std::to_string(kSafePageSize) +
                ": a power cut that tears a 4 KiB sector can garble the whole store. Rebuild it"
                " while no host runs: sqlite3 FILE 'PRAGMA journal_mode=DELETE'"
                " 'PRAGMA page_size=4096' 'VACUUM' 'PRAGMA journal_mode=WAL'");
        }
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::string file = path_ + suffix;
            struct stat info {};
            // A file that is not there, such as a -wal with no writer around, is skipped. Mode
            // 0640 passes without a warning, 0644 gets one.
            if (::stat(file.c_str(), &info) != 0 || (info.st_mode & S_IROTH) == 0) continue;
            char mode[8];
            // The mask drops the file type: 0100644 becomes 0644. At most four octal digits
            // remain, which fit the buffer with their terminator.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            warnings.push_back("the store file \"" + file + "\" can be read by every user (mode " +
                               mode + "): chmod o-r it and let readers in through its group");
        }
    }

    Outcome rows(const char* text, Params params, const char* what, TextRows& out,
                 std::string& error) override {
        Statement s;
        Outcome outcome = prepare(text, params, s, what, error);
        if (outcome != Outcome::Ok) return outcome;
        int rc;
        // Rows are appended to out, which is not cleared first; after an error partway it still
        // holds the rows read so far.
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            TextRow row;
            for (int i = 0; i < sqlite3_column_count(s.get()); ++i) {
                row.push_back(textColumn(s.get(), i));
            }
            out.push_back(std::move(row));
        }
        // The loop ends on any code but SQLITE_ROW, and only SQLITE_DONE means that the result is
        // complete.
        if (rc != SQLITE_DONE) return fail(what, rc, error);
        return Outcome::Ok;
    }

    Outcome change(const char* text, Params params, const char* what, std::int64_t& changed,
                   std::string& error) override {
        Statement s;
        Outcome outcome = prepare(text, params, s, what, error);
        if (outcome != Outcome::Ok) return outcome;
        int rc = sqlite3_step(s.get());
        if (rc != SQLITE_DONE) return fail(what, rc, error);
        // The count belongs to the connection's latest INSERT, UPDATE or DELETE, so it is read
        // before anything else runs. On failure changed keeps the caller's value.
        changed = sqlite3_changes64(db_);
        return Outcome::Ok;
    }

    const char* hasConsumersSql() const override { return sql::kSqliteHasConsumers; }
    const char* consumersTableSql() const override { return sql::kSqliteConsumersTable; }

    Outcome eventsAfter(EventId after, std::int64_t limit, std::vector<Event>& events,
                        std::string& error) override {
        constexpr const char* kWhat = "cannot read the events";
        Statement s;
        Outcome prepared = prepare(sql::kEventsAfter, {after, limit}, s, kWhat, error);
        if (prepared != Outcome::Ok) return prepared;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            // The lambda reads the statement's current row, so it is good only until the next
            // step.
            events.push_back(eventOfRow(sqlite3_column_int64(s.get(), 0),
                                        [&](int column) { return textColumn(s.get(), column); }));
        }
        if (rc != SQLITE_DONE) return fail(kWhat, rc, error);
        return Outcome::Ok;
    }

    Outcome snapshot(StoreSnapshot& snap, std::string& error) override {
        // One read transaction: every query below sees the same store.
        int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return fail("cannot begin reading", rc, error);
        Outcome outcome = readSnapshot(snap, error);
        // Ends the transaction even after a failed read: there is nothing to undo, and one left
        // open would make the next BEGIN fail.
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        return outcome;
    }

    Outcome pruneBatch(EventId through, std::int64_t batch, bool onlyConsumed,
                       std::int64_t& deleted, std::chrono::nanoseconds& held,
                       std::string& error) override {
        constexpr const char* kWhat = "cannot delete the events";
        // Both results start at zero, so a batch that fails before its commit reports nothing
        // deleted.
        deleted = 0;
        held = {};
        Statement s;
        // Compiled before the lock is taken, to keep parsing out of the time that other writers
        // wait.
        Outcome outcome =
            prepare(onlyConsumed ? sql::kPruneConsumedBatch : sql::kPruneBatch,
                    {through, batch}, s, kWhat, error);
        if (outcome != Outcome::Ok) return outcome;
        // The write lock is taken first, so that a busy store is waited for
        // rather than found changed under a read.
        int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return fail("cannot take the write lock", rc, error);
        // The clock starts once the lock is granted, so held leaves out the wait for it but
        // includes the commit.
        auto locked = std::chrono::steady_clock::now();
        rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE) {
            std::int64_t changed = sqlite3_changes64(db_);
            rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            held = std::chrono::steady_clock::now() - locked;
            if (rc == SQLITE_OK) {
                // Set only after the commit, since a batch that is rolled back has deleted
                // nothing.
                deleted = changed;
                return Outcome::Ok;
            }
        }
        // The message is taken before the ROLLBACK, which would replace the connection's last
        // error. The ROLLBACK's own result is ignored, as SQLite may already have rolled back by
        // itself.
        Outcome failed = fail(kWhat, rc, error);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return failed;
    }

    Outcome firstRow(const char* text, Params params, const char* what, IntegerRow& row,
                     std::string& error) override {
        Statement s;
        Outcome outcome = prepare(text, params, s, what, error);
        if (outcome != Outcome::Ok) return outcome;
        int rc = sqlite3_step(s.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(what, rc, error);
        // Sized by the query's columns even when no row came: two columns and no row give two
        // absent values, not an empty vector.
        row.assign(static_cast<std::size_t>(sqlite3_column_count(s.get())), std::nullopt);
        if (rc == SQLITE_ROW) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                row[i] = integerColumn(s.get(), static_cast<int>(i));
            }
        }
        return Outcome::Ok;
    }

  private:
    // Sleeps a short step while the store is busy, for kBusyWaitMs in all.
    static int waitWhileBusy(void* self, int attempts) {
        auto* reader = static_cast<SqliteReader*>(self);
        auto now = std::chrono::steady_clock::now();
        // SQLite passes attempts = 0 at the start of each wait, so the limit applies to one wait,
        // not to the connection's lifetime.
        if (attempts == 0) reader->busySince_ = now;
        // Measured by the clock, as a sleep may last longer than asked. Returning 0 makes SQLite
        // give up with SQLITE_BUSY; 1 makes it try again.
        if (now - reader->busySince_ >= std::chrono::milliseconds(kBusyWaitMs)) return 0;
        // 500 microseconds become 500000 ns. The nanosecond field must stay below one second, so a
        // longer kBusyStep would need the seconds field.
        timespec step{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kBusyStep).count()};
        nanosleep(&step, nullptr);
        return 1;
    }

    // Binds params by the names $1, $2, ... that the queries use.
    Outcome prepare(const char* text, Params params, Statement& out, const char* what,
                    std::string& error) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, text, -1, &s, nullptr);
        // Ownership passes before the check, so each return below leaves the statement with the
        // caller.
        out.reset(s);
        if (rc != SQLITE_OK) return fail(what, rc, error);
        int number = 0;
        for (const Param& value : params) {
            std::string name = "$";
            name += std::to_string(++number);
            // To SQLite $1 is a name, and indexes follow first appearance: in a query that
            // mentions $2 before $1, $2 has index 1. Binding by position would swap the two
            // values.
            int index = sqlite3_bind_parameter_index(s, name.c_str());
            if (const auto* id = std::get_if<std::int64_t>(&value)) {
                sqlite3_bind_int64(s, index, *id);
            } else {
                const std::string& t = std::get<std::string>(value);
                // SQLITE_TRANSIENT makes SQLite copy the text, as the statement is stepped after
                // prepare() returns and the parameters may be gone by then.
                sqlite3_bind_text(s, index, t.data(), static_cast<int>(t.size()),
                                  SQLITE_TRANSIENT);
            }
        }
        return Outcome::Ok;
    }

    // Reads the connection's latest error, so it has to be called before any other use of db_.
    // Without a handle, the text comes from the code alone.
    Outcome fail(const char* what, int rc, std::string& error) {
        error =
            std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
        // SQLITE_BUSY.
        if ((rc & 0xff) == SQLITE_BUSY) {
            error += " (waited " + std::to_string(kBusyWaitMs / 1000) + " s)";
            return Outcome::Busy;
        }
        return Outcome::Failed;
    }

    std::string path_;
    Access access_;
    sqlite3* db_ = nullptr;
    // When the current wait began; meaningful only inside waitWhileBusy().
    std::chrono::steady_clock::time_point busySince_;
};

} // namespace

// The reader comes back unopened: the constructor stores only the path and the access, and open()
// reports what is wrong with them.
std::unique_ptr<StoreReader> makeSqliteReader(const qv::db::StoreConfig& config, Access access) {
    return std::make_unique<SqliteReader>(config, access);
}

} // namespace qvevents

// sqlite_reader.cpp - reading (and pruning) a SQLite event store.
//
// The file is opened without SQLITE_OPEN_CREATE, so a missing store stays
// missing, and read-only unless the reader prunes. A busy store (a writer
// checkpointing, or holding the write lock that a prune needs) is waited
// for kBusyWaitMs. The journal mode and every other setting of the file are
// left as the module set them.
#include <sqlite3.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "event_queries.h"
#include "event_reader.h"

namespace qvevents {

namespace {

constexpr const char* kMemoryName = ":memory:";

struct StatementCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

std::optional<std::string> textColumn(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(s, column);
    int size = sqlite3_column_bytes(s, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<EventId> integerColumn(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s, column);
}

class SqliteReader final : public StoreReader {
  public:
    SqliteReader(const qv::db::StoreConfig& config, Access access)
        : path_(config.target), access_(access) {}
    ~SqliteReader() override {
        if (db_ != nullptr) sqlite3_close_v2(db_);
    }

    Outcome open(std::string& error) override {
        if (path_ == kMemoryName) {
            error = "an in-memory store lives inside its writer and cannot be read";
            return Outcome::Failed;
        }
        struct stat info {};
        if (::stat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            error = "the store file does not exist (nothing is created)";
            return Outcome::Failed;
        }
        int flags = (access_ == Access::Prune ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_EXRESCODE;
        int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) return fail("cannot open the store file", rc, error);
        sqlite3_busy_timeout(db_, kBusyWaitMs);
        return Outcome::Ok;
    }

    Outcome eventsAfter(EventId after, std::int64_t limit, std::vector<Event>& events,
                        std::string& error) override {
        constexpr const char* kWhat = "cannot read the events";
        Statement s;
        Outcome prepared = prepare(sql::kEventsAfter, {after, limit}, s, kWhat, error);
        if (prepared != Outcome::Ok) return prepared;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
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
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        return outcome;
    }

    Outcome pruneBatch(EventId through, std::int64_t batch, std::int64_t& deleted,
                       std::string& error) override {
        constexpr const char* kWhat = "cannot delete the events";
        deleted = 0;
        Statement s;
        Outcome outcome = prepare(sql::kPruneBatch, {through, batch}, s, kWhat, error);
        if (outcome != Outcome::Ok) return outcome;
        // The write lock is taken first, so that a busy store is waited for
        // rather than found changed under a read.
        int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return fail("cannot take the write lock", rc, error);
        rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE) {
            std::int64_t changed = sqlite3_changes64(db_);
            rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                deleted = changed;
                return Outcome::Ok;
            }
        }
        Outcome failed = fail(kWhat, rc, error);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return failed;
    }

  protected:
    Outcome firstRow(const char* text, std::initializer_list<std::int64_t> params, const char* what,
                     IntegerRow& row, std::string& error) override {
        Statement s;
        Outcome outcome = prepare(text, params, s, what, error);
        if (outcome != Outcome::Ok) return outcome;
        int rc = sqlite3_step(s.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(what, rc, error);
        row.assign(static_cast<std::size_t>(sqlite3_column_count(s.get())), std::nullopt);
        if (rc == SQLITE_ROW) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                row[i] = integerColumn(s.get(), static_cast<int>(i));
            }
        }
        return Outcome::Ok;
    }

  private:
    // Binds params by the names $1, $2, ... that the queries use.
    Outcome prepare(const char* text, std::initializer_list<std::int64_t> params, Statement& out,
                    const char* what, std::string& error) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, text, -1, &s, nullptr);
        out.reset(s);
        if (rc != SQLITE_OK) return fail(what, rc, error);
        int number = 0;
        for (std::int64_t value : params) {
            std::string name = "$";
            name += std::to_string(++number);
            sqlite3_bind_int64(s, sqlite3_bind_parameter_index(s, name.c_str()), value);
        }
        return Outcome::Ok;
    }

    Outcome fail(const char* what, int rc, std::string& error) {
        error =
            std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        if ((rc & 0xff) == SQLITE_BUSY) {
            error += " (waited " + std::to_string(kBusyWaitMs / 1000) + " s)";
            return Outcome::Busy;
        }
        return Outcome::Failed;
    }

    std::string path_;
    Access access_;
    sqlite3* db_ = nullptr;
};

} // namespace

std::unique_ptr<StoreReader> makeSqliteReader(const qv::db::StoreConfig& config, Access access) {
    return std::make_unique<SqliteReader>(config, access);
}

} // namespace qvevents

// raw_sqlite.cpp - the raw SQLite baseline (see raw_sqlite.h).
#include "raw_sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "utc_now.h"

namespace qv::bench {

namespace {

// The page size of the event store's new files.
constexpr int kStorePageBytes = 4096;

// Writes zeros past the end of the log at path until it is bytes long.
void sizeLogAhead(const std::string& path, off_t bytes) {
    // Without O_CREAT the open fails unless the log is already there, so this can run only after
    // the constructor has switched the database to WAL and run the schema transaction.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("raw sqlite: no log " + path);
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    // Only the missing tail is written, starting at the present end: frames already in the log
    // stay as they are, and a log that is long enough is left alone.
    if (ok && st.st_size < bytes) {
        std::vector<char> zeros(static_cast<std::size_t>(bytes - st.st_size), 0);
        ok = ::pwrite(fd, zeros.data(), zeros.size(), st.st_size) ==
                 static_cast<ssize_t>(zeros.size()) &&
             ::fdatasync(fd) == 0;
    }
    ::close(fd);
    // Thrown only after the close, so a failure does not leak the descriptor.
    if (!ok) throw std::runtime_error("raw sqlite: cannot size the log " + path);
}

} // namespace

long long RawSqlite::pragma(const char* sql) {
    sqlite3_stmt* s = prepare(sql);
    long long value = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return value;
}

RawSqlite::RawSqlite(const std::string& path, Layout layout) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        throw std::runtime_error("raw sqlite: cannot open " + path);
    }
    sqlite3_busy_timeout(db_, 10000);
    if (layout == Layout::AsTheStore) {
        exec(("PRAGMA page_size=" + std::to_string(kStorePageBytes)).c_str());
    }
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // Can be run again on an existing store: tables are kept, and the counter row is inserted,
    // starting at 1, only when there is none.
    exec(
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS QUORVANE_EVENTS (EVENT_ID INTEGER PRIMARY KEY,"
        " OBJ_NAME TEXT, OBJ_KEY TEXT, OBJ_VERB TEXT, PRIORITY TEXT, COMMENT TEXT,"
        " CREATED_AT TEXT);"
        "CREATE TABLE IF NOT EXISTS QUORVANE_CURRENT_EVENT_ID"
        " (CURRENT_EVENT_ID INTEGER NOT NULL);"
        "INSERT INTO QUORVANE_CURRENT_EVENT_ID SELECT 1 WHERE NOT EXISTS"
        " (SELECT 1 FROM QUORVANE_CURRENT_EVENT_ID);"
        "COMMIT");
    // The log's size at the automatic checkpoint, as the store works it out:
    // a 32-byte header, then frames of a 24-byte header and a page, to a
    // few frames past the checkpoint's threshold.
    if (layout == Layout::AsTheStore) {
        // With a checkpoint threshold of 1000 pages and 4096-byte pages: 32 + 1008 * 4120 =
        // 4152992 bytes.
        sizeLogAhead(path + "-wal",
                     static_cast<off_t>(32 + (pragma("PRAGMA wal_autocheckpoint") + 8) *
                                                 (24 + pragma("PRAGMA page_size"))));
    }
    // Prepared last because SQLite resolves table names while preparing, so the schema must exist.
    begin_ = prepare("BEGIN IMMEDIATE");
    read_ = prepare("SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID");
    advance_ = prepare("UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = ?1");
    insert_ = prepare(
        "INSERT INTO QUORVANE_EVENTS (EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT,"
        " CREATED_AT) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    commit_ = prepare("COMMIT");
}

RawSqlite::~RawSqlite() {
    for (sqlite3_stmt* s : {begin_, read_, advance_, insert_, commit_}) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

bool RawSqlite::event() {
    if (!step(begin_)) return false;
    if (sqlite3_step(read_) != SQLITE_ROW) return false;
    sqlite3_int64 id = sqlite3_column_int64(read_, 0);
    sqlite3_reset(read_);
    // The counter holds the next free id: if it reads 7, this event takes 7 and 8 is stored.
    sqlite3_bind_int64(advance_, 1, id + 1);
    if (!step(advance_)) return false;
    std::string createdAt = utcNow();
    sqlite3_bind_int64(insert_, 1, id);
    const char* texts[] = {"account", "0.0.0.1 /account 42", "update", "2",
                           "stored",  createdAt.c_str()};
    // Parameter 1 is the id, so the texts fill 2 to 7. SQLITE_STATIC makes no copy: texts and
    // createdAt must outlive the step below.
    for (int i = 0; i < 6; ++i) sqlite3_bind_text(insert_, i + 2, texts[i], -1, SQLITE_STATIC);
    if (!step(insert_)) return false;
    return step(commit_);
}

void RawSqlite::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("raw sqlite: ") + sqlite3_errmsg(db_));
    }
}

sqlite3_stmt* RawSqlite::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("raw sqlite: ") + sqlite3_errmsg(db_));
    }
    return s;
}

bool RawSqlite::step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    // Resetting at once lets the statement be bound and run again. Only SQLITE_DONE counts as
    // success, so the counter's SELECT, which yields a row, is stepped directly in event().
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

} // namespace qv::bench

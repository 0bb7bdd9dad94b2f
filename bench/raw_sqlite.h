// raw_sqlite.h - the raw SQLite baseline of the store benchmarks: the
// transaction an event makes (lock, read the counter, advance it, insert,
// commit) with prepared statements, straight on the SQLite C API, with the
// settings libdatabase uses (WAL, synchronous=FULL, BEGIN IMMEDIATE).
#ifndef QV_BENCH_RAW_SQLITE_H
#define QV_BENCH_RAW_SQLITE_H

#include <sqlite3.h>

#include <string>

namespace qv::bench {

class RawSqlite {
  public:
    // How a new file is laid out: with SQLite's defaults (4 KiB pages, a
    // write-ahead log that grows with the first commits), or as the event
    // store's own SQLite backend lays out its files (4 KiB pages, the log
    // written ahead with zeros to the size it has at the automatic
    // checkpoint).
    enum class Layout { SqliteDefaults, AsTheStore };

    // Opens (or creates) the store file at path with the schema of the
    // event store.
    explicit RawSqlite(const std::string& path, Layout layout = Layout::SqliteDefaults);
    ~RawSqlite();
    RawSqlite(const RawSqlite&) = delete;
    RawSqlite& operator=(const RawSqlite&) = delete;

    // One event, committed durably; false when a statement failed.
    bool event();

  private:
    void exec(const char* sql);
    // The number a PRAGMA reads; -1 when it reads none.
    long long pragma(const char* sql);
    sqlite3_stmt* prepare(const char* sql);
    static bool step(sqlite3_stmt* s);

    sqlite3* db_ = nullptr;
    sqlite3_stmt *begin_ = nullptr, *read_ = nullptr, *advance_ = nullptr, *insert_ = nullptr,
                 *commit_ = nullptr;
};

} // namespace qv::bench

#endif

// event_store.h - what each backend of the event store provides to the four
// calls of database.h.
//
// A backend holds one connection. The calls layer (database_api.cpp) drives
// it through one transaction per event: beginAndReadId, advanceCounter,
// insertAndCommit. When any step fails the calls layer calls rollback; when
// usable() then says false the connection is dropped and the next call that
// needs the store opens a new one. Backends never print: they describe a
// failure in the error text they are given, and the calls layer prints it.
#ifndef QV_DATABASE_EVENT_STORE_H
#define QV_DATABASE_EVENT_STORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "database.h"
#include "store_config.h"

namespace qv::db {

using EventId = std::int64_t;

// The most characters of an id's decimal text: the caller's buffer of
// DATABASE_EVENT_ID_SIZE bytes holds them and the terminator.
inline constexpr std::size_t kMaxIdChars = DATABASE_EVENT_ID_SIZE - 1;
// Every id the backends hold (SQLite INTEGER, PostgreSQL BIGINT: 64-bit
// signed, at most 19 digits) has room there.
static_assert(std::numeric_limits<EventId>::digits10 + 1 <= kMaxIdChars,
              "the caller's event id buffer cannot hold the largest stored id");

// Schema, SQL names exactly as the store's users know them. The texts hold
// no values: every value is bound.
inline constexpr const char* kEventsTable = "QUORVANE_EVENTS";
inline constexpr const char* kCounterTable = "QUORVANE_CURRENT_EVENT_ID";

struct Credentials {
    std::string user;
    std::string password;
};

// One event as stored; a null text is stored as NULL.
struct EventRecord {
    EventId id = 0;
    const char* objName = nullptr;
    const char* objKey = nullptr;
    const char* objVerb = nullptr;
    const char* priority = nullptr;
    const char* comment = nullptr;
    const char* createdAt = nullptr; // UTC, "2026-12-22T01:02:03.123456Z"
};

// What became of an event's commit. Unknown only when the answer to the
// commit was lost and could not be learnt afterwards within the time
// allowed (resolveSecondsFromEnvironment).
enum class CommitOutcome { Stored, NotStored, Unknown };

class EventStore {
  public:
    virtual ~EventStore() = default;

    // Connects, sets the connection up, creates the schema when absent
    // (safely when several processes do so at once) and prepares the
    // statements of the event transaction.
    virtual bool open(std::string& error) = 0;

    // Begins the event's transaction, taking the write lock on the counter
    // (waiting at most kLockWaitMs), and reads the current event id.
    virtual bool beginAndReadId(EventId& id, std::string& error) = 0;

    // Sets the counter to next inside the open transaction. A backend over
    // the network may only note it here and send it with the insert, so
    // that the write lock is held one round trip less; a counter the server
    // then refuses to advance fails the insert and nothing is stored.
    virtual bool advanceCounter(EventId next, std::string& error) = 0;

    // Advances the counter, inserts the record and commits the transaction
    // durably. Anything but Stored comes with the reason in error.
    virtual CommitOutcome insertAndCommit(const EventRecord& record, std::string& error) = 0;

    // Abandons the open transaction, if any; quiet.
    virtual void rollback() = 0;

    // False once the connection is lost or broken beyond use.
    virtual bool usable() const = 0;

    // Where a backend tells, while a call still runs, what it is waiting
    // for (one line each); unset, nothing is told.
    using Progress = std::function<void(const std::string&)>;
    void setProgress(Progress progress) { progress_ = std::move(progress); }

  protected:
    void tell(const std::string& line) const {
        if (progress_) progress_(line);
    }

  private:
    Progress progress_;
};

// mayCreate false: the file must already be there. A store this session
// has written and that then vanished is not made anew in its place, since a
// new store's ids would start again at 1 and repeat ids already handed out.
std::unique_ptr<EventStore> makeSqliteStore(const StoreConfig& config, bool mayCreate = true);

// The PostgreSQL backend lives in a library of its own beside this one
// (kPostgresBackendFile), loaded at the first PostgreSQL store: libpq and
// the libraries it needs (TLS, Kerberos, LDAP: some twenty) would otherwise
// be loaded and bound at every start of every host, SQLite ones included.
// Null, with the reason in error, when the backend cannot be loaded.
inline constexpr const char* kPostgresBackendFile = "libdatabase_postgresql.so";
inline constexpr const char* kPostgresBackendEntry = "qv_db_make_postgres_store";
std::unique_ptr<EventStore> makePostgresStore(const StoreConfig& config,
                                              const Credentials& credentials, std::string& error);

// Parses the decimal text of an event id: digits only, no sign, no spaces,
// within the range of EventId.
bool parseEventId(const char* text, EventId& id);

} // namespace qv::db

#endif

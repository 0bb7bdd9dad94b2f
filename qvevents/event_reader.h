// event_reader.h - qvevents' own connection to the event store: reading
// events in id order, a consistent summary of the store, and deleting old
// events in small transactions.
//
// A reader opens the store that a StoreConfig names, on either backend, and
// never creates one: a missing SQLite file is an error. Opened for Access::Read
// it cannot change the store at all (a read-only SQLite connection, a
// PostgreSQL session whose transactions are read-only); opened for
// Access::Consume it may write the consumers' table (and create it when
// absent), and for Access::Prune it may also delete events. It never
// changes the counter. Every value reaches
// SQL as a bound parameter. Readers never print: a failure is described in
// the error text, which may carry the server's words and is scrubbed by the
// caller before it is shown.
#ifndef QV_QVEVENTS_EVENT_READER_H
#define QV_QVEVENTS_EVENT_READER_H

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store_address.h"

namespace qvevents {

using EventId = std::int64_t;

// How long one statement waits for a store that another process holds busy
// before it reports Outcome::Busy: SQLite's busy timeout, PostgreSQL's
// lock_timeout. The same wait the module's writers allow themselves.
inline constexpr int kBusyWaitMs = qv::db::kLockWaitMs;

enum class Access { Read, Consume, Prune };

// Busy: the store stayed locked for kBusyWaitMs; trying again later may
// work. Lost: the connection to the server is gone (a restart, a
// failover); reopen() may get it back. Failed: anything else.
enum class Outcome { Ok, Busy, Lost, Failed };

// A value bound to a query: an id or a count, or a text.
using Param = std::variant<std::int64_t, std::string>;
using Params = std::initializer_list<Param>;

// The rows of a query, every column as the text the store gives (absent
// for NULL).
using TextRow = std::vector<std::optional<std::string>>;
using TextRows = std::vector<TextRow>;

// One stored event; a NULL column is an empty optional.
struct Event {
    EventId id = 0;
    std::optional<std::string> objName, objKey, objVerb, priority, comment, createdAt;
};

// The store as one read transaction saw it.
struct StoreSnapshot {
    std::int64_t count = 0;
    std::optional<EventId> lowest, highest;
    // The counter table: how many rows it has, and the value of the first
    // (absent when that value is not an integer).
    std::int64_t counterRows = 0;
    std::optional<EventId> counter;
    // Filled only when the ids from lowest to highest are not contiguous:
    // the last id before the first missing one, and the next stored id.
    std::optional<EventId> holeAfter, holeResumes;
};

class StoreReader {
  public:
    virtual ~StoreReader() = default;

    virtual Outcome open(std::string& error) = 0;

    // Drops the connection and opens a new one, for a lost connection.
    // A SQLite file has none to lose: Failed.
    virtual Outcome reopen(std::string& error) = 0;

    // What status should warn an operator about in the store's layout: a
    // SQLite file's page size and who may read it; on PostgreSQL, the
    // hosts' functions missing.
    virtual void storeWarnings(std::vector<std::string>& warnings) = 0;

    // Runs sql with params bound to $1, $2, ... and gives all its rows.
    virtual Outcome rows(const char* sql, Params params, const char* what, TextRows& rows,
                         std::string& error) = 0;
    // Runs a statement that changes rows, in a transaction of its own;
    // changed says how many.
    virtual Outcome change(const char* sql, Params params, const char* what,
                           std::int64_t& changed, std::string& error) = 0;

    // The backend's query whether QUORVANE_CONSUMERS exists (one integer,
    // 0 or 1), and its statement that creates it.
    virtual const char* hasConsumersSql() const = 0;
    virtual const char* consumersTableSql() const = 0;

    // Appends to events at most limit events with ids above after, in id
    // order.
    virtual Outcome eventsAfter(EventId after, std::int64_t limit, std::vector<Event>& events,
                                std::string& error) = 0;

    // Counts, bounds, counter and first hole, all from one snapshot.
    virtual Outcome snapshot(StoreSnapshot& snapshot, std::string& error) = 0;

    // Deletes, in one transaction, at most batch of the lowest events with
    // ids up to through; deleted says how many went. Needs Access::Prune.
    // onlyConsumed: never above the lowest consumer's position either. The
    // write lock is held only while the rows are deleted; held says how
    // long, so that the caller can pause as long.
    virtual Outcome pruneBatch(EventId through, std::int64_t batch, bool onlyConsumed,
                               std::int64_t& deleted, std::chrono::nanoseconds& held,
                               std::string& error) = 0;

    // The columns of a row read as integers: each absent when it is NULL
    // or not a whole number within EventId.
    using IntegerRow = std::vector<std::optional<std::int64_t>>;

    // Runs a query of event_queries.h with params bound to $1, $2, ... and
    // gives the first row it returns (every column absent when it returns
    // none). what begins the error text.
    virtual Outcome firstRow(const char* sql, Params params, const char* what, IntegerRow& row,
                             std::string& error) = 0;

  protected:

    // The queries of a snapshot, each through firstRow; the backend's
    // snapshot() runs them inside one read transaction.
    Outcome readSnapshot(StoreSnapshot& snapshot, std::string& error);

    // The event of a row of sql::kEventsAfter whose first column is id;
    // text(column) reads a text column, NULL as nothing.
    template <typename ReadText>
    static Event eventOfRow(EventId id, ReadText text) {
        Event e;
        e.id = id;
        e.objName = text(1);
        e.objKey = text(2);
        e.objVerb = text(3);
        e.priority = text(4);
        e.comment = text(5);
        e.createdAt = text(6);
        return e;
    }
};

std::unique_ptr<StoreReader> makeSqliteReader(const qv::db::StoreConfig& config, Access access);
std::unique_ptr<StoreReader> makePostgresReader(const qv::db::StoreConfig& config, Access access);

} // namespace qvevents

#endif

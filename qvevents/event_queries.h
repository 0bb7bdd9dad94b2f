// event_queries.h - the SQL that qvevents runs, the same text on both
// backends. Parameters are written $1, $2: PostgreSQL numbers them so, and
// the SQLite reader binds them by these names. No value is ever part of the
// text.
#ifndef QV_QVEVENTS_EVENT_QUERIES_H
#define QV_QVEVENTS_EVENT_QUERIES_H

namespace qvevents::sql {

// The reader's query: ids above the last one processed, in id order. Since
// the writers commit ids in order, a row is visible only once every row
// below it is, so nothing is ever passed over.
inline constexpr const char* kEventsAfter =
    "SELECT EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT, CREATED_AT"
    " FROM QUORVANE_EVENTS WHERE EVENT_ID > $1 ORDER BY EVENT_ID LIMIT $2";

inline constexpr const char* kSummary =
    "SELECT COUNT(*), MIN(EVENT_ID), MAX(EVENT_ID) FROM QUORVANE_EVENTS";

inline constexpr const char* kCounter =
    "SELECT (SELECT COUNT(*) FROM QUORVANE_CURRENT_EVENT_ID),"
    " (SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID LIMIT 1)";

// The lowest stored id below $1 (the highest) whose successor is missing.
inline constexpr const char* kFirstHole =
    "SELECT e.EVENT_ID FROM QUORVANE_EVENTS e WHERE e.EVENT_ID < $1 AND NOT EXISTS"
    " (SELECT 1 FROM QUORVANE_EVENTS n WHERE n.EVENT_ID = e.EVENT_ID + 1)"
    " ORDER BY e.EVENT_ID LIMIT 1";

inline constexpr const char* kNextAfter =
    "SELECT MIN(EVENT_ID) FROM QUORVANE_EVENTS WHERE EVENT_ID > $1";

// One batch of a prune: the lowest $2 events with ids up to $1. The
// counter table is never named.
inline constexpr const char* kPruneBatch =
    "DELETE FROM QUORVANE_EVENTS WHERE EVENT_ID IN (SELECT EVENT_ID FROM QUORVANE_EVENTS"
    " WHERE EVENT_ID <= $1 ORDER BY EVENT_ID LIMIT $2)";

// Whether the table of consumers' positions exists: one query a backend,
// since each has its own catalog.
inline constexpr const char* kSqliteHasConsumers =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"
    " AND upper(name) = 'QUORVANE_CONSUMERS'";
inline constexpr const char* kPostgresHasConsumers =
    "SELECT CASE WHEN to_regclass('QUORVANE_CONSUMERS') IS NULL THEN 0 ELSE 1 END";

// The statements of schema.sql that create the table, a backend each
// (consumers_sql.cpp, made at build time).
extern const char* const kSqliteConsumersTable;
extern const char* const kPostgresConsumersTable;

// One consumer ($1): its position.
inline constexpr const char* kConsumer =
    "SELECT POSITION FROM QUORVANE_CONSUMERS WHERE CONSUMER_NAME = $1";

// Registers consumer $1 at position $2 ($3 the time), unless it exists.
inline constexpr const char* kRegisterConsumer =
    "INSERT INTO QUORVANE_CONSUMERS (CONSUMER_NAME, POSITION, ACKED_AT) VALUES ($1, $2, $3)"
    " ON CONFLICT (CONSUMER_NAME) DO NOTHING";

// Moves consumer $1 forward to $2 ($3 the time); never back.
inline constexpr const char* kAdvanceConsumer =
    "UPDATE QUORVANE_CONSUMERS SET POSITION = $2, ACKED_AT = $3"
    " WHERE CONSUMER_NAME = $1 AND POSITION < $2";

inline constexpr const char* kRemoveConsumer =
    "DELETE FROM QUORVANE_CONSUMERS WHERE CONSUMER_NAME = $1";

// Every consumer with its position, when it last moved, its lag (events
// stored above its position) and the time of the first of those.
inline constexpr const char* kConsumers =
    "SELECT c.CONSUMER_NAME, c.POSITION, c.ACKED_AT,"
    " (SELECT COUNT(*) FROM QUORVANE_EVENTS e WHERE e.EVENT_ID > c.POSITION),"
    " (SELECT e.CREATED_AT FROM QUORVANE_EVENTS e WHERE e.EVENT_ID > c.POSITION"
    "  ORDER BY e.EVENT_ID LIMIT 1)"
    " FROM QUORVANE_CONSUMERS c ORDER BY c.CONSUMER_NAME";

inline constexpr const char* kLowestPosition =
    "SELECT COUNT(*), MIN(POSITION) FROM QUORVANE_CONSUMERS";

// One batch of a prune of consumed events: as kPruneBatch, and never above
// the lowest position as it stands when the batch runs, so that a
// consumer registered meanwhile holds the prune back at once. No consumer
// at all: nothing goes.
inline constexpr const char* kPruneConsumedBatch =
    "DELETE FROM QUORVANE_EVENTS WHERE EVENT_ID IN (SELECT EVENT_ID FROM QUORVANE_EVENTS"
    " WHERE EVENT_ID <= $1 AND EVENT_ID <= (SELECT MIN(POSITION) FROM QUORVANE_CONSUMERS)"
    " ORDER BY EVENT_ID LIMIT $2)";

// The lowest and highest id up to $1: what a prune through $1 would delete.
inline constexpr const char* kRangeThrough =
    "SELECT COUNT(*), MIN(EVENT_ID), MAX(EVENT_ID) FROM QUORVANE_EVENTS WHERE EVENT_ID <= $1";

// 1 when an event with an id up to $1 is left, else 0: the one row of the
// index it reads, not a count of all that are left.
inline constexpr const char* kAnyThrough =
    "SELECT COUNT(*) FROM (SELECT 1 FROM QUORVANE_EVENTS WHERE EVENT_ID <= $1 LIMIT 1) AS one";

} // namespace qvevents::sql

#endif

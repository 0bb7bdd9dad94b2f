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

inline constexpr const char* kCountThrough =
    "SELECT COUNT(*) FROM QUORVANE_EVENTS WHERE EVENT_ID <= $1";

// One batch of a prune: the lowest $2 events with ids up to $1. The
// counter table is never named.
inline constexpr const char* kPruneBatch =
    "DELETE FROM QUORVANE_EVENTS WHERE EVENT_ID IN (SELECT EVENT_ID FROM QUORVANE_EVENTS"
    " WHERE EVENT_ID <= $1 ORDER BY EVENT_ID LIMIT $2)";

} // namespace qvevents::sql

#endif

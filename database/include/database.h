/*
 * database.h - the event store.
 *
 * The store is chosen by the environment variable QV_EVENT_STORE:
 * "sqlite:PATH" or a bare PATH for SQLite, "postgresql://..." or
 * "postgres://..." for PostgreSQL; unset: "sqlite:quorvane_events.db".
 *
 * For each event the caller makes three calls in this order, which form one
 * transaction: database_getEventId (takes the store's write lock and reads
 * the id the event gets), database_incrementEventId (advances the counter),
 * database_addEvent (inserts the record and commits). Every call returns 1
 * on success and 0 on failure, after one line on standard error saying what
 * failed and why. A failed call abandons the open transaction, so nothing of
 * a half-made event stays and no id is lost. A connect that failed is tried
 * again by the next call that needs the store. No diagnostic carries the
 * password.
 *
 * Calls out of order fail and roll back whatever was open; the one exception
 * is database_getEventId with a transaction still open (its event was given
 * up before the add), which rolls the stale transaction back, says so in one
 * line, and starts afresh with the same id. "sqlite::memory:" names a store
 * that lives in the connection (for benchmarks). The calls are safe from
 * several threads, but one process makes one event at a time; a child made
 * by fork() opens a connection of its own.
 */
#ifndef DATABASE_H
#define DATABASE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the caller's event id buffer: at most 49 characters and the
 * terminator. */
#define DATABASE_EVENT_ID_SIZE 50

/* Opens the store and creates the schema when absent. The user and the
 * password are used where the store needs credentials (PostgreSQL, unless
 * its URL names a user); SQLite ignores them. */
int database_connect(const char* user, const char* password);

/* Begins the event's transaction, taking the write lock (a busy store is
 * waited for, for a bounded time), and writes the current event id as
 * decimal text into eventId, a buffer of DATABASE_EVENT_ID_SIZE bytes. */
int database_getEventId(char* eventId);

/* Advances the current event id by one inside the open transaction. */
int database_incrementEventId(void);

/* Inserts the record inside the open transaction and commits it durably. */
int database_addEvent(const char* eventId, const char* objName, const char* objKey,
                      const char* objVerb, const char* priority, const char* comment);

/* 1 when the last database_addEvent failed with its outcome unknown: the
 * answer to its commit was lost and the store could not learn, within the
 * time allowed, whether the event was stored (it may be). 0 after any other
 * outcome; every call but this one and database_disconnect resets it. The
 * time allowed is QV_EVENT_STORE_RESOLVE_SECONDS (whole seconds, 0 to
 * 3600; default 10): in it the store reaches the server again (any host its
 * address names) and looks the event up, so that a commit that took effect
 * is reported as stored and one that did not as failed. */
int database_lastOutcomeUnknown(void);

/* Closes the connection (abandoning an open transaction); the next call that
 * needs the store connects again with the last credentials. */
void database_disconnect(void);

#ifdef __cplusplus
}
#endif

#endif /* DATABASE_H */

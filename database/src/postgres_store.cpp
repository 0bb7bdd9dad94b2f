// postgres_store.cpp - the event store on a PostgreSQL server, through libpq.
//
// An event takes two round trips. The first, at the read, is one query
// message of plain statements: it begins the transaction, sets its limits
// with transaction-local settings, takes the store's event lock (a
// transaction-scoped advisory lock) and reads the counter row with
// SELECT ... FOR UPDATE. The second, at the add, is a pipeline of unnamed
// statements ending in one Sync: one statement advances the counter and
// inserts the event, and the commit follows. The event lock is held for one
// round trip plus the commit's flush. Nothing outlives a transaction on the
// server (no prepared statement, no session setting), so the store works
// through a pooler that hands each transaction to another server
// connection.
//
// Where the store's functions are there (database/sql/postgresql/
// functions.sql; the open creates them when it may), the lock and the read
// are one call of QUORVANE_NEXT_EVENT_ID() and the advance and the insert
// one call of QUORVANE_ADD_EVENT(): PL/pgSQL keeps the plans of their
// statements for the life of the server connection, so that what runs
// while the event lock is held is neither parsed nor planned again. Where
// they are not (a writer without the right to create them, tables whose
// text columns are not of a string type), the same statements go as plain
// SQL, with the same effect.
//
// The event lock makes every other process wait (at most kLockWaitMs, the
// transaction's lock_timeout) until this one commits or rolls back, so no
// two processes read the same id, and it is released only once the commit
// is durable and visible. The row lock stays, for any writer that does not
// take the event lock. Waiting on the event lock rather than on the row
// matters for speed: a process waiting for a row keeps the row's page
// pinned, which stops the page from being pruned, so with several
// processes the one-row counter table grew by a dead row version per event
// and every read scanned them all while holding the lock.
//
// Every wait on the network has a deadline: libpq's asynchronous calls
// with poll, connect_timeout, and for TCP keepalives and tcp_user_timeout.
// A connection that breaks, or stays silent past its deadline, is taken as
// lost and closed. Lost outside a transaction, the next call reconnects,
// waiting for a writable server within QV_EVENT_STORE_WAIT_SECONDS; lost
// during an add, the outcome is learnt on a new connection (and, when the
// server that now serves the store does not hold the event, it is stored
// there: under its id when still free, else under the next free id).
#include <libpq-fe.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "event_store.h"
#include "schema_sql.h"
#include "store_shape.h"

namespace qv::db {

namespace {

// Seconds a connect waits for each server it tries; the URL may set its own
// connect_timeout. libpq waits at least 2 s.
constexpr int kConnectTimeoutSeconds = 10;
constexpr int kShortestConnectSeconds = 2;
constexpr const char* kApplicationName = "quorvane_events";

// For TCP addresses (libpq ignores them on Unix sockets), unless the URL
// sets its own: an idle connection is probed after 5 s, every 2 s, three
// times, and one whose data goes unacknowledged for 10 s is dropped, so that
// a dead path shows as a lost connection instead of a silent one.
constexpr const char* kNetworkDefaults[][2] = {{"keepalives", "1"},
                                               {"keepalives_idle", "5"},
                                               {"keepalives_interval", "2"},
                                               {"keepalives_count", "3"},
                                               {"tcp_user_timeout", "10000"}};

// The server ends a session left idle inside the event's transaction this
// long (a host hung or cut off between the read and the add), which frees
// the event lock for everyone else.
constexpr int kIdleInTransactionMs = 5000;

// How long a round trip may take beyond any lock wait the server was
// allowed; past it the connection is taken as lost.
constexpr long kAnswerMs = 5000;
constexpr long kLockedAnswerMs = kLockWaitMs + kAnswerMs;

// The pauses between tries to reach a server: doubling from the first to
// the longest, each drawn from its upper half. A host that lost the answer
// to its commit tries more often than one that only waits to begin: it is
// rarely more than one try a host, and once the server is back it should
// take the event lock first, while its event's id is still free.
constexpr long kFirstPauseMs = 100;
constexpr long kLongestPauseMs = 1000;
constexpr long kFirstResolvePauseMs = 50;
constexpr long kLongestResolvePauseMs = 200;
// A host that had to wait for the server lets that much time pass once it
// is back before it goes on, so that the hosts resolving a lost commit are
// ahead of it at the event lock.
constexpr long kAfterWaitMs = 2 * kLongestResolvePauseMs;
// Once a wait has run out, a call tries to connect at most this often.
constexpr long kExpiredTryGapMs = 1000;

// Serialises processes that create the schema at once (a concurrent CREATE
// TABLE IF NOT EXISTS of the same table can fail on the catalog's unique
// index). Any fixed key will do; this one spells "QVEV".
constexpr const char* kSchemaLockKey = "1364608342";

constexpr const char* kSchemaExists =
    "SELECT to_regclass('QUORVANE_EVENTS') IS NOT NULL"
    " AND to_regclass('QUORVANE_CURRENT_EVENT_ID') IS NOT NULL";
constexpr const char* kCounterRows = "SELECT count(*) FROM QUORVANE_CURRENT_EVENT_ID";

// What the catalog says of a table ($1, found through the search_path):
// its columns, with whether each holds integers exactly, and whether
// EVENT_ID alone is the key of a valid unique index that is not partial
// (a primary key is one).
constexpr const char* kTableColumns =
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod),"
    " (a.atttypid IN ('int2'::regtype, 'int4'::regtype, 'int8'::regtype)"
    // numeric only with a scale of 0: a bare numeric holds fractions too.
    "  OR (a.atttypid = 'numeric'::regtype AND a.atttypmod >= 4"
    "      AND ((a.atttypmod - 4) & 65535) = 0))"
    " FROM pg_attribute a WHERE a.attrelid = to_regclass($1) AND a.attnum > 0"
    " AND NOT a.attisdropped ORDER BY a.attnum";
constexpr const char* kIdUnique =
    "SELECT EXISTS (SELECT 1 FROM pg_index i JOIN pg_attribute a"
    " ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0]"
    " WHERE i.indrelid = to_regclass($1) AND i.indisunique AND i.indisvalid"
    " AND i.indpred IS NULL AND i.indexprs IS NULL AND i.indnkeyatts = 1"
    " AND upper(a.attname) = 'EVENT_ID')";
constexpr const char* kCounterValues =
    "SELECT CURRENT_EVENT_ID::text FROM QUORVANE_CURRENT_EVENT_ID LIMIT 2";

// After a lost answer to a commit: the event's row, if any, and the
// counter, read in one snapshot once the event lock is ours (so the
// transaction that sent the commit has ended, one way or the other), and
// whether the server is a standby (which may not have everything yet).
constexpr const char* kLookUpEvent =
    "SELECT (SELECT CURRENT_EVENT_ID::text FROM QUORVANE_CURRENT_EVENT_ID LIMIT 1),"
    " e.EVENT_ID IS NOT NULL, e.OBJ_NAME, e.OBJ_KEY, e.OBJ_VERB, e.PRIORITY, e.COMMENT,"
    " e.CREATED_AT, pg_is_in_recovery()"
    " FROM (SELECT 1) AS one LEFT JOIN QUORVANE_EVENTS AS e ON e.EVENT_ID = $1";

// The event lock's two keys: a fixed class (the key of the schema lock, in
// the two-key space, which is apart from the one-key space) and the counter
// table's oid, so that stores in other schemas do not wait for each other.
constexpr const char* kLockEvents =
    "SELECT pg_advisory_xact_lock(1364608342,"
    " 'QUORVANE_CURRENT_EVENT_ID'::regclass::oid::integer)";
constexpr const char* kReadId = "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID FOR UPDATE";

// The transaction's limits, local to it: the lock wait ($1 ms), the idle
// time inside it ($2 ms), the statement time ($3 ms; null keeps what the
// server says), and a durable commit even where the server's default says
// otherwise. For the rarer transactions; an event's own sets the same with
// plain SET LOCAL statements, which cost the server less.
constexpr const char* kTransactionSettings =
    "SELECT set_config('lock_timeout', $1, true),"
    " set_config('idle_in_transaction_session_timeout', $2, true),"
    " set_config('statement_timeout', COALESCE($3, current_setting('statement_timeout')), true),"
    " CASE WHEN current_setting('synchronous_commit') = 'off'"
    " THEN set_config('synchronous_commit', 'on', true) END";

// Sets the counter to $1 and inserts the event ($2...) once for each
// counter row it set: sent ahead of the commit without waiting for an
// answer, it stores nothing when the advance sets no row (the command tag
// says "INSERT 0 0"), and two rows would share an id, which the key of the
// events table refuses.
constexpr const char* kAdvanceAndInsert =
    "WITH advanced AS (UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = $1 RETURNING 1)"
    " INSERT INTO QUORVANE_EVENTS (EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT,"
    " CREATED_AT) SELECT $2, $3, $4, $5, $6, $7, $8 FROM advanced";
// The store again of an event whose commit was cut, in the look-up's
// transaction: as kAdvanceAndInsert, but the counter advances to $1 only
// from $9, the value the look-up read, so that a counter someone else has
// moved since is never set back (the command tag then says "INSERT 0 0").
constexpr const char* kAdvanceFromAndInsert =
    "WITH advanced AS (UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = $1"
    " WHERE CURRENT_EVENT_ID = $9 RETURNING 1)"
    " INSERT INTO QUORVANE_EVENTS (EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT,"
    " CREATED_AT) SELECT $2, $3, $4, $5, $6, $7, $8 FROM advanced";
// The store's functions (functions.sql), when the role may call them: $1
// and $2 their signatures (kNextEventIdFunction, kAddEventFunction).
constexpr const char* kFunctionsUsable =
    "SELECT COALESCE(has_function_privilege(to_regprocedure($1), 'EXECUTE') AND"
    " has_function_privilege(to_regprocedure($2), 'EXECUTE'), false)";
constexpr const char* kCallNextEventId = "SELECT * FROM QUORVANE_NEXT_EVENT_ID()";
constexpr const char* kCallAddEvent = "SELECT QUORVANE_ADD_EVENT($1, $2, $3, $4, $5, $6, $7, $8)";
constexpr const char* kIsStandby = "SELECT pg_is_in_recovery()";
// A server that turned into a standby under an open connection.
constexpr const char* kReadOnlyTransaction = "25006";

struct ResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// Notices (such as "relation already exists, skipping") are not failures
// and must not reach standard error.
void ignoreNotice(void*, const char*) {}

long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void pauseMs(long ms) {
    timespec wait{ms / 1000, (ms % 1000) * 1'000'000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// The connect timeout for a try with leftMs to go (none: a single try).
int connectSeconds(long leftMs) {
    if (leftMs <= 0) return kConnectTimeoutSeconds;
    return static_cast<int>(std::clamp((leftMs + 999) / 1000, long{kShortestConnectSeconds},
                                       long{kConnectTimeoutSeconds}));
}

// A try that has no deadline of its own: a single one, with the full
// connect timeout.
constexpr long kNoDeadline = -1;

// The connect timeout for a try that should end by deadlineMs: the
// shortest once the time is up.
int connectSecondsBy(long deadlineMs) {
    if (deadlineMs == kNoDeadline) return kConnectTimeoutSeconds;
    return connectSeconds(std::max(deadlineMs - monotonicMs(), 1L));
}

// Capped exponential back-off with jitter, so that hosts that lost the
// server together do not all come back at the same moment.
class Backoff {
  public:
    Backoff(long firstMs, long longestMs)
        : next_(firstMs), longest_(longestMs),
          random_(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(monotonicMs())) {}
    long next() {
        long pause = next_;
        next_ = std::min(next_ * 2, longest_);
        return std::uniform_int_distribution<long>(pause / 2, pause)(random_);
    }

  private:
    long next_;
    long longest_;
    std::minstd_rand random_;
};

// What this process learnt of its store's servers, across connections: a
// wait that ran out (or a connection silent past its deadline) makes later
// calls fail at once, with one short try at most every kExpiredTryGapMs,
// until a connection succeeds. The calls layer serialises the calls.
struct Reachability {
    std::string url;
    bool expired = false;
    long lastTryMs = 0;
    std::string why; // what made the wait run out
};

Reachability& reachability(const std::string& url) {
    static Reachability seen;
    if (seen.url != url) seen = Reachability{url, false, 0, ""};
    return seen;
}

bool hasSqlState(const Result& r, const char* state) {
    const char* found = r != nullptr ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    return found != nullptr && std::strcmp(found, state) == 0;
}

// Waits until the connection's socket is ready for events, at most until
// deadlineMs.
bool waitReady(PGconn* conn, short events, long deadlineMs) {
    int fd = PQsocket(conn);
    if (fd < 0) return false;
    for (;;) {
        long left = deadlineMs - monotonicMs();
        if (left <= 0) return false;
        pollfd ready{fd, events, 0};
        int n = ::poll(&ready, 1, static_cast<int>(std::min(left, 60'000L)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Sends all that libpq holds for the server, within the deadline.
bool flushWithin(PGconn* conn, long deadlineMs) {
    for (;;) {
        int pending = PQflush(conn);
        if (pending == 0) return true;
        if (pending < 0 || !waitReady(conn, POLLIN | POLLOUT, deadlineMs) ||
            PQconsumeInput(conn) != 1) {
            return false;
        }
    }
}

// The next result within the deadline: null at the end of a statement's
// results, when the connection failed (PQstatus says so), or with late set
// when the deadline passed first.
PGresult* resultWithin(PGconn* conn, long deadlineMs, bool& late) {
    while (PQisBusy(conn) == 1) {
        if (!waitReady(conn, POLLIN, deadlineMs)) {
            late = true;
            return nullptr;
        }
        if (PQconsumeInput(conn) != 1) break;
    }
    return PQgetResult(conn);
}

// How a round trip went: every statement done; one refused by the server
// (the connection is fine, the rest was skipped); the connection broke; no
// answer came by the deadline (the connection must be taken as lost).
enum class Ran { Done, Refused, Lost, Late };

bool gone(Ran ran) { return ran == Ran::Lost || ran == Ran::Late; }

// One statement of a round trip, with its parameters as text.
struct Step {
    const char* sql;
    int paramCount;
    const char* const* params;
    ExecStatusType expected;
    const char* what;
};

// Sends the steps as one pipeline on conn (in non-blocking mode) and reads
// their results into results (one per step, null for a step whose result
// never came), all by deadlineMs. A step that fails makes the server skip
// the rest; error describes the first failure, or how the connection was
// lost.
Ran runSteps(PGconn* conn, const Step* steps, Result* results, std::size_t N, long deadlineMs,
             std::string& error) {
    bool sent = PQenterPipelineMode(conn) == 1;
    for (std::size_t i = 0; i < N && sent; ++i) {
        sent = PQsendQueryParams(conn, steps[i].sql, steps[i].paramCount, nullptr, steps[i].params,
                                 nullptr, nullptr, 0) == 1;
    }
    sent = sent && PQpipelineSync(conn) == 1;
    bool late = false;
    if (sent && !flushWithin(conn, deadlineMs)) late = PQstatus(conn) == CONNECTION_OK;
    Ran ran = Ran::Done;
    bool flowing = sent && !late;
    for (std::size_t i = 0; i < N && flowing; ++i) {
        results[i].reset(resultWithin(conn, deadlineMs, late));
        if (results[i] == nullptr) {
            flowing = false;
            break;
        }
        // Each step's results end with a null.
        while (PGresult* extra = resultWithin(conn, deadlineMs, late)) PQclear(extra);
        if (late) flowing = false;
        if (ran == Ran::Done && PQresultStatus(results[i].get()) != steps[i].expected) {
            ran = Ran::Refused;
            error = std::string(steps[i].what) + ": " + PQresultErrorMessage(results[i].get());
        }
    }
    if (flowing) {
        Result sync(resultWithin(conn, deadlineMs, late));
        flowing = sync != nullptr && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
    }
    if (flowing && PQexitPipelineMode(conn) == 1 && PQstatus(conn) == CONNECTION_OK) return ran;
    std::string how = late ? "the server did not answer in time" : PQerrorMessage(conn);
    if (!sent) {
        error = "cannot send the statements: " + how;
    } else if (ran == Ran::Done) {
        error = "the statements were not answered: " + how;
    }
    error += late ? " (the connection is taken as lost)" : " (the connection to the server is lost)";
    return late ? Ran::Late : Ran::Lost;
}

template <std::size_t N>
Ran runPipeline(PGconn* conn, const Step (&steps)[N], Result (&results)[N], long deadlineMs,
                std::string& error) {
    return runSteps(conn, steps, results, N, deadlineMs, error);
}

// Runs statements that take no parameters as one query message on conn by
// deadlineMs, into results (one per statement, null for those that did not
// run): the server parses and plans each in turn, after the one before it
// ran, and a statement it refuses ends the message. steps name what each
// statement is for; with none given, a failure is named by what.
Ran runScript(PGconn* conn, const char* sql, const Step* steps, Result* results, std::size_t N,
              long deadlineMs, const char* what, std::string& error) {
    bool late = false;
    if (PQsendQuery(conn, sql) != 1 || !flushWithin(conn, deadlineMs)) {
        error = std::string(what) + ": " + PQerrorMessage(conn);
        // A send that ran past its deadline on a connection that stands is
        // a silent path, as an answer that does not come is.
        return PQstatus(conn) == CONNECTION_OK ? Ran::Late : Ran::Lost;
    }
    Ran ran = Ran::Done;
    std::size_t i = 0;
    for (; Result r{resultWithin(conn, deadlineMs, late)}; ++i) {
        ExecStatusType status = PQresultStatus(r.get());
        bool ok = i < N ? status == steps[i].expected
                        : status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (ran == Ran::Done && !ok) {
            ran = Ran::Refused;
            error =
                std::string(i < N ? steps[i].what : what) + ": " + PQresultErrorMessage(r.get());
        }
        if (i < N) results[i] = std::move(r);
    }
    if (!late && PQstatus(conn) == CONNECTION_OK) {
        if (ran == Ran::Done && N > 0 && i != N) {
            error = std::string(what) + ": " + std::to_string(i) + " results came for " +
                    std::to_string(N) + " statements";
            ran = Ran::Refused;
        }
        return ran;
    }
    error = std::string(what) + ": " +
            (late ? "the server did not answer in time (the connection is taken as lost)"
                  : PQerrorMessage(conn));
    return late ? Ran::Late : Ran::Lost;
}

// The statements of steps, none of them with parameters, as one text.
std::string scriptOf(const Step* steps, std::size_t N) {
    std::string sql;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) sql += "; ";
        sql += steps[i].sql;
    }
    return sql;
}

// Advances the counter to next, inserts record and commits, in one round
// trip on conn, whose open transaction holds the event lock: through
// QUORVANE_ADD_EVENT() with functions, else with the plain statement.
Ran commitEvent(PGconn* conn, const EventRecord& record, EventId next, bool functions,
                std::string& error) {
    std::string nextText = std::to_string(next);
    std::string id = std::to_string(record.id);
    const char* fields[] = {nextText.c_str(), id.c_str(),      record.objName, record.objKey,
                            record.objVerb,   record.priority, record.comment, record.createdAt};
    Result results[2];
    Ran ran = runPipeline(conn,
                          {{functions ? kCallAddEvent : kAdvanceAndInsert, 8, fields,
                            functions ? PGRES_TUPLES_OK : PGRES_COMMAND_OK,
                            "cannot advance the event id and insert the event"},
                           {"COMMIT", 0, nullptr, PGRES_COMMAND_OK, "cannot commit the event"}},
                          results, monotonicMs() + kAnswerMs, error);
    if (ran != Ran::Done) return ran;
    // The commit ended a transaction that changed nothing.
    const PGresult* added = results[0].get();
    const bool one = functions
                         ? PQntuples(added) == 1 && std::strcmp(PQgetvalue(added, 0, 0), "1") == 0
                         : std::strcmp(PQcmdTuples(results[0].get()), "1") == 0;
    if (!one) {
        error =
            "cannot advance the event id: the counter row of QUORVANE_CURRENT_EVENT_ID was "
            "not updated";
        return Ran::Refused;
    }
    // A transaction that had failed ends in a ROLLBACK even when asked to
    // commit.
    if (std::strcmp(PQcmdStatus(results[1].get()), "COMMIT") != 0) {
        error = "the server rolled the event back instead of committing it";
        return Ran::Refused;
    }
    return ran;
}

// Stores record under record.id on conn, whose open transaction holds the
// event lock and read the counter at record.id, and commits, in one round
// trip by deadlineMs. Refused, with nothing stored, when the counter no
// longer stands there. passing tells a refusal that a later try may not
// meet: a counter moved meanwhile, a server that takes no writes (one
// turned standby).
Ran storeAgain(PGconn* conn, const EventRecord& record, long deadlineMs, bool& passing,
               std::string& error) {
    passing = false;
    if (record.id == std::numeric_limits<EventId>::max()) {
        error = "the counter is at its largest value";
        return Ran::Refused;
    }
    const std::string next = std::to_string(record.id + 1);
    const std::string id = std::to_string(record.id);
    const char* fields[] = {next.c_str(),     id.c_str(),      record.objName,
                            record.objKey,    record.objVerb,  record.priority,
                            record.comment,   record.createdAt, id.c_str()};
    Result results[2];
    Ran ran = runPipeline(conn,
                          {{kAdvanceFromAndInsert, 9, fields, PGRES_COMMAND_OK,
                            "cannot advance the event id and insert the event"},
                           {"COMMIT", 0, nullptr, PGRES_COMMAND_OK, "cannot commit the event"}},
                          results, deadlineMs, error);
    passing = hasSqlState(results[0], kReadOnlyTransaction);
    if (ran != Ran::Done) return ran;
    if (std::strcmp(PQcmdTuples(results[0].get()), "1") != 0) {
        error = "the counter no longer stands at " + id + ": another writer has moved it";
        passing = true;
        return Ran::Refused;
    }
    if (std::strcmp(PQcmdStatus(results[1].get()), "COMMIT") != 0) {
        error = "the server rolled the event back instead of committing it";
        return Ran::Refused;
    }
    return ran;
}

class PostgresStore final : public EventStore {
  public:
    PostgresStore(const StoreConfig& config, const Credentials& credentials)
        : url_(config.target), credentials_(credentials) {}
    ~PostgresStore() override {
        if (!credentials_.password.empty()) {
            explicit_bzero(credentials_.password.data(), credentials_.password.size());
        }
        close();
    }

    // Opens a connection to a writable server. When none can be reached
    // (no answer, a server starting or stopping, a standby), tries again
    // with a capped back-off within the wait time, telling once what it
    // waits for; a server that answers but refuses (a wrong password, a
    // store of the wrong shape) fails at once. Once a wait has run out,
    // later opens make one short try at most every kExpiredTryGapMs until
    // one succeeds.
    bool open(std::string& error) override {
        close();
        if (!readUrl(error)) return false;
        std::string refusal;
        const int seconds = waitSecondsFromEnvironment(refusal);
        const std::string within = std::to_string(seconds) + " s";
        Reachability& seen = reachability(url_);
        if (seconds > 0 && seen.expired) {
            long now = monotonicMs();
            if (now - seen.lastTryMs < kExpiredTryGapMs) {
                error = "no writable server since " + seen.why +
                        "; the next try comes within a second";
                return false;
            }
            seen.lastTryMs = now;
            Attempt attempt = attemptOpen(now + kShortestConnectSeconds * 1000L, error);
            if (attempt == Attempt::Opened) seen.expired = false;
            if (attempt == Attempt::Unreachable) error += "; no writable server since " + seen.why;
            return attempt == Attempt::Opened;
        }
        const long deadline = monotonicMs() + seconds * 1000L;
        Backoff backoff(kFirstPauseMs, kLongestPauseMs);
        for (bool told = false;;) {
            Attempt attempt = attemptOpen(seconds > 0 ? deadline : kNoDeadline, error);
            seen.lastTryMs = monotonicMs();
            if (attempt == Attempt::Opened) {
                seen.expired = false;
                if (told) pauseMs(kAfterWaitMs);
                return true;
            }
            if (attempt == Attempt::Refused) return false;
            long left = deadline - monotonicMs();
            if (left <= 0) {
                if (seconds > 0) {
                    seen.expired = true;
                    seen.why = "a wait of " + within + " ran out";
                    error += "; no writable server within " + within;
                }
                if (!refusal.empty()) error += "; " + refusal;
                return false;
            }
            if (!told) {
                tell("waiting up to " + within + " for a writable server: " + error +
                     (refusal.empty() ? "" : "; " + refusal));
                told = true;
            }
            pauseMs(std::min(backoff.next(), left));
        }
    }

    // Begins the event's transaction, sets its limits, takes the event lock
    // and reads the counter, in one query message: no parameters, and a
    // message of plain statements costs the server less than as many
    // parsed, bound and described one by one. The settings are statements
    // of their own ahead of the lock (the lock timeout must be in force when
    // the lock is waited for), so that only the read runs while the lock is
    // held; the read is a statement after the lock (in the function too), so
    // that its snapshot shows the commit of the lock's last holder.
    bool beginAndReadId(EventId& id, std::string& error) override {
        static const std::string lockLimit =
            "SET LOCAL lock_timeout = " + std::to_string(kLockWaitMs);
        static const std::string idleLimit = "SET LOCAL idle_in_transaction_session_timeout = " +
                                             std::to_string(kIdleInTransactionMs);
        // The durable commit is asked for in every transaction: through a
        // pooler, each may run on a server connection whose session another
        // client set otherwise.
        static const Step steps[] = {
            {"BEGIN", 0, nullptr, PGRES_COMMAND_OK, "cannot begin the event transaction"},
            {lockLimit.c_str(), 0, nullptr, PGRES_COMMAND_OK, "cannot set the lock timeout"},
            {idleLimit.c_str(), 0, nullptr, PGRES_COMMAND_OK, "cannot set the idle timeout"},
            {"SET LOCAL synchronous_commit = on", 0, nullptr, PGRES_COMMAND_OK,
             "cannot set synchronous_commit"},
            {kLockEvents, 0, nullptr, PGRES_TUPLES_OK, "cannot take the event lock"},
            {kReadId, 0, nullptr, PGRES_TUPLES_OK, "cannot read the current event id"}};
        constexpr std::size_t kAll = std::size(steps);
        static const std::string plain = scriptOf(steps, kAll);
        // With the functions: the settings, then the lock and the read in one
        // call, which returns the counter rows as the read does.
        static const Step called[] = {steps[0],
                                      steps[1],
                                      steps[2],
                                      steps[3],
                                      {kCallNextEventId, 0, nullptr, PGRES_TUPLES_OK,
                                       "cannot take the event lock and read the current event id"}};
        constexpr std::size_t kCalled = std::size(called);
        static const std::string call = scriptOf(called, kCalled);
        Result results[kAll];
        const bool ok =
            functions_
                ? script(call, called, results, kCalled, monotonicMs() + kLockedAnswerMs, error)
                : script(plain, steps, results, kAll, monotonicMs() + kLockedAnswerMs, error);
        return ok && readCounter(results[(functions_ ? kCalled : kAll) - 1], id, error);
    }

    // Only noted: the advance goes out with the insert and the commit.
    bool advanceCounter(EventId next, std::string&) override {
        next_ = next;
        return true;
    }

    CommitOutcome insertAndCommit(const EventRecord& record, std::string& error) override {
        if (conn_ == nullptr) {
            error = "there is no connection to the server";
            return CommitOutcome::NotStored;
        }
        Ran ran = commitEvent(conn_, record, next_, functions_, error);
        if (ran == Ran::Done) return CommitOutcome::Stored;
        // Refused by the server on a connection that stays: the
        // transaction ended unstored.
        if (!gone(ran)) return CommitOutcome::NotStored;
        // The connection went while the commit may have gone out with the
        // insert: only the server can tell whether it took effect.
        lose(ran);
        return resolveLostCommit(record, error);
    }

    void rollback() override {
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return;
        PGTransactionStatusType status = PQtransactionStatus(conn_);
        if (status == PQTRANS_IDLE) return;
        if (status == PQTRANS_ACTIVE || status == PQTRANS_UNKNOWN) {
            lose(Ran::Lost);
            return;
        }
        std::string ignored;
        Result results[1];
        pipeline({{"ROLLBACK", 0, nullptr, PGRES_COMMAND_OK, "cannot roll back"}}, results,
                 monotonicMs() + kAnswerMs, ignored);
    }

    bool usable() const override {
        return conn_ != nullptr && !broken_ && PQstatus(conn_) == CONNECTION_OK;
    }

  private:
    enum class Attempt { Opened, Unreachable, Refused };

    void close() {
        if (conn_ != nullptr) PQfinish(conn_);
        conn_ = nullptr;
    }

    // The connection is of no more use: closed at once, so that the
    // server's side ends too. One silent past its deadline counts as a
    // wait that ran out: the next calls do not wait for the server again.
    void lose(Ran how) {
        broken_ = true;
        close();
        if (how == Ran::Late) {
            Reachability& seen = reachability(url_);
            seen.expired = true;
            seen.lastTryMs = monotonicMs();
            seen.why = "a connection stayed silent past its deadline";
        }
    }

    // One try at a connection that is ready for events, to end by
    // deadlineMs (kNoDeadline: none) as far as libpq's whole seconds allow:
    // Unreachable when no writable server could be reached (error says
    // why), Refused when one answered but the store cannot be used there.
    // After a failed connect, whether the server answers at all is asked
    // only within the time left: with none left it counts as not
    // answering, so that a wait ends within its window even against an
    // address that answers nothing. A server that answers that question
    // either refused this client (its password, its database, the
    // server's access rules), or was starting up or stopping when the
    // connect came and is ready by now: a second connect, and the question
    // again, tell the two apart, as a refusal is made again.
    Attempt attemptOpen(long deadlineMs, std::string& error) {
        close();
        broken_ = false;
        conn_ = connectNew(connectSecondsBy(deadlineMs), error);
        for (int refusals = 0; conn_ == nullptr; ++refusals) {
            if (wantsWritable_) return Attempt::Unreachable;
            if (deadlineMs != kNoDeadline && deadlineMs <= monotonicMs()) {
                return Attempt::Unreachable;
            }
            if (!serverAnswers(connectSecondsBy(deadlineMs))) return Attempt::Unreachable;
            if (refusals == 1) return Attempt::Refused;
            conn_ = connectNew(connectSecondsBy(deadlineMs), error);
        }
        Result standby = run(kIsStandby, 0, nullptr, PGRES_TUPLES_OK,
                             "cannot learn whether the server takes writes", error);
        if (standby != nullptr && std::strcmp(PQgetvalue(standby.get(), 0, 0), "t") == 0) {
            error = "the server is a standby, which takes no writes";
            close();
            return Attempt::Unreachable;
        }
        if (standby != nullptr && checkSchema(true, error) && ensureSchema(error) &&
            checkSchema(false, error) && ensureFunctions(error)) {
            return Attempt::Opened;
        }
        bool lost = broken_;
        close();
        return lost ? Attempt::Unreachable : Attempt::Refused;
    }

    // The keywords of a connection to the store's address, with the
    // credentials unless the URL names its own user. Later keywords win
    // over earlier ones, and the URL comes last: what the URL sets itself
    // stays as the URL says.
    struct ConnectParams {
        std::string timeout;
        std::vector<const char*> keys;
        std::vector<const char*> values;
    };
    void connectParams(int timeoutSeconds, ConnectParams& p) const {
        auto add = [&](const char* key, const char* value) {
            p.keys.push_back(key);
            p.values.push_back(value);
        };
        if (!urlNamesUser_) {
            if (!credentials_.user.empty()) add("user", credentials_.user.c_str());
            if (!credentials_.password.empty()) add("password", credentials_.password.c_str());
        }
        p.timeout = std::to_string(timeoutSeconds);
        add("connect_timeout", p.timeout.c_str());
        for (const auto& setting : kNetworkDefaults) add(setting[0], setting[1]);
        add("fallback_application_name", kApplicationName);
        add("dbname", url_.c_str());
        add(nullptr, nullptr);
    }

    // A new connection in non-blocking mode (libpq tries each host the
    // address names in turn). Null, with the reason in error, when none is
    // made.
    PGconn* connectNew(int timeoutSeconds, std::string& error) const {
        ConnectParams params;
        connectParams(timeoutSeconds, params);
        PGconn* conn = PQconnectdbParams(params.keys.data(), params.values.data(), 1);
        if (conn == nullptr) {
            error = "cannot connect: out of memory";
            return nullptr;
        }
        if (PQstatus(conn) != CONNECTION_OK || PQsetnonblocking(conn, 1) != 0) {
            error = std::string("cannot connect: ") + PQerrorMessage(conn);
            PQfinish(conn);
            return nullptr;
        }
        PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
        return conn;
    }

    // Whether a server at the address answers at all (it may still refuse
    // this role or database): a failed connect to one that does is not
    // worth waiting for.
    bool serverAnswers(int timeoutSeconds) const {
        ConnectParams params;
        connectParams(timeoutSeconds, params);
        return PQpingParams(params.keys.data(), params.values.data(), 1) == PQPING_OK;
    }

    // What a look-up after a lost commit showed.
    enum class Found {
        NoAnswer, // the server could not be asked, or its answer settles nothing
        Stored,   // the event's row under the id, with its texts
        Absent,   // not there, on a server that takes writes: free is the next free id
        NoFreeId, // not there, but the counter cannot be read
        Unknown,  // no row under the id, but the counter past it (or unreadable)
    };
    struct LookedUp {
        Found found = Found::NoAnswer;
        EventId free = -1;     // the counter, when it could be read
        std::string taken;     // why the event cannot have the id it was looked up with
    };

    // The answer to the commit of record was lost with the connection
    // (error says how). Within the time allowed, reaches a server again,
    // waits for the event lock (which the transaction that sent the commit
    // held until it ended) and looks the event up under the id its commit
    // went out with. Its row there with the same texts means stored: it is
    // never stored twice. Absent on a server that takes writes (another
    // event's row under the id, or no row and the counter not past it), it
    // is stored there and then, in the look-up's transaction and so under
    // the lock, under the next free id: its own when nobody took it, else
    // the counter's, which the platform log is told. When the answer to
    // that commit is lost too, the event is looked up under the id it went
    // out with. What settles nothing (no connection, no answer in time, a
    // standby's answer, a server that turned standby, a counter that
    // another writer moved under the store) is tried again until the time
    // runs out: then the outcome is unknown, or "not stored" when no commit
    // went out since the event was found absent. error is extended with
    // what was learnt.
    CommitOutcome resolveLostCommit(const EventRecord& record, std::string& error) {
        std::string refusal;
        const int seconds = resolveSecondsFromEnvironment(refusal);
        if (!refusal.empty()) error += "; " + refusal;
        const long deadline = monotonicMs() + seconds * 1000L;
        // The event as its last commit went out, and whether that commit
        // may have taken effect.
        EventRecord sent = record;
        bool maybeStored = true;
        std::string moved; // why the event is not stored under its own id
        std::string last = "it was not asked";
        Backoff backoff(kFirstResolvePauseMs, kLongestResolvePauseMs);
        for (;;) {
            long left = deadline - monotonicMs();
            if (left <= 0) break;
            std::string why;
            PGconn* conn = connectNew(connectSeconds(left), why);
            if (conn != nullptr) {
                LookedUp seen = lookUp(conn, sent, deadline, why);
                // Known absent, and nothing sent since: still absent.
                if (seen.found == Found::Unknown && !maybeStored) {
                    seen.found = seen.free >= 0 ? Found::Absent : Found::NoFreeId;
                }
                EventRecord again = record;
                Ran ran = Ran::Lost;
                bool passing = false;
                if (seen.found == Found::Absent) {
                    again.id = seen.free;
                    if (again.id != record.id && moved.empty()) moved = seen.taken;
                    ran = storeAgain(conn, again, deadline + kAnswerMs, passing, why);
                    maybeStored = gone(ran);
                    if (maybeStored) sent = again;
                }
                PQfinish(conn);
                if (seen.found == Found::Stored || ran == Ran::Done) {
                    reachability(url_).expired = false;
                    return stored(record, seen.found == Found::Stored ? sent.id : again.id, moved,
                                  seen.found == Found::Stored, error);
                }
                if (seen.found == Found::NoFreeId || (ran == Ran::Refused && !passing)) {
                    error += "; asked again, the server does not hold the event, and storing it "
                             "again failed: " +
                             why;
                    return CommitOutcome::NotStored;
                }
                if (seen.found == Found::Unknown) {
                    last = why;
                    break;
                }
            }
            last = why;
            long pause = std::min(backoff.next(), deadline - monotonicMs());
            if (pause > 0) pauseMs(pause);
        }
        const std::string within = std::to_string(seconds) + " s (" + last + ")";
        if (!maybeStored) {
            error += "; asked again, the server does not hold the event, and it could not be "
                     "stored again within " +
                     within;
            return CommitOutcome::NotStored;
        }
        error += "; whether the server stored it is unknown: it could not be learnt within " +
                 within;
        return CommitOutcome::Unknown;
    }

    // The event of record is stored under id (found there, or stored there
    // now): error says how, and one under another id than the one it was
    // read with is told at once, with why (moved).
    CommitOutcome stored(const EventRecord& record, EventId id, const std::string& moved,
                         bool found, std::string& error) {
        const std::string as = std::to_string(id);
        if (id == record.id) {
            error += found ? "; asked again, the server holds the event: it is stored"
                           : "; asked again, the server does not hold the event and its id is "
                             "still free: it is stored now";
            return CommitOutcome::Stored;
        }
        const std::string read = std::to_string(record.id);
        tell("event " + read + " is stored as event " + as +
             ": the answer to its commit was lost, and the server now serving the store did not "
             "hold it, while " +
             moved + "; it went under the next free id");
        error += "; asked again, the server does not hold the event and " + moved +
                 ": it is stored as event " + as;
        return CommitOutcome::Stored;
    }

    // One look-up of record under its id on conn, in a transaction of its
    // own that waits for the event lock until deadlineMs (and keeps it, for
    // the event to be stored again under the lock).
    LookedUp lookUp(PGconn* conn, const EventRecord& record, long deadlineMs, std::string& why) {
        LookedUp seen;
        long left = deadlineMs - monotonicMs();
        if (left <= 0) {
            why = "no time was left to ask";
            return seen;
        }
        const std::string leftMs = std::to_string(left);
        const std::string idleMs = std::to_string(kIdleInTransactionMs);
        const char* settings[] = {leftMs.c_str(), idleMs.c_str(), leftMs.c_str()};
        const std::string id = std::to_string(record.id);
        const char* params[] = {id.c_str()};
        Result results[4];
        if (runPipeline(conn,
                        {{"BEGIN", 0, nullptr, PGRES_COMMAND_OK, "cannot begin"},
                         {kTransactionSettings, 3, settings, PGRES_TUPLES_OK,
                          "cannot set the transaction up"},
                         {kLockEvents, 0, nullptr, PGRES_TUPLES_OK, "cannot take the event lock"},
                         {kLookUpEvent, 1, params, PGRES_TUPLES_OK, "cannot look the event up"}},
                        results, deadlineMs + kAnswerMs, why) != Ran::Done) {
            return seen;
        }
        const PGresult* r = results[3].get();
        if (PQntuples(r) != 1) {
            why = "cannot look the event up: no row came back";
            return seen;
        }
        const bool present = std::strcmp(PQgetvalue(r, 0, 1), "t") == 0;
        if (present) {
            const char* texts[] = {record.objName,  record.objKey,  record.objVerb,
                                   record.priority, record.comment, record.createdAt};
            bool same = true;
            for (int i = 0; i < 6; ++i) {
                bool null = PQgetisnull(r, 0, i + 2) != 0;
                same = same && (texts[i] == nullptr
                                    ? null
                                    : !null && std::strcmp(texts[i], PQgetvalue(r, 0, i + 2)) == 0);
            }
            if (same) {
                seen.found = Found::Stored;
                return seen;
            }
        }
        // A standby may not have the latest commits yet: only a server that
        // takes writes tells that an event is absent.
        if (std::strcmp(PQgetvalue(r, 0, 8), "t") == 0) {
            why = "the server asked is a standby, which may not hold every commit yet";
            return seen;
        }
        if (PQgetisnull(r, 0, 0) || !parseEventId(PQgetvalue(r, 0, 0), seen.free)) {
            seen.free = -1;
            why = "the event is not there, and the counter cannot be read";
            seen.found = present ? Found::NoFreeId : Found::Unknown;
            return seen;
        }
        if (present || seen.free <= record.id) {
            seen.found = Found::Absent;
            if (present) {
                seen.taken = "another event took id " + id + " meanwhile";
            } else if (seen.free < record.id) {
                seen.taken = "its counter stood at " + std::to_string(seen.free) +
                             ", short of id " + id;
            }
            return seen;
        }
        why = "the event is not there, but the counter is past its id (was it removed?)";
        seen.found = Found::Unknown;
        seen.taken = "the counter had passed id " + id;
        return seen;
    }

    // A column of a type that a text value is assigned to as the text's own
    // input would be: text, varchar or char, with or without a length.
    static bool isString(const ColumnShape& c) {
        return c.type == "text" || c.type == "bpchar" || c.type.rfind("character", 0) == 0;
    }

    // Whether an event goes through the store's functions: they are there
    // and the role may call them, else they are made (under the schema lock,
    // where no other host makes them at once, and only when still absent
    // there); they pass text values, which a column of another type than a
    // string one would take otherwise than the plain statement's untyped
    // values, so such tables keep the plain statements. A role that may not
    // make them keeps the plain statements too: that is no failure.
    bool ensureFunctions(std::string& error) {
        functions_ = false;
        if (!stringColumns_) return true;
        for (int pass = 0;; ++pass) {
            const char* const signatures[] = {kNextEventIdFunction, kAddEventFunction};
            Result usable = run(kFunctionsUsable, 2, signatures, PGRES_TUPLES_OK,
                                "cannot look for the store's functions", error);
            if (usable == nullptr) return false;
            functions_ = std::strcmp(PQgetvalue(usable.get(), 0, 0), "t") == 0;
            if (functions_ || pass > 0) return true;
            std::string refused;
            if (!underSchemaLock(kPostgresFunctionsSql, "cannot create the store's functions",
                                 refused)) {
                if (conn_ == nullptr) {
                    error = refused;
                    return false;
                }
                return true;
            }
        }
    }

    // The counter rows a query gave: exactly one, holding a usable id.
    static bool readCounter(const Result& r, EventId& id, std::string& error) {
        if (!checkCounterRows(PQntuples(r.get()), error)) return false;
        const char* text = PQgetisnull(r.get(), 0, 0) ? nullptr : PQgetvalue(r.get(), 0, 0);
        return checkCounterValue(text, true, id, error);
    }

    // The tables can keep the store's promises: EVENT_ID an integer and
    // unique, every column there, one counter row with a usable id. With
    // existingOnly (before the schema has run) a table that is absent
    // passes.
    bool checkSchema(bool existingOnly, std::string& error) {
        TableShape events, counter;
        if (!readShape(kEventsTable, events, error) || !readShape(kCounterTable, counter, error) ||
            !checkShapes(events, counter, existingOnly, error)) {
            return false;
        }
        if (existingOnly) return true;
        stringColumns_ = std::all_of(events.columns.begin(), events.columns.end(),
                                     [](const ColumnShape& c) { return c.integer || isString(c); });
        Result r =
            run(kCounterValues, 0, nullptr, PGRES_TUPLES_OK, "cannot read the counter table", error);
        EventId id = 0;
        return r != nullptr && readCounter(r, id, error);
    }

    bool readShape(const char* table, TableShape& shape, std::string& error) {
        const char* params[] = {table};
        Result columns = run(kTableColumns, 1, params, PGRES_TUPLES_OK,
                             "cannot read the shape of the tables", error);
        if (columns == nullptr) return false;
        for (int i = 0; i < PQntuples(columns.get()); ++i) {
            shape.columns.push_back({PQgetvalue(columns.get(), i, 0),
                                     PQgetvalue(columns.get(), i, 1),
                                     std::strcmp(PQgetvalue(columns.get(), i, 2), "t") == 0});
        }
        shape.exists = !shape.columns.empty();
        Result unique = run(kIdUnique, 1, params, PGRES_TUPLES_OK,
                            "cannot read the indexes of the tables", error);
        if (unique == nullptr) return false;
        shape.idUnique = std::strcmp(PQgetvalue(unique.get(), 0, 0), "t") == 0;
        return true;
    }

    // Whether the URL names a user of its own and asks for a server that
    // takes writes; a URL libpq cannot read is a failed open.
    bool readUrl(std::string& error) {
        char* message = nullptr;
        PQconninfoOption* options = PQconninfoParse(url_.c_str(), &message);
        if (options == nullptr) {
            error = std::string("the URL cannot be read: ") +
                    (message != nullptr ? message : "out of memory");
            PQfreemem(message);
            return false;
        }
        urlNamesUser_ = false;
        wantsWritable_ = false;
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (o->val == nullptr || *o->val == '\0') continue;
            if (std::strcmp(o->keyword, "user") == 0) urlNamesUser_ = true;
            if (std::strcmp(o->keyword, "target_session_attrs") == 0) {
                wantsWritable_ =
                    std::strcmp(o->val, "read-write") == 0 || std::strcmp(o->val, "primary") == 0;
            }
        }
        PQconninfoFree(options);
        return true;
    }

    // A round trip on the store's connection by deadlineMs. A connection
    // lost or silent is closed; a server that stopped taking writes under
    // it (a primary turned standby) is left for a new connection too.
    template <std::size_t N>
    bool pipeline(const Step (&steps)[N], Result (&results)[N], long deadlineMs,
                  std::string& error) {
        return pipeline(steps, results, N, deadlineMs, error);
    }
    bool pipeline(const Step* steps, Result* results, std::size_t count, long deadlineMs,
                  std::string& error) {
        if (conn_ == nullptr) {
            error = "there is no connection to the server";
            return false;
        }
        return settle(runSteps(conn_, steps, results, count, deadlineMs, error), results, count,
                      error);
    }

    // The statements of steps, sent as sql, one query message, on the
    // store's connection by deadlineMs; handled as pipeline does.
    bool script(const std::string& sql, const Step* steps, Result* results, std::size_t count,
                long deadlineMs, std::string& error) {
        if (conn_ == nullptr) {
            error = "there is no connection to the server";
            return false;
        }
        return settle(runScript(conn_, sql.c_str(), steps, results, count, deadlineMs,
                                "cannot begin the event", error),
                      results, count, error);
    }

    // After a round trip: a connection lost or silent is closed; a server
    // that stopped taking writes under it (a primary turned standby) is left
    // for a new connection too.
    bool settle(Ran ran, const Result* results, std::size_t count, std::string& error) {
        if (gone(ran)) lose(ran);
        if (ran == Ran::Refused) {
            for (std::size_t i = 0; i < count; ++i) {
                if (hasSqlState(results[i], kReadOnlyTransaction)) {
                    error +=
                        " (the server takes no writes: a new connection looks for one that does)";
                    lose(Ran::Lost);
                    break;
                }
            }
        }
        return ran == Ran::Done;
    }

    // One statement on the store's connection within kAnswerMs; null on a
    // failure (error says why).
    Result run(const char* sql, int paramCount, const char* const* params, ExecStatusType expected,
               const char* what, std::string& error) {
        Result results[1];
        if (!pipeline({{sql, paramCount, params, expected, what}}, results,
                      monotonicMs() + kAnswerMs, error)) {
            return nullptr;
        }
        return std::move(results[0]);
    }

    bool ensureSchema(std::string& error) {
        Result exists =
            run(kSchemaExists, 0, nullptr, PGRES_TUPLES_OK, "cannot look for the schema", error);
        if (exists == nullptr) return false;
        if (std::strcmp(PQgetvalue(exists.get(), 0, 0), "t") == 0) {
            Result rows = run(kCounterRows, 0, nullptr, PGRES_TUPLES_OK,
                              "cannot read the counter table", error);
            if (rows == nullptr) return false;
            if (std::strcmp(PQgetvalue(rows.get(), 0, 0), "0") != 0) return true;
        }
        // Creating the tables; the functions follow in ensureFunctions, as
        // for any store that lacks them.
        return underSchemaLock(kPostgresSchemaSql, "cannot create the schema", error);
    }

    // Runs sql (statements without parameters) in a transaction of its own
    // under the schema lock, one process at a time, and commits; false, with
    // the transaction rolled back, when that fails (what says how; a lost
    // connection is closed).
    bool underSchemaLock(const char* sql, const char* what, std::string& error) {
        const std::string lockMs = std::to_string(kLockWaitMs);
        const std::string idleMs = std::to_string(kIdleInTransactionMs);
        const char* settings[] = {lockMs.c_str(), idleMs.c_str(), nullptr};
        const char* key[] = {kSchemaLockKey};
        Result results[3];
        bool done = pipeline(
            {{"BEGIN", 0, nullptr, PGRES_COMMAND_OK, "cannot begin creating the schema"},
             {kTransactionSettings, 3, settings, PGRES_TUPLES_OK, "cannot set the transaction up"},
             {"SELECT pg_advisory_xact_lock($1::bigint)", 1, key, PGRES_TUPLES_OK,
              "cannot lock the schema"}},
            results, monotonicMs() + kLockedAnswerMs, error);
        if (done) {
            Ran ran = runScript(conn_, sql, nullptr, nullptr, 0, monotonicMs() + kLockedAnswerMs,
                                what, error);
            if (gone(ran)) lose(ran);
            Result commit[1];
            done = ran == Ran::Done &&
                   pipeline({{"COMMIT", 0, nullptr, PGRES_COMMAND_OK, "cannot commit the schema"}},
                            commit, monotonicMs() + kAnswerMs, error);
        }
        if (!done) rollback();
        return done;
    }

    std::string url_;
    Credentials credentials_;
    bool urlNamesUser_ = false;
    bool wantsWritable_ = false;
    PGconn* conn_ = nullptr;
    bool broken_ = false;
    bool stringColumns_ = false; // the events' columns take text values as untyped ones
    bool functions_ = false;     // events go through the store's functions
    EventId next_ = 0;           // the counter's value after the open event
};

} // namespace

// The backend's one entry, found by its name (kPostgresBackendEntry) by
// the loader in postgres_backend.cpp; the caller owns the store. Null when
// memory runs out.
extern "C" EventStore* qv_db_make_postgres_store(const StoreConfig* config,
                                                 const Credentials* credentials) {
    try {
        return new PostgresStore(*config, *credentials);
    } catch (...) {
        return nullptr;
    }
}

} // namespace qv::db

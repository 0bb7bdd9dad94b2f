// postgres_store.cpp - the event store on a PostgreSQL server, through libpq.
//
// An event's transaction begins with BEGIN, takes the store's event lock (a
// transaction-scoped advisory lock) and reads the counter row with SELECT
// ... FOR UPDATE, all three in one round trip. The event lock makes every
// other process wait (at most kLockWaitMs, the session's lock_timeout)
// until this one commits or rolls back, so no two processes read the same
// id, and it is released only once the commit is durable and visible. The
// row lock stays, for any writer that does not take the event lock.
// Waiting on the event lock rather than on the row matters for speed: a
// process waiting for a row keeps the row's page pinned, which stops the
// page from being pruned, so with several processes the one-row counter
// table grew by a dead row version per event and every read scanned them
// all while holding the lock. A lost
// connection (server stopped, network cut) shows as a failed command and
// CONNECTION_BAD; the server rolls back what was open, and the calls layer
// drops the connection so that the next call connects anew.
#include <libpq-fe.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "event_store.h"
#include "schema_sql.h"
#include "store_shape.h"

namespace qv::db {

namespace {

// Seconds a connect waits for the server before it fails; the URL may set
// its own connect_timeout.
constexpr int kConnectTimeoutSeconds = 10;
constexpr const char* kApplicationName = "quorvane_events";

// The server ends a session left idle inside a transaction this long (a
// process hung between the read and the add), which frees the counter row
// for everyone else.
constexpr int kIdleInTransactionMs = 60000;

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
// transaction that sent the commit has ended, one way or the other).
constexpr const char* kLookUpEvent =
    "SELECT (SELECT CURRENT_EVENT_ID::text FROM QUORVANE_CURRENT_EVENT_ID LIMIT 1),"
    " e.EVENT_ID IS NOT NULL, e.OBJ_NAME, e.OBJ_KEY, e.OBJ_VERB, e.PRIORITY, e.COMMENT,"
    " e.CREATED_AT FROM (SELECT 1) AS one LEFT JOIN QUORVANE_EVENTS AS e ON e.EVENT_ID = $1";

// Between two tries to reach the server again.
constexpr long kResolvePauseMs = 200;

struct Prepared {
    const char* name;
    const char* sql;
};
// The event lock's two keys: a fixed class (the key of the schema lock, in
// the two-key space, which is apart from the one-key space) and the counter
// table's oid, so that stores in other schemas do not wait for each other.
constexpr Prepared kLockEvents = {"qv_lock_events",
                                  "SELECT pg_advisory_xact_lock(1364608342,"
                                  " 'QUORVANE_CURRENT_EVENT_ID'::regclass::oid::integer)"};
constexpr Prepared kReadId = {"qv_read_event_id",
                              "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID FOR UPDATE"};
constexpr Prepared kAdvanceId = {"qv_advance_event_id",
                                 "UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = $1"};
constexpr Prepared kInsertEvent = {
    "qv_add_event",
    "INSERT INTO QUORVANE_EVENTS (EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT,"
    " CREATED_AT) VALUES ($1, $2, $3, $4, $5, $6, $7)"};

struct ResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// Notices (such as "relation already exists, skipping") are not failures
// and must not reach standard error.
void ignoreNotice(void*, const char*) {}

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

    bool open(std::string& error) override {
        close();
        bool urlNamesUser = false;
        if (!readUrl(urlNamesUser, error)) return false;
        urlNamesUser_ = urlNamesUser;
        conn_ = connectNew(kConnectTimeoutSeconds, error);
        if (conn_ == nullptr) return false;
        broken_ = false;
        if (!setUpSession(error) || !checkSchema(true, error) || !ensureSchema(error) ||
            !checkSchema(false, error) || !prepare(kLockEvents, 0, error) ||
            !prepare(kReadId, 0, error) || !prepare(kAdvanceId, 1, error) ||
            !prepare(kInsertEvent, 7, error)) {
            close();
            return false;
        }
        return true;
    }

    bool beginAndReadId(EventId& id, std::string& error) override {
        Result results[3];
        if (!pipeline({{nullptr, "BEGIN", 0, nullptr, PGRES_COMMAND_OK,
                        "cannot begin the event transaction"},
                       {kLockEvents.name, nullptr, 0, nullptr, PGRES_TUPLES_OK,
                        "cannot take the event lock"},
                       {kReadId.name, nullptr, 0, nullptr, PGRES_TUPLES_OK,
                        "cannot read the current event id"}},
                      results, error)) {
            return false;
        }
        return readCounter(results[2], id, error);
    }

    bool advanceCounter(EventId next, std::string& error) override {
        std::string text = std::to_string(next);
        const char* params[] = {text.c_str()};
        Result r(PQexecPrepared(conn_, kAdvanceId.name, 1, params, nullptr, nullptr, 0));
        if (!succeeded(r, PGRES_COMMAND_OK, "cannot advance the current event id", error)) {
            return false;
        }
        if (std::strcmp(PQcmdTuples(r.get()), "1") != 0) {
            error = "the counter row of QUORVANE_CURRENT_EVENT_ID was not updated";
            return false;
        }
        return true;
    }

    CommitOutcome insertAndCommit(const EventRecord& record, std::string& error) override {
        std::string id = std::to_string(record.id);
        const char* params[] = {id.c_str(),      record.objName, record.objKey,   record.objVerb,
                                record.priority, record.comment, record.createdAt};
        // The insert and the commit in one round trip: the event lock is
        // held for one round trip less.
        Result results[2];
        bool committed = pipeline(
            {{kInsertEvent.name, nullptr, 7, params, PGRES_COMMAND_OK, "cannot insert the event"},
             {nullptr, "COMMIT", 0, nullptr, PGRES_COMMAND_OK, "cannot commit the event"}},
            results, error);
        if (!committed) {
            // The connection went while the commit may have gone out with
            // the insert: only the server can tell whether it took effect.
            // An insert the server itself refused (its error has a SQLSTATE;
            // libpq's own report of a lost connection has none) proves the
            // transaction ended unstored.
            const PGresult* insert = results[0].get();
            bool refused = insert != nullptr && PQresultStatus(insert) != PGRES_COMMAND_OK &&
                           PQresultErrorField(insert, PG_DIAG_SQLSTATE) != nullptr;
            if (broken_ && !refused) return resolveLostCommit(record, error);
            return CommitOutcome::NotStored;
        }
        const Result& c = results[1];
        // A transaction that had failed ends in a ROLLBACK even when asked
        // to commit.
        if (std::strcmp(PQcmdStatus(c.get()), "COMMIT") != 0) {
            error = "the server rolled the event back instead of committing it";
            return CommitOutcome::NotStored;
        }
        return CommitOutcome::Stored;
    }

    void rollback() override {
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return;
        PGTransactionStatusType status = PQtransactionStatus(conn_);
        if (status == PQTRANS_IDLE) return;
        if (status == PQTRANS_ACTIVE || status == PQTRANS_UNKNOWN) {
            broken_ = true;
            return;
        }
        Result r(PQexec(conn_, "ROLLBACK"));
        if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    }

    bool usable() const override {
        return conn_ != nullptr && !broken_ && PQstatus(conn_) == CONNECTION_OK;
    }

  private:
    void close() {
        if (conn_ != nullptr) PQfinish(conn_);
        conn_ = nullptr;
    }

    // A new connection to the store's address (libpq tries each host it
    // names in turn), with the credentials unless the URL names its own
    // user. Null, with the reason in error, when none is made.
    PGconn* connectNew(int timeoutSeconds, std::string& error) const {
        // Later keywords win over earlier ones, and the URL comes last: what
        // the URL sets itself stays as the URL says.
        std::vector<const char*> keys;
        std::vector<const char*> values;
        if (!urlNamesUser_) {
            if (!credentials_.user.empty()) {
                keys.push_back("user");
                values.push_back(credentials_.user.c_str());
            }
            if (!credentials_.password.empty()) {
                keys.push_back("password");
                values.push_back(credentials_.password.c_str());
            }
        }
        std::string timeout = std::to_string(timeoutSeconds);
        keys.push_back("connect_timeout");
        values.push_back(timeout.c_str());
        keys.push_back("fallback_application_name");
        values.push_back(kApplicationName);
        keys.push_back("dbname");
        values.push_back(url_.c_str());
        keys.push_back(nullptr);
        values.push_back(nullptr);
        PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
        if (conn == nullptr) {
            error = "cannot connect: out of memory";
            return nullptr;
        }
        if (PQstatus(conn) != CONNECTION_OK) {
            error = std::string("cannot connect: ") + PQerrorMessage(conn);
            PQfinish(conn);
            return nullptr;
        }
        PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
        return conn;
    }

    // The answer to the commit of record was lost with the connection
    // (error says how). Within the time allowed, reaches the server again,
    // waits for the event lock (which the transaction that sent the commit
    // held until it ended) and looks the event up: its row with the same
    // texts means stored; no row while the counter is not past its id, or
    // another event's row under its id, means not stored. error is
    // extended with what was learnt.
    CommitOutcome resolveLostCommit(const EventRecord& record, std::string& error) {
        std::string refusal;
        const int seconds = resolveSecondsFromEnvironment(refusal);
        if (!refusal.empty()) error += "; " + refusal;
        const long deadline = monotonicMs() + seconds * 1000L;
        std::string last = "it was not asked";
        for (;;) {
            long left = deadline - monotonicMs();
            if (left <= 0) break;
            std::string why;
            // libpq waits at least 2 s for a host.
            int timeout = static_cast<int>(std::max(2L, (left + 999) / 1000));
            PGconn* conn = connectNew(timeout, why);
            if (conn != nullptr) {
                CommitOutcome outcome = CommitOutcome::Unknown;
                bool answered = lookUp(conn, record, deadline - monotonicMs(), outcome, why);
                PQfinish(conn);
                if (answered && outcome == CommitOutcome::Stored) {
                    error += "; asked again, the server holds the event: it is stored";
                    return outcome;
                }
                if (answered && outcome == CommitOutcome::NotStored) {
                    error += "; asked again, the server does not hold the event: it is not stored";
                    return outcome;
                }
                if (answered) {
                    last = why;
                    break;
                }
            }
            last = why;
            long pause = std::min(kResolvePauseMs, deadline - monotonicMs());
            if (pause > 0) {
                timespec wait{pause / 1000, (pause % 1000) * 1'000'000};
                nanosleep(&wait, nullptr);
            }
        }
        error += "; whether the server stored it is unknown: it could not be learnt within " +
                 std::to_string(seconds) + " s (" + last + ")";
        return CommitOutcome::Unknown;
    }

    // One look-up on conn, within leftMs. False when the server could not
    // be asked (why says so); otherwise outcome is what it showed, Unknown
    // when the row is gone although the counter is past its id.
    bool lookUp(PGconn* conn, const EventRecord& record, long leftMs, CommitOutcome& outcome,
                std::string& why) {
        if (leftMs <= 0) {
            why = "no time was left to ask";
            return false;
        }
        std::string limits = "SET lock_timeout = " + std::to_string(leftMs) +
                             "; SET statement_timeout = " + std::to_string(leftMs);
        auto ran = [&](PGresult* raw, ExecStatusType want, const char* what) {
            Result r(raw);
            if (r != nullptr && PQresultStatus(r.get()) == want) return true;
            why = std::string(what) + ": " +
                  (r != nullptr ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn));
            return false;
        };
        if (!ran(PQexec(conn, limits.c_str()), PGRES_COMMAND_OK, "cannot set the session up") ||
            !ran(PQexec(conn, "BEGIN"), PGRES_COMMAND_OK, "cannot begin") ||
            !ran(PQexec(conn, kLockEvents.sql), PGRES_TUPLES_OK, "cannot take the event lock")) {
            return false;
        }
        std::string id = std::to_string(record.id);
        const char* params[] = {id.c_str()};
        Result r(PQexecParams(conn, kLookUpEvent, 1, nullptr, params, nullptr, nullptr, 0));
        if (r == nullptr || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
            why = std::string("cannot look the event up: ") +
                  (r != nullptr ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn));
            return false;
        }
        if (std::strcmp(PQgetvalue(r.get(), 0, 1), "t") == 0) {
            const char* texts[] = {record.objName,  record.objKey,  record.objVerb,
                                   record.priority, record.comment, record.createdAt};
            bool same = true;
            for (int i = 0; i < 6; ++i) {
                bool null = PQgetisnull(r.get(), 0, i + 2) != 0;
                same = same &&
                       (texts[i] == nullptr
                            ? null
                            : !null && std::strcmp(texts[i], PQgetvalue(r.get(), 0, i + 2)) == 0);
            }
            outcome = same ? CommitOutcome::Stored : CommitOutcome::NotStored;
            return true;
        }
        EventId counter = 0;
        bool counted =
            !PQgetisnull(r.get(), 0, 0) && parseEventId(PQgetvalue(r.get(), 0, 0), counter);
        if (counted && counter <= record.id) {
            outcome = CommitOutcome::NotStored;
        } else {
            outcome = CommitOutcome::Unknown;
            why = "the event is not there, but the counter is past its id (was it removed?)";
        }
        return true;
    }

    static long monotonicMs() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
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
        Result r(PQexec(conn_, kCounterValues));
        if (!succeeded(r, PGRES_TUPLES_OK, "cannot read the counter table", error)) return false;
        EventId id = 0;
        return readCounter(r, id, error);
    }

    bool readShape(const char* table, TableShape& shape, std::string& error) {
        const char* params[] = {table};
        Result columns(PQexecParams(conn_, kTableColumns, 1, nullptr, params, nullptr, nullptr, 0));
        if (!succeeded(columns, PGRES_TUPLES_OK, "cannot read the shape of the tables", error)) {
            return false;
        }
        for (int i = 0; i < PQntuples(columns.get()); ++i) {
            shape.columns.push_back({PQgetvalue(columns.get(), i, 0),
                                     PQgetvalue(columns.get(), i, 1),
                                     std::strcmp(PQgetvalue(columns.get(), i, 2), "t") == 0});
        }
        shape.exists = !shape.columns.empty();
        Result unique(PQexecParams(conn_, kIdUnique, 1, nullptr, params, nullptr, nullptr, 0));
        if (!succeeded(unique, PGRES_TUPLES_OK, "cannot read the indexes of the tables", error)) {
            return false;
        }
        shape.idUnique = std::strcmp(PQgetvalue(unique.get(), 0, 0), "t") == 0;
        return true;
    }

    // Whether the URL names a user of its own; a URL libpq cannot read is a
    // failed open.
    bool readUrl(bool& namesUser, std::string& error) {
        char* message = nullptr;
        PQconninfoOption* options = PQconninfoParse(url_.c_str(), &message);
        if (options == nullptr) {
            error = std::string("the URL cannot be read: ") +
                    (message != nullptr ? message : "out of memory");
            PQfreemem(message);
            return false;
        }
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "user") == 0 && o->val != nullptr && *o->val != '\0') {
                namesUser = true;
            }
        }
        PQconninfoFree(options);
        return true;
    }

    bool succeeded(const Result& r, ExecStatusType expected, const char* what, std::string& error) {
        if (r != nullptr && PQresultStatus(r.get()) == expected) return true;
        error = what;
        error += ": ";
        error += r != nullptr ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_);
        if (PQstatus(conn_) != CONNECTION_OK) {
            broken_ = true;
            error += " (the connection to the server is lost)";
        }
        return false;
    }

    // One statement of a pipeline: a prepared statement (name) or a command
    // without parameters (sql).
    struct Step {
        const char* prepared;
        const char* sql;
        int paramCount;
        const char* const* params;
        ExecStatusType expected;
        const char* what;
    };

    // Sends the steps as one pipeline and reads their results into results
    // (one per step, null for a step whose result never came): one round
    // trip for them all. A step that fails makes the server skip the rest;
    // error describes the first failure. Leaves pipeline mode before it
    // returns, or marks the connection broken.
    template <std::size_t N>
    bool pipeline(const Step (&steps)[N], Result (&results)[N], std::string& error) {
        if (PQenterPipelineMode(conn_) != 1) {
            error = std::string("cannot send the statements: ") + PQerrorMessage(conn_);
            broken_ = PQstatus(conn_) != CONNECTION_OK;
            return false;
        }
        bool sent = true;
        for (const Step& step : steps) {
            int queued =
                step.prepared != nullptr
                    ? PQsendQueryPrepared(conn_, step.prepared, step.paramCount, step.params,
                                          nullptr, nullptr, 0)
                    : PQsendQueryParams(conn_, step.sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
            if (queued != 1) {
                sent = false;
                break;
            }
        }
        if (sent) sent = PQpipelineSync(conn_) == 1;
        bool ok = sent;
        if (!sent) error = std::string("cannot send the statements: ") + PQerrorMessage(conn_);
        bool inStep = sent;
        for (std::size_t i = 0; i < N && inStep; ++i) {
            results[i].reset(PQgetResult(conn_));
            if (results[i] == nullptr) {
                inStep = false;
            } else {
                // Each step's results end with a null.
                while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
            }
            if (ok && !succeeded(results[i], steps[i].expected, steps[i].what, error)) ok = false;
        }
        if (inStep) {
            Result sync(PQgetResult(conn_));
            if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
                inStep = false;
            }
        }
        if (!inStep || PQexitPipelineMode(conn_) != 1) {
            if (ok) {
                error = std::string("the statements were not answered: ") + PQerrorMessage(conn_);
                if (PQstatus(conn_) != CONNECTION_OK) {
                    error += " (the connection to the server is lost)";
                }
            }
            broken_ = true;
            return false;
        }
        return ok;
    }

    bool command(const char* sql, const char* what, std::string& error) {
        Result r(PQexec(conn_, sql));
        return succeeded(r, PGRES_COMMAND_OK, what, error);
    }

    // The session waits for the counter row no longer than SQLite waits for
    // its lock, and commits durably even where the server's default says
    // otherwise.
    bool setUpSession(std::string& error) {
        std::string settings =
            "SET lock_timeout = " + std::to_string(kLockWaitMs) +
            "; SET idle_in_transaction_session_timeout = " + std::to_string(kIdleInTransactionMs) +
            "; SET client_min_messages = warning";
        if (!command(settings.c_str(), "cannot set the session up", error)) return false;
        Result r(PQexec(conn_, "SELECT current_setting('synchronous_commit')"));
        if (!succeeded(r, PGRES_TUPLES_OK, "cannot read synchronous_commit", error)) return false;
        if (std::strcmp(PQgetvalue(r.get(), 0, 0), "off") == 0) {
            return command("SET synchronous_commit = on", "cannot set synchronous_commit", error);
        }
        return true;
    }

    bool ensureSchema(std::string& error) {
        Result exists(PQexec(conn_, kSchemaExists));
        if (!succeeded(exists, PGRES_TUPLES_OK, "cannot look for the schema", error)) return false;
        if (std::strcmp(PQgetvalue(exists.get(), 0, 0), "t") == 0) {
            Result rows(PQexec(conn_, kCounterRows));
            if (!succeeded(rows, PGRES_TUPLES_OK, "cannot read the counter table", error)) {
                return false;
            }
            if (std::strcmp(PQgetvalue(rows.get(), 0, 0), "0") != 0) return true;
        }
        // Creating: one process at a time, under a transaction-scoped lock.
        if (!command("BEGIN", "cannot begin creating the schema", error)) return false;
        const char* key[] = {kSchemaLockKey};
        Result lock(PQexecParams(conn_, "SELECT pg_advisory_xact_lock($1::bigint)", 1, nullptr, key,
                                 nullptr, nullptr, 0));
        bool created = succeeded(lock, PGRES_TUPLES_OK, "cannot lock the schema", error) &&
                       command(kPostgresSchemaSql, "cannot create the schema", error) &&
                       command("COMMIT", "cannot commit the schema", error);
        if (!created) rollback();
        return created;
    }

    bool prepare(const Prepared& statement, int params, std::string& error) {
        Result r(PQprepare(conn_, statement.name, statement.sql, params, nullptr));
        std::string what = std::string("cannot prepare \"") + statement.sql + "\"";
        return succeeded(r, PGRES_COMMAND_OK, what.c_str(), error);
    }

    std::string url_;
    Credentials credentials_;
    bool urlNamesUser_ = false;
    PGconn* conn_ = nullptr;
    bool broken_ = false;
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

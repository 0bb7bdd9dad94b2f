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

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "event_store.h"

namespace qv::db {

namespace {

// Seconds a connect waits for the server before it fails; the URL may set
// its own connect_timeout.
constexpr const char* kConnectTimeoutSeconds = "10";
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

// The counter of a new store starts one past the highest stored id: 1 when
// there is none.
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS QUORVANE_EVENTS ("
    " EVENT_ID BIGINT PRIMARY KEY, OBJ_NAME TEXT, OBJ_KEY TEXT, OBJ_VERB TEXT,"
    " PRIORITY TEXT, COMMENT TEXT, CREATED_AT TEXT);"
    "CREATE TABLE IF NOT EXISTS QUORVANE_CURRENT_EVENT_ID ("
    " CURRENT_EVENT_ID BIGINT NOT NULL);"
    "INSERT INTO QUORVANE_CURRENT_EVENT_ID (CURRENT_EVENT_ID)"
    " SELECT (SELECT COALESCE(MAX(EVENT_ID), 0) + 1 FROM QUORVANE_EVENTS)"
    " WHERE NOT EXISTS (SELECT 1 FROM QUORVANE_CURRENT_EVENT_ID)";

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

// At most this many characters of an id: the caller's buffer holds them and
// the terminator.
constexpr std::size_t kMaxIdChars = 49;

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
        // Later keywords win over earlier ones, and the URL comes last: what
        // the URL sets itself stays as the URL says.
        std::vector<const char*> keys;
        std::vector<const char*> values;
        if (!urlNamesUser) {
            if (!credentials_.user.empty()) {
                keys.push_back("user");
                values.push_back(credentials_.user.c_str());
            }
            if (!credentials_.password.empty()) {
                keys.push_back("password");
                values.push_back(credentials_.password.c_str());
            }
        }
        keys.push_back("connect_timeout");
        values.push_back(kConnectTimeoutSeconds);
        keys.push_back("fallback_application_name");
        values.push_back(kApplicationName);
        keys.push_back("dbname");
        values.push_back(url_.c_str());
        keys.push_back(nullptr);
        values.push_back(nullptr);
        conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
        if (conn_ == nullptr) {
            error = "cannot connect: out of memory";
            return false;
        }
        if (PQstatus(conn_) != CONNECTION_OK) {
            error = std::string("cannot connect: ") + PQerrorMessage(conn_);
            close();
            return false;
        }
        PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
        broken_ = false;
        if (!setUpSession(error) || !ensureSchema(error) || !prepare(kLockEvents, 0, error) ||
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
        const Result& r = results[2];
        if (PQntuples(r.get()) != 1) {
            error = "the counter table QUORVANE_CURRENT_EVENT_ID has " +
                    std::to_string(PQntuples(r.get())) + " rows instead of one";
            return false;
        }
        const char* text = PQgetvalue(r.get(), 0, 0);
        if (std::strlen(text) > kMaxIdChars) {
            error = "the current event id (" + std::to_string(std::strlen(text)) +
                    " digits) does not fit in " + std::to_string(kMaxIdChars) + " characters";
            return false;
        }
        if (!parseEventId(text, id)) {
            error = std::string("the current event id \"") + text + "\" is not a usable id";
            return false;
        }
        return true;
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

    bool insertAndCommit(const EventRecord& record, std::string& error) override {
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
            // Lost unless the insert itself was refused: the commit may have
            // gone out with it.
            if (broken_ &&
                (results[0] == nullptr || PQresultStatus(results[0].get()) == PGRES_COMMAND_OK)) {
                error += "; whether the server stored it is unknown, it is not sent again";
            }
            return false;
        }
        const Result& c = results[1];
        // A transaction that had failed ends in a ROLLBACK even when asked
        // to commit.
        if (std::strcmp(PQcmdStatus(c.get()), "COMMIT") != 0) {
            error = "the server rolled the event back instead of committing it";
            return false;
        }
        return true;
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
                       command(kCreateSchema, "cannot create the schema", error) &&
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
    PGconn* conn_ = nullptr;
    bool broken_ = false;
};

} // namespace

std::unique_ptr<EventStore> makePostgresStore(const StoreConfig& config,
                                              const Credentials& credentials) {
    return std::make_unique<PostgresStore>(config, credentials);
}

} // namespace qv::db

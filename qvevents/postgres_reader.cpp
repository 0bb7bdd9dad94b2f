// postgres_reader.cpp - reading (and pruning) a PostgreSQL event store.
//
// The credentials are libpq's own: the URL, PGUSER and PGPASSWORD, or the
// password file. A session opened for reading makes every transaction
// read-only, so that nothing it runs can change the store; one opened for
// pruning deletes only through its one DELETE statement. Each statement
// runs in its own transaction (the summary in one REPEATABLE READ
// transaction), so no lock is held between calls. A statement that finds
// the connection gone (the server restarted or shut down, a failover) is
// Outcome::Lost, and reopen() connects afresh through the same address,
// which may name several servers.
#include <libpq-fe.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "event_queries.h"
#include "event_reader.h"

namespace qvevents {

namespace {

constexpr const char* kConnectTimeoutSeconds = "10";
constexpr const char* kApplicationName = "qvevents";
// Whether both functions that the hosts call for each event are there,
// found as the hosts find them, through the search_path: t or f. $1 and $2
// their signatures (qv::db::kNextEventIdFunction, kAddEventFunction).
constexpr const char* kFunctionsPresent =
    "SELECT to_regprocedure($1) IS NOT NULL AND to_regprocedure($2) IS NOT NULL";
// The SQLSTATE of a lock not obtained within lock_timeout.
constexpr const char* kLockNotAvailable = "55P03";

// Whether a SQLSTATE from the server says the session is gone or going: a connection
// exception (class 08), or the server shutting down or not yet taking
// connections (57P01 to 57P03).
bool sessionLost(const char* state) {
    if (state == nullptr) return false;
    return std::strncmp(state, "08", 2) == 0 || std::strcmp(state, "57P01") == 0 ||
           std::strcmp(state, "57P02") == 0 || std::strcmp(state, "57P03") == 0;
}

struct ResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

void ignoreNotice(void*, const char*) {}

std::optional<std::string> textValue(const PGresult* r, int row, int column) {
    if (PQgetisnull(r, row, column)) return std::nullopt;
    return std::string(PQgetvalue(r, row, column),
                       static_cast<std::size_t>(PQgetlength(r, row, column)));
}

// An integer column; absent for NULL or for a value that is not a whole
// number within EventId (a counter column someone widened).
std::optional<EventId> integerValue(const PGresult* r, int row, int column) {
    if (PQgetisnull(r, row, column)) return std::nullopt;
    const char* text = PQgetvalue(r, row, column);
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) return std::nullopt;
    return static_cast<EventId>(value);
}

class PostgresReader final : public StoreReader {
  public:
    PostgresReader(const qv::db::StoreConfig& config, Access access)
        : url_(config.target), access_(access) {}
    ~PostgresReader() override {
        if (conn_ != nullptr) PQfinish(conn_);
    }

    Outcome open(std::string& error) override {
        const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
        const char* values[] = {kConnectTimeoutSeconds, kApplicationName, url_.c_str(), nullptr};
        conn_ = PQconnectdbParams(keys, values, 1);
        if (conn_ == nullptr) {
            error = "cannot connect: out of memory";
            return Outcome::Failed;
        }
        if (PQstatus(conn_) != CONNECTION_OK) {
            error = std::string("cannot connect: ") + PQerrorMessage(conn_);
            return Outcome::Failed;
        }
        PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
        std::string settings = "SET lock_timeout = " + std::to_string(kBusyWaitMs) +
                               "; SET client_min_messages = warning";
        if (access_ == Access::Read) settings += "; SET default_transaction_read_only = on";
        return command(settings.c_str(), "cannot set the session up", error);
    }

    Outcome reopen(std::string& error) override {
        if (conn_ != nullptr) PQfinish(conn_);
        conn_ = nullptr;
        return open(error);
    }

    // Without the store's functions, every host sends its event's
    // statements as plain SQL, which the server parses and plans again
    // while the event lock is held, so the fleet stores fewer events a
    // second. A store gets them at the first open by a host whose role may
    // create them: their absence means that none of its writers may. A
    // look that fails says nothing either way, and warns of nothing.
    void storeWarnings(std::vector<std::string>& warnings) override {
        TextRows found;
        std::string ignored;
        const Outcome looked =
            rows(kFunctionsPresent, {qv::db::kNextEventIdFunction, qv::db::kAddEventFunction},
                 "cannot look for the store's functions", found, ignored);
        if (looked == Outcome::Ok && found.size() == 1 && found[0].size() == 1 &&
            found[0][0] == "f") {
            warnings.push_back(
                "the store has no functions QUORVANE_NEXT_EVENT_ID() and QUORVANE_ADD_EVENT(), and "
                "its writers may not create them: hosts send their statements as plain SQL and "
                "hold the event lock longer. Run postgresql/functions.sql of the store's SQL files "
                "once as the tables' owner (psql -v ON_ERROR_STOP=1 -f functions.sql)");
        }
    }

    Outcome rows(const char* text, Params params, const char* what, TextRows& out,
                 std::string& error) override {
        Result r;
        Outcome outcome = run(text, params, PGRES_TUPLES_OK, r, what, error);
        if (outcome != Outcome::Ok) return outcome;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            TextRow row;
            for (int c = 0; c < PQnfields(r.get()); ++c) row.push_back(textValue(r.get(), i, c));
            out.push_back(std::move(row));
        }
        return Outcome::Ok;
    }

    Outcome change(const char* text, Params params, const char* what, std::int64_t& changed,
                   std::string& error) override {
        Result r;
        Outcome outcome = run(text, params, PGRES_COMMAND_OK, r, what, error);
        if (outcome == Outcome::Ok) changed = std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
        return outcome;
    }

    const char* hasConsumersSql() const override { return sql::kPostgresHasConsumers; }
    const char* consumersTableSql() const override { return sql::kPostgresConsumersTable; }

    Outcome eventsAfter(EventId after, std::int64_t limit, std::vector<Event>& events,
                        std::string& error) override {
        Result r;
        Outcome outcome = run(sql::kEventsAfter, {after, limit}, PGRES_TUPLES_OK, r,
                              "cannot read the events", error);
        if (outcome != Outcome::Ok) return outcome;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            events.push_back(eventOfRow(integerValue(r.get(), i, 0).value_or(0),
                                        [&](int column) { return textValue(r.get(), i, column); }));
        }
        return Outcome::Ok;
    }

    Outcome snapshot(StoreSnapshot& snap, std::string& error) override {
        Outcome outcome =
            command("BEGIN ISOLATION LEVEL REPEATABLE READ", "cannot begin reading", error);
        if (outcome != Outcome::Ok) return outcome;
        outcome = readSnapshot(snap, error);
        std::string ignored;
        command(outcome == Outcome::Ok ? "COMMIT" : "ROLLBACK", "cannot end reading", ignored);
        return outcome;
    }

    // One statement: its row locks are all the lock it takes, and only
    // for as long as it runs.
    Outcome pruneBatch(EventId through, std::int64_t batch, bool onlyConsumed,
                       std::int64_t& deleted, std::chrono::nanoseconds& held,
                       std::string& error) override {
        deleted = 0;
        auto start = std::chrono::steady_clock::now();
        Outcome outcome =
            change(onlyConsumed ? sql::kPruneConsumedBatch : sql::kPruneBatch, {through, batch},
                   "cannot delete the events", deleted, error);
        held = std::chrono::steady_clock::now() - start;
        return outcome;
    }

    Outcome firstRow(const char* text, Params params, const char* what, IntegerRow& row,
                     std::string& error) override {
        Result r;
        Outcome outcome = run(text, params, PGRES_TUPLES_OK, r, what, error);
        if (outcome != Outcome::Ok) return outcome;
        row.assign(static_cast<std::size_t>(PQnfields(r.get())), std::nullopt);
        if (PQntuples(r.get()) > 0) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                row[i] = integerValue(r.get(), 0, static_cast<int>(i));
            }
        }
        return Outcome::Ok;
    }

  private:
    // Runs one statement with its parameters bound as text.
    Outcome run(const char* text, Params params, ExecStatusType expected, Result& r,
                const char* what, std::string& error) {
        std::vector<std::string> texts;
        for (const Param& p : params) {
            const auto* id = std::get_if<std::int64_t>(&p);
            texts.push_back(id != nullptr ? std::to_string(*id) : std::get<std::string>(p));
        }
        std::vector<const char*> values;
        for (const std::string& t : texts) values.push_back(t.c_str());
        r.reset(PQexecParams(conn_, text, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
        return checked(r, expected, what, error);
    }

    Outcome command(const char* text, const char* what, std::string& error) {
        Result r(PQexec(conn_, text));
        return checked(r, PGRES_COMMAND_OK, what, error);
    }

    Outcome checked(const Result& r, ExecStatusType expected, const char* what,
                    std::string& error) {
        if (r != nullptr && PQresultStatus(r.get()) == expected) return Outcome::Ok;
        error = std::string(what) + ": " +
                (r != nullptr ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
        const char* state = r != nullptr ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        if (state != nullptr && std::strcmp(state, kLockNotAvailable) == 0) return Outcome::Busy;
        // An error without a SQLSTATE is libpq's own, not the server's: the
        // connection broke under the statement (libpq does not always mark
        // it bad at once).
        if (PQstatus(conn_) == CONNECTION_BAD || state == nullptr || sessionLost(state)) {
            return Outcome::Lost;
        }
        return Outcome::Failed;
    }

    std::string url_;
    Access access_;
    PGconn* conn_ = nullptr;
};

} // namespace

std::unique_ptr<StoreReader> makePostgresReader(const qv::db::StoreConfig& config, Access access) {
    return std::make_unique<PostgresReader>(config, access);
}

} // namespace qvevents

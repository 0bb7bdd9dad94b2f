// postgres_reader.cpp - reading (and pruning) a PostgreSQL event store.
//
// The credentials are libpq's own: the URL, PGUSER and PGPASSWORD, or the
// password file. A session opened for reading makes every transaction
// read-only, so that nothing it runs can change the store; one opened for
// pruning deletes only through its one DELETE statement. Each statement
// runs in its own transaction (the summary in one REPEATABLE READ
// transaction), so no lock is held between calls.
#include <libpq-fe.h>

#include <cerrno>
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
// The SQLSTATE of a lock not obtained within lock_timeout.
constexpr const char* kLockNotAvailable = "55P03";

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

    Outcome pruneBatch(EventId through, std::int64_t batch, std::int64_t& deleted,
                       std::string& error) override {
        deleted = 0;
        Result r;
        Outcome outcome = run(sql::kPruneBatch, {through, batch}, PGRES_COMMAND_OK, r,
                              "cannot delete the events", error);
        if (outcome == Outcome::Ok) deleted = std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
        return outcome;
    }

  protected:
    Outcome firstRow(const char* text, std::initializer_list<std::int64_t> params, const char* what,
                     IntegerRow& row, std::string& error) override {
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
    // Runs one statement with its integer parameters bound as text.
    Outcome run(const char* text, std::initializer_list<std::int64_t> params,
                ExecStatusType expected, Result& r, const char* what, std::string& error) {
        std::vector<std::string> texts;
        for (std::int64_t p : params) texts.push_back(std::to_string(p));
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

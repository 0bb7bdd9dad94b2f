// qv_bench_store: the event store's throughput through the real module and
// libdatabase, against a raw baseline that runs the same transaction (lock,
// read the counter, advance it, insert, commit) with the same settings, in
// the same run.
//
//   qv_bench_store --backend=sqlite [--dir=DIR] [--level=N] [Google Benchmark flags]
//   qv_bench_store --backend=postgres --events=N [--processes=1,8] [...]
//
// SQLite: store files in DIR (default /tmp, a disk: a tmpfs would make the
// flush free), WAL mode, synchronous=FULL, BEGIN IMMEDIATE, as libdatabase
// opens them, the raw one laid out as the store lays out its own (4 KiB
// pages, the log sized ahead). One iteration is one event; the module's event is reported
// by a one-row rule table at log level 1 (--level), platform log /dev/null.
//
// PostgreSQL: the server of QV_TEST_PG_URL (user QV_TEST_PG_USER, password
// QV_TEST_PG_PASSWORD). One iteration starts P processes (forked, each with
// its own connection and, for the module, its own start-up), lets them go
// at once, and each stores N events; the time is from the start signal to
// the last process's end. The raw baseline works on its own two tables
// (BEGIN, SELECT ... FOR UPDATE, UPDATE, INSERT, COMMIT, prepared, with
// synchronous_commit on). After the runs the module's table is checked:
// ids gapless, the counter one past the highest, and, when the server
// tracks commit timestamps, ids in commit order.
#include <libpq-fe.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FmEvent.h"
#include "bench_support.h"
#include "raw_sqlite.h"

namespace qvb = qv::bench;

namespace {

int32_t gContext = 0;
pcm::FlistPtr gEvent;

// One event through the module; false when the call left an error.
bool moduleEvent() {
    cm_connection_t conn{};
    conn.ctx_handle = gContext;
    pin_flist_t* ret = nullptr;
    pin_errbuf_t ebuf{};
    do_custom_opcode(&conn, QV_OPCODE, 0, gEvent.get(), &ret, &ebuf);
    return !PIN_ERR_IS_ERR(&ebuf);
}

// ---- SQLite ------------------------------------------------------------------

int runSqlite(int argc, char** argv, const std::string& base, int level) {
    qvb::Scratch scratch(base.c_str());
    scratch.write("quorvane.cnf", qvb::configText(level));
    scratch.write("event_code.txt", qvb::kStoreRule);
    setenv("QV_PORTAL_PATH", scratch.dir().c_str(), 1);
    setenv("QV_EVENT_STORE", ("sqlite:" + scratch.path("module.db")).c_str(), 1);
    qvb::QuietConsole console;
    if (!moduleEvent()) {
        std::fprintf(stderr, "qv_bench_store: the first event through the module failed\n");
        return 1;
    }
    qvb::RawSqlite raw(scratch.path("raw.db"), qvb::RawSqlite::Layout::AsTheStore);

    benchmark::RegisterBenchmark("store/sqlite/module", [](benchmark::State& state) {
        for (auto _ : state) {
            if (!moduleEvent()) {
                state.SkipWithError("an event was not stored");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations());
    })->UseRealTime();
    // libdatabase alone, on the module's store: the event's three calls.
    benchmark::RegisterBenchmark("store/sqlite/library", [](benchmark::State& state) {
        for (auto _ : state) {
            if (!qvb::storeEvent()) {
                state.SkipWithError("a library event was not stored");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations());
    })->UseRealTime();
    // The three, event by event in turn (the order rotating), each timed on
    // its own: the disk's flush time drifts, and this way each kind sees the
    // same drift. The rates and the ratios are counters.
    benchmark::RegisterBenchmark("store/sqlite/paired", [&raw](benchmark::State& state) {
        using Clock = std::chrono::steady_clock;
        double spent[3] = {0, 0, 0}; // module, library, raw
        long turn = 0;
        for (auto _ : state) {
            for (int k = 0; k < 3; ++k) {
                int kind = static_cast<int>((turn + k) % 3);
                auto start = Clock::now();
                bool ok = kind == 0 ? moduleEvent() : kind == 1 ? qvb::storeEvent() : raw.event();
                spent[kind] += std::chrono::duration<double>(Clock::now() - start).count();
                if (!ok) state.SkipWithError("an event was not stored");
            }
            ++turn;
        }
        double n = static_cast<double>(state.iterations());
        if (spent[0] > 0 && spent[1] > 0 && spent[2] > 0) {
            state.counters["module_per_s"] = n / spent[0];
            state.counters["library_per_s"] = n / spent[1];
            state.counters["raw_per_s"] = n / spent[2];
            state.counters["module_vs_raw"] = spent[2] / spent[0];
            state.counters["library_vs_raw"] = spent[2] / spent[1];
        }
    })->UseRealTime();
    benchmark::RegisterBenchmark("store/sqlite/raw", [&raw](benchmark::State& state) {
        for (auto _ : state) {
            if (!raw.event()) {
                state.SkipWithError("a raw event was not stored");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations());
    })->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks(console.reporter());
    benchmark::Shutdown();
    return 0;
}

// ---- PostgreSQL --------------------------------------------------------------

struct PgTarget {
    std::string url, user, password;
};

PGconn* pgConnect(const PgTarget& t) {
    // A bounded connect: a server or link that stops answering fails the run.
    const char* keys[] = {"user", "password", "connect_timeout", "dbname", nullptr};
    const char* values[] = {t.user.c_str(), t.password.c_str(), "10", t.url.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
        std::string why = c != nullptr ? PQerrorMessage(c) : "out of memory";
        PQfinish(c);
        throw std::runtime_error("cannot connect to the PostgreSQL server: " + why);
    }
    return c;
}

bool pgOk(PGresult* r, ExecStatusType want) {
    bool ok = r != nullptr && PQresultStatus(r) == want;
    PQclear(r);
    return ok;
}

void pgExec(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    ExecStatusType s = PQresultStatus(r);
    std::string why = PQresultErrorMessage(r);
    PQclear(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) throw std::runtime_error(why);
}

std::string pgValue(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    std::string v =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
}

// The raw baseline: its own tables, the same transaction.
constexpr const char* kRawSchema =
    "CREATE TABLE IF NOT EXISTS QV_RAW_EVENTS (EVENT_ID BIGINT PRIMARY KEY, OBJ_NAME TEXT,"
    " OBJ_KEY TEXT, OBJ_VERB TEXT, PRIORITY TEXT, COMMENT TEXT, CREATED_AT TEXT);"
    "CREATE TABLE IF NOT EXISTS QV_RAW_COUNTER (CURRENT_EVENT_ID BIGINT NOT NULL);"
    "INSERT INTO QV_RAW_COUNTER SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM QV_RAW_COUNTER)";

class RawPg {
  public:
    explicit RawPg(const PgTarget& t) : c_(pgConnect(t)) {
        pgExec(c_, "SET synchronous_commit = on");
        prepare("read", "SELECT CURRENT_EVENT_ID FROM QV_RAW_COUNTER FOR UPDATE", 0);
        prepare("advance", "UPDATE QV_RAW_COUNTER SET CURRENT_EVENT_ID = $1", 1);
        prepare("add",
                "INSERT INTO QV_RAW_EVENTS (EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY,"
                " COMMENT, CREATED_AT) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                7);
    }
    ~RawPg() { PQfinish(c_); }

    bool event() {
        if (!pgOk(PQexec(c_, "BEGIN"), PGRES_COMMAND_OK)) return false;
        PGresult* r = PQexecPrepared(c_, "read", 0, nullptr, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
            PQclear(r);
            return false;
        }
        long long id = std::atoll(PQgetvalue(r, 0, 0));
        PQclear(r);
        std::string next = std::to_string(id + 1);
        const char* p1[] = {next.c_str()};
        if (!pgOk(PQexecPrepared(c_, "advance", 1, p1, nullptr, nullptr, 0), PGRES_COMMAND_OK)) {
            return false;
        }
        std::string idText = std::to_string(id);
        std::string createdAt = qvb::utcNow();
        const char* p7[] = {idText.c_str(), "account",        "0.0.0.1 /account 42", "update", "2",
                            "stored",       createdAt.c_str()};
        if (!pgOk(PQexecPrepared(c_, "add", 7, p7, nullptr, nullptr, 0), PGRES_COMMAND_OK)) {
            return false;
        }
        return pgOk(PQexec(c_, "COMMIT"), PGRES_COMMAND_OK);
    }

  private:
    void prepare(const char* name, const char* sql, int params) {
        if (!pgOk(PQprepare(c_, name, sql, params, nullptr), PGRES_COMMAND_OK)) {
            throw std::runtime_error(std::string("cannot prepare ") + name);
        }
    }
    PGconn* c_;
};

// Runs P processes of N events each, released at once; the seconds from the
// release to the last end, or a negative figure when a process failed.
double runProcesses(int processes, int events, bool module, const PgTarget& target) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            int status = 0;
            try {
                std::unique_ptr<RawPg> raw;
                // Start-up and connection before the start signal.
                bool ok = module ? moduleEvent() : (raw = std::make_unique<RawPg>(target))->event();
                char byte = ok ? 'r' : 'x';
                if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
                // The parent closes its end: the read returns 0, the start signal.
                if (::read(go[0], &byte, 1) != 0) ::_exit(3);
                for (int i = 0; i < events && ok; ++i) ok = module ? moduleEvent() : raw->event();
                status = ok ? 0 : 1;
            } catch (...) {
                status = 2;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    bool allReady = true;
    for (int p = 0; p < processes; ++p) {
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1 || byte != 'r') allReady = false;
    }
    auto start = std::chrono::steady_clock::now();
    ::close(go[1]); // every child's read now returns: the start signal
    bool ok = allReady;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    auto end = std::chrono::steady_clock::now();
    ::close(ready[0]);
    if (!ok || !allReady) return -1;
    return std::chrono::duration<double>(end - start).count();
}

void pgBenchmark(benchmark::State& state, bool module, int events, const PgTarget& target) {
    int processes = static_cast<int>(state.range(0));
    double total = 0;
    long stored = 0;
    for (auto _ : state) {
        double seconds = runProcesses(processes, events, module, target);
        if (seconds < 0) {
            state.SkipWithError("a process failed to store its events");
            break;
        }
        state.SetIterationTime(seconds);
        total += seconds;
        stored += static_cast<long>(processes) * events;
    }
    if (total > 0) state.counters["events_per_s"] = static_cast<double>(stored) / total;
}

// The checks of the module's table after the runs, printed as one line.
int checkPg(const PgTarget& target, std::FILE* out) {
    PGconn* c = pgConnect(target);
    std::string count = pgValue(c, "SELECT count(*) FROM QUORVANE_EVENTS");
    std::string gaps =
        pgValue(c, "SELECT (max(EVENT_ID) - min(EVENT_ID) + 1) - count(*) FROM QUORVANE_EVENTS");
    std::string counter =
        pgValue(c,
                "SELECT (SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID) -"
                " (SELECT max(EVENT_ID) + 1 FROM QUORVANE_EVENTS)");
    std::string tracked = pgValue(c, "SELECT current_setting('track_commit_timestamp')");
    std::string order = "not checked (track_commit_timestamp off)";
    if (tracked == "on") {
        order = pgValue(c,
                        "SELECT count(*) FROM (SELECT pg_xact_commit_timestamp(xmin) AS t,"
                        " lag(pg_xact_commit_timestamp(xmin)) OVER (ORDER BY EVENT_ID) AS p"
                        " FROM QUORVANE_EVENTS) s WHERE t < p") +
                " ids out of commit order";
    }
    std::string sync = pgValue(c, "SELECT current_setting('synchronous_commit')");
    std::string fsync = pgValue(c, "SELECT current_setting('fsync')");
    std::string delay = pgValue(c, "SELECT current_setting('commit_delay')");
    std::string siblings = pgValue(c, "SELECT current_setting('commit_siblings')");
    PQfinish(c);
    std::fprintf(out,
                 "pg-check: events=%s gaps=%s counter_minus_next=%s order=%s synchronous_commit=%s "
                 "fsync=%s commit_delay=%s commit_siblings=%s\n",
                 count.c_str(), gaps.c_str(), counter.c_str(), order.c_str(), sync.c_str(),
                 fsync.c_str(), delay.c_str(), siblings.c_str());
    bool good = gaps == "0" && counter == "0" && (tracked != "on" || order.rfind("0 ", 0) == 0);
    return good ? 0 : 1;
}

int runPostgres(int argc, char** argv, int events, const std::string& processList) {
    const char* url = std::getenv("QV_TEST_PG_URL");
    if (url == nullptr || *url == '\0') {
        std::fprintf(stderr, "qv_bench_store: QV_TEST_PG_URL is not set, no PostgreSQL run\n");
        return 0;
    }
    PgTarget target{url, std::getenv("QV_TEST_PG_USER") ? std::getenv("QV_TEST_PG_USER") : "",
                    std::getenv("QV_TEST_PG_PASSWORD") ? std::getenv("QV_TEST_PG_PASSWORD") : ""};
    qvb::Scratch scratch;
    scratch.write("quorvane.cnf", qvb::configText(1, target.user, target.password));
    scratch.write("event_code.txt", qvb::kStoreRule);
    setenv("QV_PORTAL_PATH", scratch.dir().c_str(), 1);
    setenv("QV_EVENT_STORE", url, 1);
    {
        PGconn* c = pgConnect(target);
        pgExec(c, "SET client_min_messages = warning");
        pgExec(c, kRawSchema);
        PQfinish(c);
    }
    qvb::QuietConsole console;
    std::vector<long> counts;
    std::stringstream list(processList);
    for (std::string item; std::getline(list, item, ',');) {
        counts.push_back(std::atol(item.c_str()));
    }
    for (const char* kind : {"module", "raw"}) {
        bool module = std::strcmp(kind, "module") == 0;
        auto* b = benchmark::RegisterBenchmark((std::string("store/postgres/") + kind).c_str(),
                                               [module, events, target](benchmark::State& state) {
                                                   pgBenchmark(state, module, events, target);
                                               });
        b->ArgName("processes")->UseManualTime()->Iterations(1);
        for (long n : counts) b->Arg(n);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks(console.reporter());
    benchmark::Shutdown();
    return checkPg(target, stderr);
}

} // namespace

int main(int argc, char** argv) {
    std::string backend = qvb::takeOption(argc, argv, "backend", "sqlite");
    std::string dir = qvb::takeOption(argc, argv, "dir", "/tmp");
    int events = std::atoi(qvb::takeOption(argc, argv, "events", "200").c_str());
    int level = std::atoi(qvb::takeOption(argc, argv, "level", "1").c_str());
    std::string processes = qvb::takeOption(argc, argv, "processes", "1,8");
    unsetenv("QV_TRACE_FILE");
    pin_log_open("/dev/null");
    try {
        gContext = qvb::makeContext();
        gEvent = qvb::makeEvent(qvb::EventKind::Matching, 10);
        if (backend == "sqlite") return runSqlite(argc, argv, dir, level);
        if (backend == "postgres") return runPostgres(argc, argv, events, processes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv_bench_store: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "qv_bench_store: --backend is sqlite or postgres\n");
    return 2;
}

// qv_bench_module: the module's cost per event, with the store out of the
// measurement, for one configuration per process.
//
//   qv_bench_module --level=1|3 --rows=N --constraints=0|3 --fields=N
//                   [--distinct=1] [--log=PATH] [Google Benchmark flags]
//
// The module reads its settings once per process, at the first event, so a
// configuration is a process: bench/run.sh starts this program once for
// each. The settings are generated in a scratch folder (QV_PORTAL_PATH);
// events that are reported go to an in-memory SQLite store
// (QV_EVENT_STORE=sqlite::memory:); the platform log goes to /dev/null
// unless --log names a file; the module's standard output goes to
// /dev/null. The first call (start-up) is made before timing starts.
//
// Benchmarks of one process, each one call of do_custom_opcode per
// iteration:
//   .../unselected   every row has the event's class and verb, and no row's
//                    constraint set holds (0 constraints: the empty cell;
//                    3: the third fails after the first two held)
//   .../other_class  the event's class is in no row
//   .../reported     every row holds and the first is stored (3
//                    constraints only: an empty constraint cell never holds)
//   .../store_write  the store's part of a reported event alone: the three
//                    calls the module makes for it, on the same in-memory
//                    store (with reported), so that the decision's own cost
//                    is reported less store_write
//
// With --distinct=1 (3 constraints, at most 64 rows) no two rows share a
// constraint text: each row spells its field numbers and its middle
// reference its own way, with the same verdicts (see ruleText), so that no
// decision is shared between rows. The benchmark names then end in
// "/distinct".
//
// With --floor=1 it times instead one level-1 record of the platform log
// and a bare write() of the same size to the same target.
//
// With --loop=N [--case=unselected|other_class|reported] it makes N calls
// of one case without timing them, for a profiler.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FmEvent.h"
#include "bench_support.h"

namespace qvb = qv::bench;

namespace {

struct Case {
    std::string name;
    pcm::FlistPtr event;
};

int32_t gContext = 0;

void runEvents(benchmark::State& state, const pin_flist_t* event) {
    cm_connection_t conn{};
    conn.ctx_handle = gContext;
    auto* input = const_cast<pin_flist_t*>(event);
    for (auto _ : state) {
        pin_flist_t* ret = nullptr;
        pin_errbuf_t ebuf{};
        do_custom_opcode(&conn, QV_OPCODE, 0, input, &ret, &ebuf);
        if (PIN_ERR_IS_ERR(&ebuf)) {
            state.SkipWithError("the call left an error in the error buffer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// --floor=1: what one level-1 record costs the platform log, and what the
// bare write() of a record of that size costs, on the same log target: the
// floor under every record the module writes.
int runFloor(int argc, char** argv, const std::string& log) {
    if (!pin_log_open(log.c_str())) return 2;
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return 2;
    static const std::string record =
        "E 2026-12-22T01:02:03.123456Z 4242 FmEvent.cpp:640 do_custom_opcode : start\n";
    auto oneRecord = [](benchmark::State& state) {
        for (auto _ : state) {
            pin_err_log_msg(PIN_ERR_LEVEL_ERROR, "do_custom_opcode : start", "FmEvent.cpp", 640);
        }
        state.SetItemsProcessed(state.iterations());
    };
    qvb::withMin(benchmark::RegisterBenchmark("floor/platform_log_record", oneRecord));
    qvb::withMin(benchmark::RegisterBenchmark("floor/bare_write", [fd](benchmark::State& state) {
        for (auto _ : state) {
            ssize_t n = ::write(fd, record.data(), record.size());
            benchmark::DoNotOptimize(n);
        }
        state.SetItemsProcessed(state.iterations());
    }));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int level = std::atoi(qvb::takeOption(argc, argv, "level", "1").c_str());
    int rows = std::atoi(qvb::takeOption(argc, argv, "rows", "1").c_str());
    int constraints = std::atoi(qvb::takeOption(argc, argv, "constraints", "0").c_str());
    int fields = std::atoi(qvb::takeOption(argc, argv, "fields", "10").c_str());
    bool distinct = qvb::takeOption(argc, argv, "distinct", "0") == "1";
    std::string log = qvb::takeOption(argc, argv, "log", "/dev/null");
    if (qvb::takeOption(argc, argv, "floor", "0") == "1") return runFloor(argc, argv, log);
    if (constraints != 0 && constraints != 3) {
        std::fprintf(stderr, "qv_bench_module: --constraints is 0 or 3\n");
        return 2;
    }
    if (distinct && (constraints != 3 || rows > qvb::kMaxDistinctRows)) {
        std::fprintf(stderr,
                     "qv_bench_module: --distinct=1 needs --constraints=3 and at most %d rows\n",
                     qvb::kMaxDistinctRows);
        return 2;
    }

    qvb::Scratch scratch;
    qvb::deployModule(scratch, level, rows, constraints, distinct);
    if (!pin_log_open(log.c_str())) {
        std::fprintf(stderr, "qv_bench_module: cannot open the log %s\n", log.c_str());
        return 2;
    }
    gContext = qvb::makeContext();

    std::vector<Case> cases;
    cases.push_back({"unselected", qvb::makeEvent(constraints == 0 ? qvb::EventKind::Matching
                                                                   : qvb::EventKind::FailsLast,
                                                  fields)});
    cases.push_back({"other_class", qvb::makeEvent(qvb::EventKind::OtherClass, fields)});
    if (constraints > 0) {
        cases.push_back({"reported", qvb::makeEvent(qvb::EventKind::Matching, fields)});
    }

    qvb::QuietConsole console;
    // Start-up, outside the measurement; it also checks that every case
    // runs clean.
    for (const Case& c : cases) {
        cm_connection_t conn{};
        conn.ctx_handle = gContext;
        pin_flist_t* ret = nullptr;
        pin_errbuf_t ebuf{};
        do_custom_opcode(&conn, QV_OPCODE, 0, c.event.get(), &ret, &ebuf);
        if (PIN_ERR_IS_ERR(&ebuf)) {
            std::fprintf(stderr, "qv_bench_module: the %s event left an error\n", c.name.c_str());
            return 1;
        }
    }

    // --loop=N --case=NAME: N calls of one case and no timing, for a
    // profiler (callgrind, perf) to look at.
    long loop = std::atol(qvb::takeOption(argc, argv, "loop", "0").c_str());
    std::string only = qvb::takeOption(argc, argv, "case", "unselected");
    if (loop > 0) {
        for (const Case& c : cases) {
            if (c.name != only) continue;
            cm_connection_t conn{};
            conn.ctx_handle = gContext;
            for (long i = 0; i < loop; ++i) {
                pin_flist_t* ret = nullptr;
                pin_errbuf_t ebuf{};
                do_custom_opcode(&conn, QV_OPCODE, 0, c.event.get(), &ret, &ebuf);
            }
            return 0;
        }
        std::fprintf(stderr, "qv_bench_module: no case %s here\n", only.c_str());
        return 2;
    }

    auto benchName = [&](const std::string& what) {
        return "module/level:" + std::to_string(level) + "/rows:" + std::to_string(rows) +
               "/constraints:" + std::to_string(constraints) + "/fields:" + std::to_string(fields) +
               "/" + what + (distinct ? "/distinct" : "");
    };
    for (const Case& c : cases) {
        const pin_flist_t* event = c.event.get();
        auto body = [event](benchmark::State& state) { runEvents(state, event); };
        qvb::withMin(benchmark::RegisterBenchmark(benchName(c.name).c_str(), body));
    }
    if (constraints > 0) {
        auto storeWrite = [](benchmark::State& state) {
            for (auto _ : state) {
                if (!qvb::storeEvent()) {
                    state.SkipWithError("the store refused the event");
                    break;
                }
            }
            state.SetItemsProcessed(state.iterations());
        };
        qvb::withMin(benchmark::RegisterBenchmark(benchName("store_write").c_str(), storeWrite));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks(console.reporter());
    benchmark::Shutdown();
    pcm_context_destroy(gContext);
    return 0;
}

// qv_bench_scale: how the costs a user can feed size to grow with that
// size, from 10 to 10^6 (--max=N lowers the top).
//
//   scale/flist_fields/N     parsing the text form of one flist of N fields
//   scale/flist_elements/N   parsing one flist with an array of N elements
//   scale/read_object/N      listing N objects in a context, then reading
//                            each of them once (what a run of cmhost with
//                            --objects does)
//   scale/start_up/N         the module's start-up on a rule file of N lines
//                            (level 1, the log to /dev/null, no store)
//
// Each reports items (fields, elements, objects, lines) per second: growth
// is linear when that rate stays flat from size to size.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "FmEvent.h"
#include "dry_run.h"
#include "bench_support.h"

namespace qvb = qv::bench;

namespace {

void perItem(benchmark::State& state, long items) {
    state.SetItemsProcessed(state.iterations() * items);
}

std::string flistOfFields(long n) {
    std::ostringstream s;
    s << "0 PIN_FLD_POID POID [0] 0.0.0.1 /event/bench/change 1 0\n";
    for (long i = 1; i < n; ++i) s << "0 " << 1000 + i << " STR [0] \"filler\"\n";
    return s.str();
}

std::string flistOfElements(long n) {
    std::ostringstream s;
    s << "0 PIN_FLD_POID POID [0] 0.0.0.1 /event/bench/change 1 0\n";
    for (long i = 1; i < n; ++i) s << "0 1100 ARRAY [" << i << "]\n";
    return s.str();
}

void parse(benchmark::State& state, const std::string& text, long items) {
    for (auto _ : state) {
        pcm::ParseResult r = pcm::parseFlists(text);
        if (r.error || r.flists.size() != 1) {
            state.SkipWithError("the generated flist does not parse");
            break;
        }
        benchmark::DoNotOptimize(r.flists.front().get());
    }
    perItem(state, items);
}

void readObjects(benchmark::State& state, long n) {
    std::vector<pcm::PoidPtr> poids;
    std::vector<pcm::FlistPtr> requests;
    for (long i = 0; i < n; ++i) {
        std::string text = "0.0.0.1 /account " + std::to_string(i + 1) + " 0";
        poids.push_back(pcm::parsePoid(text, true));
        requests.push_back(
            std::move(pcm::parseFlists("0 PIN_FLD_POID POID [0] " + text + "\n").flists.front()));
    }
    for (auto _ : state) {
        int32_t ctx = pcm_context_create();
        for (const pcm::PoidPtr& p : poids) pcm_context_add_object(ctx, p.get());
        for (const pcm::FlistPtr& in : requests) {
            pin_errbuf_t eb;
            pin_errbuf_clear(&eb);
            pin_flist_t* ret = nullptr;
            pcm_op(ctx, PCM_OP_READ_OBJ, 0, in.get(), &ret, &eb);
            pcm::FlistPtr owned(ret);
            if (PIN_ERR_IS_ERR(&eb)) state.SkipWithError("a listed object was not read");
        }
        pcm_context_destroy(ctx);
    }
    perItem(state, n);
}

void startUp(benchmark::State& state, const qvb::Scratch& scratch, long n) {
    std::string rows = qvb::ruleText(static_cast<int>(n), 3);
    scratch.write("event_code.txt", rows);
    for (auto _ : state) qv::startUp(qv::StoreUse::None);
    perItem(state, n);
}

} // namespace

int main(int argc, char** argv) {
    long max = std::atol(qvb::takeOption(argc, argv, "max", "1000000").c_str());
    qvb::Scratch scratch;
    qvb::deployModule(scratch, 1, 1, 3);
    pin_log_open("/dev/null");
    pin_err_set_level(PIN_ERR_LEVEL_ERROR);
    qvb::QuietConsole console;

    std::vector<long> sizes;
    for (long n = 10; n <= max; n *= 10) sizes.push_back(n);
    for (long n : sizes) {
        std::string fields = flistOfFields(n);
        std::string elements = flistOfElements(n);
        std::string suffix = "/";
        suffix += std::to_string(n);
        qvb::withMin(benchmark::RegisterBenchmark(
            ("scale/flist_fields" + suffix).c_str(),
            [fields, n](benchmark::State& s) { parse(s, fields, n); }));
        qvb::withMin(benchmark::RegisterBenchmark(
            ("scale/flist_elements" + suffix).c_str(),
            [elements, n](benchmark::State& s) { parse(s, elements, n); }));
        qvb::withMin(benchmark::RegisterBenchmark(("scale/read_object" + suffix).c_str(),
                                                  [n](benchmark::State& s) { readObjects(s, n); }));
        qvb::withMin(benchmark::RegisterBenchmark(
            ("scale/start_up" + suffix).c_str(),
            [&scratch, n](benchmark::State& s) { startUp(s, scratch, n); }));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks(console.reporter());
    benchmark::Shutdown();
    return 0;
}

// qv_bench_host: cmhost end to end, as a user runs it, against the raw
// SQLite transaction; and cmhost's resident memory over a long run.
//
//   qv_bench_host [--cmhost=PATH] [--raw-program=PATH] [--dir=DIR] [--events=N] [--levels=1,3]
//                 [--repetitions=R] [--memory-events=M]
//                 [--scale-events=N1,N2,...] [--scale-repetitions=S]
//
// Durable run, for each level: R times, in turn (the order rotating), one
// run of cmhost on a file of N events that are all reported into a new
// SQLite store in DIR (default /tmp, a disk: WAL, synchronous=FULL), N raw
// transactions into another new store file with SQLite's defaults, and N
// raw transactions into a third laid out as the event store lays out its
// files (4 KiB pages, the write-ahead log sized ahead), both in this
// process, and the last again as a program of its own (qv_raw_sqlite_run,
// beside this one unless --raw-program names it). The time of cmhost and
// of the raw program is the whole process (its start, loading its
// libraries, the store's creation, the events, closing, its exit); the raw
// loops in this process time opening and closing the store and the events.
// Prints, with the medians over the R rounds,
//   host: level=L events=N pairs=R cmhost_per_s=X raw_per_s=Y ratio=Z
//         ratio_q1=A ratio_q3=B raw_as_store_per_s=S ratio_as_store=T
//         as_store_q1=Q1 as_store_q3=Q3 raw_program_per_s=P ratio_program=U
//         program_q1=P1 program_q3=P3
// where ratio is the raw time over cmhost's (1.0: as fast as raw), A and B
// the quartiles of the rounds' ratios, and ratio_as_store the same against
// the raw loop laid out as the store (what cmhost adds to the transaction),
// with its quartiles Q1 and Q3, ratio_program against the raw program, with
// its quartiles P1 and P3; and, each round, N flushes of the device
// (a 2 KiB write into a file written ahead, then fdatasync: the least one
// durable commit costs), as
//   flush_per_s=F host_of_flush=H
// H being cmhost's events/s over F.
//
// Memory run (M > 0): one cmhost run on M events whose class is in no row
// (no store write), log level 1; prints
//   host-memory: events=M maxrss_mb=X seconds=S status=C
//
// Scale run (--scale-events): the cost of an event as a run grows, on
// events of 6 fields and elements whose class is in no row (no store
// write), log level 1, the log to /dev/null: 10^4 of them stay within the
// fields cmhost keeps from its check for its calls, 10^6 go far past them.
// S rounds (default 5), each one run of every size and one of a single
// event, the order rotating; prints for each size
//   host-scale: events=N rounds=S us_per_event=X cpu_us_per_event=Y
//               start_ms=T maxrss_mb=M
// X the median over the rounds of (the run's time less the single event's)
// per event, Y the same of user and system time, T the median time of the
// single event's run, M the highest peak resident memory of the size's runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "child_process.h"
#include "raw_sqlite.h"

namespace qvb = qv::bench;

namespace {

using Clock = std::chrono::steady_clock;

struct HostRun {
    double seconds = 0;
    double cpuSeconds = 0; // user and system
    long maxRssKb = 0;
    int status = -1;
};

std::string besideSelf(const char* name) {
    std::vector<char> exe(4096);
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    std::string self = n > 0 ? std::string(exe.data(), static_cast<std::size_t>(n)) : "";
    return self.substr(0, self.rfind('/') + 1) + name;
}

// Runs cmhost with args (its standard output to /dev/null, standard error
// to errPath) and gives its time, peak resident memory and exit status.
HostRun runHost(const std::string& cmhost, const std::vector<std::string>& args,
                const std::string& errPath) {
    HostRun run;
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) return run;
    qv::spawn::ChildSpec child{cmhost, args, std::nullopt, "", -1, -1, err};
    auto start = Clock::now();
    int error = 0;
    pid_t pid = qv::spawn::startChild(child, error);
    ::close(err);
    if (pid < 0) return run;
    rusage usage{};
    run.status = qv::spawn::waitChild(pid, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.maxRssKb = usage.ru_maxrss;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

void writeEvents(const std::string& path, qvb::EventKind kind, long n) {
    std::string one = pcm::flistToText(qvb::makeEvent(kind, 10).get()) + "\n";
    std::ofstream out(path, std::ios::binary);
    for (long i = 0; i < n; ++i) out << one;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The value below which a share q (0 to 1) of v lies: 0.5 the median, 0.25
// and 0.75 the quartiles.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

double median(const std::vector<double>& v) {
    return quantile(v, 0.5);
}

// The seconds of n flushes of the device under path: each a 2 KiB write,
// at the next place of a file written ahead (so that no flush has to write
// a new size), and fdatasync.
double flushes(const std::string& path, long n) {
    constexpr std::size_t kWrite = 2048;
    constexpr long kPlaces = 2048; // a 4 MiB file
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::vector<char> block(kWrite, 'f');
    bool ok = true;
    for (long i = 0; i < kPlaces && ok; ++i) {
        ok = ::pwrite(fd, block.data(), kWrite, static_cast<off_t>(i * kWrite)) ==
             static_cast<ssize_t>(kWrite);
    }
    ok = ok && ::fsync(fd) == 0;
    auto start = Clock::now();
    for (long i = 0; i < n && ok; ++i) {
        ok = ::pwrite(fd, block.data(), kWrite, static_cast<off_t>((i % kPlaces) * kWrite)) ==
                 static_cast<ssize_t>(kWrite) &&
             ::fdatasync(fd) == 0;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    ::unlink(path.c_str());
    if (!ok) throw std::runtime_error("cannot write and flush " + path);
    return seconds;
}

int durable(const std::string& cmhost, const std::string& rawProgram, const std::string& base,
            int level, long events, int repetitions) {
    qvb::Scratch scratch(base.c_str());
    scratch.write("quorvane.cnf", qvb::configText(level));
    scratch.write("event_code.txt", qvb::kStoreRule);
    scratch.write("objects.txt", "0.0.0.1 /account 42\n");
    writeEvents(scratch.path("events.flist"), qvb::EventKind::Matching, events);
    setenv("QV_PORTAL_PATH", scratch.dir().c_str(), 1);
    unsetenv("QV_TRACE_FILE");
    std::vector<double> hostRates, rawRates, asStoreRates, programRates, ratios, asStoreRatios,
        programRatios, flushRates;
    for (int r = 0; r < repetitions; ++r) {
        std::string store = scratch.path("module-" + std::to_string(r) + ".db");
        setenv("QV_EVENT_STORE", ("sqlite:" + store).c_str(), 1);
        // cmhost, raw, raw laid out as the store (both in this process), and
        // the last as a program of its own, timed as cmhost is.
        constexpr int kKinds = 4;
        double seconds[kKinds] = {0, 0, 0, 0};
        for (int k = 0; k < kKinds; ++k) {
            int kind = (k + r) % kKinds;
            // cmhost and the raw program: a whole process each.
            if (kind == 0 || kind == 3) {
                const std::string& program = kind == 0 ? cmhost : rawProgram;
                const std::string errors =
                    scratch.path(kind == 0 ? "errors.txt" : "program-errors.txt");
                const std::vector<std::string> args =
                    kind == 0 ? std::vector<std::string>{"--log", "/dev/null", "--objects",
                                                         scratch.path("objects.txt"),
                                                         scratch.path("events.flist")}
                              : std::vector<std::string>{
                                    scratch.path("program-" + std::to_string(r) + ".db"),
                                    std::to_string(events)};
                HostRun run = runHost(program, args, errors);
                if (run.status != 0) {
                    std::fprintf(stderr, "qv_bench_host: %s ended with status %d (see %s)\n",
                                 program.c_str(), run.status, errors.c_str());
                    return 1;
                }
                seconds[kind] = run.seconds;
                continue;
            }
            // Opening, the events and closing (the last checkpoint and the
            // log's removal), as cmhost's time has them.
            auto start = Clock::now();
            {
                qvb::RawSqlite raw(
                    scratch.path("raw-" + std::to_string(kind) + "-" + std::to_string(r) + ".db"),
                    kind == 1 ? qvb::RawSqlite::Layout::SqliteDefaults
                              : qvb::RawSqlite::Layout::AsTheStore);
                for (long i = 0; i < events; ++i) {
                    if (!raw.event()) {
                        std::fprintf(stderr, "qv_bench_host: a raw event failed\n");
                        return 1;
                    }
                }
            }
            seconds[kind] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        flushRates.push_back(static_cast<double>(events) /
                             flushes(scratch.path("flush-" + std::to_string(r)), events));
        hostRates.push_back(static_cast<double>(events) / seconds[0]);
        rawRates.push_back(static_cast<double>(events) / seconds[1]);
        asStoreRates.push_back(static_cast<double>(events) / seconds[2]);
        programRates.push_back(static_cast<double>(events) / seconds[3]);
        ratios.push_back(seconds[1] / seconds[0]);
        asStoreRatios.push_back(seconds[2] / seconds[0]);
        programRatios.push_back(seconds[3] / seconds[0]);
    }
    // The disk's flush time drifts from run to run: the quartiles of the
    // pairs' ratios show how far.
    std::printf(
        "host: level=%d events=%ld pairs=%d cmhost_per_s=%.0f raw_per_s=%.0f ratio=%.3f "
        "ratio_q1=%.3f ratio_q3=%.3f raw_as_store_per_s=%.0f ratio_as_store=%.3f "
        "as_store_q1=%.3f as_store_q3=%.3f raw_program_per_s=%.0f ratio_program=%.3f "
        "program_q1=%.3f program_q3=%.3f flush_per_s=%.0f host_of_flush=%.3f\n",
        level, events, repetitions, median(hostRates), median(rawRates), median(ratios),
        quantile(ratios, 0.25), quantile(ratios, 0.75), median(asStoreRates), median(asStoreRatios),
        quantile(asStoreRatios, 0.25), quantile(asStoreRatios, 0.75), median(programRates),
        median(programRatios), quantile(programRatios, 0.25), quantile(programRatios, 0.75),
        median(flushRates), median(hostRates) / median(flushRates));
    return 0;
}

int memory(const std::string& cmhost, long events) {
    qvb::Scratch scratch;
    scratch.write("quorvane.cnf", qvb::configText(1));
    scratch.write("event_code.txt", qvb::kStoreRule);
    writeEvents(scratch.path("events.flist"), qvb::EventKind::OtherClass, events);
    setenv("QV_PORTAL_PATH", scratch.dir().c_str(), 1);
    setenv("QV_EVENT_STORE", ("sqlite:" + scratch.path("module.db")).c_str(), 1);
    unsetenv("QV_TRACE_FILE");
    HostRun run =
        runHost(cmhost, {"--log", "/dev/null", scratch.path("events.flist")}, scratch.path("err"));
    std::printf("host-memory: events=%ld maxrss_mb=%.1f seconds=%.2f status=%d\n", events,
                static_cast<double>(run.maxRssKb) / 1024.0, run.seconds, run.status);
    return run.status == 0 ? 0 : 1;
}

// An event of 6 fields and elements (one ARRAY element of one field) of a
// class that no row names.
constexpr const char* kSmallEvent =
    "0 PIN_FLD_POID POID [0] 0.0.0.1 /event/bench/other 3001 0\n"
    "0 PIN_FLD_USERID POID [0] 0.0.0.1 /user/clerk 2 1\n"
    "0 40 POID [0] 0.0.0.1 /account 42 1\n"
    "0 1100 ARRAY [1]\n"
    "1 ELEMENT_ID INT [0] 0\n\n";

int scale(const std::string& cmhost, const std::vector<long>& sizes, int rounds) {
    qvb::Scratch scratch;
    scratch.write("quorvane.cnf", qvb::configText(1));
    scratch.write("event_code.txt", qvb::kStoreRule);
    std::vector<long> runs = sizes;
    runs.push_back(1); // the start-up and the end, with one event
    for (long n : runs) {
        std::ofstream out(scratch.path("events-" + std::to_string(n) + ".flist"), std::ios::binary);
        for (long i = 0; i < n; ++i) out << kSmallEvent;
        if (!out) throw std::runtime_error("cannot write the events of " + std::to_string(n));
    }
    setenv("QV_PORTAL_PATH", scratch.dir().c_str(), 1);
    setenv("QV_EVENT_STORE", ("sqlite:" + scratch.path("module.db")).c_str(), 1);
    unsetenv("QV_TRACE_FILE");
    std::vector<std::vector<HostRun>> results(runs.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < runs.size(); ++k) {
            std::size_t which = (k + static_cast<std::size_t>(r)) % runs.size();
            std::string events = scratch.path("events-" + std::to_string(runs[which]) + ".flist");
            HostRun run =
                runHost(cmhost, {"--quiet", "--log", "/dev/null", events}, scratch.path("err"));
            if (run.status != 0) {
                std::fprintf(stderr, "qv_bench_host: cmhost ended with status %d on %ld events\n",
                             run.status, runs[which]);
                return 1;
            }
            results[which].push_back(run);
        }
    }
    const std::vector<HostRun>& single = results.back();
    for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
        std::vector<double> perEvent, cpuPerEvent;
        long maxRss = 0;
        for (int r = 0; r < rounds; ++r) {
            const HostRun& run = results[k][static_cast<std::size_t>(r)];
            const auto n = static_cast<double>(runs[k] - 1);
            perEvent.push_back((run.seconds - single[static_cast<std::size_t>(r)].seconds) / n);
            cpuPerEvent.push_back(
                (run.cpuSeconds - single[static_cast<std::size_t>(r)].cpuSeconds) / n);
            maxRss = std::max(maxRss, run.maxRssKb);
        }
        std::vector<double> start;
        for (const HostRun& run : single) start.push_back(run.seconds);
        std::printf(
            "host-scale: events=%ld rounds=%d us_per_event=%.2f cpu_us_per_event=%.2f "
            "start_ms=%.1f maxrss_mb=%.1f\n",
            runs[k], rounds, median(perEvent) * 1e6, median(cpuPerEvent) * 1e6, median(start) * 1e3,
            static_cast<double>(maxRss) / 1024.0);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string cmhost = qvb::takeOption(argc, argv, "cmhost", besideSelf("cmhost"));
    std::string rawProgram =
        qvb::takeOption(argc, argv, "raw-program", besideSelf("qv_raw_sqlite_run"));
    std::string dir = qvb::takeOption(argc, argv, "dir", "/tmp");
    long events = std::atol(qvb::takeOption(argc, argv, "events", "2000").c_str());
    std::string levels = qvb::takeOption(argc, argv, "levels", "1,3");
    int repetitions = std::atoi(qvb::takeOption(argc, argv, "repetitions", "5").c_str());
    long memoryEvents = std::atol(qvb::takeOption(argc, argv, "memory-events", "0").c_str());
    std::string scaleEvents = qvb::takeOption(argc, argv, "scale-events", "");
    int scaleRounds = std::atoi(qvb::takeOption(argc, argv, "scale-repetitions", "5").c_str());
    try {
        int status = 0;
        std::stringstream list(levels);
        for (std::string item; std::getline(list, item, ',');) {
            if (events > 0 && repetitions > 0)
                status |=
                    durable(cmhost, rawProgram, dir, std::atoi(item.c_str()), events, repetitions);
        }
        if (memoryEvents > 0) status |= memory(cmhost, memoryEvents);
        std::vector<long> sizes;
        std::stringstream scaleList(scaleEvents);
        for (std::string item; std::getline(scaleList, item, ',');)
            if (std::atol(item.c_str()) > 1) sizes.push_back(std::atol(item.c_str()));
        if (!sizes.empty() && scaleRounds > 0) status |= scale(cmhost, sizes, scaleRounds);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv_bench_host: %s\n", e.what());
        return 1;
    }
}

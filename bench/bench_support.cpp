// bench_support.cpp - scratch deployments, rule tables and events for the
// benchmarks.
#include "bench_support.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "database.h"

namespace qv::bench {

// mkdtemp replaces the six X in place, so it needs the writable buffer of tmpl. dir_ is set only
// once the folder exists; after a throw the destructor does not run, so nothing is left to remove.
Scratch::Scratch(const char* base) {
    std::string tmpl = std::string(base) + "/qv-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make " + tmpl);
    dir_ = tmpl;
}

Scratch::~Scratch() {
    // With an error_code, remove_all reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void Scratch::write(const std::string& name, const std::string& content) const {
    std::ofstream out(path(name), std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path(name));
}

// kOwnUser differs from the /user/clerk 2 that makeEvent writes as the event's user.
std::string configText(int logLevel, const std::string& user, const std::string& password) {
    std::ostringstream s;
    s << "ODBC Name   = QUORVANE_EVENTS\n"
      << "db user     = " << user << "\n"
      << "db password = " << password << "\n"
      << "quorvane id = " << kOwnUser << "\n"
      << "log level   = " << logLevel << "\n"
      << "log file    = cm.pinlog\n";
    return s.str();
}

// Any nonzero constraints gives the full three-part cell; distinct has no effect when it is 0.
std::string ruleText(int rows, int constraints, bool distinct) {
    const std::string shared = "40 exists & 1100:1-124;3 >= 10 & 200;5 contains \"VIP\"";
    std::ostringstream s;
    for (int i = 0; i < rows; ++i) {
        std::string cell = constraints == 0 ? "" : shared;
        if (constraints != 0 && distinct) {
            // Rows 2k and 2k+1 get k zeros each and differ by the '+'. Row 5 gets "+00", so its
            // cell reads "+0040 exists & 1100:1-124;3 <= 17 & +00200;5 contains "VIP"". Row 63,
            // the last one allowed, has 32 extra characters twice and comes to 117.
            std::string lead =
                std::string(i % 2 ? "+" : "") + std::string(static_cast<std::size_t>(i / 2), '0');
            cell = lead + "40 exists & 1100:1-124;3 <= " + std::to_string(12 + i) + " & " + lead +
                   "200;5 contains \"VIP\"";
        }
        s << kEventClass << " | U | 1100 | 40 | " << cell << " | account.update | 2 | row " << i
          << "\n";
    }
    return s.str();
}

pcm::FlistPtr makeEvent(EventKind kind, int fields) {
    constexpr int kOwnFields = 9; // the fields below, nested ones counted
    std::ostringstream s;
    // Field 124 is 12 in both array elements, which satisfies ">= 10" as well as each "<= 12 + i".
    // Only the text of field 200 separates FailsLast from Matching: it lacks "VIP".
    s << "0 PIN_FLD_POID POID [0] 0.0.0.1 "
      << (kind == EventKind::OtherClass ? "/event/bench/other" : kEventClass) << " 3001 0\n"
      << "0 PIN_FLD_USERID POID [0] 0.0.0.1 /user/clerk 2 1\n"
      << "0 40 POID [0] 0.0.0.1 /account 42 1\n"
      << "0 1100 ARRAY [0]\n1 ELEMENT_ID INT [0] 0\n1 124 ENUM [0] 12\n"
      << "0 1100 ARRAY [1]\n1 ELEMENT_ID INT [0] 1\n1 124 ENUM [0] 12\n"
      << "0 200 STR [0] \"" << (kind == EventKind::FailsLast ? "regular customer" : "VIP customer")
      << "\"\n";
    for (int i = kOwnFields; i < fields; ++i) s << "0 " << 5000 + i << " STR [0] \"filler\"\n";
    pcm::ParseResult parsed = pcm::parseFlists(s.str());
    // Exactly one flist is accepted, so a mistake in the generated text stops the benchmark rather
    // than being measured.
    if (parsed.error || parsed.flists.size() != 1) {
        throw std::runtime_error("the generated event does not parse: " +
                                 (parsed.error ? parsed.error->reason : std::string("no flist")));
    }
    return std::move(parsed.flists.front());
}

int32_t makeContext() {
    int32_t ctx = pcm_context_create();
    // This is the account that makeEvent puts in field 40.
    pcm::PoidPtr account = pcm::parsePoid("0.0.0.1 /account 42", true);
    if (ctx == 0 || !account || !pcm_context_add_object(ctx, account.get())) {
        throw std::runtime_error("cannot make the read-object context");
    }
    return ctx;
}

bool storeEvent() {
    char id[DATABASE_EVENT_ID_SIZE];
    // The && chain fixes the order and stops at the first failure: id is filled before
    // database_addEvent uses it, and no event is added if the counter could not be advanced.
    return database_getEventId(id) && database_incrementEventId() &&
           database_addEvent(id, "account", "0.0.0.1 /account 42", "update", "2", "stored");
}

QuietConsole::QuietConsole() {
    std::fflush(stdout);
    // The duplicate must be taken before freopen, which closes the stream's old descriptor.
    // Opening it through /proc/self/fd gives an ofstream on the original output.
    int saved = ::dup(1);
    if (saved < 0) throw std::runtime_error("cannot keep standard output");
    out_.open("/proc/self/fd/" + std::to_string(saved));
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        throw std::runtime_error("cannot send the module's standard output to /dev/null");
    }
    reporter_ = std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
    // The reporter keeps this pointer. out_ is declared before reporter_, so it is destroyed after
    // it.
    reporter_->SetOutputStream(&out_);
    reporter_->SetErrorStream(&out_);
}

benchmark::internal::Benchmark* withMin(benchmark::internal::Benchmark* b) {
    // min_element returns end() for an empty range, which must not be dereferenced.
    return b->ComputeStatistics("min", [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
    });
}

// Closes the gaps in argv in place, keeping the order of the rest. For name "rows", {prog,
// --rows=8, x} returns "8" and leaves {prog, x} with argc 2. The last of several matches wins, and
// "--rows=" gives an empty string, not the fallback.
std::string takeOption(int& argc, char** argv, const char* name, const std::string& fallback) {
    std::string prefix = std::string("--") + name + "=";
    std::string value = fallback;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind(prefix, 0) == 0) {
            value = arg.substr(prefix.size());
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return value;
}

// Call it before the module reads its settings, and keep scratch alive while they are in use,
// since its destructor deletes the folder. The environment changes affect the whole process and
// replace earlier values.
void deployModule(const Scratch& scratch, int logLevel, int rows, int constraints, bool distinct) {
    scratch.write("quorvane.cnf", configText(logLevel));
    scratch.write("event_code.txt", ruleText(rows, constraints, distinct));
    setenv("QV_PORTAL_PATH", scratch.dir().c_str(), 1);
    setenv("QV_EVENT_STORE", "sqlite::memory:", 1);
    unsetenv("QV_TRACE_FILE");
}

} // namespace qv::bench

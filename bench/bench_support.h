// bench_support.h - what the benchmark programs share: a scratch deployment
// (settings files in a temporary folder), generated rule tables and events,
// and a console for Google Benchmark that the module's own standard output
// does not reach.
#ifndef QV_BENCH_SUPPORT_H
#define QV_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "pcm_cpp.h"
#include "utc_now.h"

namespace qv::bench {

// A temporary folder, removed with everything in it at the end.
class Scratch {
  public:
    explicit Scratch(const char* base = "/tmp");
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

  private:
    std::string dir_;
};

// The integration's own user of the generated settings.
inline constexpr const char* kOwnUser = "0.0.0.1 /user/quorvane 7";

// quorvane.cnf with the given log level and store credentials.
std::string configText(int logLevel, const std::string& user = "quorvane",
                       const std::string& password = "bench-password");

// The class of the generated events and of every generated rule row.
inline constexpr const char* kEventClass = "/event/bench/change";

// A rule table of rows rows, all of kEventClass and verb U on array 1100,
// key field 40. constraints 0: an empty constraint cell (never holds);
// 3: "40 exists & 1100:1-124;3 >= 10 & 200;5 contains "VIP"". distinct:
// no two rows share a constraint text, and every row decides as that cell
// does: row r writes the field numbers of its first and third constraint
// its own way (a '+' when r is odd, then r / 2 zeros: "+0040" reads 40),
// and its middle constraint is "1100:1-124;3 <= 12+r" (the value is 12).
// At most kMaxDistinctRows rows: the cell then still fits its 127
// characters.
std::string ruleText(int rows, int constraints, bool distinct = false);
inline constexpr int kMaxDistinctRows = 64;

// The one-row rule table of the store benchmarks: the matching event is
// always reported ("40 exists" holds in makeContext's context).
inline constexpr const char* kStoreRule =
    "/event/bench/change | U | 1100 | 40 | 40 exists | account.update | 2 | stored\n";

// Writes the generated settings into the scratch folder and points the
// module at them, with reported events going to an in-memory store and
// traces off.
void deployModule(const Scratch& scratch, int logLevel, int rows, int constraints,
                  bool distinct = false);

enum class EventKind {
    Matching,   // every constraint of the generated rows holds
    FailsLast,  // the first two constraints hold, the third does not
    OtherClass, // a storable class that no row names
};

// An event with fields fields in all (nested ones counted): the fields the
// rows read, then STR fillers at the top level.
pcm::FlistPtr makeEvent(EventKind kind, int fields);

// A read-object context in which the account of field 40 exists.
int32_t makeContext();

// One event through libdatabase's three calls alone (lock and read the id,
// advance the counter, insert and commit), with the texts the module's
// rule makes, on the store the module opened in this process.
bool storeEvent();

// Sends the module's standard output to /dev/null and gives Google
// Benchmark a console on the original standard output.
class QuietConsole {
  public:
    QuietConsole();
    benchmark::BenchmarkReporter* reporter() { return reporter_.get(); }

  private:
    std::ofstream out_;
    std::unique_ptr<benchmark::ConsoleReporter> reporter_;
};

// Adds the fastest repetition to the statistics Google Benchmark reports
// ("min"): on a shared machine it is the figure least disturbed by others.
benchmark::internal::Benchmark* withMin(benchmark::internal::Benchmark* b);


// Takes --name=value from argv (removing it); fallback when absent.
std::string takeOption(int& argc, char** argv, const char* name, const std::string& fallback);

} // namespace qv::bench

#endif

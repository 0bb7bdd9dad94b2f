// cmhost - a small connection manager: loads a facility module, reads its
// registration table and calls the function of the custom opcode once per
// input flist, reporting on standard error what each call left behind.
//
// Every input (and the objects file) is read and checked before the module
// is loaded, so bad input stops the run with nothing called; the calls then
// read the inputs again one flist at a time, from the first flist called
// (see checkInputs). Standard output belongs to the module: cmhost writes
// there only its --help and --version texts.
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_inputs.h"
#include "pcm_cpp.h"
#include "run_report.h"
#include "startup_status.h"
#include "tool_command_line.h"

namespace {

constexpr int kExitClean = 0;     // every call left the error buffer clean
constexpr int kExitErrorLeft = 1; // one or more calls left an error
constexpr int kExitBadRun = 2;    // usage, input or module errors
// A run stopped by SIGINT or SIGTERM exits as a shell reports a process
// ended by that signal: 128 and the signal's number (130, 143).
constexpr int kExitSignalBase = 128;

constexpr int32_t kCustomOpcode = 1234321;
constexpr const char* kConfigSymbol = "fm_qv_config";
constexpr const char* kDefaultModuleName = "libfm_qv.so";
// Where an installed tree keeps the module, relative to the folder of cmhost;
// the build sets it from the install layout.
#ifndef QV_INSTALLED_MODULE_DIR
#error "QV_INSTALLED_MODULE_DIR must name the installed module folder relative to cmhost"
#endif
constexpr const char* kDefaultLogPath = "cm.pinlog";
constexpr int32_t kDefaultLogLevel = PIN_ERR_LEVEL_ERROR;
constexpr int32_t kMaxLogLevel = PIN_ERR_LEVEL_DEBUG;
// A registration table with no zero entry within this many entries is taken
// as broken rather than read on without end.
constexpr std::size_t kMaxConfigEntries = 4096;

// The text around the option list of --help; the list itself is made from
// the options.
constexpr const char* kDescription =
    "Loads a facility module and calls its opcode 1234321 once for each flist\n"
    "of the input files, in order, in this one process.";
constexpr const char* kFooter =
    "Flist text form: one field a line, 'LEVEL FIELD TYPE [ELEMENT] VALUE'; a\n"
    "blank line ends an flist; '#' starts a comment line.\n"
    "\n"
    "Each input is parsed before anything is called: a syntax error is\n"
    "reported as 'cmhost: FILE:LINE: reason'. The calls read the inputs again\n"
    "(standard input and pipes from a copy): a file replaced or written to\n"
    "after its check stops the run with 'cmhost: FILE: the file changed since\n"
    "it was first read (after it was checked)'. After each call, an error left\n"
    "in the error buffer is reported as 'cmhost: event N: error left by the\n"
    "opcode (set at FILE:LINE): REASON; input FILE:LINE', and a write to the\n"
    "return-flist slot is reported too. A run that called the opcode ends with\n"
    "'cmhost: N events, C clean, E in error, T s' (T the seconds of the whole\n"
    "run). When the module says that its start-up stopped (it records no\n"
    "event: settings not found, a key missing, no rule row), one more line says\n"
    "so and why: 'cmhost: the module records no event: its start-up stopped:\n"
    "REASON'. On a terminal, progress ('N of TOTAL events, E in error, about S s\n"
    "left') is redrawn in place while it works (not with --quiet, nor with --log\n"
    "-, which shares the terminal); --progress shows it anyway, as plain lines\n"
    "once a second when standard error is a file or a pipe.\n"
    "\n"
    "SIGINT or SIGTERM: the call in progress finishes, the summary is printed\n"
    "with 'cmhost: stopped after event N (input FILE:LINE); resume with --skip\n"
    "N', and cmhost exits 130 or 143; a second signal ends it at once. Events\n"
    "are numbered from the first flist of the inputs, skipped ones included,\n"
    "so a run with --skip N goes on where the stopped run ended.\n"
    "\n"
    "Exit status: 0 every call left the error buffer clean, 1 one or more\n"
    "calls left an error (or, with --strict, the module's start-up stopped), 2\n"
    "usage, input or module error, 130 or 143 stopped by SIGINT or SIGTERM.\n"
    "\n"
    "The module's own lines (its 'i = N' traces among them) go to standard\n"
    "output; cmhost writes only to standard error.\n"
    "\n"
    "Environment, read by the module: QV_PORTAL_PATH, the ':'-separated\n"
    "directories searched for quorvane.cnf (and event_code.txt beside it);\n"
    "QV_EVENT_STORE, the event store (default sqlite:quorvane_events.db);\n"
    "QV_EVENT_STORE_RESOLVE_SECONDS, how long (0 to 3600, default 10) the\n"
    "PostgreSQL store spends learning the outcome of a commit whose answer was\n"
    "lost; QV_EVENT_STORE_WAIT_SECONDS, how long (0 to 3600, default 10) it\n"
    "waits for a writable server when no transaction is open; QV_TRACE_FILE,\n"
    "where debug traces go (unset: discarded).\n";

// Everything the command line decides.
struct Options {
    std::string module; // empty: libfm_qv.so beside cmhost
    std::string log = kDefaultLogPath;
    int32_t logLevel = kDefaultLogLevel;
    std::string objects; // empty: no object exists
    bool presetError = false;
    bool quiet = false;              // no summary line (and no progress unless asked)
    bool progress = false;           // progress even when standard error is no terminal
    std::string fromLog;             // replay the inputs this platform log holds
    std::int64_t skip = 0;           // flists of the inputs checked but not called
    bool strict = false;             // a module that records no event fails the run
    std::vector<std::string> inputs; // "-" is standard input
};

// Reports a problem of the run itself and gives the status for it.
int refuse(const std::string& what) {
    std::fprintf(stderr, "cmhost: %s\n", what.c_str());
    return kExitBadRun;
}

// Parses the command line into opts. nullopt: run; otherwise the status to
// exit with (help, version or a usage error, already printed).
std::optional<int> parseOptions(int argc, char** argv, Options& opts) {
    qv::tools::ToolCommandLine cli(
        "cmhost",
        {"[--module PATH] [--log PATH|-] [--loglevel N] [--objects PATH] "
         "[--preset-error] [--quiet] [--progress] [--strict] [--skip N] "
         "[FILE ...]",
         "[options] --from-log PATH"},
        kDescription, kFooter);
    CLI::App& app = cli.app();
    std::string level;
    cli.value(
        app, "--module", opts.module, "PATH",
        "the module to load (default: libfm_qv.so beside cmhost, else " QV_INSTALLED_MODULE_DIR
        "/libfm_qv.so from cmhost's folder)");
    cli.value(app, "--log", opts.log, "PATH|-",
              "where the platform log goes (default: cm.pinlog; '-' is standard error); into a "
              "file, each call's records are written together when the call returns");
    cli.value(app, "--loglevel", level, "N",
              "log level until the module sets its own: 0 none, 1 errors (default), 2 "
              "warnings, 3 debug");
    cli.value(app, "--objects", opts.objects, "PATH",
              "the objects that exist for read-object, one POID 'DB TYPE ID [REV]' a line "
              "(default: none)");
    cli.flag(app, "--preset-error", opts.presetError,
             "hand every call an error buffer that already holds an error");
    cli.value(app, "--from-log", opts.fromLog, "PATH",
              "feed the input flists that the platform log PATH holds (the module's input "
              "dumps at level 3), in log order, instead of FILEs; it replays the events, not "
              "which objects existed (give --objects as for the first run)");
    cli.number(app, "--skip", opts.skip, "N",
               "check the first N flists of the inputs but do not call them (to resume a "
               "stopped run)",
               0);
    cli.flag(app, "--strict", opts.strict,
             "exit 1 when the module says that its start-up stopped and it records no event");
    cli.flag(app, "--quiet", opts.quiet, "leave out the summary line at the end");
    cli.flag(app, "--progress", opts.progress,
             "show progress while calling, also when standard error is no terminal");
    cli.arguments(app, "FILE", opts.inputs,
                  "flist text files, read in order; none or '-' is standard input");
    if (std::optional<int> status = cli.parse(argc, argv)) return status;

    if (!level.empty()) {
        bool digit = level.size() == 1 && level[0] >= '0' && level[0] <= '0' + kMaxLogLevel;
        if (!digit)
            return cli.usageError("--loglevel wants a level from 0 to " +
                                  std::to_string(kMaxLogLevel) + ", not '" + level + "'");
        opts.logLevel = level[0] - '0';
    }
    if (std::count(opts.inputs.begin(), opts.inputs.end(), "") > 0)
        return cli.usageError("an empty file name was given");
    if (std::count(opts.inputs.begin(), opts.inputs.end(), "-") > 1)
        return cli.usageError("standard input ('-') is given more than once");
    if (!opts.fromLog.empty() && !opts.inputs.empty())
        return cli.usageError("--from-log takes the inputs from the log: give no FILE");
    if (opts.inputs.empty() && opts.fromLog.empty()) opts.inputs.emplace_back("-");
    return std::nullopt;
}

// The signal (SIGINT or SIGTERM) that asked the run to stop, 0 while none
// did. The handler only records it (a store to a sig_atomic_t is all it
// does): the call in progress finishes, and the run stops before the next
// one.
volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void recordStopSignal(int signo) {
    gStopSignal = signo;
}

// Makes SIGINT and SIGTERM stop the run between two calls. System calls
// that the signal interrupts are restarted, so that the call in progress
// (and the module's wait on its store) goes on undisturbed. The kernel puts
// the default action back as it delivers the signal (SA_RESETHAND), so a
// second one of the same signal ends the process at once.
void handleStopSignals() {
    struct sigaction action {};
    action.sa_handler = recordStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signo : {SIGINT, SIGTERM}) ::sigaction(signo, &action, nullptr);
}

// A fatal signal in the module (a crash) first writes out the log records
// the call in progress holds, then ends the process as the signal would:
// the log of the call that crashed is the one the operator needs.
extern "C" void writeHeldLogOnFault(int signo) {
    pin_log_write_held_on_fault();
    ::raise(signo); // the default action again (SA_RESETHAND)
}

void handleFaultSignals() {
    struct sigaction action {};
    action.sa_handler = writeHeldLogOnFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(signo, &action, nullptr);
}

bool stopAsked() {
    return gStopSignal != 0;
}

// Where the calls begin: the input and the place in it of the first flist
// called, after the skipped ones.
struct FirstCall {
    std::size_t input = 0;
    qv::tools::FlistPlace place;
};

// Reads every input through, in order, checking its flists without building
// them: false with the reason in why at the first input that cannot be read
// or holds a syntax error. Counts the flists in total, and finds where the
// first flist after the `skip` first ones begins, so that the calls begin
// there. Standard input and pipes keep their copy for the calls.
//
// The calls read each flist again rather than take it from the check: a
// check costs less than a build (it keeps nothing), and a flist built just
// before its call is still in the cache, where one kept from the check has
// to be fetched from memory; so a run costs the same per event and holds the
// same memory, one flist's, however long its inputs.
bool checkInputs(std::vector<std::unique_ptr<qv::tools::FlistSource>>& inputs, std::size_t skip,
                 std::size_t& total, FirstCall& first, std::string& why) {
    total = 0;
    first = FirstCall{};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // A stop asked during the check starts no further input (standard
        // input would be copied to its end first).
        if (stopAsked()) return true;
        qv::tools::FlistSource& input = *inputs[i];
        input.setMode(pcm::ParseMode::Check);
        if (!input.start(why)) return false;
        if (total <= skip) first = FirstCall{i, input.place()};
        pcm::FlistPtr flist;
        int firstLine = 0;
        while (input.next(flist, firstLine, why)) {
            if (stopAsked()) break;
            if (++total <= skip) first = FirstCall{i, input.place()};
        }
        input.stop();
        input.setMode(pcm::ParseMode::Build);
        if (!why.empty()) return false;
    }
    return true;
}

// The module a run without --module loads: libfm_qv.so beside cmhost (as in
// the build folder), else the installed one, QV_INSTALLED_MODULE_DIR taken
// from cmhost's own real path, so that an installed tree still finds its
// module after it is moved.
std::string defaultModulePath(std::string& why) {
    std::vector<char> exe(4096);
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) {
        why = "cannot find the folder of cmhost (/proc/self/exe): give --module";
        return {};
    }
    std::string self(exe.data(), static_cast<std::size_t>(n));
    std::string folder = self.substr(0, self.rfind('/') + 1);
    const std::string candidates[] = {
        folder + kDefaultModuleName,
        folder + QV_INSTALLED_MODULE_DIR + "/" + kDefaultModuleName,
    };
    for (const std::string& candidate : candidates) {
        if (::access(candidate.c_str(), F_OK) == 0) return candidate;
    }
    why = "no module at " + candidates[0] + " nor at " + candidates[1] + ": give --module";
    return {};
}

// Loads the module and finds the function registered for the custom
// opcode; null with the reason in why. status is set to the module's
// optional status query, or null when it has none.
pin_opcode_func_t loadOpcode(const std::string& path, fm_qv_status_func_t& status,
                             std::string& why) {
    status = nullptr;
    // A bare name would make dlopen search the library path; a file is meant.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* err = ::dlerror();
        why = "cannot load the module " + path + ": " + (err ? err : "unknown reason");
        return nullptr;
    }
    // A module that is refused is unloaded again.
    auto refuse = [&](std::string reason) -> pin_opcode_func_t {
        why = std::move(reason);
        status = nullptr;
        ::dlclose(module);
        return nullptr;
    };
    const auto* table = static_cast<const cm_fm_config_t*>(::dlsym(module, kConfigSymbol));
    if (table == nullptr) {
        return refuse("the module " + path + " has no registration table " + kConfigSymbol);
    }
    const char* name = nullptr;
    std::size_t i = 0;
    for (; i < kMaxConfigEntries && table[i].opcode != 0; ++i)
        if (table[i].opcode == kCustomOpcode && name == nullptr) {
            name = table[i].func_name;
            if (name == nullptr) {
                return refuse("the registration table of " + path +
                              " names no function for opcode " + std::to_string(kCustomOpcode));
            }
        }
    if (i == kMaxConfigEntries) {
        return refuse("the registration table of " + path + " has no zero entry within its first " +
                      std::to_string(kMaxConfigEntries) + " entries");
    }
    if (name == nullptr) {
        return refuse("the registration table of " + path + " has no entry for opcode " +
                      std::to_string(kCustomOpcode));
    }
    status = reinterpret_cast<fm_qv_status_func_t>(::dlsym(module, FM_QV_STATUS_SYMBOL));
    void* func = ::dlsym(module, name);
    if (func == nullptr) {
        return refuse("the module " + path + " has no function " + name +
                      " (registered for opcode " + std::to_string(kCustomOpcode) + ")");
    }
    return reinterpret_cast<pin_opcode_func_t>(func);
}

// What the return-flist slot holds before each call; the address of this
// byte is never an flist and is never freed.
char gReturnSlotMarker;

// Calls the opcode once for event n (from 1), whose flist begins at input
// place `where`; true when the call left the error buffer clean.
bool callOpcode(pin_opcode_func_t func, std::size_t n, const std::string& where, int32_t ctx,
                pin_flist_t* flist, bool presetError, cmhost::RunReport& report) {
    cm_connection_t conn{};
    conn.ctx_handle = ctx;
    pin_flist_t* const marker = reinterpret_cast<pin_flist_t*>(&gReturnSlotMarker);
    pin_flist_t* ret = marker;
    pin_errbuf_t ebuf;
    pin_errbuf_clear(&ebuf);
    if (presetError) pin_errbuf_set(&ebuf, PIN_ERR_BAD_ARG, 0, "main.cpp", __LINE__);
    bool threw = false;
    // The call's log records go out together, in one write.
    pin_log_hold();
    try {
        func(&conn, kCustomOpcode, 0, flist, &ret, &ebuf);
    } catch (...) {
        threw = true;
    }
    pin_log_release();
    std::fflush(stdout);
    if (ret != marker) report.eventLine(n, "the opcode wrote to the return-flist slot");
    if (threw) {
        report.eventLine(n, "the opcode let an exception escape; input " + where);
        return false;
    }
    if (!PIN_ERR_IS_ERR(&ebuf)) return true;
    report.eventLine(n, "error left by the opcode (set at " +
                            std::string(ebuf.filename != nullptr ? ebuf.filename : "?") + ":" +
                            std::to_string(ebuf.line_no) + "): " + qv::tools::errorText(ebuf) +
                            "; input " + where);
    return false;
}

// The context of the objects, owned for the run: every way out of it (a
// refusal, a file that went after its check, an exception) destroys it.
class ObjectContext {
  public:
    ObjectContext() : handle_(pcm_context_create()) {}
    ~ObjectContext() {
        if (handle_ != 0) pcm_context_destroy(handle_);
    }
    ObjectContext(const ObjectContext&) = delete;
    ObjectContext& operator=(const ObjectContext&) = delete;
    // 0 when it could not be made.
    int32_t handle() const { return handle_; }

  private:
    int32_t handle_;
};

// What the module says of itself after the calls, in the lines of the
// summary: that its start-up stopped (it records no event) and why; and,
// for a replay, that the store had issued ids before, so the replayed
// events got new ones. True when start-up stopped.
bool reportModuleStatus(fm_qv_status_func_t query, bool replay, cmhost::RunReport& report) {
    if (query == nullptr) return false;
    fm_qv_status_info status{};
    status.size = sizeof status;
    if (query(&status) != 1) return false;
    status.stopReason[sizeof status.stopReason - 1] = '\0';
    status.firstEventId[sizeof status.firstEventId - 1] = '\0';
    const std::string firstId = status.firstEventId;
    if (replay && !firstId.empty() && firstId != "1")
        report.runLine("the store had issued ids before this replay: the replayed events got new "
                       "ids, from " + firstId);
    if (status.startUp != FM_QV_STARTUP_STOPPED) return false;
    report.runLine(std::string("the module records no event: its start-up stopped: ") +
                   status.stopReason);
    return true;
}

int run(int argc, char** argv) {
    Options opts;
    if (std::optional<int> status = parseOptions(argc, argv, opts)) return *status;
    // Made first, so that its time is the whole run's.
    // On its own, progress shows on a terminal that the platform log does
    // not share: redrawn between log records it would garble them.
    const bool onTerminal = ::isatty(STDERR_FILENO) == 1;
    const bool terminalProgress = !opts.quiet && opts.log != "-" && onTerminal;
    cmhost::RunReport report(stderr, opts.progress || terminalProgress, onTerminal, !opts.quiet);
    handleStopSignals();
    handleFaultSignals();

    std::string why;
    ObjectContext context;
    const int32_t ctx = context.handle();
    if (ctx == 0) return refuse("cannot create the context of the objects");
    if (!opts.objects.empty() && !qv::tools::loadObjectsFile(opts.objects, ctx, why))
        return refuse(why);
    // Every input is checked before anything is called; the calls then
    // read the flists one at a time (see checkInputs).
    std::vector<std::unique_ptr<qv::tools::FlistSource>> inputs;
    if (!qv::tools::inputSources(opts.inputs, opts.fromLog, opts.log, inputs, why))
        return refuse(why);
    std::size_t total = 0;
    FirstCall first;
    const auto skip = static_cast<std::size_t>(opts.skip);
    if (!checkInputs(inputs, skip, total, first, why)) return refuse(why);
    report.plan(total, skip);
    if (skip > total && !stopAsked())
        report.runLine("--skip " + std::to_string(skip) + " passes over all " +
                       std::to_string(total) + " flists of the inputs: nothing is called");

    if (!pin_log_open(opts.log.c_str()))
        return refuse("cannot open the log " + opts.log + ": " + std::strerror(errno));
    pin_err_set_level(opts.logLevel);

    std::string modulePath = opts.module;
    if (modulePath.empty()) modulePath = defaultModulePath(why);
    if (modulePath.empty()) return refuse(why);
    fm_qv_status_func_t statusQuery = nullptr;
    pin_opcode_func_t func = loadOpcode(modulePath, statusQuery, why);
    if (func == nullptr) return refuse(why);

    bool allClean = true;
    // The flists of the inputs seen, skipped ones included: the reading
    // begins after the skipped ones.
    std::size_t n = std::min(skip, total);
    std::string lastWhere; // the input place of the last flist called
    // Calls the opcode for the next flist; false once a signal asked the run
    // to stop.
    auto call = [&](const std::string& name, int firstLine, pin_flist_t* flist) {
        if (stopAsked()) return false;
        ++n;
        // Made in place: the string keeps its room from call to call.
        char line[16];
        lastWhere.assign(name).push_back(':');
        lastWhere.append(line, std::to_chars(line, line + sizeof line, firstLine).ptr);
        bool clean =
            callOpcode(func, n, lastWhere, ctx, flist, opts.presetError, report);
        report.eventDone(clean);
        allClean = clean && allClean;
        return true;
    };
    bool going = skip < total;
    for (std::size_t i = first.input; going && i < inputs.size(); ++i) {
        qv::tools::FlistSource& input = *inputs[i];
        pcm::FlistPtr flist;
        int firstLine = 0;
        if (input.startAt(i == first.input ? first.place : qv::tools::FlistPlace{}, why)) {
            while (going && input.next(flist, firstLine, why))
                going = call(input.name(), firstLine, flist.get());
            input.stop();
        }
        if (!why.empty()) {
            // The file changed, or went, between its check and its calls.
            report.finish();
            return refuse(why + " (after it was checked)");
        }
    }
    report.finish();
    const bool stoppedStartUp = reportModuleStatus(statusQuery, !opts.fromLog.empty(), report);
    if (stopAsked()) {
        if (lastWhere.empty())
            report.runLine("stopped before the first call; resume with --skip " +
                           std::to_string(skip));
        else
            report.runLine("stopped after event " + std::to_string(n) + " (input " + lastWhere +
                           "); resume with --skip " + std::to_string(n));
        return kExitSignalBase + static_cast<int>(gStopSignal);
    }
    if (!allClean) return kExitErrorLeft;
    return stoppedStartUp && opts.strict ? kExitErrorLeft : kExitClean;
}

} // namespace

int main(int argc, char** argv) {
    int status = kExitBadRun;
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cmhost: %s\n", e.what());
    }
    std::fflush(stdout);
    return status;
}

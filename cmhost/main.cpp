// cmhost - a small connection manager: loads a facility module, reads its
// registration table and calls the function of the custom opcode once per
// input flist, reporting on standard error what each call left behind.
//
// Every input (and the objects file) is read and parsed before the module
// is loaded, so bad input stops the run with nothing called. Standard
// output belongs to the module: cmhost writes there only its --help text.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pcm.h"

namespace {

constexpr int kExitClean = 0;     // every call left the error buffer clean
constexpr int kExitErrorLeft = 1; // one or more calls left an error
constexpr int kExitBadRun = 2;    // usage, input or module errors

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

constexpr const char* kHelp =
    "usage: cmhost [--module PATH] [--log PATH|-] [--loglevel N] [--objects PATH]\n"
    "              [--preset-error] [FILE ...]\n"
    "\n"
    "Loads a facility module and calls its opcode 1234321 once for each flist\n"
    "of the input files, in order, in this one process.\n"
    "\n"
    "  --module PATH    the module to load (default: libfm_qv.so beside cmhost,\n"
    "                   else " QV_INSTALLED_MODULE_DIR
    "/libfm_qv.so from cmhost's folder)\n"
    "  --log PATH|-     where the platform log goes (default: cm.pinlog in the\n"
    "                   working directory); '-' is standard error\n"
    "  --loglevel N     the log level in force until the module sets its own:\n"
    "                   0 none, 1 errors, 2 warnings, 3 debug (default: 1)\n"
    "  --objects PATH   a file of the objects that exist for the read-object\n"
    "                   operation: one POID 'DB TYPE ID [REV]' a line, '#'\n"
    "                   comments; without it every read fails\n"
    "  --preset-error   hand every call an error buffer that already holds an\n"
    "                   error, to exercise the module's refusal path\n"
    "  --help           show this text\n"
    "  FILE ...         flist text files; none or '-' is standard input\n"
    "\n"
    "Flist text form: one field a line, 'LEVEL FIELD TYPE [ELEMENT] VALUE'; a\n"
    "blank line ends an flist; '#' starts a comment line.\n"
    "\n"
    "Each input is parsed before anything is called: a syntax error is\n"
    "reported as 'cmhost: FILE:LINE: reason'. After each call, an error left\n"
    "in the error buffer and a write to the return-flist slot are reported.\n"
    "\n"
    "Exit status: 0 every call left the error buffer clean, 1 one or more\n"
    "calls left an error, 2 usage, input or module error.\n";

struct Options {
    std::string module;
    std::string log = kDefaultLogPath;
    int32_t logLevel = kDefaultLogLevel;
    std::string objects;
    bool presetError = false;
    bool help = false;
    std::vector<std::string> inputs;
};

// Reports a problem of the run itself and gives the status for it.
int refuse(const std::string& what) {
    std::fprintf(stderr, "cmhost: %s\n", what.c_str());
    return kExitBadRun;
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "cmhost: %s (see cmhost --help)\n", what.c_str());
    return kExitBadRun;
}

// Parses the command line into opts; a usage problem gives its message in
// why and false.
bool parseOptions(int argc, char** argv, Options& opts, std::string& why) {
    bool moduleSet = false, logSet = false, levelSet = false, objectsSet = false;
    bool stdinSeen = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            if (arg.empty()) {
                why = "an empty file name was given";
                return false;
            }
            if (arg == "-") {
                if (stdinSeen) {
                    why = "standard input ('-') is given more than once";
                    return false;
                }
                stdinSeen = true;
            }
            opts.inputs.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help") {
            opts.help = true;
            return true;
        }
        if (arg == "--preset-error") {
            opts.presetError = true;
            continue;
        }
        // The options with a value, as "--name VALUE" or "--name=VALUE".
        std::string_view name = arg;
        std::string value;
        bool inlineValue = false;
        std::size_t eq = arg.find('=');
        if (eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        bool* seen = nullptr;
        if (name == "--module")
            seen = &moduleSet;
        else if (name == "--log")
            seen = &logSet;
        else if (name == "--loglevel")
            seen = &levelSet;
        else if (name == "--objects")
            seen = &objectsSet;
        if (seen == nullptr) {
            why = "unknown option '" + std::string(name) + "'";
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                why = "option " + std::string(name) + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (*seen) {
            why = "option " + std::string(name) + " is given more than once";
            return false;
        }
        *seen = true;
        if (value.empty()) {
            why = "option " + std::string(name) + " needs a non-empty value";
            return false;
        }
        if (name == "--module") {
            opts.module = value;
        } else if (name == "--log") {
            opts.log = value;
        } else if (name == "--objects") {
            opts.objects = value;
        } else {
            bool digit = value.size() == 1 && value[0] >= '0' && value[0] <= '0' + kMaxLogLevel;
            if (!digit) {
                why = "--loglevel wants a level from 0 to " + std::to_string(kMaxLogLevel) +
                      ", not '" + value + "'";
                return false;
            }
            opts.logLevel = value[0] - '0';
        }
    }
    if (opts.inputs.empty()) opts.inputs.emplace_back("-");
    return true;
}

// Reads a whole file ("-": standard input) into text; false with the
// reason in why.
bool readAll(const std::string& path, std::string& text, std::string& why) {
    bool isStdin = path == "-";
    std::FILE* f = isStdin ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    bool failed = std::ferror(f) != 0;
    int err = errno;
    if (!isStdin) std::fclose(f);
    if (failed) {
        why = std::strerror(err);
        return false;
    }
    return true;
}

// Reads the objects file into the context: one POID a line, '#' comments
// and blank lines skipped.
bool loadObjects(const std::string& path, int32_t ctx, std::string& why) {
    std::string text;
    if (!readAll(path, text, why)) {
        why = path + ": cannot read the objects file: " + why;
        return false;
    }
    int lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        std::string reason;
        pcm::PoidPtr poid = line.find('\0') != std::string_view::npos
                                ? nullptr
                                : pcm::parsePoid(line, true, reason);
        if (!poid) {
            if (reason.empty()) reason = "the line holds a NUL byte";
            why = path + ":" + std::to_string(lineNo) + ": " + reason;
            return false;
        }
        if (!pcm_context_add_object(ctx, poid.get())) {
            why = path + ": cannot keep the objects (out of memory)";
            return false;
        }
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
// opcode; null with the reason in why.
pin_opcode_func_t loadOpcode(const std::string& path, std::string& why) {
    // A bare name would make dlopen search the library path; a file is meant.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* err = ::dlerror();
        why = "cannot load the module " + path + ": " + (err ? err : "unknown reason");
        return nullptr;
    }
    const auto* table = static_cast<const cm_fm_config_t*>(::dlsym(module, kConfigSymbol));
    if (table == nullptr) {
        why = "the module " + path + " has no registration table " + kConfigSymbol;
        return nullptr;
    }
    const char* name = nullptr;
    std::size_t i = 0;
    for (; i < kMaxConfigEntries && table[i].opcode != 0; ++i)
        if (table[i].opcode == kCustomOpcode && name == nullptr) {
            name = table[i].func_name;
            if (name == nullptr) {
                why = "the registration table of " + path + " names no function for opcode " +
                      std::to_string(kCustomOpcode);
                return nullptr;
            }
        }
    if (i == kMaxConfigEntries) {
        why = "the registration table of " + path + " has no zero entry within its first " +
              std::to_string(kMaxConfigEntries) + " entries";
        return nullptr;
    }
    if (name == nullptr) {
        why = "the registration table of " + path + " has no entry for opcode " +
              std::to_string(kCustomOpcode);
        return nullptr;
    }
    void* func = ::dlsym(module, name);
    if (func == nullptr) {
        why = "the module " + path + " has no function " + name + " (registered for opcode " +
              std::to_string(kCustomOpcode) + ")";
        return nullptr;
    }
    return reinterpret_cast<pin_opcode_func_t>(func);
}

// What the return-flist slot holds before each call; the address of this
// byte is never an flist and is never freed.
char gReturnSlotMarker;

// Calls the opcode once for event n (from 1); true when the call left the
// error buffer clean.
bool callOpcode(pin_opcode_func_t func, std::size_t n, int32_t ctx, pin_flist_t* flist,
                bool presetError) {
    cm_connection_t conn{};
    conn.ctx_handle = ctx;
    pin_flist_t* const marker = reinterpret_cast<pin_flist_t*>(&gReturnSlotMarker);
    pin_flist_t* ret = marker;
    pin_errbuf_t ebuf;
    pin_errbuf_clear(&ebuf);
    if (presetError) pin_errbuf_set(&ebuf, PIN_ERR_BAD_ARG, 0, "main.cpp", __LINE__);
    bool threw = false;
    try {
        func(&conn, kCustomOpcode, 0, flist, &ret, &ebuf);
    } catch (...) {
        threw = true;
    }
    std::fflush(stdout);
    if (ret != marker)
        std::fprintf(stderr, "cmhost: event %zu: the opcode wrote to the return-flist slot\n", n);
    if (threw) {
        std::fprintf(stderr, "cmhost: event %zu: the opcode let an exception escape\n", n);
        return false;
    }
    if (!PIN_ERR_IS_ERR(&ebuf)) return true;
    std::fprintf(stderr, "cmhost: event %zu: error left by the opcode (set at %s:%d)\n", n,
                 ebuf.filename != nullptr ? ebuf.filename : "?", static_cast<int>(ebuf.line_no));
    return false;
}

int run(int argc, char** argv) {
    Options opts;
    std::string why;
    if (!parseOptions(argc, argv, opts, why)) return usageError(why);
    if (opts.help) {
        std::fputs(kHelp, stdout);
        return kExitClean;
    }

    int32_t ctx = pcm_context_create();
    if (ctx == 0) return refuse("cannot create the context of the objects");
    if (!opts.objects.empty() && !loadObjects(opts.objects, ctx, why)) return refuse(why);

    std::vector<pcm::FlistPtr> events;
    for (const std::string& input : opts.inputs) {
        std::string text;
        if (!readAll(input, text, why)) return refuse(input + ": cannot read: " + why);
        pcm::ParseResult parsed = pcm::parseFlists(text);
        if (parsed.error)
            return refuse(input + ":" + std::to_string(parsed.error->line) + ": " +
                          parsed.error->reason);
        for (pcm::FlistPtr& f : parsed.flists) events.push_back(std::move(f));
    }

    if (!pin_log_open(opts.log.c_str()))
        return refuse("cannot open the log " + opts.log + ": " + std::strerror(errno));
    pin_err_set_level(opts.logLevel);

    std::string modulePath = opts.module;
    if (modulePath.empty()) modulePath = defaultModulePath(why);
    if (modulePath.empty()) return refuse(why);
    pin_opcode_func_t func = loadOpcode(modulePath, why);
    if (func == nullptr) return refuse(why);

    bool allClean = true;
    for (std::size_t i = 0; i < events.size(); ++i)
        allClean = callOpcode(func, i + 1, ctx, events[i].get(), opts.presetError) && allClean;
    pcm_context_destroy(ctx);
    return allClean ? kExitClean : kExitErrorLeft;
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

// qv_format_audit: whether the module formats messages that the log level
// in force does not write.
//
//   qv_format_audit --level=N [--rows=N --constraints=0|3 --fields=N --events=N]
//
// This program defines vsnprintf itself (and the __vsnprintf_chk that
// _FORTIFY_SOURCE makes of it), in front of the C library's, so
// that it sees every message the module and the platform layer format (the
// module's bounded buffers all format through vsnprintf). For each kind of
// event it makes --events calls with the platform log in a scratch file,
// keeps every text formatted during the calls, and then looks for each
// text's first line in the log those calls wrote. A text that is not there
// was formatted for nothing. (A short text can be found by chance inside
// another line, so the figure is a lower bound of the waste; the texts the
// event store formats as the event's data are not counted.) Prints one line per kind:
//
//   audit level=1 case=unselected events=50 formats=50 unwritten=0
//
// and the format strings of the unwritten texts; exit status 1 when there
// are any.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FmEvent.h"
#include "bench_support.h"

namespace qvb = qv::bench;

namespace {

struct Formatted {
    const char* format;
    std::string text;
};

bool gWatching = false;
std::vector<Formatted>* gSeen = nullptr;

using VsnprintfFn = int (*)(char*, std::size_t, const char*, va_list);

VsnprintfFn realVsnprintf() {
    static VsnprintfFn real = reinterpret_cast<VsnprintfFn>(dlsym(RTLD_NEXT, "vsnprintf"));
    return real;
}

// Texts that the event store formats (the event id, the time of the
// insert) are the event's data, not messages: left out. The formatting
// helpers are inline and may run from another library's copy, so the few
// callers above are looked at.
bool fromStore() {
    void* frames[6];
    int depth = backtrace(frames, 6);
    for (int i = 1; i < depth; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
            std::strstr(info.dli_fname, "libdatabase") != nullptr) {
            return true;
        }
    }
    return false;
}

// Keeps a text just formatted into s (of n bytes) while the calls are watched.
void keep(const char* s, std::size_t n, const char* format) {
    if (gWatching && gSeen != nullptr && s != nullptr && n > 0 && !fromStore()) {
        gWatching = false; // what is kept here formats nothing more
        gSeen->push_back({format, std::string(s)});
        gWatching = true;
    }
}

} // namespace

extern "C" int vsnprintf(char* s, std::size_t n, const char* format, va_list ap) {
    int result = realVsnprintf()(s, n, format, ap);
    keep(s, n, format);
    return result;
}

// With _FORTIFY_SOURCE (optimised builds) the callers' vsnprintf becomes
// this checking entry: it is watched the same way, and its checks are the C
// library's.
extern "C" int __vsnprintf_chk(char* s, std::size_t n, int flag, std::size_t slen,
                               const char* format, va_list ap) {
    using CheckedFn = int (*)(char*, std::size_t, int, std::size_t, const char*, va_list);
    static CheckedFn real = reinterpret_cast<CheckedFn>(dlsym(RTLD_NEXT, "__vsnprintf_chk"));
    int result = real(s, n, flag, slen, format, ap);
    keep(s, n, format);
    return result;
}

int main(int argc, char** argv) {
    int level = std::atoi(qvb::takeOption(argc, argv, "level", "1").c_str());
    int rows = std::atoi(qvb::takeOption(argc, argv, "rows", "8").c_str());
    int constraints = std::atoi(qvb::takeOption(argc, argv, "constraints", "3").c_str());
    int fields = std::atoi(qvb::takeOption(argc, argv, "fields", "10").c_str());
    int events = std::atoi(qvb::takeOption(argc, argv, "events", "50").c_str());

    qvb::Scratch scratch;
    qvb::deployModule(scratch, level, rows, constraints);
    int32_t ctx = qvb::makeContext();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 2;

    struct Case {
        const char* name;
        qvb::EventKind kind;
    };
    std::vector<Case> cases = {
        {"unselected", constraints == 0 ? qvb::EventKind::Matching : qvb::EventKind::FailsLast},
        {"other_class", qvb::EventKind::OtherClass}};
    if (constraints > 0) cases.push_back({"reported", qvb::EventKind::Matching});

    int status = 0;
    bool first = true;
    for (const Case& c : cases) {
        pcm::FlistPtr event = qvb::makeEvent(c.kind, fields);
        cm_connection_t conn{};
        conn.ctx_handle = ctx;
        if (first) { // start-up, not audited
            pin_log_open("/dev/null");
            pin_flist_t* ret = nullptr;
            pin_errbuf_t ebuf{};
            do_custom_opcode(&conn, QV_OPCODE, 0, event.get(), &ret, &ebuf);
            first = false;
        }
        std::string logPath = scratch.path(std::string("audit-") + c.name + ".pinlog");
        pin_log_open(logPath.c_str());
        std::vector<Formatted> seen;
        gSeen = &seen;
        gWatching = true;
        for (int i = 0; i < events; ++i) {
            pin_flist_t* ret = nullptr;
            pin_errbuf_t ebuf{};
            do_custom_opcode(&conn, QV_OPCODE, 0, event.get(), &ret, &ebuf);
        }
        gWatching = false;
        gSeen = nullptr;
        pin_log_open("/dev/null");

        std::ifstream in(logPath);
        std::stringstream log;
        log << in.rdbuf();
        std::string written = log.str();
        std::map<std::string, int> unwritten; // format -> count
        for (const Formatted& f : seen) {
            std::string line = f.text.substr(0, f.text.find('\n'));
            if (written.find(line) == std::string::npos) ++unwritten[f.format];
        }
        int count = 0;
        for (const auto& [format, n] : unwritten) count += n;
        std::fprintf(stderr, "audit level=%d case=%s events=%d formats=%zu unwritten=%d\n", level,
                     c.name, events, seen.size(), count);
        for (const auto& [format, n] : unwritten) {
            std::fprintf(stderr, "  unwritten x%d: \"%s\"\n", n, format.c_str());
        }
        if (count > 0) status = 1;
    }
    pcm_context_destroy(ctx);
    return status;
}

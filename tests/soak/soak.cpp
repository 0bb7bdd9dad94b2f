// qv_soak N: calls the opcode N times in this one process, cycling through
// the shipped example events (every kind of constraint, reported and
// dropped events, existence tests found and not found), at log level 3 with
// the platform log discarded, into a SQLite store in a scratch folder.
// Prints the resident memory every N/10 calls; exits 1 when it grew by more
// than the allowance after the first fifth (when the store's page cache is
// warm), or when a call left an error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FmEvent.h"
#include "pcm_cpp.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 200000;
    long allowanceKiB = argc > 2 ? std::atol(argv[2]) : 2048;
    if (n < 10) n = 10;

    // A scratch deployment: the shipped settings, the store in it.
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "qv-soak-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 2;
    fs::path dir = tmpl;
    fs::path examples = QV_EXAMPLES_DIR;
    fs::copy_file(examples / "quorvane.cnf", dir / "quorvane.cnf");
    fs::copy_file(examples / "event_code.txt", dir / "event_code.txt");
    setenv("QV_PORTAL_PATH", dir.c_str(), 1);
    setenv("QV_EVENT_STORE", ("sqlite:" + (dir / "events.db").string()).c_str(), 1);
    unsetenv("QV_TRACE_FILE");
    pin_log_open("/dev/null");

    pcm::ParseResult events = pcm::parseFlists(readFile(examples / "events.flist"));
    if (events.error || events.flists.empty()) return 2;
    int32_t ctx = pcm_context_create();
    std::istringstream objects(readFile(examples / "objects.txt"));
    for (std::string line; std::getline(objects, line);) {
        if (line.empty() || line[0] == '#') continue;
        pcm::PoidPtr p = pcm::parsePoid(line, true);
        if (p) pcm_context_add_object(ctx, p.get());
    }

    // Standard output carries the module's own lines; the figures go to
    // standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 2;
    long errors = 0, baseline = 0, last = 0;
    std::fprintf(stderr, "%10s %12s\n", "events", "rss KiB");
    for (long i = 1; i <= n; ++i) {
        cm_connection_t conn{};
        conn.ctx_handle = ctx;
        pin_flist_t* ret = nullptr;
        pin_errbuf_t ebuf{};
        do_custom_opcode(&conn, QV_OPCODE, 0,
                         events.flists[static_cast<std::size_t>(i) % events.flists.size()].get(),
                         &ret, &ebuf);
        if (PIN_ERR_IS_ERR(&ebuf)) ++errors;
        if (i % (n / 10) == 0) {
            last = residentKiB();
            if (i == 2 * (n / 10)) baseline = last; // caches are warm by then
            std::fprintf(stderr, "%10ld %12ld\n", i, last);
        }
    }
    pcm_context_destroy(ctx);
    fs::remove_all(dir);
    long growth = last - baseline;
    std::fprintf(stderr, "calls that left an error: %ld; growth after the first fifth: %ld KiB\n",
                 errors, growth);
    return errors == 0 && growth <= allowanceKiB ? 0 : 1;
}

// A constraint set of arbitrary text, decided against a fixed event: by
// isConstraintSatisfied on each constraint's text, by its compact form in a
// rule table of two rows of that set, as step 5 decides it (one object-read
// cache and one event cache of verdicts and path walks for the whole event),
// and then as the table's second row, with what the first row left in that
// event. All must give the same verdict, the same log records (level and
// message), the same standard output and the same traces, at the log level
// the first byte picks, with traces on or off as it picks too.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_event.h"
#include "compactConstraints.h"
#include "infUtilities.h"
#include "preparedConstraints.h"
#include "utilities.h"

namespace {

// The lines of a file, each without its first words (a trace's timestamp
// and process id).
std::vector<std::string> linesWithout(const std::string& path, int words) {
    std::vector<std::string> out;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out; // no trace written
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, f) > 0) {
        std::string text(line);
        std::size_t at = 0;
        for (int w = 0; w < words && at != std::string::npos; ++w) at = text.find(' ', at + 1);
        out.push_back(at == std::string::npos ? text : text.substr(at));
    }
    std::free(line);
    std::fclose(f);
    return out;
}

std::string tempPath() {
    char pattern[] = "/tmp/qv-fuzz-prepared-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    ::close(fd);
    return pattern;
}

// A file that receives the platform log, one that receives the traces when
// they are on, and one that receives standard output; all are emptied
// before each run and read after it.
struct Capture {
    std::string logPath;
    std::string tracePath;
    int outFd = -1;

    Capture() {
        logPath = tempPath();
        tracePath = tempPath();
        outFd = ::memfd_create("stdout", 0);
        if (outFd < 0) std::abort();
        std::fflush(stdout);
        if (::dup2(outFd, STDOUT_FILENO) < 0) std::abort();
    }

    void begin() const {
        std::fflush(stdout);
        if (::truncate(logPath.c_str(), 0) != 0 || ::truncate(tracePath.c_str(), 0) != 0 ||
            ::ftruncate(outFd, 0) != 0)
            std::abort();
        ::lseek(outFd, 0, SEEK_SET);
        pin_log_open(logPath.c_str());
    }

    // The records' level letters and messages (timestamp, process id and
    // source site left out), then what reached standard output.
    std::vector<std::string> end() const {
        std::fflush(stdout);
        pin_log_close();
        std::vector<std::string> out;
        std::FILE* f = std::fopen(logPath.c_str(), "r");
        if (f == nullptr) std::abort();
        char* line = nullptr;
        std::size_t cap = 0;
        while (::getline(&line, &cap, f) > 0) {
            std::string text(line);
            if (text[0] == '\t') {
                out.push_back(text);
                continue;
            }
            // "L TIMESTAMP PID FILE:LINE message"
            std::size_t at = 0;
            for (int words = 0; words < 4 && at != std::string::npos; ++words)
                at = text.find(' ', at + 1);
            out.push_back(text.substr(0, 1) + (at == std::string::npos ? "" : text.substr(at)));
        }
        std::free(line);
        std::fclose(f);
        std::string printed;
        char chunk[4096];
        ::lseek(outFd, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(outFd, chunk, sizeof chunk)) > 0;) printed.append(chunk, n);
        out.push_back("stdout: " + printed);
        for (const std::string& trace : linesWithout(tracePath, 2)) out.push_back("trace:" + trace);
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Capture capture;
    qv::fuzz::quietPlatform();
    if (size == 0) return 0;
    pin_err_set_level(1 + data[0] % 3);
    const bool tracing = (data[0] & 0x80) != 0;
    if (tracing)
        ::setenv("QV_TRACE_FILE", capture.tracePath.c_str(), 1);
    else
        ::unsetenv("QV_TRACE_FILE");
    // A rule table cell: at most 127 characters, up to the first NUL.
    std::string cell(reinterpret_cast<const char*>(data + 1), size - 1);
    cell = cell.substr(0, std::min(cell.find('\0'), std::size_t{127}));

    // The set as two rows of one table: the second row's constraints share
    // the first's verdict slots and path slots.
    std::vector<qv::PreparedSet> rows(2);
    qv::prepareSet(rows[0], cell.c_str());
    qv::prepareSet(rows[1], cell.c_str());
    qv::CompactConstraints table;
    for (const qv::PreparedSet& row : rows) table.addSet(row);
    qv::EventCaches caches(table);
    const qv::PreparedSet& set = rows[0];
    qv::ObjectReads reads;
    pin_errbuf_t ebuf{};
    auto decide = [&](std::size_t row, std::size_t k) {
        return qv::evaluateCompact(table, table.row(row).first + k, &caches, reads, tracing,
                                   qv::fuzz::fixedContext(), qv::fuzz::fixedEvent(), &ebuf);
    };
    auto expectSame = [](const std::vector<std::string>& text,
                         const std::vector<std::string>& prepared, const char* name) {
        if (text == prepared) return;
        for (const auto& l : text) std::fprintf(stderr, "text:     %s", l.c_str());
        for (const auto& l : prepared) std::fprintf(stderr, "%s: %s", name, l.c_str());
        std::abort();
    };
    std::vector<std::vector<std::string>> textOutputs;
    std::vector<int> textVerdicts;
    for (std::size_t k = 0; k < set.constraints.size(); ++k) {
        qv::ConstraintText text(set.items[k]);
        capture.begin();
        int fromText = isConstraintSatisfied(text.data(), qv::fuzz::fixedContext(),
                                             qv::fuzz::fixedEvent(), &ebuf);
        textOutputs.push_back(capture.end());
        textVerdicts.push_back(fromText);
        capture.begin();
        int fromPrepared = decide(0, k);
        std::vector<std::string> preparedOutput = capture.end();
        if (fromText != fromPrepared || PIN_ERR_IS_ERR(&ebuf)) std::abort();
        expectSame(textOutputs.back(), preparedOutput, "prepared");
        // Trimmed in place, as step 5 shows it.
        if (std::string(text.c_str()) != set.constraints[k].trimmed.c_str()) std::abort();
    }
    for (std::size_t k = 0; k < rows[1].constraints.size(); ++k) {
        capture.begin();
        int fromLaterRow = decide(1, k);
        std::vector<std::string> laterOutput = capture.end();
        if (fromLaterRow != textVerdicts[k] || PIN_ERR_IS_ERR(&ebuf)) std::abort();
        expectSame(textOutputs[k], laterOutput, "later row");
    }
    return 0;
}

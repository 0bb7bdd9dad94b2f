// differ.cpp - `qvrules diff OLD_DIR NEW_DIR`: the same events decided by
// the module's own code with two rule sets, one after the other, and the
// events whose outcome changes: reported or not, by which row, with which
// record.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "decisions.h"
#include "qvrules.h"

namespace qvrules {
namespace {

// "1 event", "2 events".
std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A settings directory that is not there, or is no directory, is named as
// such before start-up would look in it; false with why.
bool isSettingsDirectory(const std::string& dir, std::string& why) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        why = dir + ": cannot use it as a settings directory: " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = dir + ": is not a directory (diff wants two settings directories, then the events)";
        return false;
    }
    return true;
}

// The errors qvrules check finds in the settings of dir, as it words them;
// empty when it finds none. The module decides with such rules all the
// same, so the diff shows what it would do, after them.
// The check discards the platform log and the traces; both are given back
// to the diff (the log at log, traces as QV_TRACE_FILE said) afterwards.
std::vector<std::string> checkErrors(const std::string& dir, const std::string& log) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* report = ::open_memstream(&text, &size);
    if (report == nullptr) return {};
    const char* traces = std::getenv("QV_TRACE_FILE");
    const std::string tracesTo = traces != nullptr ? traces : "";
    int status = runCheck({dir}, report);
    std::fclose(report);
    if (traces != nullptr) ::setenv("QV_TRACE_FILE", tracesTo.c_str(), 1);
    pin_log_open(log.c_str());
    std::vector<std::string> errors;
    std::string all(text, size);
    std::free(text);
    if (status != kExitErrors) return errors;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        if (line.find(": error: ") != std::string::npos) errors.push_back(line);
        at = end + 1;
    }
    return errors;
}

// Starts the rule set of dir and decides every event with it, keeping each
// decision and, when places is given, its event's place; false (with why)
// when start-up did not reach the rule file.
bool decideAll(const std::string& dir, const EventInputs& inputs,
               std::vector<EventDecision>& decisions, std::vector<std::string>* places,
               std::string& why) {
    RuleSet set;
    if (!startRuleSet(dir, set, why)) return false;
    if (!set.started) {
        // The module's reason is a sentence; its full stop would come
        // before the pointer to check.
        std::string reason = set.stopReason;
        if (reason.ends_with('.')) reason.pop_back();
        why = dir + ": start-up stopped before reading the rule file" +
              (reason.empty() ? "" : ": " + reason) + " (see qvrules check " + dir + ")";
        return false;
    }
    bool read = inputs.forEach(
        [&](const EventInputs::Event& event) {
            decisions.push_back(decide(set, event.flist, inputs.context()));
            if (places != nullptr) places->push_back(event.where);
        },
        why);
    if (!read) why += " (after it was checked)";
    return read;
}

// The outcome the event store would see: whether a record is made, and
// which. The row's place alone (a row moved to another line) is no change.
bool sameOutcome(const EventDecision& a, const EventDecision& b) {
    return a.reported() == b.reported() && a.record == b.record;
}

} // namespace

int runDiff(const DiffOptions& opts, std::FILE* out) {
    std::string why;
    EventInputs inputs;
    if (!inputs.open(opts.files, opts.fromLog, opts.objects, opts.log, why)) {
        std::fprintf(stderr, "qvrules: %s\n", why.c_str());
        return kExitErrors;
    }
    if (!isSettingsDirectory(opts.oldDir, why) || !isSettingsDirectory(opts.newDir, why)) {
        std::fprintf(stderr, "qvrules: %s\n", why.c_str());
        return kExitErrors;
    }
    for (const std::string* dir : {&opts.oldDir, &opts.newDir}) {
        std::vector<std::string> errors = checkErrors(*dir, opts.log);
        if (errors.empty()) continue;
        std::fprintf(out, "%s: qvrules check finds %s; the module decides with these rules as "
                          "they are:\n",
                     dir->c_str(), counted(errors.size(), "error", "errors").c_str());
        for (const std::string& error : errors) std::fprintf(out, "  %s\n", error.c_str());
    }
    std::vector<EventDecision> before, after;
    // The second pass reads the same inputs: the first one's places serve.
    std::vector<std::string> places;
    if (!decideAll(opts.oldDir, inputs, before, &places, why) ||
        !decideAll(opts.newDir, inputs, after, nullptr, why)) {
        std::fprintf(stderr, "qvrules: %s\n", why.c_str());
        return kExitErrors;
    }
    std::size_t changed = 0;
    // The changed events each row reported, on each side, in row order
    // (kNoRow, last: no row reported them): the row's place and the count.
    static constexpr int kNoRow = std::numeric_limits<int>::max();
    using RowCounts = std::map<int, std::pair<std::string, std::size_t>>;
    RowCounts oldRows, newRows;
    auto count = [](RowCounts& rows, const EventDecision& d) {
        auto& [place, n] = rows[d.reported() ? d.reportedRow : kNoRow];
        place = d.reportedPlace;
        ++n;
    };
    // Both passes read the same checked inputs, so they decided as many events.
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (sameOutcome(before[i], after[i])) continue;
        ++changed;
        count(oldRows, before[i]);
        count(newRows, after[i]);
        std::fprintf(out, "event %zu: %s: class %s\n  old: %s\n  new: %s\n", i + 1,
                     places[i].c_str(),
                     before[i].eventClass.empty() ? "(none)" : before[i].eventClass.c_str(),
                     before[i].briefOutcome().c_str(), after[i].briefOutcome().c_str());
    }
    std::fprintf(out, "%zu of %s change\n", changed,
                 counted(before.size(), "event", "events").c_str());
    if (opts.summary && changed > 0) {
        std::fprintf(out, "changed events by the row that reported them:\n");
        for (const auto& [side, rows] : {std::pair{"old", &oldRows}, std::pair{"new", &newRows}})
            for (const auto& [row, counts] : *rows)
                std::fprintf(out, "  %s %s: %s\n", side,
                             row == kNoRow ? "(no row, not reported)" : counts.first.c_str(),
                             counted(counts.second, "event", "events").c_str());
    }
    return changed == 0 ? kExitNoChange : kExitChanges;
}

} // namespace qvrules

// differ.cpp - `qvrules diff OLD_DIR NEW_DIR`: the same events decided by
// the module's own code with two rule sets, one after the other, and the
// events whose outcome changes: reported or not, by which row, with which
// record.
#include <string>
#include <vector>

#include "decisions.h"
#include "qvrules.h"

namespace qvrules {
namespace {

// Starts the rule set of dir and decides every event with it, keeping each
// decision and, when places is given, its event's place; false (with why)
// when start-up did not reach the rule file.
bool decideAll(const std::string& dir, const EventInputs& inputs,
               std::vector<EventDecision>& decisions, std::vector<std::string>* places,
               std::string& why) {
    RuleSet set;
    if (!startRuleSet(dir, set, why)) return false;
    if (!set.started) {
        why =
            dir + ": start-up stopped before reading the rule file (see qvrules check " + dir + ")";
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
    std::vector<EventDecision> before, after;
    // The second pass reads the same inputs: the first one's places serve.
    std::vector<std::string> places;
    if (!decideAll(opts.oldDir, inputs, before, &places, why) ||
        !decideAll(opts.newDir, inputs, after, nullptr, why)) {
        std::fprintf(stderr, "qvrules: %s\n", why.c_str());
        return kExitErrors;
    }
    std::size_t changed = 0;
    // Both passes read the same checked inputs, so they decided as many events.
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (sameOutcome(before[i], after[i])) continue;
        ++changed;
        std::fprintf(out, "event %zu: %s: class %s\n  old: %s\n  new: %s\n", i + 1,
                     places[i].c_str(),
                     before[i].eventClass.empty() ? "(none)" : before[i].eventClass.c_str(),
                     before[i].briefOutcome().c_str(), after[i].briefOutcome().c_str());
    }
    std::fprintf(out, "%zu of %zu events change\n", changed, before.size());
    return changed == 0 ? kExitNoChange : kExitChanges;
}

} // namespace qvrules

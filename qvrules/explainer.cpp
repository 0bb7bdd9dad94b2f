// explainer.cpp - `qvrules explain`: the module's own decision code run on
// events without the event store, telling what each step did with each rule
// row and which record the opcode would hand to the store; in brief, one
// line an event; with a summary, the counts of every row and reason.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decisions.h"
#include "qvrules.h"

namespace qvrules {
namespace {

// Prints one event as a block: its class, the judgements in the order the decision holds them,
// then either the reported record or the reason for none. The error line is apart from that choice
// and can follow both.
void explainInFull(std::FILE* out, const RuleSet& set, int number, const std::string& where,
                   const EventDecision& d) {
    std::fprintf(out, "event %d: %s: class %s\n", number, where.c_str(),
                 d.eventClass.empty() ? "(none: no PIN_FLD_POID)" : d.eventClass.c_str());
    for (const Judgement& j : d.judgements)
        std::fprintf(out, "  step %d: %s: %s: %s\n", j.step, set.rowPlace(j.row).c_str(),
                     j.kept ? "kept" : "dropped", j.why.c_str());
    if (d.reported())
        std::fprintf(out, "  reported: %s: %s\n", d.reportedPlace.c_str(), d.record.c_str());
    else
        std::fprintf(out, "  not reported: %s\n", d.notReported.c_str());
    if (!d.errorSite.empty())
        std::fprintf(out, "  the opcode leaves an error for the host (set at %s): %s\n",
                     d.errorSite.c_str(), d.errorText.c_str());
}

void explainInBrief(std::FILE* out, int number, const std::string& where, const EventDecision& d) {
    std::fprintf(out, "event %d: %s: %s", number, where.c_str(), d.briefOutcome().c_str());
    if (!d.errorSite.empty()) std::fprintf(out, "; leaves %s", d.errorText.c_str());
    std::fputc('\n', out);
}

// The counts of a run: for each row how many events each step kept and how
// many it reported, and how many events were not reported for each reason.
class Summary {
  public:
    // The rows are sized once from the row count, so set must already be started. It is held by
    // reference and must outlive the summary, since print asks it for the row places.
    explicit Summary(const RuleSet& set)
        : set_(set), rows_(static_cast<std::size_t>(set.rules.rowCount)) {}

    // Books one event either in reported_ or under one reason in drops_, so the counts by reason
    // add up to events_ - reported_.
    void add(const EventDecision& d) {
        ++events_;
        for (const Judgement& j : d.judgements) {
            if (!j.kept || j.row < 0 || static_cast<std::size_t>(j.row) >= rows_.size()) continue;
            // Steps 3, 4 and 5 go to kept[0], kept[1] and kept[2]. A row kept at steps 3 and 4 but
            // dropped at step 5 adds 1 to the first two; a judgement of another step has no
            // column.
            if (j.step >= 3 && j.step <= 5)
                ++rows_[static_cast<std::size_t>(j.row)].kept[j.step - 3];
        }
        if (d.reported()) {
            ++reported_;
            // A reported event whose row lies outside the table still counts in reported_, but in
            // no row.
            if (d.reportedRow >= 0 && static_cast<std::size_t>(d.reportedRow) < rows_.size())
                ++rows_[static_cast<std::size_t>(d.reportedRow)].reported;
            return;
        }
        // Reasons are told apart by their exact text. The linear search in a vector keeps them in
        // the order met, which a sorted map would lose.
        auto it = std::find_if(drops_.begin(), drops_.end(),
                               [&](const auto& drop) { return drop.first == d.dropReason; });
        if (it == drops_.end())
            drops_.emplace_back(d.dropReason, 1);
        else
            ++it->second;
    }

    void print(std::FILE* out) const {
        std::fprintf(out, "summary: %d events, %d reported, %d not reported\n", events_, reported_,
                     events_ - reported_);
        // A first pass finds the longest row place, starting from the heading's own width, so that
        // the columns line up in the second pass.
        std::size_t width = std::strlen("rule row");
        for (std::size_t r = 0; r < rows_.size(); ++r)
            width = std::max(width, set_.rowPlace(static_cast<int>(r)).size());
        const int w = static_cast<int>(width);
        std::fprintf(out, "  %-*s  %11s  %11s  %11s  %8s\n", w, "rule row", "step 3 kept",
                     "step 4 kept", "step 5 kept", "reported");
        std::string unreached;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            const Row& row = rows_[r];
            std::string place = set_.rowPlace(static_cast<int>(r));
            std::fprintf(out, "  %-*s  %11d  %11d  %11d  %8d\n", w, place.c_str(), row.kept[0],
                         row.kept[1], row.kept[2], row.reported);
            // A row with no event kept at step 3 goes in the list below the table. Each entry
            // brings its own newline, so that an empty list prints just "none".
            if (row.kept[0] == 0) unreached += "  " + place + "\n";
        }
        std::fprintf(out, "rows no event reached (no event of their class): %s\n%s",
                     unreached.empty() ? "none" : "", unreached.c_str());
        std::fprintf(out, "events not reported, by reason:%s\n", drops_.empty() ? " none" : "");
        for (const auto& [reason, count] : drops_)
            std::fprintf(out, "  %d: %s\n", count, reason.c_str());
    }

  private:
    struct Row {
        int kept[3] = {}; // by steps 3, 4 and 5
        int reported = 0;
    };
    const RuleSet& set_;
    std::vector<Row> rows_;
    int events_ = 0;
    int reported_ = 0;
    std::vector<std::pair<std::string, int>> drops_; // in the order first met
};

} // namespace

int runExplain(const ExplainOptions& opts, std::FILE* out) {
    std::string why;
    EventInputs inputs;
    RuleSet set;
    // The order matters: the inputs are checked and the module's log is opened before start-up,
    // which writes to that log. The first step that fails leaves its reason in why, and the rest
    // are not run.
    if (!inputs.open(opts.files, opts.fromLog, opts.objects, opts.log, why) ||
        !findSettingsDirectory(why) || !startRuleSet("", set, why)) {
        std::fprintf(stderr, "qvrules: %s\n", why.c_str());
        return kExitErrors;
    }
    // An empty rule table does not end the run: the events are still decided and explained below.
    if (set.rules.rowCount == 0) {
        std::fprintf(out, "note: the module has no rule row (%s); see qvrules check\n",
                     set.started ? "the rule file holds none or cannot be read"
                                 : "start-up stopped before reading the rule file");
    }

    Summary summary(set);
    int number = 0;
    bool read = inputs.forEach(
        [&](const EventInputs::Event& event) {
            EventDecision d = decide(set, event.flist, inputs.context());
            ++number;
            if (opts.brief)
                explainInBrief(out, number, event.where, d);
            else
                explainInFull(out, set, number, event.where, d);
            summary.add(d);
        },
        why);
    // The inputs were already read through once by open, so this is one that no longer reads as it
    // did. The events told so far stay in the report, but no summary of a partial run follows.
    if (!read) {
        std::fprintf(stderr, "qvrules: %s (after it was checked)\n", why.c_str());
        return kExitErrors;
    }
    if (opts.summary) summary.print(out);
    if (!set.stopReason.empty()) {
        // The log the module wrote says more, when it was kept.
        const bool logKept = opts.log != kDiscardedLog;
        std::fprintf(stderr, "qvrules: the module records no event: its start-up stopped: %s %s\n",
                     set.stopReason.c_str(),
                     logKept ? ("See the module's log " + opts.log + ", or qvrules check.").c_str()
                             : "Give --log PATH to keep the module's log, or see qvrules check.");
    }
    // The status rests on set.started alone; a stop reason printed above does not change it.
    return set.started ? kExitClean : kExitErrors;
}

} // namespace qvrules

// decisions.h - the module's decision on one event, as the reports of
// `qvrules explain` and `qvrules diff` tell it: the rule set start-up read,
// what each step did with each row (with what the step read in the event),
// and the outcome in words.
#ifndef QV_QVRULES_DECISIONS_H
#define QV_QVRULES_DECISIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "dry_run.h"
#include "pcm.h"

namespace qvrules {

// The rule set of one start-up, with the names reports give its rows.
struct RuleSet {
    bool started = false; // start-up went as far as reading the rule file
    std::string rulePath; // DIR/event_code.txt
    // Why start-up left the module unable to report an event, as the
    // module's status query says it; empty when it did not stop.
    std::string stopReason;
    qv::RuleTableView rules = qv::ruleTable();
    // "DIR/event_code.txt:LINE" of a row (from 0).
    std::string rowPlace(int row) const;
    const char* cell(int row, int column) const;
};

// Runs the module's start-up without the event store: along QV_PORTAL_PATH,
// or, when dir is not empty, with QV_PORTAL_PATH set to dir alone (a dir
// holding ':' is refused, false with why). The module keeps one rule table:
// a later start-up replaces what an earlier one read.
bool startRuleSet(const std::string& dir, RuleSet& set, std::string& why);

// What one step did with one row.
struct Judgement {
    int step = 0;
    int row = 0;
    bool kept = false;
    std::string why;
};

struct EventDecision {
    qv::Outcome outcome = qv::Outcome::NoRowSelected;
    std::string eventClass; // empty without PIN_FLD_POID
    std::vector<Judgement> judgements;
    // Reported: the row, its place and the record.
    int reportedRow = -1;
    std::string reportedPlace;
    std::string record; // "objName=|..| objKey=|..| objVerb=|..| priority=|..| comment=|..|"
    // Not reported: why, as a full explanation says it, and the reason's
    // kind as summaries count it (one of a few texts).
    std::string notReported;
    std::string dropReason;
    // What the opcode would leave in the error buffer (its call site and
    // its words); empty when clean.
    std::string errorSite;
    std::string errorText;

    bool reported() const { return outcome == qv::Outcome::Reported; }
    // "reported by PLACE: RECORD" or "not reported: DROPREASON".
    std::string briefOutcome() const;
};

// Decides the event with the module's own code (no event store).
EventDecision decide(const RuleSet& set, const pin_flist_t* flist, int32_t ctx);

} // namespace qvrules

#endif // QV_QVRULES_DECISIONS_H

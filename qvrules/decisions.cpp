// decisions.cpp - one event decided by the module's own pipeline, told in
// words: each row's verdict, what a failing step read in the event, and the
// outcome.
#include "decisions.h"

#include <cstdlib>

#include "FmEvent.h"
#include "constraint_ops.h"
#include "host_inputs.h"
#include "infUtilities.h"
#include "qvrules.h"
#include "settings_search.h"

namespace qvrules {
namespace {

// Room for a value shown in an explanation; a longer text is cut visibly.
constexpr std::size_t kShownValueSize = 256;

// A field of the event for display; never leaves an error.
const void* quietGet(const pin_flist_t* flist, pin_fld_num_t field, pin_rec_id_t elem) {
    if (flist == nullptr) return nullptr;
    pin_errbuf_t ebuf;
    pin_errbuf_clear(&ebuf);
    const void* value = pini_flist_get(flist, field, elem, 0, 0, &ebuf);
    return PIN_ERR_IS_ERR(&ebuf) ? nullptr : value;
}

// What the failing constraint read in the event, as the module told it;
// empty for a constraint whose form reads nothing (a malformed word) or
// whose type code the comparison does not examine. Type code 1 is shown,
// though its comparison never holds.
std::string constraintRead(const qv::ConstraintRead& read) {
    const std::string field = std::to_string(read.field);
    const std::string path = read.path;
    switch (read.kind) {
        case qv::ReadKind::Nothing:
            return "";
        case qv::ReadKind::PoidFieldMissing:
            return "the event has no POID field " + field;
        case qv::ReadKind::ObjectFound:
        case qv::ReadKind::ObjectMissing:
            return std::string(read.kind == qv::ReadKind::ObjectFound
                                   ? "the read found the object "
                                   : "the read did not find the object ") +
                   poidShortText(read.poid) + " (field " + field + ")";
        default:
            break;
    }
    if (read.typeCode != PIN_FLDT_INT &&
        qv::comparedAs(read.typeCode) == qv::ComparedAs::NotCompared)
        return "";
    switch (read.kind) {
        case qv::ReadKind::SubstructureMissing:
            return "the event has no substructure " + field;
        case qv::ReadKind::ElementMissing:
            return "no element " + std::to_string(read.element) + " in array " + field;
        case qv::ReadKind::FieldMissing:
            return "no field " + field + " of type " + std::string(pcm::typeName(read.typeCode)) +
                   " at " + path;
        default: {
            qv::FixedText<kShownValueSize> shown;
            qv::showValue(shown, read.value, read.typeCode);
            return "the value at " + path + " is |" + shown.c_str() + "|";
        }
    }
}

// Why step 4 could not read the element id of a one-element action array.
std::string elementIdRead(const qv::ElementIdRead& read) {
    const std::string array = std::to_string(read.array);
    if (read.element < 0) return "no element 1 or 0 in array " + array;
    return "element " + std::to_string(read.element) + " of array " + array +
           (read.hasElementId ? " holds ELEMENT_ID" : " has no ELEMENT_ID field");
}

// Why a step kept or dropped a row, in words.
std::string reasonText(const qv::RowVerdict& v) {
    switch (v.reason) {
        case qv::RowReason::ClassMatches:
            return "its event class matches the event's storable class";
        case qv::RowReason::ClassDiffers:
            return "its event class is not the event's storable class";
        case qv::RowReason::ActionArrayEmpty:
            return "its action array is absent or empty";
        case qv::RowReason::ElementIdUnreadable:
            return "the element id field of its one-element action array is unreadable";
        case qv::RowReason::NoVerbCheck:
            return "its action array has more than two elements: no verb check";
        case qv::RowReason::VerbAgrees:
        case qv::RowReason::VerbDiffers:
            return std::string("the action array gives the verb ") + v.verb;
        case qv::RowReason::ConstraintSetTooLarge:
            return "its constraint set is too large";
        case qv::RowReason::ConstraintFails:
            return std::string("the constraint |") + v.constraint + "| does not hold";
        case qv::RowReason::ConstraintsHold:
            return "every constraint holds";
    }
    return "";
}

// What the pipeline told about each row, in the order it told it, with what
// a dropping step read.
class StepRecorder : public qv::PipelineObserver {
  public:
    void rowJudged(const qv::RowVerdict& v) override {
        std::string why = reasonText(v);
        std::string read;
        if (v.reason == qv::RowReason::ConstraintFails)
            read = constraintRead(v.read);
        else if (v.reason == qv::RowReason::ElementIdUnreadable)
            read = elementIdRead(v.elementId);
        if (!read.empty()) why += ": " + read;
        judgements.push_back({v.step, v.row, v.kept, why});
    }
    std::vector<Judgement> judgements;
};

// The furthest step that kept a row, for an event that no row survived.
std::string noRowReason(const std::vector<Judgement>& judgements) {
    int furthest = 0;
    for (const Judgement& j : judgements)
        if (j.kept && j.step > furthest) furthest = j.step;
    switch (furthest) {
        case 0:
            return "no rule row of its class";
        case 3:
            return "every row of its class dropped at step 4 (verb)";
        default:
            return "every row left dropped at step 5 (constraints)";
    }
}

} // namespace

std::string poidShortText(const poid_t* poid) {
    if (poid == nullptr) return "";
    // As step 1 makes it: the platform's POID text into the module's
    // buffer, shortened by the module (poidToString itself would log).
    qv::PoidText text;
    char* into = text.data();
    int32_t length = static_cast<int32_t>(text.ref().capacity());
    pin_errbuf_t ebuf{};
    pin_poid_to_str(poid, &into, &length, &ebuf);
    if (PIN_ERR_IS_ERR(&ebuf)) return "";
    qv::PoidText shortText;
    substringPoid(shortText, text.c_str());
    return shortText.c_str();
}

std::string RuleSet::rowPlace(int row) const {
    int line =
        row >= 0 && row < rules.rowCount && static_cast<std::size_t>(row) < rules.lines.size()
            ? rules.lines[static_cast<std::size_t>(row)]
            : 0;
    return rulePath + ":" + std::to_string(line);
}

const char* RuleSet::cell(int row, int column) const {
    return rules.table.cell(row, column).c_str();
}

bool startRuleSet(const std::string& dir, RuleSet& set, std::string& why) {
    if (!dir.empty()) {
        if (dir.find(':') != std::string::npos) {
            why = dir + ": a settings directory holding ':' cannot be named in " +
                  qv::kPortalPathVariable;
            return false;
        }
        ::setenv(qv::kPortalPathVariable, dir.c_str(), 1);
    }
    qv::startUp(qv::StoreUse::None);
    set.rules = qv::ruleTable();
    set.started = set.rules.ruleFileRead;
    set.rulePath = std::string(qv::settingsDirectory()) + "/" + qv::kRuleFileName;
    fm_qv_status_info status{};
    status.size = sizeof status;
    if (fm_qv_status(&status) == 1 && status.startUp == FM_QV_STARTUP_STOPPED)
        set.stopReason = status.stopReason;
    return true;
}

std::string EventDecision::briefOutcome() const {
    if (reported()) return "reported by " + reportedPlace + ": " + record;
    return "not reported: " + dropReason;
}

EventDecision decide(const RuleSet& set, const pin_flist_t* flist, int32_t ctx) {
    EventDecision d;
    if (auto* event = static_cast<const poid_t*>(quietGet(flist, PIN_FLD_POID, 0)))
        d.eventClass = pin_poid_get_type(event);
    StepRecorder recorder;
    pin_errbuf_t ebuf;
    pin_errbuf_clear(&ebuf);
    qv::Decision decision = qv::decideEvent(flist, ctx, &ebuf, &recorder);
    d.outcome = decision.outcome;
    d.judgements = std::move(recorder.judgements);
    switch (decision.outcome) {
        case qv::Outcome::Reported: {
            const qv::EventRecord& r = decision.record;
            d.reportedRow = r.row;
            d.reportedPlace = set.rowPlace(r.row);
            d.record = std::string("objName=|") + r.objName.c_str() + "| objKey=|" +
                       r.objKey.c_str() + "| objVerb=|" + r.objVerb.c_str() + "| priority=|" +
                       r.priority + "| comment=|" + r.comment + "|";
            break;
        }
        case qv::Outcome::NoRowSelected:
            d.notReported = "no rule row is left after steps 3 to 5";
            d.dropReason = noRowReason(d.judgements);
            break;
        case qv::Outcome::OwnUser:
            d.dropReason = "made by the integration's own user";
            d.notReported =
                d.dropReason + " (" +
                poidShortText(static_cast<const poid_t*>(quietGet(flist, PIN_FLD_USERID, 0))) + ")";
            break;
        case qv::Outcome::MissingUser:
            d.notReported = d.dropReason = "the event has no PIN_FLD_USERID";
            break;
        case qv::Outcome::MissingEvent:
            d.notReported = d.dropReason = "the event has no PIN_FLD_POID";
            break;
    }
    if (PIN_ERR_IS_ERR(&ebuf)) {
        d.errorSite = std::string(ebuf.filename != nullptr ? ebuf.filename : "?") + ":" +
                      std::to_string(ebuf.line_no);
        d.errorText = qv::tools::errorText(ebuf);
    }
    return d;
}

} // namespace qvrules

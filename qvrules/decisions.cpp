// decisions.cpp - one event decided by the module's own pipeline, told in
// words: each row's verdict, what a failing step read in the event, and the
// outcome.
#include "decisions.h"

#include <cstdlib>
#include <string_view>

#include "FmEvent.h"
#include "infUtilities.h"
#include "pcm_host.h"
#include "settings_search.h"

namespace qvrules {
namespace {

// Room for a value shown in an explanation; a longer text is cut visibly.
constexpr std::size_t kShownValueSize = 256;

// A field or element of the event for display; never leaves an error.
const void* quietGet(const pin_flist_t* flist, pin_fld_num_t field, pin_rec_id_t elem) {
    if (flist == nullptr) return nullptr;
    pin_errbuf_t ebuf;
    pin_errbuf_clear(&ebuf);
    const void* value = pini_flist_get(flist, field, elem, 0, 0, &ebuf);
    return PIN_ERR_IS_ERR(&ebuf) ? nullptr : value;
}

std::string poidShortText(const poid_t* poid) {
    if (poid == nullptr) return "";
    return std::string(pin_poid_get_db(poid)) + " " + pin_poid_get_type(poid) + " " +
           std::to_string(pin_poid_get_id(poid));
}

// What an existence test "F exists" reads: the POID in field F and whether
// the read-object operation finds it.
std::string existenceRead(std::string_view fieldWord, const pin_flist_t* flist, int32_t ctx) {
    int32_t number = qv::leadingDecimal(std::string(fieldWord).c_str());
    auto* poid =
        static_cast<const poid_t*>(quietGet(flist, PIN_MAKE_FLD(PIN_FLDT_POID, number), 0));
    if (poid == nullptr) return "the event has no POID field " + std::to_string(number);
    pin_errbuf_t ebuf;
    pin_errbuf_clear(&ebuf);
    pcm::FlistPtr request(pin_flist_create(&ebuf));
    pini_flist_put(request.get(), PIN_FLD_POID, 0, 0, pin_poid_copy(poid, &ebuf), &ebuf);
    pin_flist_t* found = nullptr;
    pcm_op(ctx, PCM_OP_READ_OBJ, 0, request.get(), &found, &ebuf);
    pcm::FlistPtr answer(found);
    return std::string(PIN_ERR_IS_ERR(&ebuf) ? "the read did not find the object "
                                             : "the read found the object ") +
           poidShortText(poid) + " (field " + std::to_string(number) + ")";
}

// What a comparison "PATH;T OP V" reads: the value at PATH, or the element
// or field of the path that the event lacks. The path is walked as the
// module walks it: "A:E-REST" is element E of array A ("S": its
// substructure, element 0), then REST inside it.
std::string comparisonRead(std::string_view path, int typeCode, const pin_flist_t* flist) {
    const pin_flist_t* at = flist;
    std::string_view rest = path;
    while (rest.find('-') != std::string_view::npos) {
        std::string_view designator;
        if (std::size_t colon = rest.find(':'); colon != std::string_view::npos)
            designator = rest.substr(colon + 1);
        bool substructure = designator == "S";
        int32_t array = qv::leadingDecimal(std::string(rest).c_str());
        pin_rec_id_t elem = substructure ? 0 : qv::leadingDecimal(std::string(designator).c_str());
        at = static_cast<const pin_flist_t*>(
            quietGet(at, PIN_MAKE_FLD(PIN_FLDT_ARRAY, array), elem));
        if (at == nullptr)
            return substructure ? "the event has no substructure " + std::to_string(array)
                                : "no element " + std::to_string(elem) + " in array " +
                                      std::to_string(array);
        rest = rest.substr(rest.find('-') + 1);
    }
    int32_t leaf = qv::leadingDecimal(std::string(rest).c_str());
    const void* value = quietGet(at, PIN_MAKE_FLD(typeCode, leaf), 0);
    if (value == nullptr)
        return "no field " + std::to_string(leaf) + " of type " +
               std::string(pcm::typeName(typeCode)) + " at " + std::string(path);
    qv::FixedText<kShownValueSize> shown;
    qv::showValue(shown, value, typeCode);
    return "the value at " + std::string(path) + " is |" + shown.c_str() + "|";
}

// What the failing constraint read in the event; empty for a constraint
// whose form reads nothing (an unknown type code, a malformed word).
std::string constraintRead(std::string_view constraint, const pin_flist_t* flist, int32_t ctx) {
    std::string_view first = constraint.substr(0, constraint.find(' '));
    std::size_t semicolon = first.find(';');
    if (semicolon == std::string_view::npos) {
        if (first.size() == constraint.size()) return "";
        return existenceRead(first, flist, ctx);
    }
    int typeCode = qv::leadingDecimal(std::string(first.substr(semicolon + 1)).c_str());
    if (typeCode != PIN_FLDT_INT && typeCode != PIN_FLDT_UINT && typeCode != PIN_FLDT_ENUM &&
        typeCode != PIN_FLDT_STR)
        return "";
    return comparisonRead(first.substr(0, semicolon), typeCode, flist);
}

// Why step 4 could not read the element id of a one-element action array.
std::string elementIdRead(const RuleSet& set, int row, const pin_flist_t* flist) {
    int32_t array = qv::leadingDecimal(set.cell(row, qv::kCellActionArray));
    pin_fld_num_t field = PIN_MAKE_FLD(PIN_FLDT_ARRAY, array);
    for (pin_rec_id_t id : {1, 0}) {
        if (auto* elem = static_cast<const pin_flist_t*>(quietGet(flist, field, id)))
            return "element " + std::to_string(id) + " of array " + std::to_string(array) +
                   (quietGet(elem, PIN_FLD_ELEMENT_ID, 0) ? " holds ELEMENT_ID"
                                                          : " has no ELEMENT_ID field");
    }
    return "no element 1 or 0 in array " + std::to_string(array);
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
    StepRecorder(const RuleSet& set, const pin_flist_t* flist, int32_t ctx)
        : set_(set), flist_(flist), ctx_(ctx) {}
    void rowJudged(const qv::RowVerdict& v) override {
        std::string why = reasonText(v);
        std::string read;
        if (v.reason == qv::RowReason::ConstraintFails)
            read = constraintRead(v.constraint, flist_, ctx_);
        else if (v.reason == qv::RowReason::ElementIdUnreadable)
            read = elementIdRead(set_, v.row, flist_);
        if (!read.empty()) why += ": " + read;
        judgements.push_back({v.step, v.row, v.kept, why});
    }
    std::vector<Judgement> judgements;

  private:
    const RuleSet& set_;
    const pin_flist_t* flist_;
    int32_t ctx_;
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
    StepRecorder recorder(set, flist, ctx);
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
        d.errorText = pcm::errorText(ebuf);
    }
    return d;
}

} // namespace qvrules

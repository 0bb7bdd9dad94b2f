// explainer.cpp - `qvrules explain`: the module's own decision code run on
// events without the event store, telling what each step did with each rule
// row and which record the opcode would hand to the store.
#include <cstring>
#include <string>
#include <vector>

#include "dry_run.h"
#include "pcm_cpp.h"
#include "pcm_host.h"
#include "qvrules.h"
#include "settings_search.h"

namespace qvrules {
namespace {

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

// What the pipeline told about each row, in the order it told it.
class StepRecorder : public qv::PipelineObserver {
  public:
    struct Entry {
        int step;
        int row;
        bool kept;
        std::string why;
    };
    void rowJudged(const qv::RowVerdict& v) override {
        entries.push_back({v.step, v.row, v.kept, reasonText(v)});
    }
    std::vector<Entry> entries;
};

std::string poidShortText(const poid_t* poid) {
    if (poid == nullptr) return "";
    return std::string(pin_poid_get_db(poid)) + " " + pin_poid_get_type(poid) + " " +
           std::to_string(pin_poid_get_id(poid));
}

// A POID field of the event for display, or nullptr; never leaves an error.
const poid_t* eventPoid(const pin_flist_t* flist, pin_fld_num_t field) {
    pin_errbuf_t ebuf;
    pin_errbuf_clear(&ebuf);
    auto* poid = static_cast<const poid_t*>(pini_flist_get(flist, field, 0, 0, 0, &ebuf));
    return PIN_ERR_IS_ERR(&ebuf) ? nullptr : poid;
}

class Explainer {
  public:
    Explainer(std::FILE* out, std::string rulePath, qv::RuleTableView rules, int32_t ctx)
        : out_(out), rulePath_(std::move(rulePath)), rules_(rules), ctx_(ctx) {}

    void explain(int number, const std::string& where, const pin_flist_t* flist) {
        const poid_t* event = eventPoid(flist, PIN_FLD_POID);
        std::fprintf(out_, "event %d: %s: class %s\n", number, where.c_str(),
                     event ? pin_poid_get_type(event) : "(none: no PIN_FLD_POID)");

        StepRecorder recorder;
        pin_errbuf_t ebuf;
        pin_errbuf_clear(&ebuf);
        qv::Decision decision = qv::decideEvent(flist, ctx_, &ebuf, &recorder);

        for (const StepRecorder::Entry& e : recorder.entries) {
            std::fprintf(out_, "  step %d: %s: %s: %s\n", e.step, rowPlace(e.row).c_str(),
                         e.kept ? "kept" : "dropped", e.why.c_str());
        }
        switch (decision.outcome) {
            case qv::Outcome::Reported: {
                const qv::EventRecord& r = decision.record;
                std::fprintf(out_,
                             "  reported: %s: objName=|%s| objKey=|%s| objVerb=|%s| priority=|%s| "
                             "comment=|%s|\n",
                             rowPlace(r.row).c_str(), r.objName.c_str(), r.objKey.c_str(),
                             r.objVerb.c_str(), r.priority, r.comment);
                break;
            }
            case qv::Outcome::NoRowSelected:
                std::fprintf(out_, "  not reported: no rule row is left after steps 3 to 5\n");
                break;
            case qv::Outcome::OwnUser:
                std::fprintf(out_, "  not reported: made by the integration's own user (%s)\n",
                             poidShortText(eventPoid(flist, PIN_FLD_USERID)).c_str());
                break;
            case qv::Outcome::MissingUser:
                std::fprintf(out_, "  not reported: the event has no PIN_FLD_USERID\n");
                break;
            case qv::Outcome::MissingEvent:
                std::fprintf(out_, "  not reported: the event has no PIN_FLD_POID\n");
                break;
        }
        if (PIN_ERR_IS_ERR(&ebuf)) {
            std::fprintf(out_, "  the opcode leaves an error for the host (set at %s:%d)\n",
                         ebuf.filename != nullptr ? ebuf.filename : "?",
                         static_cast<int>(ebuf.line_no));
        }
    }

  private:
    std::string rowPlace(int row) const {
        int line =
            row >= 0 && row < rules_.rowCount && static_cast<std::size_t>(row) < rules_.lines.size()
                ? rules_.lines[static_cast<std::size_t>(row)]
                : 0;
        return rulePath_ + ":" + std::to_string(line);
    }

    std::FILE* out_;
    std::string rulePath_;
    qv::RuleTableView rules_;
    int32_t ctx_;
};

} // namespace

int runExplain(const ExplainOptions& opts, std::FILE* out) {
    // Every input is parsed before anything runs, as cmhost does.
    std::string why;
    std::vector<pcm::FlistFile> inputs;
    for (const std::string& name : opts.files) {
        pcm::FlistFile file;
        if (!pcm::readFlistFile(name, file, why)) {
            std::fprintf(stderr, "qvrules: %s\n", why.c_str());
            return kExitErrors;
        }
        inputs.push_back(std::move(file));
    }

    int32_t ctx = pcm_context_create();
    if (ctx == 0) {
        std::fprintf(stderr, "qvrules: cannot create the context of the objects\n");
        return kExitErrors;
    }
    if (!opts.objects.empty() && !pcm::loadObjectsFile(opts.objects, ctx, why)) {
        std::fprintf(stderr, "qvrules: %s\n", why.c_str());
        pcm_context_destroy(ctx);
        return kExitErrors;
    }

    std::optional<std::string> dir = findSettingsDirectory(why);
    if (!dir) {
        std::fprintf(stderr, "qvrules: %s\n", why.c_str());
        pcm_context_destroy(ctx);
        return kExitErrors;
    }
    if (!pin_log_open(opts.log.c_str())) {
        std::fprintf(stderr, "qvrules: cannot open the log %s\n", opts.log.c_str());
        pcm_context_destroy(ctx);
        return kExitErrors;
    }
    qv::startUp(qv::StoreUse::None);

    const qv::RuleTableView rules = qv::ruleTable();
    if (rules.rowCount == 0) {
        std::fprintf(out, "note: the module has no rule row (%s); see qvrules check\n",
                     rules.ruleFileRead ? "the rule file holds none or cannot be read"
                                        : "start-up stopped before reading the rule file");
    }

    Explainer explainer(out, std::string(qv::settingsDirectory()) + "/" + qv::kRuleFileName, rules,
                        ctx);
    int number = 0;
    for (const pcm::FlistFile& input : inputs) {
        for (std::size_t i = 0; i < input.flists.size(); ++i) {
            std::string where = input.name + ":" + std::to_string(input.firstLines[i]);
            explainer.explain(++number, where, input.flists[i].get());
        }
    }
    pcm_context_destroy(ctx);
    return kExitClean;
}

} // namespace qvrules

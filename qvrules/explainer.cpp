// explainer.cpp - `qvrules explain`: the module's own decision code run on
// events without the event store, telling what each step did with each rule
// row and which record the opcode would hand to the store.
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dry_run.h"
#include "pcm.h"
#include "qvrules.h"
#include "settings_search.h"

namespace qvrules {
namespace {

// Where the module's platform log goes unless --log says otherwise.
constexpr const char* kDiscardedLog = "/dev/null";

struct Options {
    std::string objects;
    std::string log = kDiscardedLog;
    std::vector<std::string> files;
};

// One input file, parsed, with the line each of its flists begins on.
struct Input {
    std::string name;
    std::vector<pcm::FlistPtr> flists;
    std::vector<int> startLines;
};

bool parseOptions(const std::vector<std::string>& args, Options& opts) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--objects" || a == "--log") {
            if (i + 1 == args.size()) {
                std::fprintf(stderr, "qvrules: %s needs a value\n", a.c_str());
                return false;
            }
            (a == "--objects" ? opts.objects : opts.log) = args[++i];
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "qvrules: unknown option '%s'\n", a.c_str());
            return false;
        } else {
            opts.files.push_back(a);
        }
    }
    if (opts.files.empty()) opts.files.push_back("-");
    return true;
}

bool readInput(const std::string& name, std::string& text) {
    std::ostringstream s;
    if (name == "-") {
        s << std::cin.rdbuf();
    } else {
        std::ifstream in(name, std::ios::binary);
        if (!in) return false;
        s << in.rdbuf();
    }
    text = s.str();
    return true;
}

// The objects that exist for the read-object operation, as cmhost reads
// them: one POID a line, '#' comments and blank lines skipped.
bool loadObjects(const std::string& path, int32_t ctx) {
    std::string text;
    if (!readInput(path, text)) {
        std::fprintf(stderr, "qvrules: %s: cannot read the objects file\n", path.c_str());
        return false;
    }
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::string reason;
        pcm::PoidPtr poid = pcm::parsePoid(line, true, reason);
        if (!poid || !pcm_context_add_object(ctx, poid.get())) {
            std::fprintf(stderr, "qvrules: %s:%d: %s\n", path.c_str(), number,
                         poid ? "cannot keep the object" : reason.c_str());
            return false;
        }
    }
    return true;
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

int runExplain(const std::vector<std::string>& args, std::FILE* out) {
    Options opts;
    if (!parseOptions(args, opts)) return kExitErrors;

    // Every input is parsed before anything runs, as cmhost does.
    std::vector<Input> inputs;
    for (const std::string& name : opts.files) {
        std::string text;
        if (!readInput(name, text)) {
            std::fprintf(stderr, "qvrules: %s: cannot read the file\n", name.c_str());
            return kExitErrors;
        }
        pcm::ParseResult parsed = pcm::parseFlists(text);
        if (parsed.error) {
            std::fprintf(stderr, "qvrules: %s:%d: %s\n", name.c_str(), parsed.error->line,
                         parsed.error->reason.c_str());
            return kExitErrors;
        }
        inputs.push_back({name, std::move(parsed.flists), std::move(parsed.firstLines)});
    }

    int32_t ctx = pcm_context_create();
    if (ctx == 0) {
        std::fprintf(stderr, "qvrules: cannot create the context of the objects\n");
        return kExitErrors;
    }
    if (!opts.objects.empty() && !loadObjects(opts.objects, ctx)) {
        pcm_context_destroy(ctx);
        return kExitErrors;
    }

    std::string why;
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
    for (const Input& input : inputs) {
        for (std::size_t i = 0; i < input.flists.size(); ++i) {
            std::string where = input.name;
            if (i < input.startLines.size()) where += ":" + std::to_string(input.startLines[i]);
            explainer.explain(++number, where, input.flists[i].get());
        }
    }
    pcm_context_destroy(ctx);
    return kExitClean;
}

} // namespace qvrules

// preparedConstraints.cpp - constraints and constraint sets read into their
// prepared form (see preparedConstraints.h), and the per-event record of
// object reads. Preparing writes nothing: no log line, no standard output,
// no trace; the evaluation in infUtilities.cpp writes what the text path
// writes, from what is prepared here.
#include "preparedConstraints.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// The markers of a field path "P;T" and of an array step "N:E-REST".
constexpr char kTypeMarker = ';';
constexpr char kElementMarker = ':';
constexpr char kStepMarker = '-';
// The designator that names an array's substructure.
constexpr const char* kSubstructure = "S";

// The text before the first marker (the whole text without one), as
// leftString takes it.
std::string before(const std::string& text, char marker) {
    return text.substr(0, std::min(text.find(marker), text.size()));
}

// The text after the first marker (empty without one), as rightString takes
// it; the line rightString prints for it is added to printed.
std::string after(const std::string& text, char marker, std::string& printed) {
    std::size_t at = text.find(marker);
    std::size_t start = at == std::string::npos ? text.size() : at + 1;
    printed += "i = " + std::to_string(start) + "\n";
    return text.substr(start);
}

// The digits at from, and a sign before them when signed: how much of the
// text at from a number written there takes (0 without a digit).
std::size_t numberLength(const std::string& text, std::size_t from, bool sign) {
    std::size_t p = from;
    if (sign && p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    std::size_t digits = p;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return digits > p ? digits - from : 0;
}

// Compares the reading of a field path, step by step, with the path as its
// forms are written, and keeps the first place where they part.
class PathReporter {
  public:
    explicit PathReporter(qv::PathReport& report) : report_(report) { report_ = qv::PathReport{}; }

    // An array step on text, whose first ':' is at colon (npos: none) and
    // first '-' at dash; designator is what the step read its element from.
    void step(const std::string& text, std::size_t colon, std::size_t dash,
              const std::string& designator, int32_t field, int32_t element) {
        if (departed()) return;
        ++steps_;
        const bool ownColon = colon != std::string::npos && colon < dash;
        if (!fieldAt(text, ownColon ? colon : dash, field)) return;
        if (!ownColon) {
            // The designator is a later step's, or the final "S": harmless
            // when it reads as the element 0 that "N-" names.
            if (designator == kSubstructure) finalSubstructureRead_ = true;
            if (element != 0) depart(qv::PathDeparture::BorrowedElement, field, element, {});
            return;
        }
        const std::size_t id = colon + 1;
        // "N:S-P": the substructure, which reads as element 0.
        if (text.compare(id, dash - id, kSubstructure) == 0) return;
        const std::size_t length = numberLength(text, id, true);
        if (length == 0) {
            if (element == 0)
                depart(qv::PathDeparture::NoElementId, field, 0, {});
            else
                depart(qv::PathDeparture::TextInElementId, field, element, text.substr(id, 1));
        } else if (id + length > dash) {
            depart(qv::PathDeparture::ElementSignIsStep, field, element, text.substr(dash + 1));
        } else if (id + length < dash) {
            depart(qv::PathDeparture::TextInElementId, field, element, text.substr(id + length, 1));
        }
    }

    // The leaf text, read as field number field.
    void leaf(const std::string& text, int32_t field) {
        if (!departed()) fieldAt(text, text.size(), field, false);
    }

  private:
    bool departed() const { return report_.departure != qv::PathDeparture::None; }
    void depart(qv::PathDeparture d, int32_t field, int32_t element, std::string at) {
        report_.departure = d;
        report_.field = field;
        report_.element = element;
        report_.at = std::move(at);
    }

    // Whether the field number of text ends at end; otherwise the departure
    // is kept. A leaf (inStep false) may end in ":S", read by an earlier
    // step.
    bool fieldAt(const std::string& text, std::size_t end, int32_t field, bool inStep = true) {
        const std::size_t digits = numberLength(text, 0, false);
        if (digits == 0) {
            depart(qv::PathDeparture::FieldExpected, field, 0, text);
            return false;
        }
        if (digits == end) return true;
        if (!inStep && text[digits] == kElementMarker) {
            const std::size_t id = digits + 1;
            if (text.compare(id, std::string::npos, kSubstructure) == 0) {
                if (steps_ == 0)
                    depart(qv::PathDeparture::SubstructureWithoutStep, field, 0, {});
                else if (!finalSubstructureRead_)
                    depart(qv::PathDeparture::SubstructureNotRead, field, 0, {});
                return !departed();
            }
            const std::size_t length = numberLength(text, id, true);
            if (length > 0 && id + length == text.size()) {
                depart(qv::PathDeparture::ElementWithoutField, field, 0, {});
                return false;
            }
        }
        depart(qv::PathDeparture::TextAfterField, field, 0, text.substr(digits, 1));
        return false;
    }

    qv::PathReport& report_;
    int steps_ = 0;
    bool finalSubstructureRead_ = false;
};

void prepareConstraint(qv::PreparedConstraint& c, const char* item, qv::ConstraintReport* report) {
    c.raw.ref().assign(item);
    c.trimmed.ref().assign(item);
    deleteExtremWhiteChar(c.trimmed.data());
    qv::SplitOutcome split =
        qv::splitQuiet2(c.components.ref(), c.trimmed.c_str(), qv::kWordSeparator, qv::kWordQuote);
    c.count = split.count;
    if (report != nullptr) report->split = split;
    // A constraint that does not split into the component buffers is
    // refused by isConstraintSatisfied, with its messages: left to it.
    if (!split.fits()) {
        c.kind = qv::ConstraintKind::Text;
        return;
    }
    qv::prepareComponents(c, report);
}

} // namespace

namespace qv {

void preparePath(PreparedPath& prepared, const char* text, PathReport* report) {
    prepared = PreparedPath{};
    std::optional<PathReporter> reporter;
    if (report != nullptr) reporter.emplace(*report);
    std::string path = text;
    for (std::size_t dash; (dash = path.find(kStepMarker)) != std::string::npos;) {
        PathStep step;
        step.path = path;
        std::string numberText = before(path, kElementMarker);
        step.arrayField = PIN_MAKE_FLD(PIN_FLDT_ARRAY, leadingDecimal(numberText.c_str()));
        std::string designator = after(path, kElementMarker, prepared.printed);
        std::string rest = after(path, kStepMarker, prepared.printed);
        // The designator "S" names the array's substructure, element 0; any
        // other designator its leading number (0 without one).
        step.substructure = designator == kSubstructure;
        step.elementId = step.substructure ? 0 : leadingDecimal(designator.c_str());
        if (reporter)
            reporter->step(path, path.find(kElementMarker), dash, designator,
                           leadingDecimal(numberText.c_str()), step.elementId);
        prepared.steps.push_back(std::move(step));
        path = std::move(rest);
    }
    prepared.leafNumber = leadingDecimal(path.c_str());
    if (reporter) reporter->leaf(path, prepared.leafNumber);
    prepared.leafPath = std::move(path);
}

bool isWholeDecimal(const char* text) {
    const std::string t = text;
    const std::size_t length = numberLength(t, 0, true);
    return length > 0 && length == t.size();
}

void prepareComponents(PreparedConstraint& c, ConstraintReport* report) {
    if (c.count == 2) {
        c.kind = ConstraintKind::Existence;
        c.fieldNumber = leadingDecimal(c.components[0]);
        c.keyword = findExistenceKeyword(c.components[1]);
        if (report != nullptr) report->fieldWhole = isWholeDecimal(c.components[0]);
    } else if (c.count == 3) {
        c.kind = ConstraintKind::Comparison;
        std::string first = c.components[0];
        c.printed.clear();
        std::string typeText = after(first, kTypeMarker, c.printed);
        c.typeCode = leadingDecimal(typeText.c_str());
        c.pathText = before(first, kTypeMarker);
        preparePath(c.path, c.pathText.c_str(), report != nullptr ? &report->path : nullptr);
        c.printed += c.path.printed;
        c.numberOperator = findNumberOperator(c.components[1]);
        c.textOperator = findTextOperator(c.components[1]);
        c.numericReference = static_cast<uint32_t>(leadingDecimal(c.components[2]));
        if (report != nullptr) {
            report->typeMarker = first.find(kTypeMarker) != std::string::npos;
            report->typeWhole = isWholeDecimal(typeText.c_str());
            report->typeText = std::move(typeText);
            report->referenceWhole = isWholeDecimal(c.components[2]);
        }
    } else {
        c.kind = ConstraintKind::NoKind;
    }
}

void prepareSet(PreparedSet& set, const char* cellText, SetReport* report) {
    set.split = splitChecked(set.items.ref(), cellText, kConstraintSeparator,
                             report != nullptr ? &report->itemLengths : nullptr);
    set.constraints.clear();
    if (report != nullptr) report->constraints.clear();
    if (!set.split.fits()) return;
    set.constraints.resize(static_cast<std::size_t>(set.split.count));
    if (report != nullptr) report->constraints.resize(set.constraints.size());
    for (std::size_t k = 0; k < set.constraints.size(); ++k)
        prepareConstraint(set.constraints[k], set.items[k],
                          report != nullptr ? &report->constraints[k] : nullptr);
}

const ObjectReads::Read* ObjectReads::find(int32_t field) const {
    for (std::size_t i = 0; i < inPlaceCount_; ++i) {
        if (inPlace_[i].field == field) return &inPlace_[i];
    }
    for (const Read& read : more_) {
        if (read.field == field) return &read;
    }
    return nullptr;
}

const ObjectReads::Read& ObjectReads::keep(Read read) {
    if (inPlaceCount_ < kInPlaceReads) {
        Read& kept = inPlace_[inPlaceCount_++];
        kept = std::move(read);
        return kept;
    }
    more_.push_back(std::move(read));
    return more_.back();
}

} // namespace qv

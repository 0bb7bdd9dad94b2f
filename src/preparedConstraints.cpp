// preparedConstraints.cpp - constraints and constraint sets read into their
// prepared form (see preparedConstraints.h), and the per-event record of
// object reads. Preparing writes nothing: no log line, no standard output,
// no trace; the evaluation in infUtilities.cpp writes what the text path
// writes, from what is prepared here.
#include "preparedConstraints.h"

#include <algorithm>
#include <utility>

namespace {

// The markers of a field path "P;T" and of an array step "N:E-REST".
constexpr char kTypeMarker = ';';
constexpr char kElementMarker = ':';
constexpr char kStepMarker = '-';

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

void prepareConstraint(qv::PreparedConstraint& c, const char* item) {
    c.raw.ref().assign(item);
    c.trimmed.ref().assign(item);
    deleteExtremWhiteChar(c.trimmed.data());
    qv::SplitOutcome split =
        qv::splitQuiet2(c.components.ref(), c.trimmed.c_str(), qv::kWordSeparator, qv::kWordQuote);
    c.count = split.count;
    // A constraint that does not split into the component buffers is
    // refused by isConstraintSatisfied, with its messages: left to it.
    if (!split.fits()) {
        c.kind = qv::ConstraintKind::Text;
        return;
    }
    qv::prepareComponents(c);
}

} // namespace

namespace qv {

void preparePath(PreparedPath& prepared, const char* text) {
    prepared = PreparedPath{};
    std::string path = text;
    while (path.find(kStepMarker) != std::string::npos) {
        PathStep step;
        step.path = path;
        std::string numberText = before(path, kElementMarker);
        step.arrayField = PIN_MAKE_FLD(PIN_FLDT_ARRAY, leadingDecimal(numberText.c_str()));
        std::string designator = after(path, kElementMarker, prepared.printed);
        std::string rest = after(path, kStepMarker, prepared.printed);
        // The designator "S" names the array's substructure, element 0; any
        // other designator its leading number (0 without one).
        step.substructure = designator == "S";
        step.elementId = step.substructure ? 0 : leadingDecimal(designator.c_str());
        prepared.steps.push_back(std::move(step));
        path = std::move(rest);
    }
    prepared.leafNumber = leadingDecimal(path.c_str());
    prepared.leafPath = std::move(path);
}

void prepareComponents(PreparedConstraint& c) {
    if (c.count == 2) {
        c.kind = ConstraintKind::Existence;
        c.fieldNumber = leadingDecimal(c.components[0]);
        c.keyword = findExistenceKeyword(c.components[1]);
    } else if (c.count == 3) {
        c.kind = ConstraintKind::Comparison;
        std::string first = c.components[0];
        c.printed.clear();
        c.typeCode = leadingDecimal(after(first, kTypeMarker, c.printed).c_str());
        c.pathText = before(first, kTypeMarker);
        preparePath(c.path, c.pathText.c_str());
        c.printed += c.path.printed;
        c.numberOperator = findNumberOperator(c.components[1]);
        c.textOperator = findTextOperator(c.components[1]);
        c.numericReference = static_cast<uint32_t>(leadingDecimal(c.components[2]));
    } else {
        c.kind = ConstraintKind::NoKind;
    }
}

void prepareSet(PreparedSet& set, const char* cellText) {
    set.split = splitChecked(set.items.ref(), cellText, kConstraintSeparator);
    set.constraints.clear();
    if (!set.split.fits()) return;
    set.constraints.resize(static_cast<std::size_t>(set.split.count));
    for (std::size_t k = 0; k < set.constraints.size(); ++k)
        prepareConstraint(set.constraints[k], set.items[k]);
}

const ObjectReads::Read* ObjectReads::find(int32_t field) const {
    for (const Read& read : reads_) {
        if (read.field == field) return &read;
    }
    return nullptr;
}

const ObjectReads::Read& ObjectReads::keep(Read read) {
    reads_.push_back(std::move(read));
    return reads_.back();
}

} // namespace qv

// compactConstraints.cpp - the compact form of prepared constraints (see
// compactConstraints.h). Building it writes nothing; the evaluation in
// infUtilities.cpp reads it.
#include "compactConstraints.h"

#include <algorithm>
#include <cstring>

namespace {

// Flattens prepared constraint sets into arrays addressed by index: addSet appends one row, and
// addConstraint fills the constraints, path steps and texts behind it. Equal raw texts share a
// verdict slot, and comparisons along the same path share a path slot. EventCaches takes its sizes
// from those slot counts, so resize has to follow the building of the table; beginEvent then
// outdates earlier entries by moving the generation number on.
template <typename Op>
uint8_t operatorCode(const std::optional<Op>& op) {
    return op ? static_cast<uint8_t>(*op) : qv::CompactConstraint::kNone;
}

} // namespace

namespace qv {

void appendSteps(std::vector<CompactStep>& steps, const PreparedPath& path) {
    for (const PathStep& step : path.steps)
        steps.push_back({step.arrayField, step.elementId, step.substructure});
}

// The key is the raw bytes of each step, then field and type. Members are added one by one so that
// struct padding cannot make equal paths differ.
uint32_t CompactConstraints::pathSlot(const CompactConstraint& c) {
    std::string key;
    auto add = [&key](const auto& value) {
        key.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    for (const CompactStep& step : steps(c)) {
        add(step.arrayField);
        add(step.elementId);
        add(step.substructure);
    }
    add(c.fieldNumber);
    add(c.typeCode);
    return pathSlots_.try_emplace(key, static_cast<uint32_t>(pathSlots_.size())).first->second;
}

void CompactConstraints::clear() {
    verdictSlots_.clear();
    pathSlots_.clear();
    rows_.clear();
    constraints_.clear();
    steps_.clear();
    texts_.clear();
}

void CompactConstraints::addSet(const PreparedSet& set) {
    Row row;
    row.first = static_cast<uint32_t>(constraints_.size());
    for (const PreparedConstraint& c : set.constraints) {
        // This reference holds only until the next addConstraint, whose push_back may move the
        // array; pathSlot leaves constraints_ alone.
        CompactConstraint& compact = constraints_[addConstraint(c)];
        compact.verdictSlot =
            verdictSlots_.try_emplace(c.raw.c_str(), static_cast<uint32_t>(verdictSlots_.size()))
                .first->second;
        if (compact.kind == ConstraintKind::Comparison) compact.pathSlot = pathSlot(compact);
    }
    // An empty set still gets a row, with count 0, so row numbers stay in step with the rule rows.
    row.count = static_cast<uint32_t>(constraints_.size()) - row.first;
    rows_.push_back(row);
}

std::size_t CompactConstraints::addConstraint(const PreparedConstraint& c) {
    CompactConstraint compact;
    // Points into the caller's set, which must therefore outlive this table and stay in place.
    compact.full = &c;
    compact.kind = c.kind;
    compact.typeCode = c.typeCode;
    compact.numericReference = c.numericReference;
    compact.numberOperator = operatorCode(c.numberOperator);
    compact.textOperator = operatorCode(c.textOperator);
    compact.keyword = operatorCode(c.keyword);
    compact.textAt = static_cast<uint32_t>(texts_.size());
    if (c.kind == ConstraintKind::Existence) {
        compact.fieldNumber = c.fieldNumber;
    } else if (c.kind == ConstraintKind::Comparison) {
        compact.fieldNumber = c.path.leafNumber;
        compact.firstStep = static_cast<uint32_t>(steps_.size());
        appendSteps(steps_, c.path);
        compact.stepCount = static_cast<uint32_t>(steps_.size()) - compact.firstStep;
        // Marks where the reference begins: with textAt 10 and 5 printed characters, it starts at
        // 15.
        compact.printedLength = static_cast<uint32_t>(c.printed.size());
        texts_ += c.printed;
        // The reference fits its component buffer, terminator included.
        texts_.append(c.components[2], ::strnlen(c.components[2], kConstraintSize - 1));
    }
    texts_.push_back('\0');
    constraints_.push_back(compact);
    return constraints_.size() - 1;
}

void EventCaches::forget() {
    std::fill(verdicts_.begin(), verdicts_.end(), 0u);
    std::fill(paths_.begin(), paths_.end(), Walk{});
    generation_ = 1;
}

void EventCaches::resize(const CompactConstraints& table) {
    verdicts_.resize(table.verdictSlots());
    paths_.resize(table.pathSlots());
    // Vector resizing keeps old entries, and these may belong to another table's slots.
    forget();
}

void EventCaches::beginEvent() {
    // After the last generation the numbers would come round to values that
    // entries still hold: the caches start again from empty.
    if (++generation_ == kGenerations) forget();
}

} // namespace qv

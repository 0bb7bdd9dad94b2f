// compactConstraints.h - the prepared constraints of a rule table in the
// small form that a call evaluates.
//
// A PreparedConstraint keeps its texts in fixed-size buffers (the
// constraint as given and trimmed, its components): most of a kilobyte
// each, so that the constraints of a table of many rows do not stay in the
// processor's cache from one event to the next. A call reads few of those
// bytes: the kind, the numbers, the operator, the path's array steps, the
// lines that reading the path prints on standard output and a text
// comparison's reference. CompactConstraints holds just these, for every
// constraint of the table one after the other, with the array steps and
// the texts in pools of their own. The full prepared constraint stays
// beside it and is read only when a message, a trace or an observer needs
// its texts, and for a constraint decided from its text. The evaluation of
// this form, evaluateCompact, is in infUtilities.h.
#ifndef QV_COMPACTCONSTRAINTS_H
#define QV_COMPACTCONSTRAINTS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "preparedConstraints.h"

namespace qv {

// An array step of a field path: element elementId (or the substructure)
// of array arrayField.
struct CompactStep {
    pin_fld_num_t arrayField = 0;
    pin_rec_id_t elementId = 0;
    bool substructure = false;
};

// Appends the array steps of path to steps.
void appendSteps(std::vector<CompactStep>& steps, const PreparedPath& path);

// What a call reads of one prepared constraint.
struct CompactConstraint {
    const PreparedConstraint* full = nullptr; // its texts
    // Constraints of the same text in the table share a slot of
    // EventVerdicts.
    uint32_t verdictSlot = 0;
    // Comparisons that read the same path (array steps, leaf and type code)
    // share a slot of EventPaths.
    uint32_t pathSlot = 0;
    // Existence: the POID field; Comparison: the leaf's field number.
    int32_t fieldNumber = 0;
    int32_t typeCode = 0;
    uint32_t numericReference = 0;
    // In the table's text pool: the printed lines, then the reference with
    // its terminator.
    uint32_t textAt = 0;
    uint32_t printedLength = 0;
    // In the table's step pool.
    uint32_t firstStep = 0;
    uint32_t stepCount = 0;
    ConstraintKind kind = ConstraintKind::NoKind;
    // The operators read from the second component; kNone: no such word.
    uint8_t numberOperator = kNone;
    uint8_t textOperator = kNone;
    uint8_t keyword = kNone;

    static constexpr uint8_t kNone = 0xFF;
};

// The constraint sets of a rule table's rows in compact form, one row for
// each set, in the order they were added.
class CompactConstraints {
  public:
    struct Row {
        uint32_t first = 0; // index of its first constraint
        uint32_t count = 0; // its constraints (0 for a set that does not fit)
    };

    void clear();
    // Adds set as the next row, its constraints with their verdict and path
    // slots. set must stay where it is, unchanged, for as long as this table
    // is used: its constraints are read for their texts.
    void addSet(const PreparedSet& set);
    // Adds one constraint outside any row, for a decision that shares
    // nothing: its verdict and path slots are 0. Its index.
    std::size_t addConstraint(const PreparedConstraint& c);

    std::size_t rowCount() const { return rows_.size(); }
    // The number of distinct constraint texts of the rows.
    std::size_t verdictSlots() const { return verdictSlots_.size(); }
    // The number of distinct paths that the rows' comparisons read.
    std::size_t pathSlots() const { return pathSlots_.size(); }
    const Row& row(std::size_t r) const { return rows_[r]; }
    const CompactConstraint& operator[](std::size_t i) const { return constraints_[i]; }
    std::span<const CompactStep> steps(const CompactConstraint& c) const {
        return std::span<const CompactStep>(steps_).subspan(c.firstStep, c.stepCount);
    }
    // The standard output lines of a comparison (c.printedLength bytes).
    const char* printed(const CompactConstraint& c) const { return texts_.data() + c.textAt; }
    // A comparison's reference (its third component).
    const char* reference(const CompactConstraint& c) const {
        return texts_.data() + c.textAt + c.printedLength;
    }

  private:
    // The slot of the path that c reads.
    uint32_t pathSlot(const CompactConstraint& c);

    std::vector<Row> rows_;
    std::vector<CompactConstraint> constraints_;
    std::vector<CompactStep> steps_;
    std::string texts_;
    // Each distinct constraint text (as the set held it).
    std::unordered_map<std::string, uint32_t> verdictSlots_;
    // Each distinct path, as the bytes of its steps, leaf and type code.
    std::unordered_map<std::string, uint32_t> pathSlots_;
};

// What each verdict slot's constraint decided during one event, kept only
// when deciding it wrote nothing to the log, the traces or an observer: a
// later row's constraint of the same text then repeats what it wrote (its
// lines on standard output) rather than deciding again.
class EventVerdicts {
  public:
    explicit EventVerdicts(std::size_t slots) : verdicts_(slots, kUnknown) {}
    // The kept verdict of slot (0 or 1), or kUnknown.
    int find(std::size_t slot) const {
        return slot < verdicts_.size() ? verdicts_[slot] : kUnknown;
    }
    void keep(std::size_t slot, int verdict) {
        if (slot < verdicts_.size()) verdicts_[slot] = static_cast<signed char>(verdict != 0);
    }
    static constexpr int kUnknown = -1;

  private:
    std::vector<signed char> verdicts_;
};

// What each path slot's walk found during one event, kept only when the
// walk wrote nothing to the log: a later comparison on the same path then
// takes the value (or that there is none) rather than walking again. The
// event flist does not change during a call, so the value stays valid.
class EventPaths {
  public:
    explicit EventPaths(std::size_t slots) : paths_(slots) {}
    // Whether slot holds a kept walk; found and value as the walk gave them.
    bool find(std::size_t slot, int& found, void*& value) const {
        if (slot >= paths_.size() || !paths_[slot].known) return false;
        found = paths_[slot].found;
        value = paths_[slot].value;
        return true;
    }
    void keep(std::size_t slot, int found, void* value) {
        if (slot < paths_.size()) paths_[slot] = {value, found != 0, true};
    }

  private:
    struct Walk {
        void* value = nullptr;
        bool found = false;
        bool known = false;
    };
    std::vector<Walk> paths_;
};

} // namespace qv

#endif // QV_COMPACTCONSTRAINTS_H

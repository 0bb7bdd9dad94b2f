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
    // Constraints of the same text in the table share a verdict slot of
    // EventCaches.
    uint32_t verdictSlot = 0;
    // Comparisons that read the same path (array steps, leaf and type code)
    // share a path slot of EventCaches.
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

// What the constraints of an event decided and read, for the later rows of
// the same event that hold the same constraint text (its verdict slot) or
// read the same path (its path slot). An entry is kept only for a quiet
// decision (one that wrote nothing to the log, the traces or an observer):
// a later row then repeats what deciding wrote (its lines on standard
// output) rather than deciding again.
//
// The caches serve event after event. Each entry is keyed by the slot and
// by the generation of the event that kept it; beginEvent() starts the next
// generation, so nothing kept for one event is found in another (a kept
// value points into that event's flist), and no entry is cleared per event.
// A new or resized cache is in its first generation.
class EventCaches {
  public:
    EventCaches() = default;
    explicit EventCaches(const CompactConstraints& table) { resize(table); }

    // Sizes the caches for the slots of table and forgets what they kept.
    void resize(const CompactConstraints& table);
    // Begins the next event's generation.
    void beginEvent();
    uint32_t generation() const { return generation_; }

    // The verdict (0 or 1) slot kept in this generation, or kUnknown.
    static constexpr int kUnknown = -1;
    int findVerdict(std::size_t slot) const {
        if (slot >= verdicts_.size()) return kUnknown;
        const uint32_t kept = verdicts_[slot];
        return (kept >> 1) == generation_ ? static_cast<int>(kept & 1u) : kUnknown;
    }
    void keepVerdict(std::size_t slot, int verdict) {
        if (slot < verdicts_.size()) verdicts_[slot] = generation_ << 1 | (verdict != 0 ? 1u : 0u);
    }
    // Whether slot holds a walk kept in this generation; found and value as
    // the walk gave them.
    bool findPath(std::size_t slot, int& found, void*& value) const {
        if (slot >= paths_.size() || paths_[slot].generation != generation_) return false;
        found = paths_[slot].found;
        value = paths_[slot].value;
        return true;
    }
    void keepPath(std::size_t slot, int found, void* value) {
        if (slot < paths_.size()) paths_[slot] = {value, generation_, found != 0};
    }

  private:
    // Empties every entry (to generation 0, never an event's) and starts
    // again at generation 1. Generations are below kGenerations.
    void forget();

    struct Walk {
        void* value = nullptr;
        uint32_t generation = 0;
        bool found = false;
    };
    // Each verdict as its generation shifted left by one, the verdict in
    // the low bit: one load tells both.
    std::vector<uint32_t> verdicts_;
    std::vector<Walk> paths_;
    static constexpr uint32_t kGenerations = 1u << 31;
    uint32_t generation_ = 1;
};

} // namespace qv

#endif // QV_COMPACTCONSTRAINTS_H

// preparedConstraints.h - the rule table's constraint sets read once, at
// start-up, into a form that a call only evaluates: each set split at '&',
// each constraint trimmed and split into its components, its field path
// cut into array steps and its numbers read. Evaluating a prepared
// constraint makes the same platform calls (but for repeated reads of one
// object), writes the same log messages at every level, the same lines on
// standard output and, with traces on, the same traces as
// isConstraintSatisfied on the constraint's text.
#ifndef QV_PREPAREDCONSTRAINTS_H
#define QV_PREPAREDCONSTRAINTS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bounded_text.h"
#include "infUtilities.h"
#include "pcm.h"
#include "utilities.h"

namespace qv {

using ConstraintText = FixedText<kConstraintSize>;
using ComponentVector = FixedStringVector<kMaxComponents, kConstraintSize>;

// One array step "N:E-REST" of a field path: element E (or the
// substructure, for "S") of array N, the rest of the path below it.
struct PathStep {
    std::string path; // the path from this step on, as it is logged
    pin_fld_num_t arrayField = 0;
    pin_rec_id_t elementId = 0;
    bool substructure = false;
};

enum class ConstraintKind {
    Text,       // refused by its size: decided from its text, as before
    NoKind,     // neither 2 nor 3 components: never holds
    Existence,  // "F K"
    Comparison, // "P;T O R"
};

struct PreparedConstraint {
    ConstraintKind kind = ConstraintKind::NoKind;
    ConstraintText raw;     // as the set held it (untrimmed): for ConstraintKind::Text
    ConstraintText trimmed; // as it is logged and shown
    ComponentVector components;
    int count = 0;

    // Existence: the POID field.
    int32_t fieldNumber = 0;

    // Comparison: the type code, the field path (steps, then the leaf), the
    // reference as a number, and what the text helpers print on standard
    // output while the comparison reads its path.
    int typeCode = 0;
    std::string path;
    std::vector<PathStep> steps;
    std::string leafPath;
    int32_t leafNumber = 0;
    uint32_t numericReference = 0;
    std::string printed;
};

// A rule row's constraint set: the split at '&' as step 5 makes it.
struct PreparedSet {
    FixedStringVector<kMaxConstraints, kConstraintSize> items;
    SplitOutcome split;
    std::vector<PreparedConstraint> constraints;
};

// Reads the constraint set text (a rule table cell) into its prepared form.
// Writes nothing to the log, standard output or the traces.
void prepareSet(PreparedSet& set, const char* cellText);

// What the read-object operation gave for each POID field during one event:
// a second existence test on the same field reuses the first read.
class ObjectReads {
  public:
    struct Read {
        bool found = false;     // the object could be read
        pcm::FlistPtr returned; // what the read returned, for the log
    };
    const Read* find(int32_t field) const;
    const Read& keep(int32_t field, bool found, pin_flist_t* returned);

  private:
    std::map<int32_t, Read> reads_;
};

// Decides a prepared constraint: 1 holds, 0 does not. tracing: whether
// traces are written in this call. The error buffer is clear on return.
int evaluatePrepared(const PreparedConstraint& c, ObjectReads& reads, bool tracing,
                     int32_t ctxHandle, const pin_flist_t* flistp, pin_errbuf_t* ebufp);

} // namespace qv

#endif // QV_PREPAREDCONSTRAINTS_H

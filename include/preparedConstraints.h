// preparedConstraints.h - constraints read once into a form that a call
// only evaluates: each constraint set split at '&', each constraint trimmed
// and split into its components, its field path cut into array steps and
// its numbers read.
//
// Start-up prepares the rule table's sets; isConstraintSatisfied prepares
// the one constraint it is given. Both evaluate the prepared form with the
// same code, so a prepared constraint makes the same platform calls (but
// for repeated reads of one object in one event, and, in step 5, repeated
// walks of one field path that wrote nothing to the log: see
// compactConstraints.h), writes the same log messages at every level, the
// same lines on standard output and, with traces on, the same traces as
// isConstraintSatisfied on its text.
#ifndef QV_PREPAREDCONSTRAINTS_H
#define QV_PREPAREDCONSTRAINTS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bounded_text.h"
#include "constraint_ops.h"
#include "infUtilities.h"
#include "pcm.h"
#include "pcm_cpp.h"
#include "utilities.h"

namespace qv {

using ConstraintText = FixedText<kConstraintSize>;
using ComponentVector = FixedStringVector<kMaxComponents, kConstraintSize>;
using ConstraintVector = FixedStringVector<kMaxConstraints, kConstraintSize>;

// One array step "N:E-REST" of a field path: element E (or the
// substructure, for "S") of array N, the rest of the path below it.
struct PathStep {
    std::string path; // the path from this step on, as it is logged
    pin_fld_num_t arrayField = 0;
    pin_rec_id_t elementId = 0;
    bool substructure = false;
};

// A field path cut into its steps and its leaf, and the lines that the
// text helpers print on standard output while they cut it.
struct PreparedPath {
    std::vector<PathStep> steps;
    std::string leafPath;
    int32_t leafNumber = 0;
    std::string printed;
};

// Where the reading of a field path departs from the path as its forms are
// written (N, N:E-P, N-P for element 0, N:S-P, and N-P:S, the final :S
// naming the substructure of an array step without a ':' of its own):
// the first such place, met in reading order.
enum class PathDeparture {
    None,
    FieldExpected,           // no field number where one is read (at: the text from there)
    TextAfterField,          // field number field is followed by at, which the reading skips
    BorrowedElement,         // array field has no ':' before its '-': it reads element id
                             // element from a later ':'
    NoElementId,             // the ':' of array field is followed by no element id: element 0
    TextInElementId,         // the element id of array field holds at, which the reading skips
    ElementSignIsStep,       // the '-' of element id element of array field is also the step's
                             // '-': the rest is read from at
    ElementWithoutField,     // "N:E" without a '-': the path reads as field field
    SubstructureWithoutStep, // "N:S" without an array step: the path reads as field field
    SubstructureNotRead,     // a final ":S" after field field that no array step reads (the
                             // last step has a ':' of its own): it is skipped
};

struct PathReport {
    PathDeparture departure = PathDeparture::None;
    int32_t field = 0;   // the array or leaf field number read where it departs
    int32_t element = 0; // the element id read there
    std::string at;      // the text the departure names
};

// Cuts a field path as retrieveValue reads it. Writes nothing. With report
// not null, it also tells where the reading departs from the path as
// written.
void preparePath(PreparedPath& path, const char* text, PathReport* report = nullptr);

// Whether text is one decimal number and nothing else: an optional sign and
// digits, as every number of a constraint is written (the module reads its
// leading number only).
bool isWholeDecimal(const char* text);

enum class ConstraintKind {
    Text,       // its components do not fit their buffers: decided from its text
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

    // Existence: the POID field and the keyword (none: any other word).
    int32_t fieldNumber = 0;
    std::optional<ExistenceKeyword> keyword;

    // Comparison: the type code, the field path, the operator of either
    // kind (none: a word that names no operator), the reference as a
    // number, and every line that reading the type code and the path
    // prints on standard output.
    int typeCode = 0;
    std::string pathText;
    PreparedPath path;
    std::optional<NumberOperator> numberOperator;
    std::optional<TextOperator> textOperator;
    uint32_t numericReference = 0;
    std::string printed;
};

// What preparing a constraint read besides its prepared form, for a tool
// that explains a rule file: how the split into components ended, and the
// texts whose leading number alone the constraint reads.
struct ConstraintReport {
    SplitOutcome split;          // the components, counted past the buffers
    bool typeMarker = false;     // component 0 holds the ';' before the type code
    std::string typeText;        // the text after that ';'
    bool typeWhole = false;      // the type text is one number (isWholeDecimal)
    bool fieldWhole = false;     // existence: component 0 is one number
    bool referenceWhole = false; // comparison: component 2 is one number
    PathReport path;
};

// Reads the kind and the numbers of a constraint from its components
// (count of them). Writes nothing. With report not null, it also tells what
// it read (the report's split is left to the caller, who made the split).
void prepareComponents(PreparedConstraint& c, ConstraintReport* report = nullptr);

// A rule row's constraint set: the split at '&' as step 5 makes it, and
// each constraint prepared when the split fits.
struct PreparedSet {
    ConstraintVector items;
    SplitOutcome split;
    std::vector<PreparedConstraint> constraints;
};

// What preparing a constraint set read: the length of every item of the
// split at '&' (those past the cut included: the split's items counts them),
// and for a split that fits, the report of each constraint.
struct SetReport {
    std::vector<std::size_t> itemLengths;
    std::vector<ConstraintReport> constraints;
};

// Reads the constraint set text (a rule table cell) into its prepared form.
// Writes nothing to the log, standard output or the traces. With report
// not null, it also tells what it read there.
void prepareSet(PreparedSet& set, const char* cellText, SetReport* report = nullptr);

// What the first existence test on each POID field found during one event:
// the field's POID (the event flist does not change during a call) and
// what the read-object operation gave for it; a second test on the same
// field reuses both. The return flists are destroyed with the object.
class ObjectReads {
  public:
    struct Read {
        int32_t field = 0;
        const poid_t* poid = nullptr; // the event's POID field (null: missing)
        bool poidMissing = false;     // the field lookup failed
        bool found = false;           // the object could be read
        pcm::FlistPtr returned;       // what the read returned, for the log
    };
    const Read* find(int32_t field) const;
    const Read& keep(Read read);

  private:
    // An event has few POID fields: a short list beats a tree. The first
    // reads are kept in place, so that an event's step 5 allocates nothing
    // for them; further ones go to the vector.
    static constexpr std::size_t kInPlaceReads = 4;
    std::array<Read, kInPlaceReads> inPlace_;
    std::size_t inPlaceCount_ = 0;
    std::vector<Read> more_;
};

} // namespace qv

#endif // QV_PREPAREDCONSTRAINTS_H

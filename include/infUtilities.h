// infUtilities.h - reading the event's flist: POIDs as text, values by field
// path, and the constraints of the rule file.
#ifndef QV_INFUTILITIES_H
#define QV_INFUTILITIES_H

#include <cstdint>

#include "bounded_text.h"
#include "pcm.h"

namespace qv {

// POID texts are held in buffers of this size (302 characters).
inline constexpr std::size_t kPoidTextSize = 303;
using PoidText = FixedText<kPoidTextSize>;

// Field paths and their components are read in work buffers of this size.
inline constexpr std::size_t kFieldPathSize = 128;

// A constraint set holds at most 8 constraints of at most 63 characters; a
// constraint at most 5 components of at most 63 characters.
inline constexpr std::size_t kMaxConstraints = 8;
inline constexpr std::size_t kMaxComponents = 5;
inline constexpr std::size_t kConstraintSize = 64;

// The leading decimal integer of text: optional white space, an optional
// sign, then digits up to the first other character; 0 without digits (and
// for a null text). The number is read modulo 2^32 and handed back as that
// 32-bit pattern, so that a field number keeps its low 24 bits, a type code
// its low 8 bits and "-1" reads as 0xFFFFFFFF, whatever the number's width.
int32_t leadingDecimal(const char* text);

// Writes a field value as log text into out: integers as numbers (type code
// 1 signed, 2 and 3 unsigned), a text as it is (a text too long for out is
// cut visibly, with its length), a POID as its text; other types by a note.
// Reads only the value's own bytes; a null value gives an empty text.
void showValue(TextRef out, const void* value, int typeCode);

class CompactConstraints;
class EventPaths;
class EventVerdicts;
class ObjectReads;
struct ConstraintRead;

// Decides constraint index of table within one event: 1 holds, 0 does not.
// It writes the log messages, standard output lines and traces that
// isConstraintSatisfied writes on its text. tracing: whether traces are
// written in this call (read once by the caller). With read not null (a dry
// run's observer wants it), what the constraint read in the event is
// written there; the host passes null and pays nothing for it. The error
// buffer is clear on return.
//
// With traces off and no read asked for, a constraint whose verdict slot
// holds a verdict writes what deciding it wrote (its standard output lines)
// and gives that verdict; otherwise it is decided, and its verdict kept when
// nothing reached the log. With paths not null (of table.pathSlots() slots),
// such a comparison also shares the walk of its path with the comparisons
// of the event on the same path, where the walk wrote nothing to the log;
// it then makes no platform call of its own.
int evaluateCompact(const CompactConstraints& table, std::size_t index, EventVerdicts& verdicts,
                    ObjectReads& reads, bool tracing, int32_t ctxHandle, const pin_flist_t* flistp,
                    pin_errbuf_t* ebufp, ConstraintRead* read = nullptr,
                    EventPaths* paths = nullptr);

} // namespace qv

// Writes the POID's text ("DB TYPE ID REV") into buffer unless an error is
// pending (the buffer is then left as it was), and logs
// "do_custom_opcode : conversion event_poid to string = |%s|" at level 3.
// A failed conversion stays in the error buffer.
void poidToString(qv::TextRef buffer, const poid_t* poid, pin_errbuf_t* ebufp);

// Writes the first three space-separated items of poidText ("%s %s %s")
// into out.
void substringPoid(qv::TextRef out, const char* poidText);

// Follows the field path (N:E-P array steps down to a leaf number) through
// flist and points *value at the leaf's value, of the given type code.
// 1 found; 0 not found (*value null). Every failure is logged and the error
// buffer cleared.
int retrieveValue(void** value, const char* fieldPath, int typeCode, const pin_flist_t* flistp,
                  pin_errbuf_t* ebufp);

// Decides one constraint (trimmed in place): an existence test "F exists",
// or a comparison "P;T O R". 1 holds; 0 does not. ctxHandle goes to pcm_op.
// The error buffer is clear when it returns.
int isConstraintSatisfied(char* constraint, int32_t ctxHandle, const pin_flist_t* flistp,
                          pin_errbuf_t* ebufp);

#endif // QV_INFUTILITIES_H

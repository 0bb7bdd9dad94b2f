// infUtilities.cpp - reading the event's flist: POIDs as text, values by
// field path, and the constraints of the rule file.
#include "infUtilities.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "compactConstraints.h"
#include "constraint_ops.h"
#include "dry_run.h"
#include "module_log.h"
#include "pcm_cpp.h"
#include "preparedConstraints.h"
#include "printed_lines.h"
#include "trace.h"
#include "utilities.h"

namespace {

constexpr const char kLogUnit[] = "infUtilities.cpp";

// The shortened POID text keeps the items before the third space.
constexpr std::size_t kShortPoidItems = 3;

using PathText = qv::FixedText<qv::kFieldPathSize>;

// A value shown in a log line holds at most this many characters; a longer
// text is cut to kShownTextHead characters followed by a note with its length.
constexpr std::size_t kShownValueSize = 1024;
constexpr std::size_t kShownTextHead = 960;
using ShownValue = qv::FixedText<kShownValueSize>;

// The layers of a constraint's decision are written into their caller:
// one evaluation costs a few hundred instructions, and a call through each
// layer a good part of them.
#define QV_HOT_PATH [[gnu::always_inline]] inline

// The type code of an existence test's POID field.
constexpr int32_t kPoidTypeCode = PIN_FLDT_POID;

// Ends a failure path: a pending error is dropped, so the next lookup or
// constraint starts with a clear error buffer.
void clearPending(pin_errbuf_t* ebufp) {
    if (PIN_ERR_IS_ERR(ebufp)) pin_errbuf_clear(ebufp);
}

} // namespace

namespace qv {

int32_t leadingDecimal(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Unsigned arithmetic wraps instead of overflowing: any number of digits
    // leaves the low bits of the number written.
    uint64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        magnitude = magnitude * 10u + static_cast<uint64_t>(*p - '0');
        ++p;
    }
    if (negative) magnitude = 0u - magnitude;
    return static_cast<int32_t>(static_cast<uint32_t>(magnitude & 0xFFFFFFFFu));
}

void showValue(TextRef out, const void* value, int typeCode) {
    out.clear();
    if (value == nullptr) return;
    switch (typeCode) {
        case PIN_FLDT_INT: {
            int32_t number;
            std::memcpy(&number, value, sizeof number);
            out.format("%d", static_cast<int>(number));
            return;
        }
        case PIN_FLDT_UINT:
        case PIN_FLDT_ENUM: {
            uint32_t number;
            std::memcpy(&number, value, sizeof number);
            out.format("%u", static_cast<unsigned>(number));
            return;
        }
        case PIN_FLDT_STR: {
            const char* text = static_cast<const char*>(value);
            std::size_t length = std::strlen(text);
            if (out.assign(text, length)) return;
            std::size_t head =
                kShownTextHead < out.maxLength() ? kShownTextHead : out.maxLength() / 2;
            out.assign(text, head);
            out.appendFormat("... [%zu characters, cut for the log]", length);
            return;
        }
        case PIN_FLDT_POID: {
            const poid_t* poid = static_cast<const poid_t*>(value);
            out.format("%s %s %llu %llu", pin_poid_get_db(poid), pin_poid_get_type(poid),
                       static_cast<unsigned long long>(pin_poid_get_id(poid)),
                       static_cast<unsigned long long>(pin_poid_get_rev(poid)));
            return;
        }
        case PIN_FLDT_ARRAY:
            out.assign("<element flist>");
            return;
        default:
            out.format("<value of type %d>", typeCode);
            return;
    }
}

} // namespace qv

// ---- POID text -------------------------------------------------------------

void poidToString(qv::TextRef buffer, const poid_t* poid, pin_errbuf_t* ebufp) {
    // The platform writes into the caller's buffer through this pointer and
    // is told its size, so it allocates nothing and never writes past it.
    int32_t length = static_cast<int32_t>(buffer.capacity());
    if (!PIN_ERR_IS_ERR(ebufp)) {
        char* text = buffer.data();
        QV_MARK(ebufp);
        pin_poid_to_str(poid, &text, &length, ebufp);
    }
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
           "do_custom_opcode : conversion event_poid to string = |%.*s|\n",
           static_cast<int>(buffer.length()), buffer.c_str());
}

void substringPoid(qv::TextRef out, const char* poidText) {
    if (poidText == nullptr) poidText = "";
    // Items 0, 1 and 2 joined by single spaces are the text before its third
    // space (the whole text when it has fewer items); taking that prefix
    // directly never cuts an item, however long, that the POID text held.
    const char* end = poidText;
    for (std::size_t spaces = 0; *end != '\0'; ++end) {
        end = ::strchrnul(end, ' ');
        if (*end == '\0' || ++spaces == kShortPoidItems) break;
    }
    const auto length = static_cast<std::size_t>(end - poidText);
    if (!out.assign(poidText, length)) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "substringPoid : the shortened POID text of %zu characters does not fit its %zu "
               "characters; it is cut to |%s|",
               length, out.maxLength(), out.c_str());
    }
}

// ---- field paths -------------------------------------------------------------

namespace {

// Whether level-3 lines are written: a group of them is skipped with one
// look at the level, not one for each line.
bool debugWritten() {
    return qv::logEnabled(PIN_ERR_LEVEL_DEBUG);
}

// The first lines of each level of a path walk: the path from there on and
// the flist it is read from.
void logRetrieveStart(const char* path, const pin_flist_t* flistp) {
    if (!debugWritten()) return;
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "retrieve value : start");
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "fieldString = |%s|\n", path);
    QV_LOG_FLIST(PIN_ERR_LEVEL_DEBUG, "in_flistp = ", flistp);
}

// Logs a value at level 3 with a format that takes it as its one argument;
// the value is shown only when the line is written.
#define QV_LOG_SHOWN(format, value, typeCode)                                              \
    do {                                                                                   \
        if (qv::logEnabled(PIN_ERR_LEVEL_DEBUG)) {                                         \
            ShownValue shown;                                                              \
            qv::showValue(shown, (value), (typeCode)&0xFF);                                \
            QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, format, shown.c_str()); \
        }                                                                                  \
    } while (0)

// Follows the array steps of a prepared path from flistp and reads its
// leaf, leafNumber, as retrieveValue does; path gives the texts that the
// log and the traces show, read only when they are written. With traces
// on, the text helpers cut each step again, for their traces and their
// lines on standard output; without, the caller has printed those lines
// already. With read not null, what the walk found (the value, or the
// first step or the leaf it lacked) is written there.
QV_HOT_PATH int retrievePrepared(void** value, const qv::PreparedPath& path,
                                 std::span<const qv::CompactStep> steps, int32_t leafNumber,
                                 int typeCode, bool tracing, const pin_flist_t* flistp,
                                 pin_errbuf_t* ebufp, qv::ConstraintRead* read = nullptr) {
    const pin_flist_t* current = flistp;
    // The level does not change during a walk: one look for its lines.
    const bool debug = debugWritten();
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const qv::CompactStep& step = steps[k];
        if (debug) logRetrieveStart(path.steps[k].path.c_str(), current);
        if (tracing) {
            const char* text = path.steps[k].path.c_str();
            PathText scratch;
            rightString(scratch, text, ':');
            rightString(scratch, text, '-');
        }
        QV_MARK(ebufp);
        current = static_cast<const pin_flist_t*>(
            pini_flist_get(current, step.arrayField, step.elementId, 0, 0, ebufp));
        if (PIN_ERR_IS_ERR(ebufp)) {
            QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR, "%s",
                   step.substructure ? "retrieveValue : ERROR with PIN_FLIST_SUBSTR_GET"
                                     : "retrieveValue : ERROR with PIN_FLIST_ELEM_GET");
            pin_errbuf_clear(ebufp);
            if (read != nullptr && read->kind == qv::ReadKind::Nothing) {
                read->kind = step.substructure ? qv::ReadKind::SubstructureMissing
                                               : qv::ReadKind::ElementMissing;
                read->field = PIN_GET_NUM_FROM_FLD(step.arrayField);
                read->element = step.elementId;
            }
        }
        // A missing element is still walked: its lookups fail with their
        // own messages and the leaf reports the field as not found.
    }

    if (debug) {
        logRetrieveStart(path.leafPath.c_str(), current);
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "field = %d",
               static_cast<int>(leafNumber));
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "type = %d", typeCode);
    }
    QV_MARK(ebufp);
    *value = pini_flist_get(current, PIN_MAKE_FLD(typeCode, leafNumber), 0, 0, 0, ebufp);
    if (PIN_ERR_IS_ERR(ebufp)) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
               "field %d can't be found in the in_flist", static_cast<int>(leafNumber));
        *value = nullptr;
        pin_errbuf_clear(ebufp);
        if (read != nullptr && read->kind == qv::ReadKind::Nothing) {
            read->kind = qv::ReadKind::FieldMissing;
            read->field = leafNumber;
        }
        return 0;
    }
    if (debug) QV_LOG_SHOWN("valueField = |%s|", *value, typeCode);
    if (read != nullptr) {
        read->kind = qv::ReadKind::ValueFound;
        read->value = *value;
        read->field = leafNumber;
    }
    return 1;
}

} // namespace

int retrieveValue(void** value, const char* fieldPath, int typeCode, const pin_flist_t* flistp,
                  pin_errbuf_t* ebufp) {
    if (fieldPath == nullptr) fieldPath = "";
    // Every part of a path is read into a work buffer of the path's size, so
    // a path that fits leaves every part room.
    if (std::strlen(fieldPath) >= qv::kFieldPathSize) {
        logRetrieveStart(fieldPath, flistp);
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR,
               "retrieveValue : ERROR the field path is longer than %zu characters, refused",
               qv::kFieldPathSize - 1);
        *value = nullptr;
        clearPending(ebufp);
        return 0;
    }
    qv::PreparedPath path;
    qv::preparePath(path, fieldPath);
    const bool tracing = trace_enabled() != 0;
    if (!tracing) qv::printLines(path.printed.data(), path.printed.size());
    std::vector<qv::CompactStep> steps;
    qv::appendSteps(steps, path);
    return retrievePrepared(value, path, steps, path.leafNumber, typeCode, tracing, flistp, ebufp);
}

// ---- constraints -------------------------------------------------------------

namespace {

// Reads the object that poid names with the read-object operation; found
// tells whether it could be read. The read request holds its own copy of
// the POID: the event flist's POID stays the host's whatever happens to the
// request. The error buffer is clear on return.
pcm::FlistPtr readObject(const poid_t* poid, int32_t ctxHandle, bool& found, pin_errbuf_t* ebufp) {
    QV_MARK(ebufp);
    pcm::FlistPtr request(pin_flist_create(ebufp));
    QV_MARK(ebufp);
    poid_t* copy = pin_poid_copy(poid, ebufp);
    bool skipped = PIN_ERR_IS_ERR(ebufp);
    QV_MARK(ebufp);
    pini_flist_put(request.get(), PIN_FLD_POID, 0, 0, copy, ebufp);
    if (skipped || PIN_ERR_IS_ERR(ebufp)) pini_client_put_cleanup(copy, PIN_FLD_POID, 0);

    pin_flist_t* returned = nullptr;
    QV_MARK(ebufp);
    pcm_op(ctxHandle, PCM_OP_READ_OBJ, 0, request.get(), &returned, ebufp);
    pcm::FlistPtr returnGuard(returned);
    found = !PIN_ERR_IS_ERR(ebufp);
    clearPending(ebufp);
    return returnGuard;
}

// The operators and the keyword of a compact constraint as the word tables
// give them.
template <typename Op>
std::optional<Op> decoded(uint8_t code) {
    if (code == qv::CompactConstraint::kNone) return std::nullopt;
    return static_cast<Op>(code);
}
std::optional<qv::ExistenceKeyword> keywordOf(const qv::CompactConstraint& c) {
    return decoded<qv::ExistenceKeyword>(c.keyword);
}

// The line of every existence test whose event lacks its POID field.
void logPoidMissing(const qv::ObjectReads::Read& read) {
    if (read.poidMissing)
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_WARNING,
               "Error : field can't be found in the in_flist");
}

// The existence test "F K": reads the object named by POID field F of the
// event (once per field and event: reads keeps what the first test read)
// and decides by keyword K.
QV_HOT_PATH int isExistenceSatisfied(const qv::CompactConstraint& c, qv::ObjectReads& reads,
                                     int32_t ctxHandle, const pin_flist_t* flistp,
                                     pin_errbuf_t* ebufp, qv::ConstraintRead* told) {
    if (debugWritten()) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "EXIST OR NOT EXIST");
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "field = %d",
               static_cast<int>(c.fieldNumber));
    }

    const qv::ObjectReads::Read* read = reads.find(c.fieldNumber);
    if (read == nullptr) {
        qv::ObjectReads::Read first;
        first.field = c.fieldNumber;
        QV_MARK(ebufp);
        first.poid = static_cast<const poid_t*>(
            pini_flist_get(flistp, PIN_MAKE_FLD(kPoidTypeCode, c.fieldNumber), 0, 0, 0, ebufp));
        first.poidMissing = PIN_ERR_IS_ERR(ebufp);
        if (first.poidMissing) pin_errbuf_clear(ebufp);
        // The test goes on without a POID: the read then fails.
        logPoidMissing(first);
        first.returned = readObject(first.poid, ctxHandle, first.found, ebufp);
        read = &reads.keep(std::move(first));
    } else {
        logPoidMissing(*read);
    }
    const poid_t* poid = read->poid;
    if (told != nullptr) {
        told->field = c.fieldNumber;
        told->poid = poid;
        told->kind = poid == nullptr ? qv::ReadKind::PoidFieldMissing
                     : read->found   ? qv::ReadKind::ObjectFound
                                     : qv::ReadKind::ObjectMissing;
    }
    if (!read->found) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
               "READ_OBJ was not working properly -> not exist");
        return qv::existenceHolds(keywordOf(c), false) ? 1 : 0;
    }
    if (debugWritten()) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
               "READ_OBJ was working properly -> exist");
        QV_LOG_FLIST(PIN_ERR_LEVEL_DEBUG, "the return flist is ", read->returned.get());
    }
    return qv::existenceHolds(keywordOf(c), true) ? 1 : 0;
}

// The trace line each operator writes before it compares.
const char* comparisonTrace(qv::NumberOperator op) {
    switch (op) {
        case qv::NumberOperator::Equal:
            return "comparaison EQUAL";
        case qv::NumberOperator::Less:
            return "comparaison INFERIEUR";
        case qv::NumberOperator::Greater:
            return "comparaison SUPERIEUR";
        case qv::NumberOperator::LessEqual:
            return "comparaison INFERIEUR_EQUAL";
        case qv::NumberOperator::GreaterEqual:
            return "comparaison SUPERIEUR_EQUAL";
    }
    return "";
}
const char* comparisonTrace(qv::TextOperator op) {
    switch (op) {
        case qv::TextOperator::Equal:
            return "equal string ?";
        case qv::TextOperator::Contains:
            return "contains string ?";
        case qv::TextOperator::NotEqual:
            return "different string ?";
    }
    return "";
}

// Compares by the operator that sign names, after its trace line; a sign
// that names none never holds. kind completes the error message of an
// unknown sign ("numbers) :" or "string):").
template <typename Op, typename Value>
QV_HOT_PATH int compareBy(std::optional<Op> op, const char* sign, const char* kind, Value value,
                          Value reference) {
    if (!op) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR in the syntaxe of the config file (comparison of %s %s does not match a "
               "key word.",
               kind, sign);
        return 0;
    }
    QV_LOG_TEXT(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, comparisonTrace(*op));
    return qv::applyOperator(*op, value, reference) ? 1 : 0;
}

// Every line the text helpers would print while a comparison reads its type
// code and path, at once: nothing else reaches standard output in between.
void writePrintedLines(const qv::CompactConstraints& table, const qv::CompactConstraint& c) {
    qv::printLines(table.printed(c), c.printedLength);
}

// What a comparison's path walk found, and whether the walk was quiet
// (wrote nothing to the log): only a quiet walk may stand for another
// comparison's walk of the same path in the event.
struct Walked {
    int found;
    void* value;
    bool quiet;
};

// Walks the path of comparison c as retrievePrepared does, and says whether
// the walk was quiet.
QV_HOT_PATH Walked walkPath(const qv::CompactConstraints& table, const qv::CompactConstraint& c,
                            bool tracing, const pin_flist_t* flistp, pin_errbuf_t* ebufp,
                            qv::ConstraintRead* read) {
    qv::LogWitness witness;
    Walked walked{0, nullptr, false};
    walked.found = retrievePrepared(&walked.value, c.full->path, table.steps(c), c.fieldNumber,
                                    c.typeCode, tracing, flistp, ebufp, read);
    walked.quiet = !witness.wrote();
    return walked;
}

// The comparison "P;T O R": reads the value at field path P with type code T
// and compares it with reference R by operator O.
QV_HOT_PATH int isComparisonSatisfied(const qv::CompactConstraints& table,
                                      const qv::CompactConstraint& c, bool tracing,
                                      const pin_flist_t* flistp, pin_errbuf_t* ebufp,
                                      qv::ConstraintRead* read, qv::EventCaches* caches) {
    // The texts are read from the full constraint only where they are shown.
    const qv::PreparedConstraint& full = *c.full;
    const char* first = full.components[0];
    const bool debug = debugWritten();
    if (debug) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "COMPARISON");
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "traitment of the first component");
        QV_LOG_TEXT(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, first);
    }
    if (tracing) {
        PathText scratch;
        rightString(scratch, first, ';');
    } else {
        writePrintedLines(table, c);
    }
    if (debug) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "trace1");
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "type = %d", c.typeCode);
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "fieldString = |%s|",
               full.pathText.c_str());
    }

    if (read != nullptr) {
        read->path = full.pathText.c_str();
        read->typeCode = c.typeCode;
    }
    void* value = nullptr;
    int found = 0;
    if (caches == nullptr || !caches->findPath(c.pathSlot, found, value)) {
        const Walked walked = walkPath(table, c, tracing, flistp, ebufp, read);
        found = walked.found;
        value = walked.value;
        if (caches != nullptr && walked.quiet) caches->keepPath(c.pathSlot, found, value);
    }
    if (!found) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
               "isConstraintSatisfied ERREUR : The given field %s cannot be retrieved", first);
        return 0;
    }
    if (debug) QV_LOG_SHOWN("ATTENTION : valueField = |%s|", value, c.typeCode);

    const char* sign = full.components[1];
    const qv::ComparedAs compared = qv::comparedAs(c.typeCode);
    if (compared == qv::ComparedAs::Number) {
        if (value == nullptr) {
            QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR,
                   "isConstraintSatisfied ERREUR : The given field %s holds no number", first);
            return 0;
        }
        uint32_t number;
        std::memcpy(&number, value, sizeof number);
        return compareBy(decoded<qv::NumberOperator>(c.numberOperator), sign, "numbers) :", number,
                         c.numericReference);
    }
    if (compared == qv::ComparedAs::Text) {
        // A text field that is present but holds no text compares as empty.
        const char* text = value != nullptr ? static_cast<const char*>(value) : "";
        const char* reference = table.reference(c);
        if (debug) {
            QV_LOG_SHOWN("value = |%s|", value, c.typeCode);
            QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "sign = |%s|", sign);
            QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "reference = |%s|", reference);
        }
        return compareBy(decoded<qv::TextOperator>(c.textOperator), sign, "string):", text,
                         reference);
    }
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
           "isConstraintSatisfied WARNING : type no examined");
    return 0;
}

// Decides a constraint split into its count components: logs them, then
// tests or compares by their count.
QV_HOT_PATH int decideByComponents(const qv::CompactConstraints& table,
                                   const qv::CompactConstraint& c, qv::ObjectReads& reads,
                                   bool tracing, int32_t ctxHandle, const pin_flist_t* flistp,
                                   pin_errbuf_t* ebufp, qv::ConstraintRead* read,
                                   qv::EventCaches* caches) {
    if (debugWritten()) {
        const qv::PreparedConstraint& full = *c.full;
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "trace2");
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "nb_components = %d", full.count);
        QV_LOG_DUMP(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, [&](qv::TextRef buffer) {
            qv::ComponentVector components = full.components;
            sprintStringVector(buffer, components.ref(), full.count);
        });
    }
    int result = 0;
    if (c.kind == qv::ConstraintKind::Existence) {
        result = isExistenceSatisfied(c, reads, ctxHandle, flistp, ebufp, read);
    } else if (c.kind == qv::ConstraintKind::Comparison) {
        result = isComparisonSatisfied(table, c, tracing, flistp, ebufp, read, caches);
    }
    clearPending(ebufp);
    return result;
}

} // namespace

int isConstraintSatisfied(char* constraint, int32_t ctxHandle, const pin_flist_t* flistp,
                          pin_errbuf_t* ebufp) {
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "isConstraintSatisfied : start");
    if (constraint == nullptr) {
        clearPending(ebufp);
        return 0;
    }
    deleteExtremWhiteChar(constraint);
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "constraint = |%s|", constraint);

    if (std::strlen(constraint) >= qv::kConstraintSize) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR,
               "isConstraintSatisfied ERROR : the constraint |%s| is longer than %zu "
               "characters, refused",
               constraint, qv::kConstraintSize - 1);
        clearPending(ebufp);
        return 0;
    }

    qv::PreparedConstraint prepared;
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "trace1");
    qv::SplitOutcome split = qv::splitChecked2(prepared.components.ref(), constraint,
                                               qv::kWordSeparator, qv::kWordQuote);
    if (!split.fits()) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR,
               "isConstraintSatisfied ERROR : the constraint |%s| has more than %zu components "
               "or a component longer than %zu characters, refused",
               constraint, qv::kMaxComponents, qv::kConstraintSize - 1);
        clearPending(ebufp);
        return 0;
    }
    prepared.count = split.count;
    qv::prepareComponents(prepared);
    qv::CompactConstraints table;
    const qv::CompactConstraint& compact = table[table.addConstraint(prepared)];
    // A constraint read from text reads its object for itself.
    qv::ObjectReads reads;
    return decideByComponents(table, compact, reads, trace_enabled() != 0, ctxHandle, flistp, ebufp,
                              nullptr, nullptr);
}

namespace {

// A verdict, and whether deciding it was quiet (wrote nothing to the log):
// only a quiet verdict may be repeated for another row of the event.
struct Decided {
    int verdict;
    bool quiet;
};

// Decides the compact constraint c of table: 1 holds, 0 does not. Kept out
// of its callers, so that a verdict already kept costs them no more than its
// lookup.
[[gnu::noinline]] Decided evaluateOne(const qv::CompactConstraints& table,
                                      const qv::CompactConstraint& c, qv::ObjectReads& reads,
                                      bool tracing, int32_t ctxHandle, const pin_flist_t* flistp,
                                      pin_errbuf_t* ebufp, qv::ConstraintRead* read,
                                      qv::EventCaches* caches) {
    qv::LogWitness witness;
    if (c.kind == qv::ConstraintKind::Text) {
        qv::ConstraintText copy(c.full->raw.c_str());
        const int verdict = isConstraintSatisfied(copy.data(), ctxHandle, flistp, ebufp);
        return {verdict, !witness.wrote()};
    }
    if (debugWritten()) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "isConstraintSatisfied : start");
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "constraint = |%s|",
               c.full->trimmed.c_str());
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "trace1");
    }
    if (tracing) {
        // Split again for the split's traces only.
        qv::ComponentVector scratch;
        qv::splitChecked2(scratch.ref(), c.full->trimmed.c_str(), qv::kWordSeparator,
                          qv::kWordQuote);
    }
    const int verdict =
        decideByComponents(table, c, reads, tracing, ctxHandle, flistp, ebufp, read, caches);
    return {verdict, !witness.wrote()};
}

} // namespace

namespace qv {

int evaluateCompact(const CompactConstraints& table, std::size_t index, EventCaches* caches,
                    ObjectReads& reads, bool tracing, int32_t ctxHandle, const pin_flist_t* flistp,
                    pin_errbuf_t* ebufp, ConstraintRead* read) {
    const CompactConstraint& c = table[index];
    // A verdict is shared only where deciding writes nothing but its
    // standard output lines: a refused text is logged, traces and an
    // observer's read are made anew for every constraint, and a decision
    // that begins on a pending error may read differently from one that
    // begins clean.
    const bool shareable = caches != nullptr && !tracing && read == nullptr &&
                           c.kind != ConstraintKind::Text && !PIN_ERR_IS_ERR(ebufp);
    if (!shareable)
        return evaluateOne(table, c, reads, tracing, ctxHandle, flistp, ebufp, read, nullptr)
            .verdict;
    int kept = caches->findVerdict(c.verdictSlot);
    if (kept != EventCaches::kUnknown) {
        if (c.kind == ConstraintKind::Comparison) writePrintedLines(table, c);
        return kept;
    }
    const Decided decided =
        evaluateOne(table, c, reads, false, ctxHandle, flistp, ebufp, nullptr, caches);
    if (decided.quiet) caches->keepVerdict(c.verdictSlot, decided.verdict);
    return decided.verdict;
}

} // namespace qv

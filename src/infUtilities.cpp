// infUtilities.cpp - reading the event's flist: POIDs as text, values by
// field path, and the constraints of the rule file.
#include "infUtilities.h"

#include <cstring>
#include <optional>

#include "constraint_ops.h"
#include "module_log.h"
#include "pcm_cpp.h"
#include "utilities.h"

namespace {

constexpr const char kLogUnit[] = "infUtilities.cpp";

// The shortened POID text keeps the items before the third space.
constexpr std::size_t kShortPoidItems = 3;

using PathText = qv::FixedText<qv::kFieldPathSize>;
using ComponentVector = qv::FixedStringVector<qv::kMaxComponents, qv::kConstraintSize>;

// A value shown in a log line holds at most this many characters; a longer
// text is cut to kShownTextHead characters followed by a note with its length.
constexpr std::size_t kShownValueSize = 1024;
constexpr std::size_t kShownTextHead = 960;
using ShownValue = qv::FixedText<kShownValueSize>;

// The type codes of an existence test's POID field and of an array step.
constexpr int32_t kPoidTypeCode = PIN_FLDT_POID;
constexpr int32_t kArrayTypeCode = PIN_FLDT_ARRAY;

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
    std::size_t length = 0;
    std::size_t spaces = 0;
    while (poidText[length] != '\0') {
        if (poidText[length] == ' ' && ++spaces == kShortPoidItems) break;
        ++length;
    }
    if (!out.assign(poidText, length)) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "substringPoid : the shortened POID text of %zu characters does not fit its %zu "
               "characters; it is cut to |%s|",
               length, out.maxLength(), out.c_str());
    }
}

// ---- field paths -------------------------------------------------------------

int retrieveValue(void** value, const char* fieldPath, int typeCode, const pin_flist_t* flistp,
                  pin_errbuf_t* ebufp) {
    if (fieldPath == nullptr) fieldPath = "";
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "retrieve value : start");
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "fieldString = |%s|\n", fieldPath);
    pin_log_flist(PIN_ERR_LEVEL_DEBUG, "in_flistp = ", QV_SITE, flistp);

    // Every part of a path is read into a work buffer of the path's size, so
    // a path that fits leaves every part room.
    if (std::strlen(fieldPath) >= qv::kFieldPathSize) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR,
               "retrieveValue : ERROR the field path is longer than %zu characters, refused",
               qv::kFieldPathSize - 1);
        *value = nullptr;
        clearPending(ebufp);
        return 0;
    }

    if (containsCharacter(fieldPath, '-')) {
        PathText numberText;
        PathText designator;
        PathText rest;
        leftString(numberText, fieldPath, ':');
        pin_fld_num_t arrayField =
            PIN_MAKE_FLD(kArrayTypeCode, qv::leadingDecimal(numberText.c_str()));
        rightString(designator, fieldPath, ':');
        rightString(rest, fieldPath, '-');

        // The designator "S" names the array's substructure, element 0; any
        // other designator its leading number (0 without one).
        bool substructure = equalString(designator.c_str(), "S") != 0;
        pin_rec_id_t elementId = substructure ? 0 : qv::leadingDecimal(designator.c_str());
        QV_MARK(ebufp);
        const pin_flist_t* element = static_cast<const pin_flist_t*>(
            pini_flist_get(flistp, arrayField, elementId, 0, 0, ebufp));
        if (PIN_ERR_IS_ERR(ebufp)) {
            QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR, "%s",
                   substructure ? "retrieveValue : ERROR with PIN_FLIST_SUBSTR_GET"
                                : "retrieveValue : ERROR with PIN_FLIST_ELEM_GET");
            pin_errbuf_clear(ebufp);
        }
        // A missing element is still walked: its lookups fail with their
        // own messages and the leaf reports the field as not found.
        return retrieveValue(value, rest.c_str(), typeCode, element, ebufp);
    }

    int32_t number = qv::leadingDecimal(fieldPath);
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "field = %d", static_cast<int>(number));
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "type = %d", typeCode);
    QV_MARK(ebufp);
    *value = pini_flist_get(flistp, PIN_MAKE_FLD(typeCode, number), 0, 0, 0, ebufp);
    if (PIN_ERR_IS_ERR(ebufp)) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
               "field %d can't be found in the in_flist", static_cast<int>(number));
        *value = nullptr;
        pin_errbuf_clear(ebufp);
        return 0;
    }
    ShownValue shown;
    // Shown in debug lines only: not formatted when they are not written.
    if (pin_log_enabled(PIN_ERR_LEVEL_DEBUG)) qv::showValue(shown, *value, typeCode & 0xFF);
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "valueField = |%s|", shown.c_str());
    return 1;
}

// ---- constraints -------------------------------------------------------------

namespace {

// The existence test "F K": reads the object named by POID field F of the
// event and decides by keyword K.
int isExistenceSatisfied(const ComponentVector& components, int32_t ctxHandle,
                         const pin_flist_t* flistp, pin_errbuf_t* ebufp) {
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "EXIST OR NOT EXIST");
    int32_t number = qv::leadingDecimal(components[0]);
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "field = %d", static_cast<int>(number));

    QV_MARK(ebufp);
    const poid_t* poid = static_cast<const poid_t*>(
        pini_flist_get(flistp, PIN_MAKE_FLD(kPoidTypeCode, number), 0, 0, 0, ebufp));
    if (PIN_ERR_IS_ERR(ebufp)) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_WARNING,
               "Error : field can't be found in the in_flist");
        pin_errbuf_clear(ebufp);
    }

    // The read request holds its own copy of the POID: the event flist's
    // POID stays the host's whatever happens to the request.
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

    std::optional<qv::ExistenceKeyword> keyword = qv::findExistenceKeyword(components[1]);
    if (PIN_ERR_IS_ERR(ebufp)) {
        pin_errbuf_clear(ebufp);
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
               "READ_OBJ was not working properly -> not exist");
        return qv::existenceHolds(keyword, false) ? 1 : 0;
    }
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
           "READ_OBJ was working properly -> exist");
    pin_log_flist(PIN_ERR_LEVEL_DEBUG, "the return flist is ", QV_SITE, returned);
    return qv::existenceHolds(keyword, true) ? 1 : 0;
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
int compareBy(std::optional<Op> op, const char* sign, const char* kind, Value value,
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

int compareNumbers(uint32_t value, const char* sign, uint32_t reference) {
    return compareBy(qv::findNumberOperator(sign), sign, "numbers) :", value, reference);
}

int compareTexts(const char* value, const char* sign, const char* reference) {
    return compareBy(qv::findTextOperator(sign), sign, "string):", value, reference);
}

// The comparison "P;T O R": reads the value at field path P with type code T
// and compares it with reference R by operator O.
int isComparisonSatisfied(const ComponentVector& components, const pin_flist_t* flistp,
                          pin_errbuf_t* ebufp) {
    const char* first = components[0];
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "COMPARISON");
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "traitment of the first component");
    QV_LOG_TEXT(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, first);

    PathText typeText;
    rightString(typeText, first, ';');
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "trace1");
    int typeCode = qv::leadingDecimal(typeText.c_str());
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "type = %d", typeCode);
    PathText path;
    leftString(path, first, ';');
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "fieldString = |%s|", path.c_str());

    void* value = nullptr;
    if (!retrieveValue(&value, path.c_str(), typeCode, flistp, ebufp)) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
               "isConstraintSatisfied ERREUR : The given field %s cannot be retrieved", first);
        return 0;
    }
    ShownValue shown;
    // Shown in debug lines only: not formatted when they are not written.
    if (pin_log_enabled(PIN_ERR_LEVEL_DEBUG)) qv::showValue(shown, value, typeCode & 0xFF);
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "ATTENTION : valueField = |%s|",
           shown.c_str());

    const char* sign = components[1];
    const char* reference = components[2];
    if (typeCode == PIN_FLDT_UINT || typeCode == PIN_FLDT_ENUM) {
        if (value == nullptr) {
            QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR,
                   "isConstraintSatisfied ERREUR : The given field %s holds no number", first);
            return 0;
        }
        uint32_t number;
        std::memcpy(&number, value, sizeof number);
        return compareNumbers(number, sign, static_cast<uint32_t>(qv::leadingDecimal(reference)));
    }
    if (typeCode == PIN_FLDT_STR) {
        // A text field that is present but holds no text compares as empty.
        const char* text = value != nullptr ? static_cast<const char*>(value) : "";
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "value = |%s|", shown.c_str());
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "sign = |%s|", sign);
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "reference = |%s|", reference);
        return compareTexts(text, sign, reference);
    }
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
           "isConstraintSatisfied WARNING : type no examined");
    return 0;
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

    ComponentVector components;
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "trace1");
    qv::SplitOutcome split =
        qv::splitChecked2(components, constraint, qv::kWordSeparator, qv::kWordQuote);
    if (!split.fits()) {
        QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_ERROR,
               "isConstraintSatisfied ERROR : the constraint |%s| has more than %zu components "
               "or a component longer than %zu characters, refused",
               constraint, qv::kMaxComponents, qv::kConstraintSize - 1);
        clearPending(ebufp);
        return 0;
    }
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "trace2");
    QV_LOG(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG, "nb_components = %d", split.count);
    QV_LOG_DUMP(qv::kFieldPathMessageSize, PIN_ERR_LEVEL_DEBUG,
                [&](qv::TextRef buffer) { sprintStringVector(buffer, components, split.count); });

    int result = 0;
    if (split.count == 2) {
        result = isExistenceSatisfied(components, ctxHandle, flistp, ebufp);
    } else if (split.count == 3) {
        result = isComparisonSatisfied(components, flistp, ebufp);
    }
    clearPending(ebufp);
    return result;
}

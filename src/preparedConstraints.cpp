// preparedConstraints.cpp - constraint sets read once at start-up, and their
// evaluation for each event (see preparedConstraints.h).
//
// The evaluation walks the same steps as isConstraintSatisfied and
// retrieveValue, in the same order, with the same messages: what start-up
// already knows (the components, the type code, the path's steps, the
// reference number) is taken from the prepared form instead of being cut
// out of the text again. The text helpers' side effects are kept: the
// lines that rightString prints on standard output are printed from the
// prepared form, and with traces on the helpers themselves run, so their
// traces are the same too.
#include "preparedConstraints.h"

#include <cstdio>
#include <cstring>

#include "module_log.h"

namespace {

constexpr const char* kFile = "preparedConstraints.cpp";
constexpr const char* kExists = "exists";
constexpr const char* kNotExists = "not_exists";

using PathText = qv::FixedText<qv::kFieldPathSize>;
using ShownValue = qv::FixedText<1024>;

#define PREPARED_LOG(level, ...)                                                                \
    do {                                                                                        \
        if (pin_log_enabled(level))                                                             \
            qv::logFormatted<qv::kFieldPathMessageSize>((level), kFile, __LINE__, __VA_ARGS__); \
    } while (0)

void clearPending(pin_errbuf_t* ebufp) {
    if (PIN_ERR_IS_ERR(ebufp)) pin_errbuf_clear(ebufp);
}

// The text before the first marker (the whole text without one).
std::string before(const std::string& text, char marker) {
    return text.substr(0, std::min(text.find(marker), text.size()));
}

// The text after the first marker (empty without one), and the position
// rightString prints for it.
std::string after(const std::string& text, char marker, std::string& printed) {
    std::size_t at = text.find(marker);
    std::size_t start = at == std::string::npos ? text.size() : at + 1;
    printed += "i = " + std::to_string(start) + "\n";
    return text.substr(start);
}

void prepareComparison(qv::PreparedConstraint& c) {
    std::string first = c.components[0];
    std::string typeText = after(first, ';', c.printed);
    c.typeCode = qv::leadingDecimal(typeText.c_str());
    c.path = before(first, ';');
    std::string path = c.path;
    while (path.find('-') != std::string::npos) {
        qv::PathStep step;
        step.path = path;
        std::string numberText = before(path, ':');
        step.arrayField = PIN_MAKE_FLD(PIN_FLDT_ARRAY, qv::leadingDecimal(numberText.c_str()));
        std::string designator = after(path, ':', c.printed);
        std::string rest = after(path, '-', c.printed);
        step.substructure = designator == "S";
        step.elementId = step.substructure ? 0 : qv::leadingDecimal(designator.c_str());
        c.steps.push_back(std::move(step));
        path = rest;
    }
    c.leafPath = path;
    c.leafNumber = qv::leadingDecimal(path.c_str());
    c.numericReference = static_cast<uint32_t>(qv::leadingDecimal(c.components[2]));
}

void prepareConstraint(qv::PreparedConstraint& c, const char* item) {
    c.raw.ref().assign(item);
    c.trimmed.ref().assign(item);
    deleteExtremWhiteChar(c.trimmed.data());
    // A constraint that does not split into the component buffers is
    // refused by isConstraintSatisfied, with its messages: left to it.
    qv::SplitOutcome split = qv::splitQuiet2(c.components.ref(), c.trimmed.c_str(), ' ', '"');
    c.count = split.count;
    if (!split.fits()) {
        c.kind = qv::ConstraintKind::Text;
    } else if (split.count == 2) {
        c.kind = qv::ConstraintKind::Existence;
        c.fieldNumber = qv::leadingDecimal(c.components[0]);
    } else if (split.count == 3) {
        c.kind = qv::ConstraintKind::Comparison;
        prepareComparison(c);
        // Paths are refused by retrieveValue beyond its work buffers; a
        // constraint is shorter than that, but the rule is kept here too.
        if (c.path.size() >= qv::kFieldPathSize) c.kind = qv::ConstraintKind::Text;
    }
}

// The existence test: one read of the object per POID field and event.
int existence(const qv::PreparedConstraint& c, qv::ObjectReads& reads, int32_t ctxHandle,
              const pin_flist_t* flistp, pin_errbuf_t* ebufp) {
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "EXIST OR NOT EXIST");
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "field = %d", static_cast<int>(c.fieldNumber));

    pin_errbuf_mark(ebufp, kFile, __LINE__);
    const poid_t* poid = static_cast<const poid_t*>(
        pini_flist_get(flistp, PIN_MAKE_FLD(PIN_FLDT_POID, c.fieldNumber), 0, 0, 0, ebufp));
    const qv::ObjectReads::Read* read = nullptr;
    if (PIN_ERR_IS_ERR(ebufp)) {
        // Without its POID the read cannot succeed: the object does not exist.
        PREPARED_LOG(PIN_ERR_LEVEL_WARNING, "Error : field can't be found in the in_flist");
        pin_errbuf_clear(ebufp);
    } else {
        read = reads.find(c.fieldNumber);
        if (read == nullptr) {
            pin_errbuf_mark(ebufp, kFile, __LINE__);
            pcm::FlistPtr request(pin_flist_create(ebufp));
            pin_errbuf_mark(ebufp, kFile, __LINE__);
            poid_t* copy = pin_poid_copy(poid, ebufp);
            bool skipped = PIN_ERR_IS_ERR(ebufp);
            pin_errbuf_mark(ebufp, kFile, __LINE__);
            pini_flist_put(request.get(), PIN_FLD_POID, 0, 0, copy, ebufp);
            if (skipped || PIN_ERR_IS_ERR(ebufp)) pini_client_put_cleanup(copy, PIN_FLD_POID, 0);
            pin_flist_t* returned = nullptr;
            pin_errbuf_mark(ebufp, kFile, __LINE__);
            pcm_op(ctxHandle, PCM_OP_READ_OBJ, 0, request.get(), &returned, ebufp);
            bool found = !PIN_ERR_IS_ERR(ebufp);
            clearPending(ebufp);
            read = &reads.keep(c.fieldNumber, found, returned);
        }
    }
    const char* keyword = c.components[1];
    if (read == nullptr || !read->found) {
        PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "READ_OBJ was not working properly -> not exist");
        return equalString(keyword, kExists) ? 0 : 1;
    }
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "READ_OBJ was working properly -> exist");
    pin_log_flist(PIN_ERR_LEVEL_DEBUG, "the return flist is ", kFile, __LINE__,
                  read->returned.get());
    return equalString(keyword, kNotExists) ? 0 : 1;
}

// retrieveValue's walk over the prepared steps of the path.
int retrieve(const qv::PreparedConstraint& c, void** value, bool tracing, const pin_flist_t* flistp,
             pin_errbuf_t* ebufp) {
    const pin_flist_t* current = flistp;
    for (const qv::PathStep& step : c.steps) {
        PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "retrieve value : start");
        PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "fieldString = |%s|\n", step.path.c_str());
        pin_log_flist(PIN_ERR_LEVEL_DEBUG, "in_flistp = ", kFile, __LINE__, current);
        if (tracing) {
            PathText scratch;
            rightString(scratch, step.path.c_str(), ':');
            rightString(scratch, step.path.c_str(), '-');
        }
        pin_errbuf_mark(ebufp, kFile, __LINE__);
        current = static_cast<const pin_flist_t*>(
            pini_flist_get(current, step.arrayField, step.elementId, 0, 0, ebufp));
        if (PIN_ERR_IS_ERR(ebufp)) {
            PREPARED_LOG(PIN_ERR_LEVEL_ERROR, "%s",
                         step.substructure ? "retrieveValue : ERROR with PIN_FLIST_SUBSTR_GET"
                                           : "retrieveValue : ERROR with PIN_FLIST_ELEM_GET");
            pin_errbuf_clear(ebufp);
        }
    }
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "retrieve value : start");
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "fieldString = |%s|\n", c.leafPath.c_str());
    pin_log_flist(PIN_ERR_LEVEL_DEBUG, "in_flistp = ", kFile, __LINE__, current);
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "field = %d", static_cast<int>(c.leafNumber));
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "type = %d", c.typeCode);
    pin_errbuf_mark(ebufp, kFile, __LINE__);
    *value = pini_flist_get(current, PIN_MAKE_FLD(c.typeCode, c.leafNumber), 0, 0, 0, ebufp);
    if (PIN_ERR_IS_ERR(ebufp)) {
        PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "field %d can't be found in the in_flist",
                     static_cast<int>(c.leafNumber));
        *value = nullptr;
        pin_errbuf_clear(ebufp);
        return 0;
    }
    ShownValue shown;
    if (pin_log_enabled(PIN_ERR_LEVEL_DEBUG)) qv::showValue(shown, *value, c.typeCode & 0xFF);
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "valueField = |%s|", shown.c_str());
    return 1;
}

int comparison(const qv::PreparedConstraint& c, bool tracing, const pin_flist_t* flistp,
               pin_errbuf_t* ebufp) {
    const char* first = c.components[0];
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "COMPARISON");
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "traitment of the first component");
    qv::logText<qv::kFieldPathMessageSize>(PIN_ERR_LEVEL_DEBUG, kFile, __LINE__, first);
    if (tracing) {
        PathText scratch;
        rightString(scratch, first, ';');
    } else {
        // Every line the text helpers print while the comparison reads its
        // path, at once: nothing else reaches standard output in between.
        std::fputs(c.printed.c_str(), stdout);
    }
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "trace1");
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "type = %d", c.typeCode);
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "fieldString = |%s|", c.path.c_str());

    void* value = nullptr;
    if (!retrieve(c, &value, tracing, flistp, ebufp)) {
        PREPARED_LOG(PIN_ERR_LEVEL_DEBUG,
                     "isConstraintSatisfied ERREUR : The given field %s cannot be retrieved",
                     first);
        return 0;
    }
    ShownValue shown;
    if (pin_log_enabled(PIN_ERR_LEVEL_DEBUG)) qv::showValue(shown, value, c.typeCode & 0xFF);
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "ATTENTION : valueField = |%s|", shown.c_str());

    const char* sign = c.components[1];
    const char* reference = c.components[2];
    if (c.typeCode == PIN_FLDT_UINT || c.typeCode == PIN_FLDT_ENUM) {
        if (value == nullptr) {
            PREPARED_LOG(PIN_ERR_LEVEL_ERROR,
                         "isConstraintSatisfied ERREUR : The given field %s holds no number",
                         first);
            return 0;
        }
        uint32_t number;
        std::memcpy(&number, value, sizeof number);
        return qv::compareNumbers(number, sign, c.numericReference);
    }
    if (c.typeCode == PIN_FLDT_STR) {
        const char* text = value != nullptr ? static_cast<const char*>(value) : "";
        PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "value = |%s|", shown.c_str());
        PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "sign = |%s|", sign);
        PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "reference = |%s|", reference);
        return qv::compareTexts(text, sign, reference);
    }
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "isConstraintSatisfied WARNING : type no examined");
    return 0;
}

} // namespace

namespace qv {

void prepareSet(PreparedSet& set, const char* cellText) {
    set.split = splitChecked(set.items.ref(), cellText, '&');
    set.constraints.clear();
    if (!set.split.fits()) return;
    set.constraints.resize(static_cast<std::size_t>(set.split.count));
    for (int k = 0; k < set.split.count; ++k)
        prepareConstraint(set.constraints[static_cast<std::size_t>(k)],
                          set.items[static_cast<std::size_t>(k)]);
}

const ObjectReads::Read* ObjectReads::find(int32_t field) const {
    auto it = reads_.find(field);
    return it == reads_.end() ? nullptr : &it->second;
}

const ObjectReads::Read& ObjectReads::keep(int32_t field, bool found, pin_flist_t* returned) {
    Read& read = reads_[field];
    read.found = found;
    read.returned.reset(returned);
    return read;
}

int evaluatePrepared(const PreparedConstraint& c, ObjectReads& reads, bool tracing,
                     int32_t ctxHandle, const pin_flist_t* flistp, pin_errbuf_t* ebufp) {
    if (c.kind == ConstraintKind::Text) {
        ConstraintText copy(c.raw.c_str());
        return isConstraintSatisfied(copy.data(), ctxHandle, flistp, ebufp);
    }
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "isConstraintSatisfied : start");
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "constraint = |%s|", c.trimmed.c_str());
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "trace1");
    if (tracing) {
        ComponentVector scratch;
        splitChecked2(scratch.ref(), c.trimmed.c_str(), ' ', '"');
    }
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "trace2");
    PREPARED_LOG(PIN_ERR_LEVEL_DEBUG, "nb_components = %d", c.count);
    if (pin_log_enabled(PIN_ERR_LEVEL_DEBUG)) {
        FixedText<kFieldPathMessageSize> dump;
        ComponentVector components = c.components;
        sprintStringVector(dump, components.ref(), c.count);
        logText<kFieldPathMessageSize>(PIN_ERR_LEVEL_DEBUG, kFile, __LINE__, dump.c_str());
    }
    int result = 0;
    if (c.kind == ConstraintKind::Existence) {
        result = existence(c, reads, ctxHandle, flistp, ebufp);
    } else if (c.kind == ConstraintKind::Comparison) {
        result = comparison(c, tracing, flistp, ebufp);
    }
    clearPending(ebufp);
    return result;
}

} // namespace qv

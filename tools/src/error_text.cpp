// error_text.cpp - the error buffer in words, for hosts that tell an
// operator what a call left behind.
#include <string>

#include "host_inputs.h"

namespace qv::tools {

namespace {

struct ErrorName {
    int32_t code;
    const char* name;
    const char* meaning; // said after the name, or nullptr
};

constexpr ErrorName kErrorNames[] = {
    {PIN_ERR_NO_MEM, "PIN_ERR_NO_MEM", "out of memory"},
    {PIN_ERR_NOT_FOUND, "PIN_ERR_NOT_FOUND", nullptr},
    {PIN_ERR_BAD_ARG, "PIN_ERR_BAD_ARG", nullptr},
    {PIN_ERR_BAD_TYPE, "PIN_ERR_BAD_TYPE", nullptr},
    {PIN_ERR_DUPLICATE, "PIN_ERR_DUPLICATE", nullptr},
    {PIN_ERR_BAD_POID, "PIN_ERR_BAD_POID", nullptr},
    {PIN_ERR_STORAGE, "PIN_ERR_STORAGE", "the event store did not record the event"},
    {PIN_ERR_STORAGE_UNKNOWN, "PIN_ERR_STORAGE_UNKNOWN",
     "the event store lost the answer to the event's commit: whether the event was stored "
     "is unknown"},
};

// "PIN_FLD_USERID (POID 63)" or "1100 (ARRAY)".
std::string fieldText(pin_fld_num_t fld) {
    std::string number = std::to_string(PIN_GET_NUM_FROM_FLD(fld));
    std::string type(pcm::typeName(PIN_GET_TYPE_FROM_FLD(fld)));
    std::string_view name = pcm::fieldName(fld);
    if (name.empty()) return number + " (" + type + ")";
    return std::string(name) + " (" + type + " " + number + ")";
}

} // namespace

std::string errorText(const pin_errbuf_t& ebuf) {
    std::string text;
    const char* meaning = nullptr;
    for (const ErrorName& e : kErrorNames)
        if (e.code == ebuf.pin_err) {
            text = e.name;
            meaning = e.meaning;
        }
    if (text.empty()) text = "error " + std::to_string(ebuf.pin_err);
    // Zero is what a cleared buffer holds: such a part says nothing.
    if (ebuf.field != 0) {
        text += " on field " + fieldText(ebuf.field);
        if (PIN_GET_TYPE_FROM_FLD(ebuf.field) == PIN_FLDT_ARRAY || ebuf.rec_id != 0)
            text += ", element " + std::to_string(ebuf.rec_id);
    } else if (ebuf.rec_id != 0) {
        text += " on element " + std::to_string(ebuf.rec_id);
    }
    if (ebuf.location != 0) text += ", location " + std::to_string(ebuf.location);
    if (ebuf.pin_errclass != 0) text += ", class " + std::to_string(ebuf.pin_errclass);
    if (meaning != nullptr) text += std::string(": ") + meaning;
    return text;
}

} // namespace qv::tools

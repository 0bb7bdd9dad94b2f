// retrieveValue on arbitrary paths and type codes (the first byte), on a
// fixed nested event. The result agrees with the value pointer, and the
// error buffer is clear afterwards.
#include <cstdlib>
#include <string>

#include "fuzz_event.h"
#include "infUtilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quietPlatform();
    if (size == 0) return 0;
    int typeCode = data[0] % 12;
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
    pin_errbuf_t ebuf{};
    void* value = nullptr;
    int found = retrieveValue(&value, path.c_str(), typeCode, qv::fuzz::fixedEvent(), &ebuf);
    if (PIN_ERR_IS_ERR(&ebuf)) std::abort();
    if (found == 1 && value == nullptr && typeCode != PIN_FLDT_STR) std::abort();
    if (found == 0 && value != nullptr) std::abort();
    return 0;
}

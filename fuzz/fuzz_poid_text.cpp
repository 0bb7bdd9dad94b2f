// The POID text operations on arbitrary text: shortening a POID text, and
// parsing, printing and shortening a POID read from it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_event.h"
#include "infUtilities.h"
#include "pcm_cpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quietPlatform();
    std::string text(reinterpret_cast<const char*>(data), size);
    qv::PoidText shortened;
    substringPoid(shortened, text.c_str());
    if (shortened.length() >= qv::kPoidTextSize) std::abort();

    for (bool revOptional : {false, true}) {
        pcm::PoidPtr poid = pcm::parsePoid(text, revOptional);
        if (!poid) continue;
        pin_errbuf_t ebuf{};
        qv::PoidText full;
        poidToString(full, poid.get(), &ebuf);
        if (!PIN_ERR_IS_ERR(&ebuf)) {
            pcm::PoidPtr again = pcm::parsePoid(full.c_str(), false);
            if (!again ||
                std::strcmp(pin_poid_get_type(again.get()), pin_poid_get_type(poid.get())) != 0)
                std::abort();
            substringPoid(shortened, full.c_str());
        }
    }
    return 0;
}

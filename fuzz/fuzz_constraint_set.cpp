// A constraint set of arbitrary text, split at '&' and evaluated against a
// fixed event, with existence tests and field paths, as the pipeline's
// constraint step does. The error buffer must be clear after each one.
#include <cstdlib>
#include <string>

#include "fuzz_event.h"
#include "infUtilities.h"
#include "utilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quietPlatform();
    std::string set(reinterpret_cast<const char*>(data), size);
    qv::FixedStringVector<qv::kMaxConstraints, qv::kConstraintSize> constraints;
    qv::SplitOutcome split = qv::splitChecked(constraints.ref(), set.c_str(), '&');
    pin_errbuf_t ebuf{};
    for (int k = 0; k < split.count; ++k) {
        int r = isConstraintSatisfied(constraints.item(static_cast<std::size_t>(k)).data(),
                                      qv::fuzz::fixedContext(), qv::fuzz::fixedEvent(), &ebuf);
        if ((r != 0 && r != 1) || PIN_ERR_IS_ERR(&ebuf)) std::abort();
    }
    return 0;
}

// fuzz_event.h - the fixed event and platform set-up the fuzz targets share.
#ifndef QV_FUZZ_EVENT_H
#define QV_FUZZ_EVENT_H

#include <cstdint>

#include "pcm.h"

namespace qv::fuzz {

// A nested event flist with every value type, arrays and a substructure.
const pin_flist_t* fixedEvent();
// A context whose object list holds the event's account.
int32_t fixedContext();
// Discards the platform log but formats every message (level 3), so that
// the formatting paths are exercised.
void quietPlatform();

} // namespace qv::fuzz

#endif

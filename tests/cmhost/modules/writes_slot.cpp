// A module that writes a stray pointer into the return-flist slot.
#include "pcm.h"

extern "C" void write_slot(cm_connection_t*, int32_t, int32_t, pin_flist_t*, pin_flist_t**,
                           pin_errbuf_t*);

extern "C" {
cm_fm_config_t fm_qv_config[] = {{1234321, "write_slot"}, {0, nullptr}};
}

namespace {
char stray; // not an flist: the host must neither use nor free it
}

extern "C" void write_slot(cm_connection_t*, int32_t, int32_t, pin_flist_t*,
                           pin_flist_t** ret_flistpp, pin_errbuf_t*) {
    *ret_flistpp = reinterpret_cast<pin_flist_t*>(&stray);
}

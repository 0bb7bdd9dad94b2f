// A module that logs a record, then crashes (abort) at its third call: the
// records of the call that crashed must still reach the log.
#include <cstdlib>

#include "pcm.h"

extern "C" void crash_at_third(cm_connection_t*, int32_t, int32_t, pin_flist_t*, pin_flist_t**,
                               pin_errbuf_t*);

extern "C" {
cm_fm_config_t fm_qv_config[] = {{1234321, "crash_at_third"}, {0, nullptr}};
}

extern "C" void crash_at_third(cm_connection_t*, int32_t, int32_t, pin_flist_t*, pin_flist_t**,
                               pin_errbuf_t*) {
    static int calls = 0;
    ++calls;
    pin_err_log_msg(PIN_ERR_LEVEL_ERROR, calls == 3 ? "the last words" : "a call", "crashes.cpp",
                    __LINE__);
    if (calls == 3) std::abort();
}

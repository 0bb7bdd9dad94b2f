// A module that leaves an error for the host when the event has no
// PIN_FLD_USERID, recorded at the fixed site "leaves_error.cpp:77".
#include "pcm.h"

extern "C" void need_userid(cm_connection_t*, int32_t, int32_t, pin_flist_t*, pin_flist_t**,
                            pin_errbuf_t*);

extern "C" {
cm_fm_config_t fm_qv_config[] = {{7, "need_userid"}, {1234321, "need_userid"}, {0, nullptr}};
}

extern "C" void need_userid(cm_connection_t*, int32_t, int32_t, pin_flist_t* in_flistp,
                            pin_flist_t**, pin_errbuf_t* ebufp) {
    pin_errbuf_mark(ebufp, "leaves_error.cpp", 77);
    pini_flist_get(in_flistp, PIN_FLD_USERID, 0, 0, 0, ebufp);
}

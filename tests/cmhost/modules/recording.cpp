// A module that records each call on standard output: what the host passed,
// whether the event's own POID is a listed object, and a refusal when the
// error buffer arrives holding an error (which it then leaves in place).
#include <cstdio>

#include "pcm.h"

extern "C" void record_opcode(cm_connection_t* connp, int32_t opcode, int32_t flags,
                              pin_flist_t* in_flistp, pin_flist_t** ret_flistpp,
                              pin_errbuf_t* ebufp);

extern "C" {
cm_fm_config_t fm_qv_config[] = {{1234321, "record_opcode"}, {0, nullptr}};
}

extern "C" void record_opcode(cm_connection_t* connp, int32_t opcode, int32_t flags,
                              pin_flist_t* in_flistp, pin_flist_t** ret_flistpp,
                              pin_errbuf_t* ebufp) {
    // Taken on entry so the report shows the slot as the host passed it; this function itself
    // never writes to *ret_flistpp.
    bool slotPreset = *ret_flistpp != nullptr;
    if (PIN_ERR_IS_ERR(ebufp)) {
        std::printf("refused: error %d pending\n", static_cast<int>(ebufp->pin_err));
        return;
    }
    pin_log_flist(PIN_ERR_LEVEL_DEBUG, "record_opcode input", "recording.cpp", __LINE__, in_flistp);
    pin_err_log_msg(PIN_ERR_LEVEL_ERROR, "record_opcode called", "recording.cpp", __LINE__);

    // The empty start leaves the final printf a terminated string even if the conversion writes
    // nothing.
    char text[303] = "";
    char* p = text;
    int32_t len = sizeof text;
    PIN_ERR_SITE(ebufp, "recording.cpp");
    // The calls from here on share one error buffer and are not checked one by one; an error from
    // any of them is still seen at the tests of ebufp below.
    auto* poid = static_cast<poid_t*>(pini_flist_get(in_flistp, PIN_FLD_POID, 0, 0, 0, ebufp));
    PIN_ERR_SITE(ebufp, "recording.cpp");
    pin_poid_to_str(poid, &p, &len, ebufp);

    PIN_ERR_SITE(ebufp, "recording.cpp");
    pin_flist_t* req = pin_flist_create(ebufp);
    PIN_ERR_SITE(ebufp, "recording.cpp");
    poid_t* copy = pin_poid_copy(poid, ebufp);
    PIN_ERR_SITE(ebufp, "recording.cpp");
    pini_flist_put(req, PIN_FLD_POID, 0, 0, copy, ebufp);
    // With an error pending the put has not taken the copy, so it is released here; otherwise it
    // belongs to req and goes with it.
    if (PIN_ERR_IS_ERR(ebufp)) pini_client_put_cleanup(copy, PIN_FLD_POID, 0);
    pin_flist_t* ret = nullptr;
    PIN_ERR_SITE(ebufp, "recording.cpp");
    pcm_op(connp->ctx_handle, PCM_OP_READ_OBJ, 0, req, &ret, ebufp);
    // Must be read before the buffer is cleared below. Clearing it turns a missing object into
    // "read=missing" in the report instead of an error handed back to the host.
    bool exists = !PIN_ERR_IS_ERR(ebufp);
    pin_flist_destroy(ret);
    pin_flist_destroy(req);
    pin_errbuf_clear(ebufp);

    std::printf("call opcode=%d flags=%d slot=%s poid=%s read=%s\n", static_cast<int>(opcode),
                static_cast<int>(flags), slotPreset ? "preset" : "null", text,
                exists ? "exists" : "missing");
}

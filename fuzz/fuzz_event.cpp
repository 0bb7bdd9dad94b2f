/*
 * Builds what the fuzz targets share: a parsed event, a context and a silenced platform log. Each
 * is set up by a function-local static on the first call and kept for later inputs, so the cost is
 * paid once per process. An event or context that cannot be built aborts the run.
 */
#include "fuzz_event.h"

#include <cstdlib>

#include "pcm_cpp.h"

namespace qv::fuzz {

namespace {
const char* const kEventText =
    "0 PIN_FLD_POID POID [0] 0.0.0.1 /event/customer/name 3021 0\n"
    "0 PIN_FLD_USERID POID [0] 0.0.0.1 /user/clerk 2 1\n"
    "0 40 POID [0] 0.0.0.1 /account 42 7\n"
    "0 41 POID [0] 0.0.0.1 /account 77 0\n"
    "0 200 STR [0] \"customer class VIP gold\"\n"
    "0 201 INT [0] -5\n"
    "0 202 UINT [0] 4294967295\n"
    "0 203 ENUM [0] 3\n"
    "0 1100 ARRAY [0]\n"
    "1     ELEMENT_ID INT [0] 0\n"
    "1     123 STR [0] \"Jane Doe\"\n"
    "0 1100 ARRAY [1]\n"
    "1     ELEMENT_ID INT [0] 1\n"
    "1     123 STR [0] \"Jane \\\"JJ\\\" Doe\"\n"
    "1     1200 ARRAY [2]\n"
    "2         124 UINT [0] 17\n"
    "0 456 ARRAY [0]\n"
    "1     123 STR [0] \"\"\n";
} // namespace

const pin_flist_t* fixedEvent() {
    static pcm::FlistPtr event = [] {
        pcm::ParseResult r = pcm::parseFlists(kEventText);
        if (r.error || r.flists.size() != 1) std::abort();
        return std::move(r.flists.front());
    }();
    // The static keeps ownership; callers must not free the flist.
    return event.get();
}

int32_t fixedContext() {
    static int32_t ctx = [] {
        int32_t h = pcm_context_create();
        pcm::PoidPtr account = pcm::parsePoid("0.0.0.1 /account 42", true);
        // Id 42 matches field 40 of the event text, while the account 77 in field 41 is not added.
        if (h == 0 || !account || !pcm_context_add_object(h, account.get())) std::abort();
        return h;
    }();
    return ctx;
}

void quietPlatform() {
    static bool done = [] {
        pin_log_open("/dev/null");
        pin_err_set_level(PIN_ERR_LEVEL_DEBUG);
        unsetenv("QV_TRACE_FILE");
        return true;
    }();
    (void)done;
}

} // namespace qv::fuzz

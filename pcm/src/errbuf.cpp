// errbuf.cpp - the 64-byte error buffer: clearing, the call-site mark and
// setting an error.
#include <cstddef>
#include <cstring>

#include "pcm_internal.h"

// The host and the module agree on this layout byte for byte.
static_assert(sizeof(pin_errbuf_t) == 64, "the error buffer is 64 bytes");
static_assert(offsetof(pin_errbuf_t, pin_err) == 8, "error indicator at byte 8");
static_assert(offsetof(pin_errbuf_t, line_no) == 24, "call-site line at byte 24");
static_assert(offsetof(pin_errbuf_t, filename) == 32, "call-site file at byte 32");

extern "C" {

void pin_errbuf_clear(pin_errbuf_t* ebufp) {
    if (ebufp == nullptr) return;
    std::memset(ebufp, 0, sizeof *ebufp);
}

// The mark is refused while an error is pending, so the site of the first
// failure is the one that stays for the host to report.
int pin_errbuf_mark(pin_errbuf_t* ebufp, const char* file, int32_t line) {
    if (ebufp == nullptr || PIN_ERR_IS_ERR(ebufp)) return 0;
    ebufp->filename = file;
    ebufp->line_no = line;
    return 1;
}

void pin_errbuf_set(pin_errbuf_t* ebufp, int32_t err, pin_fld_num_t field, const char* file,
                    int32_t line) {
    if (ebufp == nullptr) return;
    pcm::detail::setError(ebufp, err, field, 0);
    ebufp->filename = file;
    ebufp->line_no = line;
}

} // extern "C"

namespace pcm::detail {

void setError(pin_errbuf_t* ebufp, int32_t err, pin_fld_num_t fld, pin_rec_id_t recId) {
    ebufp->pin_err = err;
    ebufp->field = fld;
    ebufp->rec_id = recId;
}

} // namespace pcm::detail

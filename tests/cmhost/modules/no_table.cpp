// A module with an opcode function but no registration table.
#include "pcm.h"

extern "C" void do_custom_opcode(cm_connection_t*, int32_t, int32_t, pin_flist_t*, pin_flist_t**,
                                 pin_errbuf_t*) {}

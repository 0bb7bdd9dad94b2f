// A module that, at its first call, appends a line to the file named by
// CMHOST_TEST_CHANGED_INPUT: an input changed between the host's check and
// its calls.
#include <cstdio>
#include <cstdlib>

#include "pcm.h"

extern "C" void change_input(cm_connection_t*, int32_t, int32_t, pin_flist_t*, pin_flist_t**,
                             pin_errbuf_t*);

extern "C" {
cm_fm_config_t fm_qv_config[] = {{1234321, "change_input"}, {0, nullptr}};
}

extern "C" void change_input(cm_connection_t*, int32_t, int32_t, pin_flist_t*, pin_flist_t**,
                             pin_errbuf_t*) {
    static bool changed = false;
    const char* path = std::getenv("CMHOST_TEST_CHANGED_INPUT");
    if (changed || path == nullptr) return;
    changed = true;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fputs("0 1 INT [0] 1\n", f);
        std::fclose(f);
    }
}

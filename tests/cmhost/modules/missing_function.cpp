// A module whose registration table names a function it does not export.
#include "pcm.h"

extern "C" {
cm_fm_config_t fm_qv_config[] = {{1234321, "no_such_function"}, {0, nullptr}};
}

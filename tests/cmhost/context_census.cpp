// Preloaded into cmhost by its tests: hands pcm_context_create and
// pcm_context_destroy on to the platform layer, counting them, and when the
// process ends writes "context census: N made, M left" on standard error, M
// the contexts made and never destroyed. The registry of the platform layer
// keeps every context reachable, so a leak checker cannot see one that a
// run forgets.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "pcm.h"

namespace {

std::atomic<int> gMade{0};
std::atomic<int> gDestroyed{0};

template <typename Function>
Function platformFunction(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void reportCensus() {
    char line[80];
    int n = std::snprintf(line, sizeof line, "context census: %d made, %d left\n", gMade.load(),
                          gMade.load() - gDestroyed.load());
    if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
}

} // namespace

extern "C" int32_t pcm_context_create(void) {
    static const auto create = platformFunction<int32_t (*)()>("pcm_context_create");
    int32_t handle = create();
    if (handle != 0) ++gMade;
    return handle;
}

extern "C" void pcm_context_destroy(int32_t ctx_handle) {
    static const auto destroy = platformFunction<void (*)(int32_t)>("pcm_context_destroy");
    destroy(ctx_handle);
    ++gDestroyed;
}

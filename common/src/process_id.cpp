// process_id.cpp - the process id, cached and forgotten in a child at fork().
#include "process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace qv {
namespace {

std::atomic<pid_t> gPid{0};

void forgetPid() {
    gPid.store(0, std::memory_order_relaxed);
}

// Registered when the library holding this unit is loaded.
const int kPidReset = ::pthread_atfork(nullptr, nullptr, forgetPid);

} // namespace

pid_t processId() {
    pid_t pid = gPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        gPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

} // namespace qv

// child_process.h - starts a program as a child process with chosen
// standard streams, and waits for its end. For the tests and the
// benchmarks alike: no test framework here.
#ifndef QV_SPAWN_CHILD_PROCESS_H
#define QV_SPAWN_CHILD_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::spawn {

struct ChildSpec {
    std::string program;           // a path, or a bare name looked up along PATH
    std::vector<std::string> args; // after the program's name
    // "NAME=VALUE" entries; nullopt: this process's own environment.
    std::optional<std::vector<std::string>> environment;
    std::string dir; // working directory; empty: this process's
    // Descriptors that become standard input, output and error; -1:
    // /dev/null.
    int in = -1, out = -1, err = -1;
};

// Starts the child. Gives its pid, or -1 with the reason (an errno value)
// in error.
pid_t startChild(const ChildSpec& child, int& error);

// Waits for the child's end; gives its exit status, 128 + N for a death by
// signal N. usage, when given, receives what the child used.
int waitChild(pid_t pid, rusage* usage = nullptr);

// The child's exit status as waitChild gives it, or nullopt while it runs.
std::optional<int> endedChild(pid_t pid);

} // namespace qv::spawn

#endif

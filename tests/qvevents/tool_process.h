// tool_process.h - runs build/qvevents as a child process for the tests:
// to the end, or in the background (follow) until it ends or is signalled.
#ifndef QV_TESTS_TOOL_PROCESS_H
#define QV_TESTS_TOOL_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

struct ToolResult {
    int status = -1; // exit status; 128 + N when killed by signal N
    std::string out, err;
};

class ToolProcess {
  public:
    // Starts qvevents with args; env adds to (or replaces in) this
    // process's environment. stderrFd, when not -1, becomes its standard
    // error instead of a file.
    ToolProcess(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}, int stderrFd = -1);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // What it has written to standard output so far.
    std::string outSoFar() const;
    void signal(int number) const;
    // Waits for it to end; one that has not ended within limit is killed,
    // and the test fails.
    ToolResult finish(std::chrono::seconds limit = std::chrono::seconds(120));

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

// Runs qvevents to the end.
ToolResult runTool(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {});

} // namespace qvtest

#endif

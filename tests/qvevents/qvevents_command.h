// qvevents_command.h - the command line of a qvevents run in the tests.
#ifndef QV_TESTS_QVEVENTS_COMMAND_H
#define QV_TESTS_QVEVENTS_COMMAND_H

#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace qvtest {

using qv::test::ProcessResult;
using qv::test::RunningProcess;

// build/qvevents with args; env adds to (or replaces in) the test's own
// environment.
inline qv::test::Command qvevents(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {}) {
    qv::test::Command command;
    command.program = QVEVENTS_PATH;
    command.args = args;
    command.env = env;
    return command;
}

inline ProcessResult runTool(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {}) {
    return qv::test::runProcess(qvevents(args, env));
}

} // namespace qvtest

#endif

/*
 * Starts qvevents with its standard output going to a file in a temporary directory of its own,
 * polls until it ends, and returns status and text. A file, unlike a pipe, cannot fill up and
 * block the child, and outSoFar can read it during the run. pid_ carries the state: above 0 there
 * is a child still to be reaped, at -1 there is none, and signal, finish and the destructor test
 * it first.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "e2e.h"

extern char** environ;

namespace qvtest {

using qv::test::readFile;

ToolProcess::ToolProcess(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, int stderrFd) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-tool-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;

    std::vector<std::string> argv = {QVEVENTS_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into the strings of argv, which must stay unchanged until the spawn; the
    // same holds for cenv and envStrings.
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        std::size_t eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (std::string& s : envStrings) cenv.push_back(s.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number. With pid_ at -1, finish skips its loop and leaves the
    // status at -1.
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << cargv[0];
    }
}

ToolProcess::~ToolProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string ToolProcess::outSoFar() const {
    return readFile(dir_ + "/out");
}

void ToolProcess::signal(int number) const {
    // kill with a pid of -1 would signal every process this user may reach, hence the test.
    if (pid_ > 0) ::kill(pid_, number);
}

ToolResult ToolProcess::finish(std::chrono::seconds limit) {
    ToolResult r;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t ended = 0;
    while (pid_ > 0 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "qvevents did not end within " << limit.count() << " s";
            ::kill(pid_, SIGKILL);
            ended = ::waitpid(pid_, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137. If waitpid failed, the status
    // stays -1.
    if (ended == pid_) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The child is reaped and its number may be reused, so neither signal nor the destructor may
    // use it again.
    pid_ = -1;
    r.out = readFile(dir_ + "/out");
    r.err = readFile(dir_ + "/err");
    return r;
}

ToolResult runTool(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
    return ToolProcess(args, env).finish();
}

} // namespace qvtest

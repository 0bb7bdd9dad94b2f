/*
 * Runs a program through posix_spawn and folds its end into one integer. startChild turns the spec
 * into argument and environment arrays and a list of stream actions; its pid then goes to
 * waitChild, which blocks, or endedChild, which polls. Once either has given the child's status
 * the child is reaped, and its pid must not be waited for again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qv::spawn {

namespace {

// The pointers lead into strings, which must stay alive and unchanged until the spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int statusOf(int wstatus) {
    // Death by signal 9 gives 137, as does a plain exit with 137.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

} // namespace

pid_t startChild(const ChildSpec& child, int& error) {
    std::vector<std::string> argv = {child.program};
    argv.insert(argv.end(), child.args.begin(), child.args.end());
    std::vector<std::string> envp = child.environment.value_or(std::vector<std::string>{});
    std::vector<char*> cargv = pointers(argv), cenv = pointers(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int streams[][2] = {
        {child.in, STDIN_FILENO}, {child.out, STDOUT_FILENO}, {child.err, STDERR_FILENO}};
    // The actions run in the child in this order, so an err of 1 means the new standard output.
    for (const auto& [from, to] : streams) {
        if (from >= 0) {
            posix_spawn_file_actions_adddup2(&actions, from, to);
        } else {
            posix_spawn_file_actions_addopen(&actions, to, "/dev/null",
                                             to == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        }
    }
    if (!child.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, child.dir.c_str());
    pid_t pid = -1;
    // A bare name is looked up along PATH, as a shell would.
    auto spawn = child.program.find('/') == std::string::npos ? ::posix_spawnp : ::posix_spawn;
    // A given but empty environment leaves the child with none; nullopt passes on environ.
    error = spawn(&pid, child.program.c_str(), &actions, nullptr, cargv.data(),
                  child.environment ? cenv.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

int waitChild(pid_t pid, rusage* usage) {
    int wstatus = 0;
    while (::wait4(pid, &wstatus, 0, usage) < 0)
        if (errno != EINTR) return -1;
    return statusOf(wstatus);
}

std::optional<int> endedChild(pid_t pid) {
    int wstatus = 0;
    pid_t ended = ::waitpid(pid, &wstatus, WNOHANG);
    if (ended == pid) return statusOf(wstatus);
    // An interrupted call counts as still running; another failure gives -1.
    if (ended < 0 && errno != EINTR) return -1;
    return std::nullopt;
}

} // namespace qv::spawn

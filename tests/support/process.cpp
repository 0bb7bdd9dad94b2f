#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace qv::test {

namespace {

// A file for one stream of the child, already unlinked: it goes away with
// its last descriptor.
int scratchFile() {
    std::string path = (std::filesystem::temp_directory_path() / "qv-process-XXXXXX").string();
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

std::string readFrom(int fd) {
    std::string text;
    char chunk[65536];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

std::vector<std::string> environmentOf(const Command& c) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        std::size_t eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : c.env) vars[k] = v;
    for (const std::string& k : c.unset) vars.erase(k);
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

ProcessResult runProcess(const Command& c) {
    ProcessResult r;
    int in = scratchFile(), out = scratchFile(), err = scratchFile();
    if (in < 0 || out < 0 || err < 0 ||
        ::write(in, c.input.data(), c.input.size()) != static_cast<ssize_t>(c.input.size()) ||
        ::lseek(in, 0, SEEK_SET) != 0) {
        ADD_FAILURE() << "cannot make the files of " << c.program << ": " << std::strerror(errno);
        for (int fd : {in, out, err})
            if (fd >= 0) ::close(fd);
        return r;
    }
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> envp = environmentOf(c);
    std::vector<char*> cargv = pointers(argv), cenv = pointers(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    if (!c.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, c.dir.c_str());
    pid_t pid = 0;
    // A bare name is looked up along PATH, as a shell would.
    auto spawn = c.program.find('/') == std::string::npos ? ::posix_spawnp : ::posix_spawn;
    int rc = spawn(&pid, c.program.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << c.program << ": " << std::strerror(rc);
    } else {
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = readFrom(out);
        r.err = readFrom(err);
    }
    for (int fd : {in, out, err}) ::close(fd);
    return r;
}

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-output-XXXXXX").string();
    int file = ::mkstemp(pattern.data());
    path_ = pattern;
    std::fflush(nullptr);
    // Close-on-exec: a server the test starts must not keep the real stream
    // (and the test runner waiting on it) open.
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    ::dup2(file, fd_);
    ::close(file);
}

OutputCapture::~OutputCapture() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string OutputCapture::text() const {
    std::fflush(nullptr);
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string all = readFrom(fd);
    ::close(fd);
    return all;
}

std::vector<std::string> OutputCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

} // namespace qv::test

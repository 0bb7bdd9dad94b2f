/*
 * Starts programs with their standard streams on temporary files instead of pipes, so a child
 * never blocks on a full pipe and its output can be read while it runs. RunningProcess writes the
 * input file, starts the child and holds its pid until finish collects the status and output, or
 * the destructor kills it; runProcess does both steps in one call. OutputCapture redirects a
 * stream of the test process itself, and Terminal supplies a pseudo-terminal to pass as errFd.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "child_process.h"

extern char** environ;

namespace qv::test {

namespace {

// A file for one stream of the child, already unlinked: it goes away with
// its last descriptor.
int scratchFile() {
    std::string path = (std::filesystem::temp_directory_path() / "qv-process-XXXXXX").string();
    // mkostemp writes the real name into path, which the unlink then needs. Close-on-exec keeps
    // the descriptor out of unrelated children.
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

// All that was written to fd. pread: a child writing to the same file keeps
// its own position.
std::string readFrom(int fd) {
    std::string text;
    char chunk[65536];
    // Starts at 0 on each call, so repeated calls give the whole text again. A read error ends it
    // like the end of file.
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd, chunk, sizeof chunk, at)) > 0; at += n)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

std::vector<std::string> environmentOf(const Command& c) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        std::size_t eq = kv.find('=');
        // Split at the first '=' only: "A=b=c" gives A the value "b=c".
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : c.env) vars[k] = v;
    // Erased last, so a name in both env and unset ends up removed.
    for (const std::string& k : c.unset) vars.erase(k);
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

} // namespace

RunningProcess::RunningProcess(const Command& c) : program_(c.program) {
    int in = scratchFile();
    out_ = scratchFile();
    err_ = c.errFd >= 0 ? -1 : scratchFile();
    // The input is written in full before the start, then rewound: a child shares the file
    // position of a descriptor it inherits and would otherwise begin at the end.
    if (in < 0 || out_ < 0 || (c.errFd < 0 && err_ < 0) ||
        ::write(in, c.input.data(), c.input.size()) != static_cast<ssize_t>(c.input.size()) ||
        ::lseek(in, 0, SEEK_SET) != 0) {
        ADD_FAILURE() << "cannot make the files of " << c.program << ": " << std::strerror(errno);
    } else {
        spawn::ChildSpec child{
            c.program, c.args, environmentOf(c), c.dir, in, out_, c.errFd >= 0 ? c.errFd : err_};
        int error = 0;
        pid_ = spawn::startChild(child, error);
        if (pid_ < 0) ADD_FAILURE() << "cannot start " << c.program << ": " << std::strerror(error);
    }
    if (in >= 0) ::close(in);
}

RunningProcess::~RunningProcess() {
    // Still positive only if finish was not called. The wait after the kill keeps a zombie from
    // staying behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        spawn::waitChild(pid_);
    }
    for (int fd : {out_, err_})
        if (fd >= 0) ::close(fd);
}

std::string RunningProcess::outSoFar() const {
    return out_ >= 0 ? readFrom(out_) : "";
}

void RunningProcess::signal(int number) const {
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (pid_ > 0) ::kill(pid_, number);
}

ProcessResult RunningProcess::finish(std::chrono::seconds limit) {
    ProcessResult r;
    // Nothing was started, or finish has already run: status is -1 and the texts are empty.
    if (pid_ <= 0) return r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<int> status;
    // The loop ends when a status is present, not when it is nonzero; an exit status of 0 ends it
    // too.
    while (!(status = spawn::endedChild(pid_))) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << program_ << " did not end within " << limit.count() << " s";
            ::kill(pid_, SIGKILL);
            status = spawn::waitChild(pid_);
            break;
        }
        ::usleep(10000);
    }
    // The child has been waited for and its pid may be reused, so signal and the destructor must
    // no longer touch it.
    pid_ = -1;
    r.status = *status;
    r.out = readFrom(out_);
    if (err_ >= 0) r.err = readFrom(err_);
    return r;
}

ProcessResult runProcess(const Command& c) {
    return RunningProcess(c).finish();
}

OutputCapture::OutputCapture(int fd, const std::string& appendTo)
    : fd_(fd), path_(appendTo), own_(appendTo.empty()) {
    int file = -1;
    if (own_) {
        path_ = (std::filesystem::temp_directory_path() / "qv-output-XXXXXX").string();
        file = ::mkstemp(path_.data());
    } else {
        // Without O_CREAT the file at appendTo must already exist.
        file = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    EXPECT_GE(file, 0) << "cannot capture into " << path_;
    // Text still buffered belongs to the old target and must leave before the descriptor is
    // switched.
    std::fflush(nullptr);
    // Close-on-exec: a server the test starts must not keep the real stream
    // (and the test runner waiting on it) open.
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    ::dup2(file, fd_);
    ::close(file);
}

OutputCapture::~OutputCapture() {
    // Flushed while fd_ still leads to the file, or the last text would go to the restored stream.
    // Nested captures of one descriptor must end in reverse order.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    if (own_) ::unlink(path_.c_str());
}

std::string OutputCapture::text() const {
    std::fflush(nullptr);
    // With appendTo this also returns what the file held before the capture.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string all = readFrom(fd);
    ::close(fd);
    return all;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // "a\n\nb" gives "a", "" and "b"; empty text gives no lines.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> OutputCapture::lines() const {
    return linesOf(text());
}

Terminal::Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The terminal's side can be opened only after grantpt and unlockpt. On failure terminal_
    // stays -1, which as errFd means an ordinary file.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return;
    }
    terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (terminal_ < 0) ADD_FAILURE() << "cannot open the terminal: " << std::strerror(errno);
}

Terminal::~Terminal() {
    release();
    if (master_ >= 0) ::close(master_);
}

void Terminal::release() {
    if (terminal_ >= 0) ::close(terminal_);
    // Makes a second call harmless, such as the destructor's.
    terminal_ = -1;
}

std::string Terminal::shown() {
    std::string text;
    char buffer[4096];
    pollfd ready{master_, POLLIN, 0};
    // Stops after 200 ms of silence, or when read fails because the other side is closed. What is
    // read is consumed, so a later call returns only newer text.
    while (master_ >= 0 && ::poll(&ready, 1, 200) > 0) {
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace qv::test

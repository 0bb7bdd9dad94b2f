// process.h - runs a program to its end, as a user would from a shell, and
// keeps what it left: exit status, standard output and standard error; or
// starts it in the background, to be looked at, signalled and waited for.
#ifndef QV_TESTS_PROCESS_H
#define QV_TESTS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qv::test {

struct Command {
    std::string program;           // a path, or a bare name looked up along PATH
    std::vector<std::string> args; // after the program's name
    // The test's own environment, with these set and those removed.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string dir;   // working directory; empty: the test's
    std::string input; // all of standard input
    // When not -1, standard error goes to this descriptor (a terminal, say)
    // and is not kept.
    int errFd = -1;
};

struct ProcessResult {
    int status = -1; // exit status; 128 + N for a death by signal N
    std::string out;
    std::string err;
};

// Runs the command and waits for it. A program that cannot be started is a
// test failure (status stays -1).
ProcessResult runProcess(const Command& command);

// A command started and left running. One still running when this goes is
// killed.
class RunningProcess {
  public:
    // A program that cannot be started is a test failure; finish() then
    // gives status -1.
    explicit RunningProcess(const Command& command);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // What it has written to standard output so far.
    std::string outSoFar() const;
    void signal(int number) const;
    // Waits for its end. One that has not ended within limit is killed, and
    // the test fails.
    ProcessResult finish(std::chrono::seconds limit = std::chrono::hours(24));

  private:
    std::string program_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

// A pseudo-terminal for a program's standard error (Command::errFd), to see
// what it shows a person at a terminal.
class Terminal {
  public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The terminal's own side, for Command::errFd; -1 once released.
    int fd() const { return terminal_; }
    // Closes this process's copy of the terminal's side, after the program
    // that writes to it has started.
    void release();
    // Everything shown on the terminal, once every writer has ended.
    std::string shown();

  private:
    int master_ = -1;
    int terminal_ = -1;
};

// The lines of a text, without their '\n'; a last line without one counts.
std::vector<std::string> linesOf(const std::string& text);

// Standard output or standard error of this process, sent to a file while
// the capture lives (for code that prints rather than returns): a file of
// its own, or appended to the file at appendTo, which stays.
class OutputCapture {
  public:
    explicit OutputCapture(int fd, const std::string& appendTo = "");
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    // What was written so far, and its lines.
    std::string text() const;
    std::vector<std::string> lines() const;

  private:
    int fd_;
    int saved_ = -1;
    std::string path_;
    bool own_ = true; // path_ is the capture's own file, removed at the end
};

} // namespace qv::test

#endif

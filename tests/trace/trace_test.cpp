// Debug traces: one whole line per call, in the file QV_TRACE_FILE names.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;

// Each test points the variable at trace.log in its own scratch folder, so the lines it reads back
// come from its own calls.
class Trace : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("QV_TRACE_FILE", file_.c_str(), 1); }
    void TearDown() override { ::unsetenv("QV_TRACE_FILE"); }
    std::vector<std::string> lines() const {
        return qv::test::linesOf(qv::test::readFile(file_.string()));
    }
    // The text of a line after its timestamp and process id, which must be
    // this process's.
    static std::string textOf(const std::string& line) {
        // The trailing space belongs to the pattern, because the caller passes the line up to and
        // including its second space.
        static const std::regex prefix(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \d+ )");
        // std::regex recurses per character: match the prefix only.
        std::size_t second = line.find(' ', line.find(' ') + 1);
        // A line without any space is caught here too: npos + 1 wraps to 0, the search repeats
        // from the start and gives npos again.
        if (second == std::string::npos || !std::regex_match(line.substr(0, second + 1), prefix)) {
            return "<malformed: " + line.substr(0, 80) + ">";
        }
        return line.substr(second + 1);
    }
    // The initialisation order matters: dir_ is built from scratch_ and file_ from dir_, so these
    // three declarations must keep their order.
    qv::test::ScratchDir scratch_{"qv-trace"};
    fs::path dir_{scratch_.dir()};
    fs::path file_{dir_ / "trace.log"};
};

TEST_F(Trace, EachCallAppendsOneLine) {
    EXPECT_EQ(trace_enabled(), 1);
    trace_debug("start-up");
    trace_debug("result = %s", "100% done, %s %d unchanged");
    trace_debug("count %d of %ld", 3, 7L);
    // The line feed must arrive as a backslash and an n. Written raw, it would make five lines and
    // fail the count of four.
    trace_debug("%s", "two\nlines");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(textOf(got[0]), "start-up");
    EXPECT_EQ(textOf(got[1]), "result = 100% done, %s %d unchanged");
    EXPECT_EQ(textOf(got[2]), "count 3 of 7");
    EXPECT_EQ(textOf(got[3]), "two\\nlines") << "one call stays one line";
    // The id is searched for with a space on both sides, so that 12 is not found inside 123.
    std::string pid = " ";
    pid.append(std::to_string(::getpid())).append(" ");
    EXPECT_NE(got[0].find(pid), std::string::npos);
}

TEST_F(Trace, DiscardedWhenUnset) {
    ::unsetenv("QV_TRACE_FILE");
    EXPECT_EQ(trace_enabled(), 0);
    trace_debug("nowhere %d", 1);
    // An empty folder shows that no file was even created, not just that no text was written.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Trace, LongTextsAreWholeUpToTheLimitThenCutVisibly) {
    std::string medium(5000, 'm');
    std::string huge(200 * 1024, 'h');
    trace_debug("%s", medium.c_str());
    trace_debug("%s", huge.c_str());
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(textOf(got[0]), medium);
    std::string cut = textOf(got[1]);
    EXPECT_LT(cut.size(), huge.size());
    // The first character other than h must be where the cut mark begins, so the kept part is an
    // unbroken start of the text.
    EXPECT_EQ(cut.find_first_not_of('h'), cut.find(" [trace cut: "));
    EXPECT_NE(cut.find("more characters]"), std::string::npos);
}

// Several processes appending long lines at once: every line arrives whole.
TEST_F(Trace, ConcurrentAppendsStayWhole) {
    constexpr int kProcesses = 8;
    constexpr int kLines = 300;
    const std::string body(3000, 'z');
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child has to end with _exit: returning would carry it on through the test as a
        // second copy of the parent.
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i) trace_debug("child %d line %d %s", p, i, body.c_str());
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // All children are reaped before the file is read, so that no line is still to come.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kProcesses * kLines));
    const std::regex shape(R"(child \d line \d+ )");
    for (const std::string& line : got) {
        std::string text = textOf(line);
        // For a text shorter than the body this subtraction wraps. The size comparison that comes
        // first in the check below keeps such a value from reaching substr.
        std::size_t bodyAt = text.size() - body.size();
        ASSERT_TRUE(text.size() > body.size() && text.substr(bodyAt) == body &&
                    std::regex_match(text.substr(0, bodyAt), shape))
            << line.substr(0, 80);
    }
}

} // namespace

// The option rules of cmhost and qvrules, one table for both: "--x=v" and
// "--x v" alike, a repeated option, an unknown one, a missing or empty
// value, "--" before file names, --help and --version.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;

// A tool and the arguments that put the option under test where it
// belongs: cmhost with the module and no events; qvrules explain along the
// shipped examples, on no events.
struct Tool {
    std::string name;
    std::string program;
    std::vector<std::string> before; // arguments before those of a case
};

const Tool kTools[] = {
    {"cmhost", QV_CMHOST_PATH, {"--module", QV_MODULE_PATH}},
    {"qvrules", QV_QVRULES_PATH, {"explain"}},
};

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/command_line_test_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    qv::test::ProcessResult run(const Tool& tool, const std::vector<std::string>& args) const {
        qv::test::Command c{tool.program,      tool.before,   {{"QV_PORTAL_PATH", QV_EXAMPLES_DIR}},
                            {"QV_TRACE_FILE"}, dir_.string(), ""};
        c.args.insert(c.args.end(), args.begin(), args.end());
        return qv::test::runProcess(c);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Both forms of a value are the same: the log goes where either says.
TEST_F(CommandLine, ValueAfterAnEqualsSignOrAsTheNextWord) {
    for (const Tool& tool : kTools) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--log=" + path("eq.log")}, {"--log", path("eq.log")}}) {
            qv::test::ProcessResult r = run(tool, args);
            EXPECT_EQ(0, r.status) << tool.name << " " << args[0] << ": " << r.err;
            EXPECT_TRUE(fs::exists(path("eq.log"))) << tool.name << " " << args[0];
            fs::remove(path("eq.log"));
        }
    }
}

TEST_F(CommandLine, UsageErrorsNameTheProblemAndPointToHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string problem; // the message between "TOOL: " and " (see TOOL --help)"
        const char* intent;
    };
    const Case cases[] = {
        {{"--log", "a.log", "--log=b.log"},
         "option --log is given more than once",
         "a single value given twice, in either form"},
        {{"--objects", "x", "--objects", "x"},
         "option --objects is given more than once",
         "the same value twice is still twice"},
        {{"--bogus"}, "unknown option '--bogus'", "an unknown long option"},
        {{"--bogus=1"}, "unknown option '--bogus'", "named without its value"},
        {{"-x"}, "unknown option '-x'", "an unknown short option"},
        {{"--lo", "x.log"}, "unknown option '--lo'", "no abbreviations"},
        {{"--log"}, "option --log needs a value", "a value missing at the end"},
        {{"--log="}, "option --log needs a non-empty value", "an empty inline value"},
        {{"--log", ""}, "option --log needs a non-empty value", "an empty next word"},
    };
    for (const Tool& tool : kTools) {
        for (const Case& c : cases) {
            qv::test::ProcessResult r = run(tool, c.args);
            EXPECT_EQ(2, r.status) << tool.name << ": " << c.intent;
            EXPECT_EQ(tool.name + ": " + c.problem + " (see " + tool.name + " --help)\n", r.err)
                << tool.name << ": " << c.intent;
            EXPECT_EQ("", r.out) << tool.name << ": " << c.intent;
        }
    }
}

// After "--" a word that looks like an option is a file name.
TEST_F(CommandLine, DoubleDashEndsTheOptions) {
    for (const Tool& tool : kTools) {
        qv::test::ProcessResult r = run(tool, {"--", "--log"});
        EXPECT_EQ(2, r.status) << tool.name;
        EXPECT_EQ(tool.name + ": --log: cannot read: No such file or directory\n", r.err)
            << tool.name;
    }
}

TEST_F(CommandLine, HelpAndVersionGoToStandardOutput) {
    const std::vector<std::string> cmhostOptions = {
        "--module PATH",  "--log PATH|-", "--loglevel N", "--objects PATH",
        "--preset-error", "FILE ...",     "-h, --help",   "--version"};
    const std::vector<std::string> qvrulesOptions = {"check",      "explain",        "DIR",
                                                     "FILE ...",   "--objects PATH", "--log PATH|-",
                                                     "-h, --help", "--version"};
    for (const Tool& tool : kTools) {
        const Tool bare{tool.name, tool.program, {}};
        for (const char* help : {"--help", "-h"}) {
            qv::test::ProcessResult r = run(bare, {help});
            EXPECT_EQ(0, r.status) << tool.name << " " << help;
            EXPECT_EQ("", r.err) << tool.name << " " << help;
            EXPECT_EQ(0u, r.out.rfind("Usage: " + tool.name + " ", 0)) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("\nOptions:\n")) << r.out;
            for (const std::string& option : tool.name == "cmhost" ? cmhostOptions : qvrulesOptions)
                EXPECT_NE(std::string::npos, r.out.find("\n  " + option + "  "))
                    << tool.name << ": " << option << " has no line of its own\n"
                    << r.out;
        }
        qv::test::ProcessResult v = run(bare, {"--version"});
        EXPECT_EQ(0, v.status) << tool.name;
        EXPECT_EQ(tool.name + " " + QV_PROJECT_VERSION + "\n", v.out);
        EXPECT_EQ("", v.err);
    }
    // Help wins wherever it stands, and a command's help is the tool's.
    EXPECT_EQ(run(kTools[1], {"--help"}).out, run(kTools[1], {"--log", "x", "--help"}).out);
}

// Rules of one tool alone: flags take no value; qvrules wants a known
// command and check at most one directory.
TEST_F(CommandLine, ToolSpecificUsageErrors) {
    struct Case {
        const Tool& tool;
        std::vector<std::string> args;
        std::string err;
    };
    const Tool cmhost{"cmhost", QV_CMHOST_PATH, {}};
    const Tool qvrules{"qvrules", QV_QVRULES_PATH, {}};
    const Case cases[] = {
        {cmhost, {"--preset-error=1"}, "option --preset-error takes no value"},
        {cmhost,
         {"--preset-error", "--preset-error"},
         "option --preset-error is given more than once"},
        {qvrules, {}, "a command is wanted: check or explain"},
        {qvrules, {"bogus"}, "unknown command 'bogus'"},
        {qvrules, {"--objects", "x", "explain"}, "unknown option '--objects'"},
        {qvrules, {"check", "a", "b"}, "unexpected argument 'b'"},
    };
    for (const Case& c : cases) {
        qv::test::ProcessResult r = run(c.tool, c.args);
        EXPECT_EQ(2, r.status) << c.err;
        EXPECT_EQ(c.tool.name + ": " + c.err + " (see " + c.tool.name + " --help)\n", r.err);
    }
}

} // namespace

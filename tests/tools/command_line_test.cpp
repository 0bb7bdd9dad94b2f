// The option rules of cmhost, qvrules and qvevents, one table for all:
// "--x=v" and "--x v" alike, a repeated option, an unknown one, a missing or
// empty value, "--" before file names, --help and --version.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// A tool and the arguments that put the options under test where they
// belong: cmhost with the module and no events; qvrules explain along the
// shipped examples, on no events; qvevents status, on a store that is not
// there.
struct Tool {
    std::string name;
    std::string program;
    std::vector<std::string> before; // arguments before those of a case
    std::string value;               // an option that takes a path
    std::string other;               // another option that takes a value
    // What the tool says of "-- --log": that it is a file (or no argument).
    std::string afterDoubleDash;
};

const Tool kTools[] = {
    {"cmhost",
     QV_CMHOST_PATH,
     {"--module", QV_MODULE_PATH},
     "--log",
     "--objects",
     "--log: cannot read: No such file or directory"},
    {"qvrules",
     QV_QVRULES_PATH,
     {"explain"},
     "--log",
     "--objects",
     "--log: cannot read: No such file or directory"},
    {"qvevents",
     QV_QVEVENTS_PATH,
     {"status"},
     "--store",
     "--store",
     "unexpected argument '--log' (see qvevents --help)"},
};

// The path was taken as the option's value: the log was written there, or
// the store looked for there.
void expectValueTaken(const Tool& tool, const qv::test::ProcessResult& r, const std::string& path) {
    if (tool.name == "qvevents") {
        EXPECT_EQ(2, r.status);
        EXPECT_NE(std::string::npos, r.err.find("cannot open the SQLite store \"" + path + "\""))
            << r.err;
    } else {
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(fs::exists(path));
    }
}

class CommandLine : public ::testing::Test {
  protected:
    qv::test::ProcessResult run(const Tool& tool, const std::vector<std::string>& args) const {
        qv::test::Command c{
            tool.program,      tool.before,    {{"QV_PORTAL_PATH", QV_EXAMPLES_DIR}},
            {"QV_TRACE_FILE"}, scratch_.dir(), ""};
        c.args.insert(c.args.end(), args.begin(), args.end());
        return qv::test::runProcess(c);
    }
    std::string path(const std::string& name) const { return scratch_.path(name); }

    qv::test::ScratchDir scratch_{"command_line_test"};
};

// Both forms of a value are the same: the file is where either says.
TEST_F(CommandLine, ValueAfterAnEqualsSignOrAsTheNextWord) {
    for (const Tool& tool : kTools) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{tool.value + "=" + path("eq.log")},
              {tool.value, path("eq.log")}}) {
            SCOPED_TRACE(tool.name + " " + args[0]);
            expectValueTaken(tool, run(tool, args), path("eq.log"));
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
    for (const Tool& tool : kTools) {
        const std::string& v = tool.value;
        const std::string& o = tool.other;
        const Case cases[] = {
            {{v, "a.log", v + "=b.log"},
             "option " + v + " is given more than once",
             "a single value given twice, in either form"},
            {{o, "x", o, "x"},
             "option " + o + " is given more than once",
             "the same value twice is still twice"},
            {{"--bogus"}, "unknown option '--bogus'", "an unknown long option"},
            {{"--bogus=1"}, "unknown option '--bogus'", "named without its value"},
            {{"-x"}, "unknown option '-x'", "an unknown short option"},
            {{v.substr(0, 4), "x.log"},
             "unknown option '" + v.substr(0, 4) + "'",
             "no abbreviations"},
            {{v}, "option " + v + " needs a value", "a value missing at the end"},
            {{v + "="}, "option " + v + " needs a non-empty value", "an empty inline value"},
            {{v, ""}, "option " + v + " needs a non-empty value", "an empty next word"},
        };
        for (const Case& c : cases) {
            qv::test::ProcessResult r = run(tool, c.args);
            EXPECT_EQ(2, r.status) << tool.name << ": " << c.intent;
            EXPECT_EQ(tool.name + ": " + c.problem + " (see " + tool.name + " --help)\n", r.err)
                << tool.name << ": " << c.intent;
            EXPECT_EQ("", r.out) << tool.name << ": " << c.intent;
        }
    }
}

// After "--" a word that looks like an option is a file name, or, for a
// tool without file arguments, a word too many.
TEST_F(CommandLine, DoubleDashEndsTheOptions) {
    for (const Tool& tool : kTools) {
        qv::test::ProcessResult r = run(tool, {"--", "--log"});
        EXPECT_EQ(2, r.status) << tool.name;
        EXPECT_EQ(tool.name + ": " + tool.afterDoubleDash + "\n", r.err) << tool.name;
    }
}

TEST_F(CommandLine, HelpAndVersionGoToStandardOutput) {
    const std::vector<std::string> cmhostOptions = {
        "--module PATH",  "--log PATH|-", "--loglevel N", "--objects PATH",
        "--preset-error", "FILE ...",     "-h, --help",   "--version"};
    const std::vector<std::string> qvrulesOptions = {"check",      "explain",        "DIR",
                                                     "FILE ...",   "--objects PATH", "--log PATH|-",
                                                     "-h, --help", "--version"};
    const std::vector<std::string> qveventsOptions = {
        "--store ADDRESS", "list",       "follow",
        "status",          "prune",      "--after ID",
        "--limit N",       "--until ID", "--format text|json",
        "--through ID",    "--batch N",  "-h, --help",
        "--version"};
    const std::map<std::string, const std::vector<std::string>*> optionsOf = {
        {"cmhost", &cmhostOptions}, {"qvrules", &qvrulesOptions}, {"qvevents", &qveventsOptions}};
    for (const Tool& tool : kTools) {
        Tool bare = tool;
        bare.before.clear();
        for (const char* help : {"--help", "-h"}) {
            qv::test::ProcessResult r = run(bare, {help});
            EXPECT_EQ(0, r.status) << tool.name << " " << help;
            EXPECT_EQ("", r.err) << tool.name << " " << help;
            EXPECT_EQ(0u, r.out.rfind("Usage: " + tool.name + " ", 0)) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("\nOptions:\n")) << r.out;
            for (const std::string& option : *optionsOf.at(tool.name))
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
    for (const Tool& tool : {kTools[1], kTools[2]})
        EXPECT_EQ(run(tool, {"--help"}).out, run(tool, {tool.value, "x", "--help"}).out)
            << tool.name;
}

// Rules of one tool alone: flags take no value; qvrules wants a known
// command and check at most one directory (qvevents' own are with its
// tests).
TEST_F(CommandLine, ToolSpecificUsageErrors) {
    struct Case {
        const Tool& tool;
        std::vector<std::string> args;
        std::string err;
    };
    Tool cmhost = kTools[0], qvrules = kTools[1];
    cmhost.before.clear();
    qvrules.before.clear();
    const Case cases[] = {
        {cmhost, {"--preset-error=1"}, "option --preset-error takes no value"},
        {cmhost,
         {"--preset-error", "--preset-error"},
         "option --preset-error is given more than once"},
        {qvrules, {}, "a command is wanted: check or explain or diff"},
        {qvrules, {"bogus"}, "unknown command 'bogus'"},
        {qvrules, {"--objects", "x", "explain"}, "unknown option '--objects'"},
        {qvrules, {"check", "a", "b"}, "unexpected argument 'b'"},
        {cmhost,
         {"--from-log", "a.log", "b.flist"},
         "--from-log takes the inputs from the log: give no FILE"},
        {qvrules,
         {"explain", "--from-log", "a.log", "b.flist"},
         "--from-log takes the events from the log: give no FILE"},
        {qvrules, {"diff", "old"}, "diff wants OLD_DIR and NEW_DIR"},
    };
    for (const Case& c : cases) {
        qv::test::ProcessResult r = run(c.tool, c.args);
        EXPECT_EQ(2, r.status) << c.err;
        EXPECT_EQ(c.tool.name + ": " + c.err + " (see " + c.tool.name + " --help)\n", r.err);
    }
}

} // namespace

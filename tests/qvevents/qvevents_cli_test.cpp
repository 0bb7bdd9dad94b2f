// qvevents' command line, and what it does with stores it must not touch.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tool_process.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;

struct UsageCase {
    const char* why;
    std::vector<std::string> args;
    int status;
    std::string says; // on standard output for status 0, standard error otherwise
};

TEST(QveventsUsage, OptionsAreCheckedBeforeAnyStoreIsOpened) {
    const UsageCase cases[] = {
        {"no command", {}, 2, "A subcommand is required"},
        {"an unknown command", {"show"}, 2, "qvevents: unknown command 'show'"},
        {"an unknown option", {"list", "--bogus"}, 2, "--bogus"},
        {"an unknown option before the command", {"--bogus", "list"}, 2, "not expected: --bogus"},
        {"a single option given twice", {"list", "--limit", "1", "--limit=2"}, 2, "--limit"},
        {"prune without its bound", {"prune"}, 2, "--through is required"},
        {"a negative id", {"list", "--after", "-1"}, 2, "--after"},
        {"an id that is no number", {"follow", "--until", "soon"}, 2, "--until"},
        {"an unknown format", {"list", "--format", "xml"}, 2, "--format"},
        {"a batch beyond the bound of one transaction",
         {"prune", "--through", "9", "--batch", "10001"},
         2,
         "--batch"},
        {"the version", {"--version"}, 0, "qvevents " QV_VERSION "\n"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.why);
        // A store that must not be looked at: the runs fail before it.
        ToolResult r = runTool(c.args, {{"QV_EVENT_STORE", "sqlite:/nonexistent/never.db"}});
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string& where = c.status == 0 ? r.out : r.err;
        EXPECT_NE(where.find(c.says), std::string::npos) << where;
        EXPECT_EQ(r.err.find("never.db"), std::string::npos) << r.err;
    }
}

TEST(QveventsUsage, HelpListsEveryOptionOfEveryCommand) {
    ToolResult r = runTool({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"--store", "--version", "--help", "list", "follow", "status", "prune",
                             "--after", "--limit", "--format", "--until", "--through", "--batch"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word << " is not in\n" << r.out;
    }
}

class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-reader-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

using QveventsSqlite = ScratchDir;

TEST_F(QveventsSqlite, AMissingStoreIsAnErrorAndIsNotCreated) {
    std::string path = (dir_ / "events.db").string();
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"follow"}, {"status"}, {"prune", "--through", "5"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> all = {"--store", "sqlite:" + path};
        all.insert(all.end(), args.begin(), args.end());
        ToolResult r = runTool(all);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "qvevents: " + args[0] + ": cannot open the SQLite store \"" + path +
                             "\": the store file does not exist (nothing is created)\n");
        EXPECT_TRUE(fs::is_empty(dir_)) << "a file appeared in " << dir_;
    }
}

TEST_F(QveventsSqlite, AFileThatIsNoStoreIsAReadError) {
    std::string path = (dir_ / "notes.txt").string();
    std::ofstream(path) << "not a database, but long enough to have a header of sorts.....\n";
    ToolResult r = runTool({"status", "--store", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
}

// Progress is drawn on a terminal and erased before the summary line.
TEST_F(QveventsSqlite, ListShowsProgressOnlyOnATerminal) {
    std::string path = (dir_ / "events.db").string();
    // A store as the module makes it, with three events.
    std::string schema =
        "CREATE TABLE QUORVANE_EVENTS (EVENT_ID INTEGER PRIMARY KEY, OBJ_NAME TEXT, OBJ_KEY TEXT,"
        " OBJ_VERB TEXT, PRIORITY TEXT, COMMENT TEXT, CREATED_AT TEXT);"
        "CREATE TABLE QUORVANE_CURRENT_EVENT_ID (CURRENT_EVENT_ID INTEGER NOT NULL);"
        "INSERT INTO QUORVANE_CURRENT_EVENT_ID VALUES (4);"
        "INSERT INTO QUORVANE_EVENTS (EVENT_ID, COMMENT) VALUES (1, 'a'), (2, 'b'), (3, 'c');";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::string shown;
    {
        ToolProcess list({"list", "--store", path}, {}, terminal);
        ::close(terminal);
        ToolResult r = list.finish();
        EXPECT_EQ(r.status, 0);
        char buffer[4096];
        pollfd ready{master, POLLIN, 0};
        while (::poll(&ready, 1, 200) > 0) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(master);
    EXPECT_NE(shown.find("\r\033[Kqvevents: list: 3 events\r\033[K"), std::string::npos) << shown;
    EXPECT_NE(shown.find("qvevents: list: 3 events, ids 1 to 3"), std::string::npos) << shown;

    ToolResult piped = runTool({"list", "--store", path});
    EXPECT_EQ(piped.err, "qvevents: list: 3 events, ids 1 to 3\n");
}

} // namespace
} // namespace qvtest

// qvevents' command line, and what it does with stores it must not touch.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qvevents_command.h"
#include "scratch_dir.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;

// Runs the built tool as a child process and compares its exit status, standard output and
// standard error with expected texts. The usage tests need no store: a table of argument lists,
// and a few single runs, name paths that do not exist or only ask for help. The QveventsSqlite
// tests put a small database, a text file, a folder or a FIFO into a scratch folder and point the
// tool at it. The runs that must fail end with status 2, and the wording on standard error tells
// one failure from another.
struct UsageCase {
    const char* why;
    std::vector<std::string> args;
    std::string says; // the problem, as standard error names it
};

// Every usage error is one line, "qvevents: PROBLEM (see qvevents --help)",
// and comes before any store is opened.
TEST(QveventsUsage, OptionsAreCheckedBeforeAnyStoreIsOpened) {
    // Each row breaks one rule, and several sit just past a bound: 10001 is one more than the
    // largest batch, and 9223372036854775808 is 2^63, one more than a signed 64-bit number can
    // hold. The rows for repeated options mix "--limit 1" with "--limit=2", so both spellings must
    // count as the same option.
    const UsageCase cases[] = {
        {"no command",
         {},
         "a command is wanted: list or follow or ack or consumers or status or prune"},
        {"an unknown command", {"show"}, "unknown command 'show'"},
        {"an unknown option", {"list", "--bogus"}, "unknown option '--bogus'"},
        {"an unknown option before the command", {"--bogus", "list"}, "unknown option '--bogus'"},
        {"an option of another command", {"list", "--until", "3"}, "unknown option '--until'"},
        {"a command's option before the command",
         {"--after", "3", "list"},
         "unknown option '--after'"},
        {"a single option given twice",
         {"list", "--limit", "1", "--limit=2"},
         "option --limit is given more than once"},
        {"the store given twice, before and after the command",
         {"--store", "a.db", "status", "--store=b.db"},
         "option --store is given more than once"},
        {"prune without its bound", {"prune"}, "prune needs --through ID or --consumed"},
        {"ack without its consumer", {"ack", "--through", "3"}, "option --consumer is required"},
        {"acknowledging on write without a consumer",
         {"follow", "--ack-on-write"},
         "option --ack-on-write needs --consumer"},
        {"a consumer added and removed at once",
         {"consumers", "--add", "a", "--remove", "b"},
         "options --add and --remove exclude each other"},
        {"a position without a consumer to add",
         {"consumers", "--at", "4"},
         "option --at needs --add"},
        {"a retry limit of nothing",
         {"follow", "--retry-for", "0"},
         "option --retry-for needs a whole number of at least 1"},
        {"an unknown status format",
         {"status", "--format", "xml"},
         "option --format needs text or json or openmetrics"},
        {"a negative id",
         {"list", "--after", "-1"},
         "option --after needs a whole number of at least 0"},
        {"an id that is no number",
         {"follow", "--until", "soon"},
         "option --until needs a whole number of at least 1"},
        {"a number with a tail",
         {"list", "--limit", "5x"},
         "option --limit needs a whole number of at least 1"},
        {"an id beyond 64 bits",
         {"list", "--after", "9223372036854775808"},
         "option --after needs a whole number of at least 0"},
        {"an unknown format", {"list", "--format", "xml"}, "option --format needs text or json"},
        {"a batch beyond the bound of one transaction",
         {"prune", "--through", "9", "--batch", "10001"},
         "option --batch needs a whole number from 1 to 10000"},
        {"an empty value", {"prune", "--through="}, "option --through needs a non-empty value"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.why);
        // A store that must not be looked at: the runs fail before it.
        ProcessResult r = runTool(c.args, {{"QV_EVENT_STORE", "sqlite:/nonexistent/never.db"}});
        // A store that cannot be opened gives status 2 as well, so it is the exact text below that
        // proves the options stopped the run.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "qvevents: " + c.says + " (see qvevents --help)\n");
        EXPECT_EQ(r.out, "");
    }
}

// --store, the tool's own option, may stand before or after the command.
TEST(QveventsUsage, TheStoreOptionStandsOnEitherSideOfTheCommand) {
    // The first element spells out its type because a braced list alone gives the loop nothing to
    // deduce; the second converts to it. The rows also differ in form: a separate value before the
    // command, and "=" after it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--store", "/nonexistent/here.db", "status"},
          {"status", "--store=/nonexistent/here.db"}}) {
        ProcessResult r = runTool(args);
        EXPECT_EQ(r.status, 2);
        // The message quotes the path, which shows that the option's value was taken whole in both
        // positions.
        EXPECT_EQ(r.err,
                  "qvevents: status: cannot open the SQLite store \"/nonexistent/here.db\": "
                  "the store file does not exist (nothing is created)\n");
    }
}

TEST(QveventsUsage, HelpListsEveryOptionOfEveryCommand) {
    ProcessResult r = runTool({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* line : {"--store ADDRESS", "--version", "-h, --help", "list", "follow",
                             "status", "prune", "ack", "consumers", "--after ID", "--limit N",
                             "--format text|json", "--until ID", "--through ID", "--batch N",
                             "--consumer NAME", "--ack-on-write", "--retry-for SECONDS",
                             "--add NAME", "--at ID", "--remove NAME", "--consumed",
                             "--dry-run", "--max-lag N", "--format text|json|openmetrics"}) {
        // The newline and two spaces before, and two spaces after, tie each entry to the start of
        // its own line. So "list" is not found inside "Options of list:", and "--format text|json"
        // is not satisfied by the longer "--format text|json|openmetrics".
        EXPECT_NE(r.out.find(std::string("\n  ") + line + "  "), std::string::npos)
            << line << " has no line of its own in\n"
            << r.out;
    }
    for (const char* group :
         {"\nOptions of list:\n", "\nOptions of follow:\n", "\nOptions of prune:\n",
          "\nOptions of ack:\n", "\nOptions of consumers:\n", "\nOptions of status:\n"}) {
        EXPECT_NE(r.out.find(group), std::string::npos) << group << r.out;
    }
    // A command's help is the tool's.
    EXPECT_EQ(runTool({"prune", "--help"}).out, r.out);
}

// googletest builds a new fixture object for each test, so each starts with its own folder and
// only the stores it makes itself.
class QveventsSqlite : public ::testing::Test {
  protected:
    // A store as the module makes it, with three events, in pages of
    // pageSize bytes; gives its path.
    std::string makeStore(const char* name, int pageSize = 4096) {
        std::string path = (dir_ / name).string();
        // The page size comes first because SQLite fixes it when the database gets its first
        // content; set after the tables, it would wait for a VACUUM. The counter holds the next id
        // to give out, so with events 1 to 3 it must be 4 for the store to count as consistent.
        std::string schema =
            "PRAGMA page_size = " + std::to_string(pageSize) +
            ";"
            "CREATE TABLE QUORVANE_EVENTS (EVENT_ID INTEGER PRIMARY KEY, OBJ_NAME TEXT,"
            " OBJ_KEY TEXT, OBJ_VERB TEXT, PRIORITY TEXT, COMMENT TEXT, CREATED_AT TEXT);"
            "CREATE TABLE QUORVANE_CURRENT_EVENT_ID (CURRENT_EVENT_ID INTEGER NOT NULL);"
            "INSERT INTO QUORVANE_CURRENT_EVENT_ID VALUES (4);"
            "INSERT INTO QUORVANE_EVENTS (EVENT_ID, COMMENT) VALUES (1, 'a'), (2, 'b'), (3, 'c');";
        sqlite3* db = nullptr;
        // EXPECT rather than ASSERT, since googletest's ASSERT macros return without a value and
        // cannot stand in a function that returns a string.
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        return path;
    }

    // Must stay above dir_, which is initialised from it: members are initialised in the order
    // they are declared.
    qv::test::ScratchDir scratch_{"qv-reader"};
    fs::path dir_{scratch_.dir()};
};

// Small pages and a file every user can read are warned about, and left as
// they are; neither makes the store inconsistent.
TEST_F(QveventsSqlite, StatusWarnsOfSmallPagesAndAFileOthersCanRead) {
    std::string risky = makeStore("risky.db", 1024);
    std::string kept = makeStore("kept.db", 4096);
    // chmod sets the modes outright, whatever the umask was when SQLite made the files. 0644 lets
    // every user read; 0640 stops at the group, so the second store must give no warning.
    ASSERT_EQ(::chmod(risky.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);

    ProcessResult r = runTool({"status", "--store", risky});
    EXPECT_EQ(r.status, 0) << r.err;
    // Warnings go to standard output with the rest of the report and leave the exit status at 0.
    EXPECT_NE(r.out.find("warning: the store's pages are 1024 bytes, fewer than 4096"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("'PRAGMA page_size=4096' 'VACUUM'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("warning: the store file \"" + risky +
                         "\" can be read by every user (mode 0644)"),
              std::string::npos)
        << r.out;
    // Reads the page size back through SQLite itself, to show that status only advised the VACUUM
    // and did not run it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(risky.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1024) << "status changed the page size";
    // The statement goes before the connection: sqlite3_close refuses to close while a statement
    // is still open.
    sqlite3_finalize(s);
    sqlite3_close(db);

    r = runTool({"status", "--store", kept});
    EXPECT_EQ(r.status, 0) << r.err;
    // 4096 is the bound itself and not below it, so neither warning may appear.
    EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
}

TEST_F(QveventsSqlite, AMissingStoreIsAnErrorAndIsNotCreated) {
    std::string path = (dir_ / "events.db").string();
    // Each command carries the options it requires, or it would stop at a usage error before
    // looking for the store. The ones that write matter most here, as sqlite3_open on its own
    // creates a file that is missing.
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"follow"},
        {"status"},
        {"prune", "--through", "5"},
        {"ack", "--consumer", "c", "--through", "1"},
        {"consumers", "--add", "c"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> all = {"--store", "sqlite:" + path};
        all.insert(all.end(), args.begin(), args.end());
        ProcessResult r = runTool(all);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "qvevents: " + args[0] + ": cannot open the SQLite store \"" + path +
                             "\": the store file does not exist (nothing is created)\n");
        // Checks the whole folder rather than the one path, so a journal or other side file left
        // behind fails the test too.
        EXPECT_TRUE(fs::is_empty(dir_)) << "a file appeared in " << dir_;
    }
}

// A path that names something other than a file is named for what it is.
TEST_F(QveventsSqlite, AFolderOrAFifoGivenAsTheStoreIsNamedAsSuch) {
    std::string folder = (dir_ / "events.d").string();
    std::string fifo = (dir_ / "events.fifo").string();
    fs::create_directory(folder);
    // Opening a FIFO for reading normally blocks until a writer comes, so a tool that opened it
    // before looking at its type could hang here instead of reporting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {{folder, "a directory"},
                                                         {fifo, "a FIFO"}};
    for (const auto& [path, what] : cases) {
        for (const char* command : {"status", "prune"}) {
            SCOPED_TRACE(path + " " + command);
            std::vector<std::string> args = {command, "--store", path};
            // Without a bound prune would fail on its options and never get to the path.
            if (std::string(command) == "prune") args.insert(args.end(), {"--through", "1"});
            ProcessResult r = runTool(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "qvevents: " + std::string(command) + ": cannot open the SQLite store \"" +
                                 path + "\": \"" + path + "\" is " + what +
                                 ", not a store file\n");
        }
    }
}

TEST_F(QveventsSqlite, AFileThatIsNoStoreIsAReadError) {
    std::string path = (dir_ / "notes.txt").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tool runs. Its first bytes are not SQLite's header string, which is what SQLite rejects.
    std::ofstream(path) << "not a database, but long enough to have a header of sorts.....\n";
    ProcessResult r = runTool({"status", "--store", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
}

// Progress is drawn on a terminal and erased before the summary line.
TEST_F(QveventsSqlite, ListShowsProgressOnlyOnATerminal) {
    std::string path = makeStore("events.db");
    // Declared outside the block so that the text outlives the terminal it was read from.
    std::string shown;
    {
        qv::test::Terminal terminal;
        qv::test::Command command = qvevents({"list", "--store", path});
        // Only standard error is put on the terminal, as that is where progress and the summary
        // are written.
        command.errFd = terminal.fd();
        RunningProcess list(command);
        // The order matters: the child is started with the descriptor, then it is released here,
        // and the text is collected only after the child has ended and can write no more.
        terminal.release();
        ProcessResult r = list.finish();
        EXPECT_EQ(r.status, 0);
        shown = terminal.shown();
    }
    // "\r" goes back to the first column and "\033[K" clears to the end of the line, so the same
    // pair that opens the progress text also wipes it.
    EXPECT_NE(shown.find("\r\033[Kqvevents: list: 3 events\r\033[K"), std::string::npos) << shown;
    EXPECT_NE(shown.find("qvevents: list: 3 events, ids 1 to 3"), std::string::npos) << shown;

    ProcessResult piped = runTool({"list", "--store", path});
    // Equality, not a search: through a pipe there may be no progress text and no control codes at
    // all.
    EXPECT_EQ(piped.err, "qvevents: list: 3 events, ids 1 to 3\n");
}

} // namespace
} // namespace qvtest

// Start-up and entry, seen from the host: which files are found, what the
// log says, and what a failed start-up leaves.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "e2e.h"

namespace qv::test {
namespace {

// Sets up the files and environment of a deployment, lets the host deliver events, and reads from
// the log, the output and the store how far start-up came. The path under test runs from the
// search for quorvane.cnf, through its keys, to the rule file in the same folder and the opening
// of the store. A stop at an early stage leaves no rule table, so the event is not recorded while
// the host's call still succeeds. Log records are compared by position too, because their order
// shows which step spoke.
const std::string kRules =
    "/event/customer | C | 1100 | 40 | 40 exists | customer.create | 1 | new customer\n";
// A create by a user other than the module's own, which the row in kRules selects. With these two
// in place, an empty store points at start-up and not at the selection of rows.
const std::string kEvent = eventFlist("/event/customer", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0);

// Keeps the log's order and drops the levels, for tests that count equal messages or compare the
// opening sequence.
std::vector<std::string> messages(const RunResult& r) {
    std::vector<std::string> m;
    for (const auto& rec : logRecords(r.log)) m.push_back(rec.message);
    return m;
}

TEST(StartUp, SearchesDirectoriesInOrderWithOneSlashAndReadsRulesBesideTheConfig) {
    Deployment d;
    // The placeholder makes the folder exist without a configuration file, so the search has to
    // move on to the second item.
    d.write("first/placeholder", "");
    d.write("second/quorvane.cnf", defaultConfig());
    d.write("second/event_code.txt", kRules);
    // The first item ends in a slash and the second does not. Both must give a path with exactly
    // one slash before quorvane.cnf, which the messages searched for below spell out.
    d.env["QV_PORTAL_PATH"] = d.path("first") + "/:" + d.path("second");
    RunResult r = d.run(kEvent);
    EXPECT_EQ(r.status, 0) << r.err;
    auto recs = logRecords(r.log);
    int first = findMessage(recs, d.path("first") + "/quorvane.cnf");
    int second = findMessage(recs, d.path("second") + "/quorvane.cnf");
    ASSERT_GE(first, 0) << r.log;
    // Each tried path is logged, so the positions of the two messages prove the order of the
    // search.
    EXPECT_GT(second, first);
    EXPECT_GE(findMessage(recs, "config file = " + d.path("second") + "/quorvane.cnf"), 0);
    EXPECT_GE(findMessage(recs, d.path("second") + "/event_code.txt"), 0);
    ASSERT_EQ(d.events().size(), 1u);
}

TEST(StartUp, RuleFileIsReadOnlyBesideTheConfigurationFile) {
    Deployment d;
    // The configuration is in "a" and the rules are in "b". Both folders are on the path, but the
    // search ends at "a" and looks for event_code.txt there.
    d.write("a/quorvane.cnf", defaultConfig());
    d.write("b/event_code.txt", kRules);
    d.env["QV_PORTAL_PATH"] = d.path("a") + ":" + d.path("b");
    RunResult r = d.run(kEvent);
    EXPECT_EQ(r.status, 0) << r.err;
    // This message goes to standard output, not to the log.
    EXPECT_NE(r.out.find("impossible to read the file"), std::string::npos) << r.out;
    auto recs = logRecords(r.log);
    EXPECT_GE(findMessage(recs, "NO LINE SELECTED, EVENT NO REPORTED TO QUORVANE."), 0);
    // "b" must not even be tried once "a" has given the configuration file.
    EXPECT_EQ(findContaining(recs, d.path("b") + "/quorvane.cnf"), -1);
    EXPECT_TRUE(d.events().empty());
}

TEST(StartUp, AnEmptyItemTriesTheRootDirectory) {
    Deployment d;
    d.settings(kRules);
    // The leading colon makes an empty first item. With the one slash added it becomes
    // "/quorvane.cnf", which is logged as tried before the deployment's own folder. The test
    // relies on the machine having no such file in its root directory.
    d.env["QV_PORTAL_PATH"] = ":" + d.dir();
    RunResult r = d.run(kEvent);
    auto recs = logRecords(r.log);
    int root = findMessage(recs, "/quorvane.cnf");
    ASSERT_GE(root, 0) << r.log;
    EXPECT_GT(findMessage(recs, d.path("quorvane.cnf")), root);
}

// Settings files that stop start-up, or change what it reads.
struct ConfigCase {
    const char* why;
    std::string config;
    bool stops;               // "ERROR = problem about the file quorvane.cnf"
    std::string expectedLine; // a message the log must hold ("" none)
};

TEST(StartUp, ConfigurationKeysAndValues) {
    // Holds the keys except "log file", so a case completes it by adding that line, or shows the
    // stop by leaving it out.
    const std::string base =
        "ODBC Name = DSN\ndb user = qvuser\ndb password = pw\n"
        "quorvane id = 0.0.0.1 /user/q 9\nlog level = 1\n";
    const ConfigCase cases[] = {
        {"every key present", base + "log file = f.log\n", false, "logfile = f.log"},
        {"a missing log file key stops start-up", base, true, ""},
        {"a key in other letter case is not the key",
         "ODBC Name = DSN\nDB user = qvuser\ndb password = pw\nquorvane id = x\nlog level = 1\n"
         "log file = f\n",
         true, ""},
        {"a value is cut at a second '='", base + "log file = a=b\n", false, "logfile = a"},
        {"the first line of a key wins", base + "log file = one\nlog file = two\n", false,
         "logfile = one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Deployment d;
        // The rules are good in each case, so the number of stored events depends on the
        // configuration alone.
        d.settings(kRules, c.config);
        RunResult r = d.run(kEvent);
        auto recs = logRecords(r.log);
        // Compared with c.stops in both directions: a stop that is not expected fails the case
        // just as a stop that does not come.
        bool stopped = findMessage(recs, "ERROR = problem about the file quorvane.cnf") >= 0;
        EXPECT_EQ(stopped, c.stops) << r.log;
        if (!c.expectedLine.empty()) {
            EXPECT_GE(findMessage(recs, c.expectedLine), 0) << r.log;
        }
        // A stopped start-up leaves no rule table: nothing is reported.
        EXPECT_EQ(d.events().size(), c.stops ? 0u : 1u);
    }
}

TEST(StartUp, LogLevelWithoutDigitsSilencesTheLog) {
    Deployment d;
    d.settings(kRules, defaultConfig("pw", "0.0.0.1 /user/q 9", 3) + "");
    std::string config = readFile(d.path("quorvane.cnf"));
    // 13 is the length of "log level = 3", so the whole setting is replaced and its line end
    // stays. "high" has no digits and is read as level 0.
    config.replace(config.find("log level = 3"), 13, "log level = high");
    d.write("quorvane.cnf", config);
    RunResult r = d.run(kEvent);
    auto recs = logRecords(r.log);
    // trace5 is still written and trace6 is not, which places the change of level between the two.
    // Records from before the configured level takes hold appear whatever that level is.
    EXPECT_GE(findMessage(recs, "trace5"), 0);
    EXPECT_EQ(findMessage(recs, "trace6"), -1) << "level 0 writes nothing";
    // Level 0 silences the log but not the reporting.
    EXPECT_EQ(d.events().size(), 1u);
}

TEST(StartUp, MissingVariableIsLoggedOnceAndNotRetried) {
    Deployment d;
    d.unset.push_back("QV_PORTAL_PATH");
    d.env.erase("QV_PORTAL_PATH");
    // The level comes from the command line because no configuration file is found that could set
    // it. Two events are sent to show what the second call does after a failed start-up.
    RunResult r = d.run(kEvent + kEvent, {"--loglevel", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto m = messages(r);
    auto count = [&](const std::string& t) { return std::count(m.begin(), m.end(), t); };
    EXPECT_EQ(count("ERROR : the environment variable QV_PORTAL_PATH has not been found."), 1);
    EXPECT_EQ(count("want to execute fm_qv_config_func"), 1);
    // The first-time flag is cleared even though start-up failed. That is why the second call does
    // not search again, and why the cause is logged once for the two events.
    EXPECT_EQ(count("isFirstTime = 1"), 1);
    EXPECT_EQ(count("isFirstTime = 0"), 2) << "after start-up, and on entry of the second call";
    // Both calls still run up to the selection of rows and find an empty table there.
    EXPECT_EQ(count("NO LINE SELECTED, EVENT NO REPORTED TO QUORVANE."), 2);
}

TEST(StartUp, ConfigurationNotFoundStopsStartUp) {
    Deployment d;
    // The folder does not exist, and the variable is set. This is another message than the one for
    // an unset variable.
    d.env["QV_PORTAL_PATH"] = d.path("nowhere");
    RunResult r = d.run(kEvent);
    auto recs = logRecords(r.log);
    EXPECT_GE(findMessage(recs,
                          "ERROR : the quorvane.cnf file has not been found in the paths "
                          "defined by QV_PORTAL_PATH."),
              0)
        << r.log;
    EXPECT_TRUE(d.events().empty());
}

// A password under a miswritten key, or on a line that is not "key =
// value", is still a password: at log level 3 it reaches no output, log,
// trace or store (the deployment scans every run for it), and both dumps
// show the line masked while the non-secret values stay in clear.
TEST(StartUp, MiswrittenPasswordLinesAreMaskedInTheDumps) {
    const std::string secret = "Typo-5ecret-Pw-4711";
    // The three bytes of a UTF-8 byte-order mark. Put before "db password" they make another key,
    // so the line has to be masked without being recognised as the password's key.
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* why;
        std::string line;     // written as the file's first line
        bool replacesKey;     // the "db password" line is left out
        std::string dumpLine; // the line as both dumps show it
    };
    const Case cases[] = {
        {"a misspelt key", "db pasword = " + secret, false, "|db pasword||********|"},
        {"a misspelt key in place of the real one", "db pasword = " + secret, true,
         "|db pasword||********|"},
        {"a colon for '='", "db password: " + secret, false, "|********|"},
        {"a colon for '=' in place of the real key", "db password: " + secret, true, "|********|"},
        {"other letter case", "DB Password = " + secret, false, "|DB Password||********|"},
        {"a byte-order mark before the key", bom + "db password = " + secret, false,
         "|" + bom + "db password||********|"},
        {"a line of the password alone", secret, false, "|********|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Deployment d;
        // Registers the text for the scan of each run's outputs, so the run itself checks for a
        // leak and the loop below checks the form of the dumps.
        d.secrets = {secret};
        std::string config = defaultConfig();
        if (c.replacesKey) {
            std::size_t at = config.find("db password = ");
            // The length runs from the key up to and including the line end, so no empty line is
            // left behind.
            config.erase(at, config.find('\n', at) + 1 - at);
        }
        // The odd line goes in front of the others, which is where a byte-order mark stands in a
        // real file.
        d.settings(kRules, c.line + "\n" + config);
        RunResult r = d.run(kEvent, {"--loglevel", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        auto recs = logRecords(r.log);
        int dumps = 0;
        for (const auto& rec : recs) {
            // A dump is recognised by its log level line; other records are passed over. The count
            // kept here makes sure that the checks below did run.
            if (rec.message.find("|log level||3|") == std::string::npos) continue;
            ++dumps;
            // The line ends on both sides make this a match of the whole line, so a mask that left
            // part of the password or added text to the line would fail.
            EXPECT_NE(rec.message.find("\n" + c.dumpLine + "\n"), std::string::npos) << rec.message;
            EXPECT_NE(rec.message.find("|db user||qvuser|"), std::string::npos) << rec.message;
        }
        // Without the real key start-up stops after the first dump. With it, the second dump
        // follows.
        EXPECT_EQ(dumps, c.replacesKey ? 1 : 2) << r.log;
        EXPECT_EQ(findContaining(recs, "the key \"db password\" is missing") >= 0, c.replacesKey);
        EXPECT_EQ(d.events().size(), c.replacesKey ? 0u : 1u);
    }
}

// Each start-up that leaves the process unable to report an event says so
// in one level-1 line that names the cause, after the lines the module
// always wrote; the host's calls stay clean.
TEST(StartUp, AFailedStartUpNamesItsCauseOnce) {
    // The common start of the line. Searching for it alone also finds a second report that names
    // another cause.
    const std::string noEvent = "ERROR : this process reports no event: ";
    struct Case {
        const char* why;
        std::function<void(Deployment&)> setUp;
        std::string cause; // after noEvent; {dir} is the deployment folder
    };
    // Gives the default configuration without the line of one key. The key must be in that
    // configuration: if it is not found, erase() throws std::out_of_range.
    auto withoutKey = [](const std::string& key) {
        std::string config = defaultConfig();
        std::size_t at = config.find(key + " = ");
        return config.erase(at, config.find('\n', at) + 1 - at);
    };
    const Case cases[] = {
        {"no QV_PORTAL_PATH",
         [](Deployment& d) {
             d.settings(kRules);
             d.env.erase("QV_PORTAL_PATH");
             d.unset.push_back("QV_PORTAL_PATH");
         },
         "start-up stopped, QV_PORTAL_PATH is not set."},
        {"no directory holds quorvane.cnf",
         [](Deployment& d) {
             // This folder exists and holds rules but no configuration, while "absent" does not
             // exist at all. Both are listed with the same reason.
             d.write("empty/event_code.txt", kRules);
             d.env["QV_PORTAL_PATH"] = d.path("absent") + ":" + d.path("empty");
         },
         "start-up stopped, no directory of QV_PORTAL_PATH holds a quorvane.cnf that can be "
         "opened for reading (tried: {dir}/absent/quorvane.cnf (No such file or directory), "
         "{dir}/empty/quorvane.cnf (No such file or directory))."},
        {"a configuration file that cannot be opened",
         [](Deployment& d) {
             d.write("event_code.txt", kRules);
             // The link points to its own name, so opening it fails with "Too many levels of
             // symbolic links". This works for root as well, who could open a file that has no
             // read permission.
             std::filesystem::create_symlink("quorvane.cnf", d.path("quorvane.cnf"));
         },
         "start-up stopped, no directory of QV_PORTAL_PATH holds a quorvane.cnf that can be "
         "opened for reading (tried: {dir}/quorvane.cnf (Too many levels of symbolic links))."},
        {"a configuration file that opens but cannot be read",
         [](Deployment& d) {
             d.write("event_code.txt", kRules);
             // A directory can be opened for reading on Linux, and the failure comes with the
             // first read. That is a different path from a file that does not open, and the first
             // key is then reported as missing.
             std::filesystem::create_directory(d.path("quorvane.cnf"));
         },
         "start-up stopped, {dir}/quorvane.cnf could not be read (Is a directory), so the key "
         "\"ODBC Name\" is missing."},
        {"a missing key", [&](Deployment& d) { d.settings(kRules, withoutKey("log file")); },
         "start-up stopped, the key \"log file\" is missing from {dir}/quorvane.cnf (keys are "
         "matched exactly, letter case included)."},
        {"a key missing because its line was refused",
         [&](Deployment& d) {
             // The key is present and spelt correctly, but its value of 200 characters gets the
             // line refused. The cause therefore adds the count of refused lines, to tell this
             // from a key that was never written.
             d.settings(kRules, withoutKey("log file") + "log file = " + std::string(200, 'f'));
         },
         "start-up stopped, the key \"log file\" is missing from {dir}/quorvane.cnf (keys are "
         "matched exactly, letter case included); 1 of its lines were refused, see above."},
        {"no rule file", [](Deployment& d) { d.write("quorvane.cnf", defaultConfig()); },
         "the rule file {dir}/event_code.txt cannot be read (No such file or directory), so the "
         "rule table is empty."},
        {"a rule file that cannot be read",
         [](Deployment& d) {
             d.write("quorvane.cnf", defaultConfig());
             // The same trick for the rule file: start-up got past the configuration, so the cause
             // does not begin with "start-up stopped".
             std::filesystem::create_directory(d.path("event_code.txt"));
         },
         "the rule file {dir}/event_code.txt cannot be read (Is a directory), so the rule table "
         "is empty."},
        {"a rule file without a rule row", [](Deployment& d) { d.settings("-- no rule yet\n"); },
         "the rule file {dir}/event_code.txt holds no rule row."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Deployment d;
        c.setUp(d);
        // Two events in one process, so a line written per call would show up twice.
        RunResult r = d.run(kEvent + kEvent);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string cause = c.cause;
        // Replaces each {dir} in turn, 5 being the length of that mark. One cause names the folder
        // twice, hence the loop.
        for (std::size_t at; (at = cause.find("{dir}")) != std::string::npos;)
            cause.replace(at, 5, d.dir());
        auto recs = logRecords(r.log);
        int line = findMessage(recs, noEvent + cause);
        ASSERT_GE(line, 0) << r.log;
        EXPECT_EQ(recs[static_cast<std::size_t>(line)].level, 'E');
        EXPECT_EQ(findContaining(recs, noEvent, line + 1), -1) << "said once, not per call";
        // "isFirstTime = 0" is first logged when start-up is over, so a line before it was written
        // by start-up and not by the handling of an event.
        EXPECT_LT(line, findMessage(recs, "isFirstTime = 0")) << "said by start-up";
        EXPECT_TRUE(d.events().empty());
        // The host learns it from the module, not from the log, and says it
        // where the operator looks; --strict makes the run fail.
        const std::string said =
            cause.starts_with("start-up stopped, ") ? cause.substr(18) : cause;
        // The host's own words already say that start-up stopped, so the 18 characters of
        // "start-up stopped, " are cut from the cause. Causes about the rule file lack that prefix
        // and are compared whole.
        EXPECT_NE(r.err.find("cmhost: the module records no event: its start-up stopped: " + said +
                             "\n"),
                  std::string::npos)
            << r.err;
        // The same folder again at log level 0: the status is now 1 where the run without --strict
        // gave 0, and the cause still reaches the host.
        RunResult strict = d.run(kEvent, {"--strict", "--loglevel", "0"});
        EXPECT_EQ(strict.status, 1) << strict.err;
        EXPECT_NE(strict.err.find("its start-up stopped: " + said), std::string::npos)
            << "told also when the log says nothing: " << strict.err;
    }
}

// A start-up that went through says nothing more, with or without --strict.
TEST(StartUp, AGoodStartUpAddsNoLineAndPassesStrict) {
    Deployment d;
    d.settings(kRules);
    // The counterpart of the failing cases: --strict must not turn a good run into a failure.
    RunResult r = d.run(kEvent, {"--strict"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("records no event"), std::string::npos) << r.err;
    EXPECT_EQ(d.events().size(), 1u);
}

// "connected to database, end of initialize." is logged whatever the
// store did; when it did not open, the line before it says so.
TEST(StartUp, AStoreThatDidNotOpenIsNotReportedAsConnected) {
    const std::string closing = "connected to database, end of initialize.";
    Deployment d;
    d.settings(kRules);
    RunResult fine = d.run(kEvent);
    auto recs = logRecords(fine.log);
    int end = findMessage(recs, closing);
    // The position must be above 0, not just found, because the failing run below reads the record
    // in front of this one.
    ASSERT_GT(end, 0) << fine.log;
    EXPECT_EQ(findContaining(recs, "could not be opened"), -1) << fine.log;

    d.env["QV_EVENT_STORE"] = "sqlite:" + d.path("no-such-folder/events.db");
    RunResult failed = d.run(kEvent);
    recs = logRecords(failed.log);
    end = findMessage(recs, closing);
    ASSERT_GT(end, 0) << failed.log;
    // Checks the record directly before the closing line, so that nobody reads "connected" without
    // the correction beside it.
    EXPECT_EQ(recs[static_cast<std::size_t>(end - 1)].message,
              "ERROR : the event store could not be opened now: start-up ends without a "
              "connection (the next line only marks its end), and the store is tried again at "
              "the next event to report.");
}

TEST(Entry, PresetErrorIsRefusedWithoutEndBanner) {
    Deployment d;
    d.settings(kRules);
    RunResult r = d.run(kEvent, {"--preset-error"});
    EXPECT_EQ(r.status, 1);
    auto m = messages(r);
    // Start-up begins even though the error was set before the call; the refusal comes after it.
    std::vector<std::string> expected = {"do_custom_opcode : start", "isFirstTime = 1"};
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 2), expected);
    auto recs = logRecords(r.log);
    int start = findContaining(recs, "****************START*************");
    // Each search starts at the record found before, so the three positions show the order banner,
    // input, refusal.
    int input = findContaining(recs, "do_custom_opcode input : in_flistp", start);
    int refusal = findMessage(recs, "ther was an error before calling this module", input);
    EXPECT_GE(start, 0);
    EXPECT_GT(input, start);
    EXPECT_GT(refusal, input);
    EXPECT_EQ(findContaining(recs, "END"), -1);
    EXPECT_TRUE(d.events().empty());
}

TEST(Entry, PasswordReachesNoLogTraceOrOutput) {
    Deployment d;
    // An unusual text, so a hit in any output can come from nothing but the configuration.
    const std::string password = "Pw-7f3c9e-unique";
    d.settings(kRules, defaultConfig(password));
    RunResult r = d.run(kEvent);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(d.events().size(), 1u);
    // The line that names the password has to be there. Otherwise the search below would also pass
    // if that line had simply not been written.
    EXPECT_GE(findContaining(logRecords(r.log), "dbPassword = "), 0);
    for (const std::string* s : {&r.log, &r.trace, &r.out, &r.err})
        EXPECT_EQ(s->find(password), std::string::npos) << *s;
    EXPECT_EQ(r.err.find("return-flist"), std::string::npos) << r.err;
}

} // namespace
} // namespace qv::test

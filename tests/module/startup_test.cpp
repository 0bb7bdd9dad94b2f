// Start-up and entry, seen from the host: which files are found, what the
// log says, and what a failed start-up leaves.
#include <gtest/gtest.h>

#include "e2e.h"

namespace qv::test {
namespace {

const std::string kRules =
    "/event/customer | C | 1100 | 40 | 40 exists | customer.create | 1 | new customer\n";
const std::string kEvent = eventFlist("/event/customer", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0);

std::vector<std::string> messages(const RunResult& r) {
    std::vector<std::string> m;
    for (const auto& rec : logRecords(r.log)) m.push_back(rec.message);
    return m;
}

TEST(StartUp, SearchesDirectoriesInOrderWithOneSlashAndReadsRulesBesideTheConfig) {
    Deployment d;
    d.write("first/placeholder", "");
    d.write("second/quorvane.cnf", defaultConfig());
    d.write("second/event_code.txt", kRules);
    d.env["QV_PORTAL_PATH"] = d.path("first") + "/:" + d.path("second");
    RunResult r = d.run(kEvent);
    EXPECT_EQ(r.status, 0) << r.err;
    auto recs = logRecords(r.log);
    int first = findMessage(recs, d.path("first") + "/quorvane.cnf");
    int second = findMessage(recs, d.path("second") + "/quorvane.cnf");
    ASSERT_GE(first, 0) << r.log;
    EXPECT_GT(second, first);
    EXPECT_GE(findMessage(recs, "config file = " + d.path("second") + "/quorvane.cnf"), 0);
    EXPECT_GE(findMessage(recs, d.path("second") + "/event_code.txt"), 0);
    ASSERT_EQ(d.events().size(), 1u);
}

TEST(StartUp, RuleFileIsReadOnlyBesideTheConfigurationFile) {
    Deployment d;
    d.write("a/quorvane.cnf", defaultConfig());
    d.write("b/event_code.txt", kRules);
    d.env["QV_PORTAL_PATH"] = d.path("a") + ":" + d.path("b");
    RunResult r = d.run(kEvent);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("impossible to read the file"), std::string::npos) << r.out;
    auto recs = logRecords(r.log);
    EXPECT_GE(findMessage(recs, "NO LINE SELECTED, EVENT NO REPORTED TO QUORVANE."), 0);
    EXPECT_EQ(findContaining(recs, d.path("b") + "/quorvane.cnf"), -1);
    EXPECT_TRUE(d.events().empty());
}

TEST(StartUp, AnEmptyItemTriesTheRootDirectory) {
    Deployment d;
    d.settings(kRules);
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
        d.settings(kRules, c.config);
        RunResult r = d.run(kEvent);
        auto recs = logRecords(r.log);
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
    config.replace(config.find("log level = 3"), 13, "log level = high");
    d.write("quorvane.cnf", config);
    RunResult r = d.run(kEvent);
    auto recs = logRecords(r.log);
    EXPECT_GE(findMessage(recs, "trace5"), 0);
    EXPECT_EQ(findMessage(recs, "trace6"), -1) << "level 0 writes nothing";
    EXPECT_EQ(d.events().size(), 1u);
}

TEST(StartUp, MissingVariableIsLoggedOnceAndNotRetried) {
    Deployment d;
    d.unset.push_back("QV_PORTAL_PATH");
    d.env.erase("QV_PORTAL_PATH");
    RunResult r = d.run(kEvent + kEvent, {"--loglevel", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto m = messages(r);
    auto count = [&](const std::string& t) { return std::count(m.begin(), m.end(), t); };
    EXPECT_EQ(count("ERROR : the environment variable QV_PORTAL_PATH has not been found."), 1);
    EXPECT_EQ(count("want to execute fm_qv_config_func"), 1);
    EXPECT_EQ(count("isFirstTime = 1"), 1);
    EXPECT_EQ(count("isFirstTime = 0"), 2) << "after start-up, and on entry of the second call";
    EXPECT_EQ(count("NO LINE SELECTED, EVENT NO REPORTED TO QUORVANE."), 2);
}

TEST(StartUp, ConfigurationNotFoundStopsStartUp) {
    Deployment d;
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

TEST(Entry, PresetErrorIsRefusedWithoutEndBanner) {
    Deployment d;
    d.settings(kRules);
    RunResult r = d.run(kEvent, {"--preset-error"});
    EXPECT_EQ(r.status, 1);
    auto m = messages(r);
    std::vector<std::string> expected = {"do_custom_opcode : start", "isFirstTime = 1"};
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 2), expected);
    auto recs = logRecords(r.log);
    int start = findContaining(recs, "****************START*************");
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
    const std::string password = "Pw-7f3c9e-unique";
    d.settings(kRules, defaultConfig(password));
    RunResult r = d.run(kEvent);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(d.events().size(), 1u);
    EXPECT_GE(findContaining(logRecords(r.log), "dbPassword = "), 0);
    for (const std::string* s : {&r.log, &r.trace, &r.out, &r.err})
        EXPECT_EQ(s->find(password), std::string::npos) << *s;
    EXPECT_EQ(r.err.find("return-flist"), std::string::npos) << r.err;
}

} // namespace
} // namespace qv::test

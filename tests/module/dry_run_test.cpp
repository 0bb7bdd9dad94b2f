// The decision without the host, in this test's own process: the settings
// search as a listener hears it, the rule rows' physical lines, and the
// typed verdicts an observer is told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dry_run.h"
#include "e2e.h"
#include "pcm_cpp.h"
#include "settings_search.h"

namespace qv::test {
namespace {

// Sets QV_PORTAL_PATH, or removes it, for the life of the object.
class PortalPath {
  public:
    explicit PortalPath(const std::string* value) {
        if (value)
            ::setenv(kPortalPathVariable, value->c_str(), 1);
        else
            ::unsetenv(kPortalPathVariable);
    }
    ~PortalPath() { ::unsetenv(kPortalPathVariable); }
};

// What the search told, one entry a hook.
struct SearchRecorder : SettingsSearchListener {
    std::vector<std::string> heard;
    void portalPathUnset() override { heard.push_back("unset"); }
    void portalPathRead(const char*) override { heard.push_back("read"); }
    void directoriesBeyondLimit(int item) override {
        heard.push_back("beyond " + std::to_string(item));
    }
    void directoryTooLong(int item) override { heard.push_back("long " + std::to_string(item)); }
    void directoriesSplit(int count) override { heard.push_back("split " + std::to_string(count)); }
    void pathTried(const char* path) override { heard.push_back(std::string("try ") + path); }
};

TEST(SettingsSearch, TellsEachStepInOrderAndFindsTheFirstConfiguration) {
    Deployment d;
    d.settings("");
    const std::string absent = d.path("absent");
    const std::string longThenFound = std::string(130, 'x') + ":" + absent + ":" + d.dir() + "/";
    std::string twentyTwo;
    std::vector<std::string> twentyTwoHeard = {"read", "beyond 21", "split 20"};
    for (int i = 0; i < 21; ++i) twentyTwo += absent + ":";
    twentyTwo += d.dir();
    for (int i = 0; i < 20; ++i) twentyTwoHeard.push_back("try " + absent + "/quorvane.cnf");

    struct Case {
        const std::string* portalPath;
        std::vector<std::string> heard;
        bool found;
        const char* why;
    };
    const std::vector<Case> cases = {
        {nullptr, {"unset"}, false, "no variable: nothing is searched"},
        {&longThenFound,
         {"read", "long 1", "split 2", "try " + absent + "/quorvane.cnf",
          "try " + d.path("quorvane.cnf")},
         true,
         "a long item skipped, an absent folder tried, one trailing '/' dropped"},
        {&twentyTwo, twentyTwoHeard, false, "items after the 20th are not searched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        PortalPath env(c.portalPath);
        SearchRecorder recorder;
        SettingsLocation found = findSettings(recorder);
        EXPECT_EQ(recorder.heard, c.heard);
        EXPECT_EQ(found.portalPathSet, c.portalPath != nullptr);
        EXPECT_EQ(found.found, c.found);
        EXPECT_EQ(std::string(found.directory.c_str()), c.found ? d.dir() : "");
        EXPECT_EQ(std::string(found.configPath.c_str()), c.found ? d.path("quorvane.cnf") : "");
    }
}

// Each verdict as "STEP ROW kept|dropped REASON verb constraint index".
struct VerdictRecorder : PipelineObserver {
    std::vector<std::string> heard;
    void rowJudged(const RowVerdict& v) override {
        heard.push_back(std::to_string(v.step) + " " + std::to_string(v.row) +
                        (v.kept ? " kept " : " dropped ") +
                        std::to_string(static_cast<int>(v.reason)) + " |" + v.verb + "|" +
                        v.constraint + "|" + std::to_string(v.constraintIndex));
    }
};

std::string verdict(int step, int row, bool kept, RowReason reason, const std::string& verb = "",
                    const std::string& constraint = "", int index = 0) {
    return std::to_string(step) + " " + std::to_string(row) + (kept ? " kept " : " dropped ") +
           std::to_string(static_cast<int>(reason)) + " |" + verb + "|" + constraint + "|" +
           std::to_string(index);
}

TEST(DryRun, RowsKeepTheirPhysicalLinesAndVerdictsCarryTheirValues) {
    Deployment d;
    d.settings(
        "-- rules\n"
        "/event/x | U | 1100 | 40 | 40 exists | x.update | 1 | verb differs\n"
        "\n"
        "/event/x | C | 1100 | 40 | 40 exists & 200;5 equal \"a b\" | x.create | 2 | fails 2nd\n"
        "/event/other | C | 1100 | 40 | 40 exists | o.create | 3 | other class\n"
        "/event/x | C | 1100 | 40 | 40 exists | x.create | 4 | reported\n");
    pin_log_open(d.path("dry.pinlog").c_str());
    const std::string dir = d.dir();
    PortalPath env(&dir);
    startUp(StoreUse::None);

    RuleTableView rules = ruleTable();
    ASSERT_EQ(rules.rowCount, 4);
    EXPECT_TRUE(rules.ruleFileRead);
    EXPECT_EQ(std::vector<int>(rules.lines.begin(), rules.lines.begin() + 4),
              (std::vector<int>{2, 4, 5, 6}));
    EXPECT_EQ(std::string(settingsDirectory()), d.dir());

    pcm::ParseResult parsed = pcm::parseFlists(
        eventFlist("/event/x", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0, "0 200 STR [0] \"a\"\n"));
    ASSERT_FALSE(parsed.error) << parsed.error->reason;
    int32_t ctx = pcm_context_create();
    pcm::PoidPtr account = pcm::parsePoid("0.0.0.1 /account 42", true);
    ASSERT_TRUE(pcm_context_add_object(ctx, account.get()));
    pin_errbuf_t ebuf;
    pin_errbuf_clear(&ebuf);
    VerdictRecorder recorder;
    Decision decision = decideEvent(parsed.flists[0].get(), ctx, &ebuf, &recorder);
    pcm_context_destroy(ctx);

    using R = RowReason;
    EXPECT_EQ(recorder.heard,
              (std::vector<std::string>{
                  verdict(3, 0, true, R::ClassMatches),
                  verdict(3, 1, true, R::ClassMatches),
                  verdict(3, 2, false, R::ClassDiffers),
                  verdict(3, 3, true, R::ClassMatches),
                  verdict(4, 0, false, R::VerbDiffers, "C"),
                  verdict(4, 1, true, R::VerbAgrees, "C"),
                  verdict(4, 3, true, R::VerbAgrees, "C"),
                  verdict(5, 1, false, R::ConstraintFails, "", "200;5 equal \"a b\"", 2),
                  verdict(5, 3, true, R::ConstraintsHold),
              }));
    EXPECT_EQ(decision.outcome, Outcome::Reported);
    EXPECT_EQ(decision.record.row, 3);
    EXPECT_STREQ(decision.record.comment, "reported");
}

TEST(DryRun, AStopBeforeTheRuleFileLeavesItUnread) {
    Deployment d;
    d.settings("/event/x | C | 1100 | 40 | 40 exists | x.create | 1 | ok\n", "ODBC Name = Q\n");
    pin_log_open(d.path("dry.pinlog").c_str());
    const std::string dir = d.dir();
    PortalPath env(&dir);
    startUp(StoreUse::None);
    EXPECT_EQ(ruleTable().rowCount, 0);
    EXPECT_FALSE(ruleTable().ruleFileRead);
}

} // namespace
} // namespace qv::test

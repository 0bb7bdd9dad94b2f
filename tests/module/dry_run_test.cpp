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
    // A null pointer stands for a variable that is absent, which the search tells apart from one
    // that is set. setenv copies the text, so the string need not outlive the constructor.
    explicit PortalPath(const std::string* value) {
        if (value)
            ::setenv(kPortalPathVariable, value->c_str(), 1);
        else
            ::unsetenv(kPortalPathVariable);
    }
    // Removes the variable whatever it held before construction, so an earlier value is not
    // restored and two of these objects must not overlap.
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
    // Item 1 is 130 characters long and is skipped, item 2 does not exist, and item 3 is the real
    // directory with a '/' added. Two items remain after the split, hence "split 2" and two tries.
    const std::string longThenFound = std::string(130, 'x') + ":" + absent + ":" + d.dir() + "/";
    std::string twentyTwo;
    std::vector<std::string> twentyTwoHeard = {"read", "beyond 21", "split 20"};
    // 21 absent items plus the real directory make 22. The only item that would succeed is the
    // last, so finding it would show that the limit of 20 was passed. The listener hears "beyond
    // 21" once, for the first item past the limit, and nothing more for item 22.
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
        // A failed search must leave both texts empty, not holding the last path tried.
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

// Decides an /event/x event with one element in array 1100 and the given
// further lines, in a context where only /account 42 exists.
Decision decideWithAccount(const std::string& extraLines, PipelineObserver& observer) {
    pcm::ParseResult parsed = pcm::parseFlists(
        eventFlist("/event/x", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0, extraLines));
    EXPECT_FALSE(parsed.error) << parsed.error->reason;
    // EXPECT only records a failure and goes on, so this return keeps flists[0] from being read
    // after a parse error.
    if (parsed.error) return {};
    int32_t ctx = pcm_context_create();
    pcm::PoidPtr account = pcm::parsePoid("0.0.0.1 /account 42", true);
    EXPECT_TRUE(pcm_context_add_object(ctx, account.get()));
    pin_errbuf_t ebuf;
    pin_errbuf_clear(&ebuf);
    Decision decision = decideEvent(parsed.flists[0].get(), ctx, &ebuf, &observer);
    pcm_context_destroy(ctx);
    return decision;
}

// Builds the text that VerdictRecorder writes, so the two formats must change together. The
// defaults suit the steps that carry no verb or constraint.
std::string verdict(int step, int row, bool kept, RowReason reason, const std::string& verb = "",
                    const std::string& constraint = "", int index = 0) {
    return std::to_string(step) + " " + std::to_string(row) + (kept ? " kept " : " dropped ") +
           std::to_string(static_cast<int>(reason)) + " |" + verb + "|" + constraint + "|" +
           std::to_string(index);
}

// Follows four rows through the class, verb and constraint steps, with each row but the last built
// to drop out at a different step: row 2 by class, row 0 by verb and row 1 by its second
// constraint.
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
    // The variable must be set before startUp, which finds the settings directory through it.
    PortalPath env(&dir);
    startUp(StoreUse::None);

    RuleTableView rules = ruleTable();
    // This has to be fatal, since the range below reads four entries of lines.
    ASSERT_EQ(rules.rowCount, 4);
    EXPECT_TRUE(rules.ruleFileRead);
    EXPECT_EQ(std::vector<int>(rules.lines.begin(), rules.lines.begin() + 4),
              (std::vector<int>{2, 4, 5, 6}));
    EXPECT_EQ(std::string(settingsDirectory()), d.dir());

    VerdictRecorder recorder;
    Decision decision = decideWithAccount("0 200 STR [0] \"a\"\n", recorder);

    using R = RowReason;
    // Verdicts come step by step and, within a step, in row order. A dropped row is not judged
    // again: row 2 goes at step 3 and is missing from step 4. The constraint index counts from 1,
    // so the second constraint of row 1 gives 2; field 200 holds "a", not "a b".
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

// What a failing constraint read, as "KIND field element |path| type |text| |poid|".
std::string readText(const ConstraintRead& r) {
    std::string text, poid;
    // The type is checked before the cast because value is read as characters only for a string; a
    // value of another type leaves the text empty.
    if (r.kind == ReadKind::ValueFound && r.typeCode == PIN_FLDT_STR && r.value != nullptr)
        text = static_cast<const char*>(r.value);
    if (r.poid != nullptr)
        poid =
            std::string(pin_poid_get_type(r.poid)) + " " + std::to_string(pin_poid_get_id(r.poid));
    return std::to_string(static_cast<int>(r.kind)) + " " + std::to_string(r.field) + " " +
           std::to_string(r.element) + " |" + r.path + "| " + std::to_string(r.typeCode) + " |" +
           text + "| |" + poid + "|";
}

struct ReadRecorder : PipelineObserver {
    std::vector<std::string> reads;
    std::vector<ElementIdRead> elementIds;
    // Keeps a verdict only for these two reasons, so a constraint that unexpectedly holds shows up
    // as a missing entry in reads.
    void rowJudged(const RowVerdict& v) override {
        if (v.reason == RowReason::ConstraintFails) reads.push_back(readText(v.read));
        if (v.reason == RowReason::ElementIdUnreadable) elementIds.push_back(v.elementId);
    }
};

TEST(DryRun, AFailingConstraintTellsWhatItRead) {
    using K = ReadKind;
    auto kind = [](K k) { return std::to_string(static_cast<int>(k)); };
    struct Case {
        const char* constraint;
        std::string read;
    };
    // Array 1100 has only element 1. Asking for element 7 therefore names the array and 7, whereas
    // asking for field 124 in element 1 gets past the array and names 124 with element 0.
    // Existence tests leave path and type empty, and give a POID only where the field was present.
    const Case cases[] = {
        {"200;5 equal b", kind(K::ValueFound) + " 200 0 |200| 5 |a| ||"},
        {"1100:7-124;3 >= 1", kind(K::ElementMissing) + " 1100 7 |1100:7-124| 3 || ||"},
        // "S" followed by more path is read as element 0, as the walk reads it.
        {"1100:S-124;3 >= 1", kind(K::ElementMissing) + " 1100 0 |1100:S-124| 3 || ||"},
        {"1100:1-124;3 >= 1", kind(K::FieldMissing) + " 124 0 |1100:1-124| 3 || ||"},
        {"41 exists", kind(K::PoidFieldMissing) + " 41 0 || 0 || ||"},
        {"40 not_exists", kind(K::ObjectFound) + " 40 0 || 0 || |/account 42|"},
        {"45 exists", kind(K::ObjectMissing) + " 45 0 || 0 || |/account 99|"},
        {"200", kind(K::Nothing) + " 0 0 || 0 || ||"},
    };
    std::string rules;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        rules += std::string("/event/x | C | 1100 | 40 | ") + c.constraint + " | x.c | 1 | r\n";
        expected.push_back(c.read);
    }
    Deployment d;
    d.settings(rules);
    pin_log_open(d.path("dry.pinlog").c_str());
    const std::string dir = d.dir();
    PortalPath env(&dir);
    startUp(StoreUse::None);

    ReadRecorder recorder;
    // Field 45 points to /account 99, which is not in the context, so its object is missing; field
    // 41 is not in the event at all, which is a different result.
    decideWithAccount("0 200 STR [0] \"a\"\n0 45 POID [0] 0.0.0.1 /account 99 0\n", recorder);
    EXPECT_EQ(recorder.reads, expected);
}

TEST(DryRun, AnUnreadableElementIdTellsWhichElementWasRead) {
    Deployment d;
    d.settings("/event/x | C | 1100 | 40 | 40 exists | x.c | 1 | r\n");
    pin_log_open(d.path("dry.pinlog").c_str());
    const std::string dir = d.dir();
    PortalPath env(&dir);
    startUp(StoreUse::None);
    struct Case {
        std::string event;
        int element;
        const char* why;
    };
    // Element 5 is neither of the two elements looked for, so no element was read and -1 is told.
    // In the second event element 0 is present but holds only field 200, so 0 is told.
    const Case cases[] = {
        {eventFlist("/event/x", "0.0.0.1 /user/clerk 2 1", 1100, {5}, 0), -1, "neither 1 nor 0"},
        {"0 PIN_FLD_POID POID [0] 0.0.0.1 /event/x 1 0\n0 PIN_FLD_USERID POID [0] 0.0.0.1 "
         "/user/clerk 2 1\n0 1100 ARRAY [0]\n1     200 INT [0] 3\n\n",
         0, "element 0 without its field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        pcm::ParseResult parsed = pcm::parseFlists(c.event);
        ASSERT_FALSE(parsed.error) << parsed.error->reason;
        pin_errbuf_t ebuf;
        pin_errbuf_clear(&ebuf);
        ReadRecorder recorder;
        decideEvent(parsed.flists[0].get(), 0, &ebuf, &recorder);
        ASSERT_EQ(recorder.elementIds.size(), 1u);
        EXPECT_EQ(recorder.elementIds[0].array, 1100);
        EXPECT_EQ(recorder.elementIds[0].element, c.element);
        EXPECT_FALSE(recorder.elementIds[0].hasElementId);
    }
}

TEST(DryRun, AStopBeforeTheRuleFileLeavesItUnread) {
    Deployment d;
    // The rule row is a valid one; it is the one-line configuration given in place of the default
    // that ends start-up before the rules are read.
    d.settings("/event/x | C | 1100 | 40 | 40 exists | x.create | 1 | ok\n", "ODBC Name = Q\n");
    pin_log_open(d.path("dry.pinlog").c_str());
    const std::string dir = d.dir();
    PortalPath env(&dir);
    startUp(StoreUse::None);
    // A count of 0 would also fit a rule file without rows; ruleFileRead tells the two apart.
    EXPECT_EQ(ruleTable().rowCount, 0);
    EXPECT_FALSE(ruleTable().ruleFileRead);
}

} // namespace
} // namespace qv::test

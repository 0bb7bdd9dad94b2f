// The event pipeline seen from the host: which rows are selected, what is
// stored, and what the host finds in the error buffer.
#include <gtest/gtest.h>

#include "e2e.h"

namespace qv::test {
namespace {

// Runs the module through a host once or twice per deployment and checks what comes out of one
// chain: rule rows, event flist, row selection, stored record, exit status. A test writes its rows
// with settings() before it calls run(), since the run reads them, and then compares the store,
// the host's error text and the log. The log is needed because a dropped event and a failed one
// both leave the store empty. A fresh Deployment per test or case makes ids start at 1 again.
const std::string kClerk = "0.0.0.1 /user/clerk 2 1";
// The trailing 4 is the revision. The same user is dropped under the default configuration and let
// through when the configured id includes this revision.
const std::string kOwnUser = "0.0.0.1 /user/quorvane 99 4";

// A rule row; the existence test on the account (field 40) holds with the
// deployment's default objects file.
std::string rule(const std::string& cls, const std::string& verb, const std::string& objVerb,
                 const std::string& comment = "c", const std::string& array = "1100",
                 const std::string& key = "40") {
    // Constraint and priority are fixed, so a row's fate rests on its class, verb and array. With
    // the defaults, rule("/event/customer", "C", "customer.create") gives "/event/customer | C |
    // 1100 | 40 | 40 exists | customer.create | 5 | c".
    return cls + " | " + verb + " | " + array + " | " + key + " | 40 exists | " + objVerb +
           " | 5 | " + comment + "\n";
}

TEST(Pipeline, ReportsTheSelectedRowAsOneRecord) {
    Deployment d;
    // The class is written in other letter case than the event's, and the row must still match.
    // The verb letter is different: the verb cases below show that a small "c" is not a "C".
    d.settings(rule("/EVENT/Customer", "C", "customer.create", "a new customer"));
    RunResult r = d.run(eventFlist("/event/customer", kClerk, 1100, {1}, 0));
    EXPECT_EQ(r.status, 0) << r.err;
    auto ev = d.events();
    ASSERT_EQ(ev.size(), 1u) << r.log;
    EXPECT_EQ(ev[0].id, "1");
    // The row's one column "customer.create" is split at the dot into object name and verb.
    EXPECT_EQ(ev[0].objName, "customer");
    EXPECT_EQ(ev[0].objVerb, "create");
    EXPECT_EQ(ev[0].objKey, "0.0.0.1 /account 42");
    EXPECT_EQ(ev[0].priority, "5");
    EXPECT_EQ(ev[0].comment, "a new customer");
    // The time differs from run to run, so the test asks just for its presence.
    EXPECT_FALSE(ev[0].createdAt.empty());
    // The counter holds the next id to give out, not the number of records: one event leaves 2.
    EXPECT_EQ(d.counter(), 2);
    EXPECT_GE(findContaining(logRecords(r.log), "****************END*************"), 0);
}

// The verb that the action array gives, against each row's verb letter.
struct VerbCase {
    const char* why;
    // The number of elements is looked at first. The ELEMENT_ID value matters for a single
    // element, where 1 means delete and 0 or -1 means create.
    std::vector<int> elementIds; // ids of the action array's elements
    int elementIdValue;          // the ELEMENT_ID field in each element
    const char* reportedBy;      // which row is reported: "C", "U", "D", "any", ""
};

TEST(Pipeline, VerbDerivedFromTheActionArray) {
    const VerbCase cases[] = {
        {"no action array drops every row", {}, 0, ""},
        {"one element with element id field 1 is a delete", {1}, 1, "D"},
        {"one element with element id field 0 is a create", {1}, 0, "C"},
        {"one element with element id field -1 is a create", {1}, -1, "C"},
        {"an element found only under id 0 still gives the verb", {0}, 1, "D"},
        {"two elements are an update", {1, 2}, 0, "U"},
        {"three elements skip the verb check: the first row wins", {1, 2, 3}, 0, "any"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Deployment d;
        // This row comes first and its small "c" equals no derived verb. It can win just where the
        // verb check is skipped, which is how the three-element case shows that the check did not
        // run.
        d.settings(rule("/event/customer", "c", "lower.never") +
                   rule("/event/customer", "C", "customer.C") +
                   rule("/event/customer", "U", "customer.U") +
                   rule("/event/customer", "D", "customer.D"));
        RunResult r =
            d.run(eventFlist("/event/customer", kClerk, 1100, c.elementIds, c.elementIdValue));
        EXPECT_EQ(r.status, 0) << r.err;
        auto ev = d.events();
        std::string expected = c.reportedBy;
        if (expected.empty()) {
            EXPECT_TRUE(ev.empty());
        } else {
            ASSERT_EQ(ev.size(), 1u) << r.log;
            // "any" stands for the first row, whose verb is "never". The other rows carry their
            // own letter as verb, so the stored verb tells which row was taken.
            EXPECT_EQ(ev[0].objVerb, expected == "any" ? "never" : expected);
        }
        // The lookup that fails before the element under id 0 is found leaves a log record, yet
        // the status checked above is 0: this error must not reach the host.
        if (c.elementIds == std::vector<int>{0}) {
            EXPECT_GE(findMessage(logRecords(r.log),
                                  "small error (bad element id in step4 (case 1): "
                                  "PIN_FLIST_ELEM_GET_NEXT"),
                      0);
        }
    }
}

// Rows of one class on different action arrays each count their own array:
// the count one row made is not another array's.
TEST(Pipeline, EachRowCountsItsOwnActionArray) {
    Deployment d;
    // Row 0 wants an update on 1100 and is dropped, as that array has one element. Row 1 counts
    // two on 1200 and wins. Were row 0's count of 1 reused, row 1 would see a create and "third"
    // would be reported instead.
    d.settings(rule("/event/customer", "U", "first.x", "c", "1100") +
               rule("/event/customer", "U", "second.x", "c", "1200") +
               rule("/event/customer", "C", "third.x", "c", "1100"));
    const std::string updates =
        "0 1200 ARRAY [1]\n1     ELEMENT_ID INT [0] 0\n"
        "0 1200 ARRAY [2]\n1     ELEMENT_ID INT [0] 0\n";
    // Array 1100 holds one element (a create), 1200 two (an update).
    RunResult r = d.run(eventFlist("/event/customer", kClerk, 1100, {1}, 0, updates));
    EXPECT_EQ(r.status, 0) << r.err;
    auto recs = logRecords(r.log);
    EXPECT_GE(findContaining(recs, "1- line 0 : count is 1"), 0) << r.log;
    EXPECT_GE(findContaining(recs, "1- line 1 : count is 2"), 0) << r.log;
    auto ev = d.events();
    ASSERT_EQ(ev.size(), 1u) << r.log;
    EXPECT_EQ(ev[0].objName, "second");
}

// An event POID whose text does not fit leaves its error pending and its
// class read as empty; the first row that step 4 counts for meets that
// error (and clears it), the next row counts the array itself.
TEST(Pipeline, OnlyTheFirstCountedRowMeetsAnErrorLeftBeforeStepFour) {
    Deployment d;
    // The empty class column is what lets both rows match, because the event's class is read as
    // empty.
    d.settings(rule("", "U", "first.x") + rule("", "U", "second.x"));
    // The 300 letters make the POID text too long, while the two elements make the event an
    // update, as both rows ask.
    RunResult r = d.run(eventFlist("/event/" + std::string(300, 'x'), kClerk, 1100, {1, 2}, 0));
    EXPECT_EQ(r.status, 0) << r.err;
    auto recs = logRecords(r.log);
    EXPECT_GE(findContaining(recs, "the text of the event POID does not fit"), 0) << r.log;
    // Row 0 counts 0 although the array holds two elements, so it is dropped. Row 1 counts 2 and
    // is selected, and the status is 0 because the error was cleared on the way.
    EXPECT_GE(findContaining(recs, "1- line 0 : count is 0"), 0) << r.log;
    EXPECT_GE(findContaining(recs, "1- line 1 : count is 2"), 0) << r.log;
    auto ev = d.events();
    ASSERT_EQ(ev.size(), 1u) << r.log;
    EXPECT_EQ(ev[0].objName, "second");
}

TEST(Pipeline, FirstOfTwoSelectedRowsWinsAndIdsFollowInOrder) {
    Deployment d;
    // The row of another class stands in front, so "first" wins as the first match and not merely
    // as row 0.
    d.settings(rule("/event/other", "C", "other.x") + rule("/event/customer", "C", "first.x") +
               rule("/event/customer", "C", "second.x"));
    std::string e = eventFlist("/event/customer", kClerk, 1100, {1}, 0);
    // Three events go through one host process, so the ids 1, 2, 3 come from a counter that moves
    // on between calls and ends at 4.
    RunResult r = d.run(e + e + e);
    EXPECT_EQ(r.status, 0) << r.err;
    auto ev = d.events();
    ASSERT_EQ(ev.size(), 3u);
    for (std::size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].objName, "first");
        EXPECT_EQ(ev[i].id, std::to_string(i + 1));
    }
    EXPECT_EQ(d.counter(), 4);
}

TEST(Pipeline, OwnUsersEventsAreDroppedSilently) {
    Deployment d;
    d.settings(rule("/event/customer", "C", "customer.create"));
    RunResult r = d.run(eventFlist("/event/customer", kOwnUser, 1100, {1}, 0));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(d.events().empty());
    auto recs = logRecords(r.log);
    // The search for trace2 starts at the STEP 1 record, so an equal message written earlier
    // cannot be taken for it.
    int t2 = findMessage(recs, "trace2", findContaining(recs, "STEP 1"));
    ASSERT_GE(t2, 0) << r.log;
    // trace2 has to be the last record. The drop leaves no reason in the log and no END banner,
    // and the host still sees success.
    EXPECT_EQ(t2 + 1, static_cast<int>(recs.size())) << "nothing after trace2";
}

TEST(Pipeline, QuorvaneIdWithRevisionDropsNothing) {
    Deployment d;
    // The configured id is the very text of the event's user, revision 4 included, and still does
    // not match. A maintainer who sets the id with its revision turns the filter off.
    d.settings(rule("/event/customer", "C", "customer.create"),
               defaultConfig("pw", kOwnUser /* revision included */));
    d.run(eventFlist("/event/customer", kOwnUser, 1100, {1}, 0));
    EXPECT_EQ(d.events().size(), 1u);
}

TEST(Pipeline, MissingUserOrEventPoidIsAnErrorForTheHost) {
    Deployment d;
    d.settings(rule("/event/customer", "C", "customer.create"));
    // The empty user text makes a flist without the user field; the next one has the user but no
    // event POID.
    std::string noUser = eventFlist("/event/customer", "", 1100, {1}, 0);
    std::string noEvent = "0 PIN_FLD_USERID POID [0] " + kClerk + "\n\n";
    // Both events go into one run: the message for event 2 shows that the host carries on after
    // event 1 failed.
    RunResult r = d.run(noUser + noEvent);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("event 1: error left by the opcode"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("event 2: error left by the opcode"), std::string::npos) << r.err;
    auto recs = logRecords(r.log);
    EXPECT_GE(findContaining(recs, "cannot retrieve the PIN_FLD_USERID in input flist"), 0);
    EXPECT_GE(findContaining(recs, "cannot retrieve the PIN_FLD_POID in input flist"), 0);
    EXPECT_EQ(findContaining(recs, "****************END*************"), -1);
    EXPECT_TRUE(d.events().empty());
}

TEST(Pipeline, MissingKeyFieldStillWritesTheRecordAndLeavesAnError) {
    Deployment d;
    // Field 77 is named as the key but is not in the event. The class, verb and constraint still
    // select the row.
    d.settings(rule("/event/customer", "C", "customer.create", "c", "1100", "77"));
    RunResult r = d.run(eventFlist("/event/customer", kClerk, 1100, {1}, 0));
    // Status 1 does not mean that nothing was stored: here the END banner is reached and the
    // record is written, with the error left beside it.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("event 1: error left by the opcode"), std::string::npos) << r.err;
    auto recs = logRecords(r.log);
    int missing = findMessage(recs, "field 77 can't be found in the in_flist");
    ASSERT_GE(missing, 0) << r.log;
    EXPECT_EQ(recs[static_cast<std::size_t>(missing)].level, 'E');
    EXPECT_GE(findContaining(recs, "****************END*************"), 0);
    ASSERT_EQ(d.events().size(), 1u);
}

TEST(Pipeline, StoreThatCannotBeWrittenIsAnErrorForTheHost) {
    Deployment d;
    d.settings(rule("/event/customer", "C", "customer.create"));
    // The folder in this path does not exist, so the store file cannot be created there.
    d.env["QV_EVENT_STORE"] = "sqlite:" + d.path("missing-dir/events.db");
    RunResult r = d.run(eventFlist("/event/customer", kClerk, 1100, {1}, 0));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("event 1: error left by the opcode"), std::string::npos) << r.err;
    EXPECT_GE(findContaining(logRecords(r.log), "was NOT reported to quorvane"), 0) << r.log;

    // Once the folder exists, the next run records the event with id 1.
    d.write("missing-dir/.keep", "");
    RunResult again = d.run(eventFlist("/event/customer", kClerk, 1100, {1}, 0));
    EXPECT_EQ(again.status, 0) << again.err;
    d.env["QV_EVENT_STORE"] = "sqlite:" + d.path("missing-dir/events.db");
    auto ev = d.events();
    ASSERT_EQ(ev.size(), 1u);
    // The failed attempt used up no id, so the numbering has no gap.
    EXPECT_EQ(ev[0].id, "1");
}

} // namespace
} // namespace qv::test

// Constraints of the rule file, end to end: each case is one rule row with
// one constraint set, run through cmhost against one event.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace qv::test {
namespace {

// The event: account 42 in fields 40 and 42 (listed as existing), account
// 77 in field 41 (not listed), and values of every compared type.
const std::string kValues =
    "0 41 POID [0] 0.0.0.1 /account 77 0\n"
    "0 42 POID [0] 0.0.0.1 /account 42 0\n"
    "0 200 STR [0] \"customer class VIP gold\"\n"
    "0 201 INT [0] 5\n"
    "0 202 UINT [0] 4294967295\n"
    "0 203 ENUM [0] 7\n"
    "0 210 STR [0] \"A B\"\n"
    "0 456 ARRAY [2]\n"
    "1     123 STR [0] \"xxABCxx\"\n";

struct ConstraintCase {
    const char* constraints;
    bool reported;
    const char* present; // a log message that must be there ("" none)
    const char* absent;  // a log message that must not be there ("" none)
};

TEST(Constraints, EachKindHoldsOrFailsAsWritten) {
    const ConstraintCase cases[] = {
        // the worked example: an existence test, then a text in an array
        {"42 exists&456:2-123;5 contains ABC", true, "set of constraints satisfied, bravo!!!!", ""},
        {"41 exists", false, "READ_OBJ was not working properly -> not exist", ""},
        {"41 not_exists", true, "", ""},
        {"40 not_exists", false, "READ_OBJ was working properly -> exist", ""},
        {"99 exists", false, "Error : field can't be found in the in_flist", ""},
        {"99 not_exists", true, "", ""},
        // an unknown keyword holds whatever the read gives; the read is made
        {"41 Exists", true, "READ_OBJ was not working properly -> not exist", ""},
        // numbers compare as unsigned 32-bit values
        {"203;3 = 7", true, "comparaison EQUAL", ""},
        {"203;3 < 8", true, "comparaison INFERIEUR", ""},
        {"203;3 > 7", false, "comparaison SUPERIEUR", ""},
        {"203;3 <= 7", true, "comparaison INFERIEUR_EQUAL", ""},
        {"203;3 >= 8", false, "comparaison SUPERIEUR_EQUAL", ""},
        {"203;3 < -1", true, "", ""},
        {"202;2 < -1", false, "", ""},
        {"202;2 >= -1", true, "", ""},
        {"203;3 == 7", false,
         "ERROR in the syntaxe of the config file (comparison of numbers) : == does not match a key word.",
         ""},
        // texts
        {"210;5 equal \"A B\"", true, "equal string ?", ""},
        {"200;5 contains VIP", true, "contains string ?", ""},
        {"200;5 contains \"\"", true, "", ""},
        {"200;5 nequal \"customer class VIP gold\"", false, "different string ?", ""},
        {"200;5 Equal x", false,
         "ERROR in the syntaxe of the config file (comparison of string): Equal does not match a key word.",
         ""},
        {"201;1 = 5", false, "isConstraintSatisfied WARNING : type no examined", ""},
        {"777;5 equal x", false,
         "isConstraintSatisfied ERREUR : The given field 777;5 cannot be retrieved", ""},
        // sets that never hold
        {"", false, "set of constraints not satisfied", ""},
        {"40  exists", false, "nb_components = 3", ""},
        // a conjunction stops at its first failing constraint
        {"41 exists & 200;5 contains VIP", false, "constraint not satisfied", "COMPARISON"},
        {" 40 exists &  200;5 contains VIP ", true, "", ""},
        // an object is read once per event and field: each field keeps its own
        {"42 exists & 41 not_exists & 42 exists & 40 exists", true, "", ""},
        {"41 not_exists & 42 not_exists", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("constraints |") + c.constraints + "|");
        Deployment d;
        d.settings(std::string("/event/customer | C | 1100 | 40 | ") + c.constraints +
                   " | customer.create | 1 | c\n");
        RunResult r =
            d.run(eventFlist("/event/customer", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0, kValues));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(d.events().size(), c.reported ? 1u : 0u) << r.log;
        auto recs = logRecords(r.log);
        if (*c.present) {
            EXPECT_GE(findMessage(recs, c.present), 0) << r.log;
        }
        if (*c.absent) {
            EXPECT_EQ(findMessage(recs, c.absent), -1) << r.log;
        }
    }
}

// A second test of the same field, in the same row or a later one, reuses
// the first read and writes every message of its own again.
TEST(Constraints, ARepeatedExistenceTestLogsAsTheFirst) {
    Deployment d;
    d.settings(
        "/event/customer | C | 1100 | 40 | 42 exists & 41 exists | customer.create | 1 | c\n"
        "/event/customer | C | 1100 | 40 | 42 exists & 41 not_exists | customer.update | 1 | "
        "c\n");
    RunResult r =
        d.run(eventFlist("/event/customer", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0, kValues));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(d.events().size(), 1u) << r.log;
    auto recs = logRecords(r.log);
    auto count = [&](const std::string& message) { return countContaining(recs, message); };
    EXPECT_EQ(count("READ_OBJ was working properly -> exist"), 2) << r.log;
    EXPECT_EQ(count("the return flist is"), 2) << r.log;
    EXPECT_EQ(count("READ_OBJ was not working properly -> not exist"), 2) << r.log;
}

// The rule rows of sets (event class /event/customer, verb C, no event
// reported) on the event of kValues, at level with traces on or off.
RunResult runSets(const std::vector<std::string>& sets, int level, bool traces) {
    Deployment d;
    if (!traces) d.env.erase("QV_TRACE_FILE");
    std::string rules;
    for (const std::string& set : sets)
        rules += "/event/customer | C | 1100 | 40 | " + set + " | customer.create | 1 | c\n";
    d.settings(rules, defaultConfig("Pw-e2e-5ecret-91", "0.0.0.1 /user/quorvane 99", level));
    RunResult r =
        d.run(eventFlist("/event/customer", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0, kValues));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(d.events().empty()) << rules;
    return r;
}

// What the rows printed on standard output, past the line of its own that
// start-up prints for each settings file.
std::string rowLines(const RunResult& r) {
    const std::string startUpLines = "\n\n";
    EXPECT_EQ(r.out.rfind(startUpLines, 0), 0u) << r.out;
    return r.out.substr(std::min(startUpLines.size(), r.out.size()));
}

int countMessage(const RunResult& r, const std::string& message) {
    return countContaining(logRecords(r.log), message);
}

// The level and traces of the runs below: level 1 without traces decides a
// quiet constraint once and repeats its lines; the others decide each row.
constexpr std::pair<int, bool> kOutputModes[] = {{1, false}, {1, true}, {3, false}};

// Rows of the same constraint set write, each of them, every message and
// every standard output line that the set writes in a row of its own: at
// level 1 without traces (where a quiet constraint is decided once and its
// lines repeated) as at level 3 or with traces.
TEST(Constraints, RowsSharingAConstraintSetEachWriteWhatOneRowWrites) {
    const std::string set = "200;5 contains VIP & 42 exists & 456:9-123;5 contains ABC";
    const char* const messages[] = {"contains string ?", "READ_OBJ was working properly -> exist",
                                    "retrieveValue : ERROR with PIN_FLIST_ELEM_GET",
                                    "constraint not satisfied"};
    for (auto [level, traces] : kOutputModes) {
        SCOPED_TRACE("level " + std::to_string(level) + (traces ? ", traces on" : ""));
        RunResult one = runSets({set}, level, traces);
        RunResult three = runSets({set, set, set}, level, traces);
        const std::string lines = rowLines(one);
        EXPECT_FALSE(lines.empty());
        EXPECT_EQ(rowLines(three), lines + lines + lines);
        for (const char* message : messages) {
            if (level == 1 && countMessage(one, message) == 0) continue;
            EXPECT_EQ(countMessage(three, message), 3 * countMessage(one, message)) << message;
        }
        EXPECT_EQ(countMessage(one, "retrieveValue : ERROR with PIN_FLIST_ELEM_GET"), 1);
    }
}

// Rows of different constraint sets that read the same fields (one value,
// one array element, one missing element) write, together, what each of
// them writes in a row of its own, in row order: the module reads a path
// once for an event where it may, and each row must still print and log
// its own comparisons.
TEST(Constraints, RowsReadingTheSameFieldsEachWriteWhatTheyWriteAlone) {
    const std::vector<std::string> sets = {
        "201;1 >= 3 & 456:2-123;5 contains ABC & 203;3 = 8",
        "201;1 <= 4 & 456:2-123;5 contains ABC",
        "456:9-123;5 contains ABC & 201;1 >= 3",
        "201;1 >= 5 & 456:2-123;5 contains XYZ",
        "203;3 = 7 & 456:9-123;5 contains ABC",
        "200;5 contains VIP & 201;1 > 5",
    };
    const char* const messages[] = {"contains string ?", "constraint not satisfied",
                                    "retrieveValue : ERROR with PIN_FLIST_ELEM_GET"};
    for (auto [level, traces] : kOutputModes) {
        SCOPED_TRACE("level " + std::to_string(level) + (traces ? ", traces on" : ""));
        std::string alone;
        std::vector<RunResult> each;
        for (const std::string& set : sets) {
            each.push_back(runSets({set}, level, traces));
            alone += rowLines(each.back());
        }
        EXPECT_FALSE(alone.empty());
        RunResult together = runSets(sets, level, traces);
        EXPECT_EQ(rowLines(together), alone);
        for (const char* message : messages) {
            int sum = 0;
            for (const RunResult& r : each) sum += countMessage(r, message);
            EXPECT_EQ(countMessage(together, message), sum) << message;
        }
    }
}

// Each event is decided on its own values, however quiet the log: a
// verdict or a value read for one event is never taken for the next, at
// level 0 (where no call writes a message) as at level 1.
TEST(Constraints, EachEventDecidesOnItsOwnValues) {
    for (int level : {0, 1}) {
        SCOPED_TRACE("level " + std::to_string(level));
        Deployment d;
        d.env.erase("QV_TRACE_FILE");
        d.settings(
            "/event/customer | C | 1100 | 40 | 203;3 = 5 | five.x | 1 | c\n"
            "/event/customer | C | 1100 | 40 | 203;3 = 6 | six.x | 1 | c\n",
            defaultConfig("Pw-e2e-5ecret-91", "0.0.0.1 /user/quorvane 99", level));
        auto event = [](int value) {
            return eventFlist("/event/customer", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0,
                              "0 203 ENUM [0] " + std::to_string(value) + "\n");
        };
        RunResult r = d.run(event(5) + event(6) + event(5) + event(7));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names;
        for (const StoredEvent& e : d.events()) names.push_back(e.objName);
        EXPECT_EQ(names, (std::vector<std::string>{"five", "six", "five"})) << r.log;
    }
}

} // namespace
} // namespace qv::test

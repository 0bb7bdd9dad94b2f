// qvrules_test.cpp - the real qvrules binary on scratch settings files:
// the exact diagnostic of each faulty rule line and configuration, the exit
// statuses, and explain agreeing with what cmhost really stores.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "process.h"

namespace {

using qv::test::Deployment;
using qv::test::linesOf;

const std::string kExamples = QV_EXAMPLES_DIR;

using QvrulesRun = qv::test::ProcessResult;

// Runs qvrules with the deployment's environment (QV_PORTAL_PATH its folder,
// the store a file in it) and the given arguments, in the deployment folder.
QvrulesRun runQvrules(const Deployment& d, const std::vector<std::string>& args) {
    // d.env and d.unset are taken as they stand at the call, so a test can change them between two
    // runs of one deployment and the next process sees the change.
    return qv::test::runProcess({QV_QVRULES_PATH, args, d.env, d.unset, d.dir(), ""});
}

// What check must print for the given diagnostics ("LINE: error: ..." of
// the named file), with the summary line and the exit status they make.
struct Expected {
    // Compared whole with standard output, so an extra, missing or reordered diagnostic fails a
    // test as much as a wrong word does.
    std::string out;
    // 2 when there is at least one error, 1 when there are only warnings, 0 when there is neither.
    int status;
};
// The diagnostics already begin with their line number, so putting the path and a colon before one
// gives the printed form: "2: error: x" for p.txt becomes "p.txt:2: error: x". Their order is
// kept, and an empty list leaves just the summary line.
Expected expectedCheck(const std::string& path, const std::vector<std::string>& diagnostics) {
    int errors = 0, warnings = 0;
    std::string out;
    // An entry holding ": error: " counts as an error and anything else as a warning, so the kind
    // written in the table decides both the summary counts and the exit status.
    for (const std::string& d : diagnostics) {
        out += path + ":" + d + "\n";
        (d.find(": error: ") != std::string::npos ? errors : warnings)++;
    }
    // The singular is used for exactly one: no errors and one warning make "0 errors, 1 warning".
    out += std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
           std::to_string(warnings) + (warnings == 1 ? " warning\n" : " warnings\n");
    // Errors outrank warnings: one error and three warnings give 2, and three warnings alone give
    // 1.
    return {out, errors > 0 ? 2 : warnings > 0 ? 1 : 0};
}

// The valid row that the faulty ones vary by a cell or so. The shadowing cases also rely on its
// class, verb, action array and single constraint "40 exists", so changing one of those changes
// what they test.
constexpr const char* kGoodRow = "/event/a | C | 1100 | 40 | 40 exists | a.create | 1 | ok";

// A case gives rule lines and the complete list of diagnostics they must produce. An empty list
// means that check must find nothing at all.
struct RuleCase {
    std::vector<std::string> rows;        // rule lines after a comment line
    std::vector<std::string> diagnostics; // "LINE: error|warning: message"
    // Names the case in a failure message through SCOPED_TRACE, since the cases share the same
    // assertion lines.
    const char* why;
};

// Each case is a whole run of check on its own settings folder, and the complete output is
// compared. A row with one fault must therefore yield that diagnostic and no follow-up ones, while
// a row with two faults lists both in cell order.
TEST(QvrulesCheck, EachFaultyRuleLineGetsItsDiagnostic) {
    // One character over the 63 that a constraint may have. Followed by " exists" the cell has 71
    // characters, still below the cell limit of 127, so the constraint limit is what gets
    // reported.
    const std::string long64(64, '1');
    // One character over the 127 that a cell may have. The reader refuses the line, so no
    // diagnostic about the constraint inside it is expected beside the refusal.
    const std::string cell128(128, 'x');
    const std::vector<RuleCase> cases = {
        {{kGoodRow}, {}, "a good row is clean"},
        {{"/event/a | C | 1100 | 40 | 40 exists | a.create | 1"},
         {"2: error: 7 cells, a rule row has eight (event class | verb | action array | key field | "
          "constraints | object.verb | priority | comment): the missing cells are empty"},
         "a missing cell"},
        {{"/event/a | C | 1100 | 40 | 40 exists | a.create | 1 | ok | more"},
         {"2: error: 9 cells, a rule row has eight (event class | verb | action array | key field | "
          "constraints | object.verb | priority | comment): the cells after the eighth are ignored"},
         "a cell too many"},
        {{"/event/a | c | 1100 | 40 | 40 exists | a.create | 1 | ok"},
         {"2: error: verb letter \"c\" is not C, U or D: verbs are matched with letter case; write \"C\""},
         "a small verb letter gets a hint"},
        {{"/event/a | X | 1100 | 40 | 40 exists | a.create | 1 | ok"},
         {"2: error: verb letter \"X\" is not C, U or D: it never agrees with the action array"},
         "an unknown verb letter"},
        {{"/event/a | C | 11x0 | abc | 40 exists | a.create | 1 | ok"},
         {"2: error: action array field \"11x0\" is not a number (the module reads 11)",
          "2: error: key field \"abc\" is not a number (the module reads 0)"},
         "non-numeric field numbers"},
        {{"/event/a | C | 1100 | 40 | 40 exists | acreate | 1 | ok"},
         {"2: error: object and verb \"acreate\" has no '.': the record's verb is empty"},
         "cell 5 without '.'"},
        {{"/event/a | C | 1100 | 40 | 40 exists | a.b.c | 1 | ok"},
         {"2: warning: object and verb \"a.b.c\" has several '.': the object is \"a\" and the verb \"b.c\""},
         "cell 5 with two '.'"},
        {{"/event/a | C | 1100 | 40 |   | a.create | 1 | ok"},
         {"2: error: an empty constraint set never holds: the row is never reported"},
         "an empty constraint set"},
        {{"/event/a | C | 1100 | 40 | 40  exists | a.create | 1 | ok"},
         {"2: error: constraint 1 \"40  exists\" has two spaces in a row: they make an empty "
          "component, so it has 3 components and never holds"},
         "two spaces make a third component"},
        {{"/event/a | C | 1100 | 40 | 40 | a.create | 1 | ok"},
         {"2: error: constraint 1 \"40\" has 1 component, an existence test has 2 (F exists) and a "
          "comparison 3 (P;T O R): it never holds"},
         "a constraint of one component"},
        {{"/event/a | C | 1100 | 40 | 40 EXISTS | a.create | 1 | ok"},
         {"2: warning: constraint 1 \"40 EXISTS\": unknown keyword \"EXISTS\" (want one of exists "
          "not_exists): the test always holds; keywords are matched with letter case, write \"exists\""},
         "a keyword in capitals always holds"},
        {{"/event/a | C | 1100 | 40 | x40 exists | a.create | 1 | ok"},
         {"2: error: constraint 1 \"x40 exists\": field \"x40\" is not a number"},
         "an existence test on a non-numeric field"},
        {{"/event/a | C | 1100 | 40 | 123;5 EQUAL x | a.create | 1 | ok"},
         {"2: error: constraint 1 \"123;5 EQUAL x\": unknown operator \"EQUAL\" for type code 5 "
          "(want one of equal contains nequal): the comparison never holds; operators are matched "
          "with letter case, write \"equal\""},
         "an operator in capitals"},
        {{"/event/a | C | 1100 | 40 | 123;5 >= x | a.create | 1 | ok"},
         {"2: error: constraint 1 \"123;5 >= x\": unknown operator \">=\" for type code 5 (want one "
          "of equal contains nequal): the comparison never holds; \">=\" compares numbers (type "
          "code 2 or 3)"},
         "a number operator on a text"},
        {{"/event/a | C | 1100 | 40 | 123;1 = 1 | a.create | 1 | ok"},
         {"2: error: constraint 1 \"123;1 = 1\": type code 1 is never examined, the comparison "
          "never holds (numbers are compared with type code 2 or 3)"},
         "type code 1"},
        {{"/event/a | C | 1100 | 40 | 123;7 = 1 | a.create | 1 | ok"},
         {"2: error: constraint 1 \"123;7 = 1\": unknown type code \"7\" (2 or 3 for numbers, 5 "
          "for texts): the comparison never holds"},
         "an unknown type code"},
        {{"/event/a | C | 1100 | 40 | 123 = 1 | a.create | 1 | ok"},
         {"2: error: constraint 1 \"123 = 1\": no ';' between field path and type code in \"123\": "
          "the type code reads as 0, the comparison never holds"},
         "a comparison without ';'"},
        {{"/event/a | C | 1100 | 40 | 7;3 < ten | a.create | 1 | ok"},
         {"2: warning: constraint 1 \"7;3 < ten\": reference \"ten\" is not a number, it reads as 0"},
         "a reference that is no number"},
        {{"/event/a | C | 1100 | 40 | 456-789:1-123;5 equal x | a.create | 1 | ok"},
         {"2: warning: constraint 1 \"456-789:1-123;5 equal x\": field path \"456-789:1-123\": "
          "array 456 has no ':' of its own, so it takes the element id 1 of a later ':'; write "
          "456:0-..."},
         "an array step borrowing a later element id"},
        {{"/event/a | C | 1100 | 40 | 456:x-123;5 equal x | a.create | 1 | ok"},
         {"2: warning: constraint 1 \"456:x-123;5 equal x\": field path \"456:x-123\": array 456 "
          "has no element id after its ':' (element 0 is read)"},
         "a designator that is no number"},
        {{"/event/a | C | 1100 | 40 | 1100:-5-123;5 equal \"x\" | customer.create | 5 | c"},
         {"2: warning: constraint 1 \"1100:-5-123;5 equal \"x\"\": field path \"1100:-5-123\": the "
          "'-' of element id -5 of array 1100 is taken for the step's '-', so the rest of the path "
          "is read from \"5-123\" (a path cannot name a negative element id)"},
         "a negative element id, whose sign ends the array step"},
        {{"/event/a | C | 1100 | 40 | 123:S;5 equal x & 456:2-123:S;5 equal x | a.create | 1 | ok"},
         {"2: warning: constraint 1 \"123:S;5 equal x\": field path \"123:S\": \":S\" without an "
          "array step before it: the path reads as field 123",
          "2: warning: constraint 2 \"456:2-123:S;5 equal x\": field path \"456:2-123:S\": \":S\" "
          "after field 123 names no substructure (a final :S follows an array step without a ':' "
          "of its own, as in 456-123:S): it is not read"},
         "a final :S that no array step reads"},
        {{"/event/a | C | 1100 | 40 | 200;5 equal \"a b | a.create | 1 | ok"},
         {"2: warning: constraint 1 \"200;5 equal \"a b\" has an unmatched '\"': it protects every "
          "later space"},
         "an unmatched quote"},
        {{"/event/a | C | 1100 | 40 | 456:2-123;5 equal x & 456-123:S;5 nequal \"\" & 1200:S-300;5 "
          "equal x & 200;5 contains \"V I\" | a.create | 1 | ok"},
         {},
         "the documented path forms, an empty quoted reference and a quoted space are clean"},
        {{"/event/a | C | 1100 | 40 | 1&2&3&4&5&6&7&8&9&" + long64 + " | a.create | 1 | ok"},
         {"2: error: 10 constraints, at most 8 are read: the row is never selected",
          "2: error: constraint 10 is longer than 63 characters (spaces around it included): the "
          "row is never selected"},
         "too many constraints, counted and measured past the eighth"},
        {{"/event/a | C | 1100 | 40 | 40 exists & | a.create | 1 | ok"},
         {"2: error: constraint 2 is empty (a stray '&'?): it never holds"},
         "a stray '&'"},
        {{"/event/a | C | 1100 | 40 | " + long64 + " exists | a.create | 1 | ok"},
         {"2: error: constraint 1 is longer than 63 characters (spaces around it included): the row "
          "is never selected"},
         "an oversize constraint"},
        {{"/event/a | C | 1100 | 40 | " + cell128 + " | a.create | 1 | ok"},
         {"2: error: cell 5 longer than 127 characters, line refused"},
         "the reader's own refusal, as it words it"},
        {{kGoodRow, "/EVENT/A | C | 1100 | 41 | 7;5 equal b & 40 exists | b.create | 2 | later"},
         {"3: warning: line 2 always wins over this row (same event class, verb and action array, "
          "and each of its constraints is also one of this row's): this row is never reported"},
         "an earlier row with a subset of the constraints shadows"},
        {{"/event/a | C | 1100 | 40 | 40 exists & 7;5 equal b | a.create | 1 | ok",
          "/event/a | C | 1100 | 40 | 40 exists | b.create | 2 | later"},
         {},
         "an earlier row with more constraints does not shadow"},
        {{kGoodRow, "/event/a | U | 1100 | 40 | 40 exists | b.update | 2 | later"},
         {},
         "another verb does not shadow"},
        {{"/event/a | C | 1100 | 40 |  | a.create | 1 | ok",
          "/event/a | C | 1100 | 40 | 40 exists | b.create | 2 | later"},
         {"2: error: an empty constraint set never holds: the row is never reported"},
         "a row that never holds shadows nothing"},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.why);
        // A new deployment for each case, so that no settings file of the case before can
        // influence this one.
        Deployment d;
        std::string rules = "-- rules\n";
        for (const std::string& row : c.rows) rules += row + "\n";
        // No configuration is passed. The one the deployment then has must draw no diagnostics,
        // because they would appear in the compared output.
        d.settings(rules);
        QvrulesRun r = runQvrules(d, {"check", d.dir()});
        Expected want = expectedCheck(d.path("event_code.txt"), c.diagnostics);
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(r.status, want.status);
    }
}

// Comment, blank and refused lines all count towards the line number in a diagnostic, so it
// matches what an editor shows.
TEST(QvrulesCheck, RowsAreNamedByTheirPhysicalLine) {
    Deployment d;
    d.settings("-- header\n\n   -- indented comment\n" + std::string(kGoodRow) + "\n" +
               std::string(3000, 'z') +
               "\n\t\n/event/b | x | 1 | 2 | 40 exists | b.c | 1 | ok\r\n");
    QvrulesRun r = runQvrules(d, {"check", d.dir()});
    EXPECT_EQ(r.out, expectedCheck(d.path("event_code.txt"),
                                   {"5: error: line longer than 2047 characters, refused",
                                    "7: error: verb letter \"x\" is not C, U or D: it never agrees "
                                    "with the action array"})
                         .out);
    // The reader's refusals reach the report without the platform log,
    // which check does not write.
    EXPECT_FALSE(std::filesystem::exists(d.path("cm.pinlog")));
}

// The counterpart of RuleCase for quorvane.cnf, with the text of the whole file instead of
// separate rows.
struct ConfigCase {
    std::string config;
    std::vector<std::string> diagnostics;
    const char* why;
};

// Checks each configuration beside a good rule file: exactly its
// diagnostics, their exit status, and the secret in no output.
void expectConfigDiagnostics(const std::vector<ConfigCase>& cases, const std::string& secret) {
    // The rule file is the same good row in each case, so whatever check reports comes from the
    // configuration.
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.why);
        Deployment d;
        d.settings(std::string(kGoodRow) + "\n", c.config);
        QvrulesRun r = runQvrules(d, {"check", d.dir()});
        Expected want = expectedCheck(d.path("quorvane.cnf"), c.diagnostics);
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(r.status, want.status);
        // Both streams are searched, as a leak into an error message would be as bad as one in the
        // report. The caller has to choose a secret that does not occur in the expected messages
        // or in the folder's path.
        EXPECT_EQ(r.out.find(secret), std::string::npos);
        EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
}

TEST(QvrulesCheck, ConfigurationProblems) {
    const std::string rest =
        "ODBC Name = Q\ndb password = pw\nquorvane id = 0.0.0.1 /user/q 7\n"
        "log level = 1\nlog file = f\n";
    const std::vector<ConfigCase> cases = {
        {"db user = u\n" + rest, {}, "every key, well written"},
        {rest,
         {"0: error: the key \"db user\" is missing: start-up stops at the first missing key, no "
          "rule is read and no event is reported"},
         "a missing key"},
        {"Db User = u\n" + rest,
         {"1: error: key \"Db User\" is not \"db user\" (keys are matched exactly, letter case and "
          "spaces included; did you mean \"db user\"?): start-up stops at the first missing key, "
          "no rule is read and no event is reported"},
         "a key in other letter case"},
        {"db user = u\n" + rest + "db user = v\n",
         {"7: warning: key \"db user\" is already set at line 1: the first line wins, this one is "
          "ignored"},
         "a duplicate key"},
        {"db user = u\n" + rest + "quorvane id = x\n",
         {"7: warning: key \"quorvane id\" is already set at line 4: the first line wins, this one "
          "is ignored"},
         "a later, wrong duplicate is not judged"},
        {"db user = u\nODBC Name = Q\ndb password = pw\nquorvane id = 0.0.0.1 /user/q 7 2\n"
         "log level = high\nlog file = f\n",
         {"4: error: quorvane id \"0.0.0.1 /user/q 7 2\" holds a revision: the user's shortened "
          "POID text has three items, so it never matches and no event is dropped; write "
          "\"0.0.0.1 /user/q 7\"",
          "5: error: log level \"high\" is not a number: the module reads it as 0"},
         "a quorvane id with revision and a log level that is no number"},
        {"db user = u\nODBC Name = Q\ndb password = pw\nquorvane id = /user/q 7\nlog level = 3\n"
         "log file = f\n",
         {"4: error: quorvane id \"/user/q 7\" is not a shortened POID text \"DB /TYPE ID\" (a POID "
          "is DB TYPE ID [REV], found 2 items): no event of the integration's own user is dropped"},
         "a quorvane id that is no POID text"},
        {"db user = u\nODBC Name = Q\ndb password = pw=secret\nquorvane id = 0.0.0.1  /user/q 7\n"
         "log level = 3\nlog file = f\n",
         {"3: warning: a value cannot hold '=': for key \"db password\" everything from the second "
          "'=' on is ignored",
          "4: error: quorvane id \"0.0.0.1  /user/q 7\" never equals the user's shortened POID "
          "text, which is written \"0.0.0.1 /user/q 7\""},
         "a cut value (the password not shown) and a doubled space in the quorvane id"},
    };
    // In this table the word stands in the case "pw=secret", where it is the part cut off at the
    // second '='. The diagnostic has to mention the cut without quoting the value.
    expectConfigDiagnostics(cases, "secret");
}

// A key the module does not know gets a warning, with the known key it was
// most likely meant to be; where that key is then missing, the error that
// start-up stops names the line instead. No value, and no text of a line
// without '=', is ever printed.
TEST(QvrulesCheck, UnknownKeysAreNamedWithoutTheirValues) {
    // Unlike any key, message or path, so finding it in the output can only mean that a value or
    // the text of a line was printed.
    const std::string secret = "Typo-5ecret-Pw-4711";
    const std::string keys =
        "ODBC Name = Q\ndb user = u\nquorvane id = 0.0.0.1 /user/q 7\nlog level = 1\n"
        "log file = f\n";
    const std::string all = keys + "db password = pw\n";
    // Shared by the cases whose line has no '='. The text of such a line is withheld even when it
    // looks harmless, because check cannot tell whether it holds the password.
    const std::string noText =
        "warning: this line has no '=', so it sets no key (its text is not shown: it may hold the "
        "password): the module ignores it";
    const std::string stops =
        ": start-up stops at the first missing key, no rule is read and no event is reported";
    const std::vector<ConfigCase> cases = {
        {all + "db pasword = " + secret + "\n",
         {"7: warning: unknown key \"db pasword\": the module ignores it; did you mean \"db "
          "password\"?"},
         "a misspelt key"},
        {all + "DB User = " + secret + "\n",
         {"7: warning: unknown key \"DB User\": the module ignores it; did you mean \"db "
          "user\"?"},
         "a known key in other letter case"},
        {"\xEF\xBB\xBF"
         "db password = " +
             secret + "\n" + all,
         {"1: warning: unknown key \"\\xEF\\xBB\\xBFdb password\": the module ignores it; it "
          "begins with a byte-order mark, save the file without one; did you mean \"db "
          "password\"?"},
         "a byte-order mark before the key, shown escaped"},
        {all + "db password: " + secret + "\ndb password: " + secret + "\n",
         {"7: " + noText + "; did you mean \"db password = ...\"?",
          "8: " + noText + "; did you mean \"db password = ...\"?"},
         "a colon for '=', twice: not reported as a duplicate key, which would show it"},
        {all + "db password " + secret + "\n",
         {"7: " + noText + "; did you mean \"db password = ...\"?"},
         "a key and its value without '='"},
        {all + secret + "\n", {"7: " + noText}, "a line of the password alone"},
        {all + "timeout = 30\n",
         {"7: warning: unknown key \"timeout\": the module ignores it"},
         "a key near no known key"},
        {keys + "db pasword = " + secret + "\n",
         {"6: error: key \"db pasword\" is not \"db password\" (keys are matched exactly, letter "
          "case and spaces included; did you mean \"db password\"?)" +
          stops},
         "a misspelt key in place of the real one"},
        {keys + "db password: " + secret + "\n",
         {"6: error: this line has no '=', so it sets no key (its text is not shown: it may hold "
          "the password); did you mean \"db password = ...\"?" +
          stops},
         "a colon in place of the real key's '='"},
    };
    expectConfigDiagnostics(cases, secret);
}

// Without a folder argument, check looks for the settings along QV_PORTAL_PATH.
TEST(QvrulesCheck, FindsTheDirectoryAlongThePortalPath) {
    Deployment d;
    d.settings("/event/a | C | 1100 | 40 | 40 exists | a.create | 1\n");
    // The first entry does not exist and must be passed over. The second ends in a slash, which
    // must not show up as a doubled slash in the printed path.
    d.env["QV_PORTAL_PATH"] = d.path("absent") + ":" + d.dir() + "/";
    QvrulesRun r = runQvrules(d, {"check"});
    EXPECT_EQ(r.status, 2);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the diagnostic to the table above.
    EXPECT_EQ(r.out.rfind(d.path("event_code.txt") + ":1: error: 7 cells", 0), 0u) << r.out;

    // The variable is still in d.env from the first run, so this run also relies on d.unset taking
    // effect over d.env.
    d.unset.push_back("QV_PORTAL_PATH");
    r = runQvrules(d, {"check"});
    EXPECT_EQ(r.status, 2);
    // Status 2 is also what rule errors give. The empty report and the message on standard error
    // tell the two situations apart.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("QV_PORTAL_PATH is not set"), std::string::npos) << r.err;
}

TEST(QvrulesCheck, UnreadableFilesAreErrors) {
    Deployment d;
    // Only the configuration is written. It has to be good, so that the rule file is the one thing
    // check complains about.
    d.write("quorvane.cnf", qv::test::defaultConfig());
    struct Case {
        bool directory; // a directory in the file's place: it opens, then fails at its first read
        // The system's own wording for the two errors, which check puts in parentheses.
        const char* reason;
    };
    // The order matters because both cases use one deployment: the file has to be missing in the
    // first, and the folder made for the second stays in place afterwards.
    for (const Case& c : {Case{false, "No such file or directory"}, Case{true, "Is a directory"}}) {
        SCOPED_TRACE(c.reason);
        if (c.directory) std::filesystem::create_directory(d.path("event_code.txt"));
        QvrulesRun r = runQvrules(d, {"check", d.dir()});
        EXPECT_EQ(r.out, expectedCheck(d.path("event_code.txt"),
                                       {std::string("0: error: cannot be read (") + c.reason +
                                        "): the rule table is empty, no event is reported"})
                             .out);
        EXPECT_EQ(r.status, 2);
    }
}

TEST(QvrulesCheck, ShippedExamplesAreClean) {
    // Supplies just the environment and the working folder. The settings that are checked are
    // those in kExamples.
    Deployment d;
    QvrulesRun r = runQvrules(d, {"check", kExamples});
    EXPECT_EQ(r.out, "0 errors, 0 warnings\n");
    EXPECT_EQ(r.status, 0);
}

// ---- explain ------------------------------------------------------------------

struct Reported {
    // The priority is kept as text like the rest, so a record is compared exactly as it was
    // printed or stored, without any conversion.
    std::string objName, objKey, objVerb, priority, comment;
    // Lets EXPECT_EQ compare whole vectors of records, which checks their number and order along
    // with their contents.
    bool operator==(const Reported&) const = default;
};

// The records of explain's "  reported: FILE:LINE: objName=|..| objKey=|..|
// objVerb=|..| priority=|..| comment=|..|" lines.
std::vector<Reported> reportedLines(const std::string& out) {
    // Each label after the first begins with the bar that closes the value before it, so a value
    // is simply the text between two labels. "objName=|x| objKey=|| objVerb=|delete|" gives "x",
    // an empty text and "delete". Empty values are therefore kept, and a single bar inside a value
    // does not end it.
    const std::vector<std::string> labels = {"objName=|", "| objKey=|", "| objVerb=|",
                                             "| priority=|", "| comment=|"};
    std::vector<Reported> found;
    for (const std::string& l : linesOf(out)) {
        // The prefix test comes first and is false for an empty line, so back() is never called on
        // one. A line that does not end in a bar is skipped without a failure here; the caller
        // then sees one record too few.
        if (l.rfind("  reported: ", 0) != 0 || l.back() != '|') continue;
        std::vector<std::string> values;
        std::size_t pos = l.find(labels[0]);
        // A label that is not found sets pos to npos and ends the loop, which leaves fewer values
        // than labels for the check below.
        for (std::size_t i = 0; i < labels.size() && pos != std::string::npos; ++i) {
            std::size_t begin = pos + labels[i].size();
            // The last value has no label after it, so it ends at the final character of the line,
            // which is known to be a bar.
            pos = i + 1 < labels.size() ? l.find(labels[i + 1], begin) : l.size() - 1;
            if (pos != std::string::npos) values.push_back(l.substr(begin, pos - begin));
        }
        // A changed output format becomes a visible failure here, instead of a record that is
        // quietly left out.
        if (values.size() == labels.size())
            found.push_back({values[0], values[1], values[2], values[3], values[4]});
        else
            ADD_FAILURE() << "a reported line of another form: " << l;
    }
    return found;
}

// Brings the stored events into the form that reportedLines returns, in the order in which the
// deployment lists them, so that the two vectors can be compared directly.
std::vector<Reported> storedEvents(const Deployment& d) {
    std::vector<Reported> stored;
    for (const auto& e : d.events())
        stored.push_back({e.objName, e.objKey, e.objVerb, e.priority, e.comment});
    return stored;
}

// explain and cmhost on the same settings and events: explain's reported
// records are what cmhost stores, in the same order, and explain stores
// nothing.
void expectAgreement(Deployment& d, const std::vector<std::string>& inputArgs,
                     std::size_t wantReported) {
    // cmhost runs first with exactly the arguments explain gets later, and its result is the
    // reference.
    qv::test::RunResult host = d.runArgs(inputArgs);
    // Status 1 is accepted as well as 0, and anything higher ends the comparison. A failed ASSERT
    // leaves only this helper, so the calling test still carries on with its next statement.
    ASSERT_LE(host.status, 1) << host.err;
    // Read before the store setting is changed below, so the records are the ones cmhost has just
    // written.
    std::vector<Reported> stored = storedEvents(d);

    // Points explain at a store that does not exist yet; if the file is there afterwards, explain
    // has written something. The setting stays in d.env after the helper returns and applies to
    // the later runs of the same test.
    d.env["QV_EVENT_STORE"] = "sqlite:" + d.path("explain.db");
    std::vector<std::string> args = {"explain"};
    args.insert(args.end(), inputArgs.begin(), inputArgs.end());
    QvrulesRun r = runQvrules(d, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reportedLines(r.out), stored) << r.out;
    // Two empty lists would agree as well. The expected count makes sure that events really were
    // reported.
    EXPECT_EQ(stored.size(), wantReported);
    EXPECT_FALSE(std::filesystem::exists(d.path("explain.db")));
}

// The folder of examples replaces the deployment's own settings, while the store remains in the
// deployment. Five of the eight events are reported.
TEST(QvrulesExplain, AgreesWithWhatCmhostStoresForTheShippedExamples) {
    Deployment d;
    d.env["QV_PORTAL_PATH"] = kExamples;
    expectAgreement(d, {"--objects", kExamples + "/objects.txt", kExamples + "/events.flist"}, 5);
}

// First the results of the two programs are compared, then the same input is explained once more
// to check the reasons given for single decisions.
TEST(QvrulesExplain, AgreesWithCmhostOnHarderCases) {
    Deployment d;
    d.settings(
        "-- rules\n"
        "/event/x | C | 1100 | 41 | 41 exists | x.create | 1 | created\n"
        "/EVENT/X | D | 1100 | 41 | 200;5 contains \"V I\" | x.delete | 2 | key absent\n"
        "/event/x | U | 1100 | 41 | 41 not_exists | x.update | 3 | many elements\n");
    // Account 42 is the only object that can be found. The third event names account 43, which
    // makes "41 exists" fail and "41 not_exists" hold.
    d.write("objects.txt", "0.0.0.1 /account 42\n");
    d.write("events.flist",
            // reported by line 2: the object exists
            qv::test::eventFlist("/event/x", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0,
                                 "0 41 POID [0] 0.0.0.1 /account 42 1\n") +
                "\n" +
                // class in other case, delete, key field 41 absent
                qv::test::eventFlist("/event/x", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 1,
                                     "0 200 STR [0] \"a V I b\"\n") +
                "\n" +
                // three elements: no verb check, the object does not exist
                qv::test::eventFlist("/event/x", "0.0.0.1 /user/clerk 2 1", 1100, {0, 1, 2}, 0,
                                     "0 41 POID [0] 0.0.0.1 /account 43 1\n") +
                "\n" +
                // the integration's own user
                qv::test::eventFlist("/event/x", "0.0.0.1 /user/quorvane 99 4", 1100, {1}, 0));
    expectAgreement(d, {"--objects", d.path("objects.txt"), d.path("events.flist")}, 3);

    QvrulesRun r =
        runQvrules(d, {"explain", "--objects", d.path("objects.txt"), d.path("events.flist")});
    const std::string rules = d.path("event_code.txt");
    for (const std::string& want : std::vector<std::string>{
             "  step 4: " + rules + ":3: kept: the action array gives the verb D",
             "  step 4: " + rules + ":3: dropped: the action array gives the verb C",
             "  step 5: " + rules +
                 ":2: dropped: the constraint |41 exists| does not hold: the read did not find "
                 "the object 0.0.0.1 /account 43 (field 41)",
             "  step 4: " + rules +
                 ":4: kept: its action array has more than two elements: no verb check",
             "  reported: " + rules +
                 ":3: objName=|x| objKey=|| objVerb=|delete| priority=|2| comment=|key absent|",
             "  not reported: made by the integration's own user (0.0.0.1 /user/quorvane 99)",
         }) {
        // The added line break requires the explanation to end there, so further words after the
        // expected reason would fail.
        EXPECT_NE(r.out.find(want + "\n"), std::string::npos) << want << "\n" << r.out;
    }
    // Matched only up to the position, whose text is not fixed by this test.
    EXPECT_NE(r.out.find("  the opcode leaves an error for the host (set at "), std::string::npos);
}

// Two different causes leave the module without rows, and explain must tell them apart in its
// note, its exit status and its message on standard error.
TEST(QvrulesExplain, SaysWhyTheModuleHasNoRuleRow) {
    struct Case {
        // The note is the wording in parentheses in the first line of the report. It also names
        // the case in a failure.
        std::string rules, config, note;
        int status;        // a start-up that stopped fails the run
        std::string cause; // what the module's status says, after the deployment's folder
    };
    // In the first case the configuration sets nothing but "ODBC Name", so start-up stops at "db
    // user" and the run fails with 2. In the second the settings are readable and the rule file
    // holds just a comment: no event can be reported, but the run itself succeeds with 0.
    const std::vector<Case> cases = {
        {std::string(kGoodRow) + "\n", "ODBC Name = Q\n",
         "start-up stopped before reading the rule file", 2,
         "the key \"db user\" is missing from {dir}/quorvane.cnf"},
        {"-- no rows\n", qv::test::defaultConfig(), "the rule file holds none or cannot be read",
         0, "the rule file {dir}/event_code.txt holds no rule row."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        Deployment d;
        d.settings(c.rules, c.config);
        // The event is of the class used in kGoodRow, so in the first case it goes unreported
        // because start-up stopped and not because no row fits its class.
        d.write("event.flist",
                qv::test::eventFlist("/event/a", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0));
        QvrulesRun r = runQvrules(d, {"explain", d.path("event.flist")});
        // The note has to be the very first line, before any event is explained.
        EXPECT_EQ(r.out.rfind(
                      "note: the module has no rule row (" + c.note + "); see qvrules check\n", 0),
                  0u)
            << r.out;
        EXPECT_EQ(r.status, c.status) << r.err;
        // Said on standard error in the module's words; the log it refers to
        // was discarded, so the line says how to keep it.
        std::string cause = c.cause;
        // The folder is known only once the deployment exists, so the table holds the five
        // characters "{dir}" in its place. Each cause has to contain them, since replace throws if
        // find returns npos.
        cause.replace(cause.find("{dir}"), 5, d.dir());
        EXPECT_NE(r.err.find("qvrules: the module records no event: its start-up stopped: " +
                             cause),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Give --log PATH to keep the module's log"), std::string::npos)
            << r.err;
        // With a log file given, the advice to use --log gives way to the path of the log that was
        // kept.
        QvrulesRun logged =
            runQvrules(d, {"explain", "--log", d.path("m.log"), d.path("event.flist")});
        EXPECT_NE(logged.err.find("See the module's log " + d.path("m.log")), std::string::npos)
            << logged.err;
    }
}

// The whole input is parsed before anything is explained, so an error in it leaves standard output
// empty.
TEST(QvrulesExplain, SyntaxErrorStopsBeforeAnyEvent) {
    Deployment d;
    // The rules are good, which leaves the event file as the only reason for status 2.
    d.settings(std::string(kGoodRow) + "\n");
    d.write("bad.flist",
            "# comment\n0 PIN_FLD_POID POID [0] 0.0.0.1 /event/a 1 0\n0 40 BOGUS [0] 1\n");
    QvrulesRun r = runQvrules(d, {"explain", d.path("bad.flist")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("qvrules: " + d.path("bad.flist") + ":3: ", 0), 0u) << r.err;
}

// The shipped examples counted by hand: rows 5, 7, 11 and 13 each see one
// event of their class and report it; row 9 sees events 4 and 5 and reports
// 5 (status 10, not 5); event 3 is the integration's own, event 8 of no
// rule's class.
TEST(QvrulesExplain, SummaryCountsTheShippedExamples) {
    Deployment d;
    d.env["QV_PORTAL_PATH"] = kExamples;
    QvrulesRun r = runQvrules(d, {"explain", "--brief", "--summary", "--objects",
                                  kExamples + "/objects.txt", kExamples + "/events.flist"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string rules = kExamples + "/event_code.txt", events = kExamples + "/events.flist";
    std::vector<std::string> out = linesOf(r.out);
    // Eight events, the summary line, a heading, five rows, the line on rows no event reached, and
    // four lines of reasons make 20. The assertion is fatal because the fixed indexes below would
    // otherwise read past the end.
    ASSERT_EQ(out.size(), 20u) << r.out;
    // With --brief an event takes one line, so event N is at index N - 1.
    EXPECT_EQ(out[0], "event 1: " + events + ":2: reported by " + rules +
                          ":5: objName=|account| objKey=|0.0.0.1 /account 42| objVerb=|create| "
                          "priority=|1| comment=|account created|");
    EXPECT_EQ(out[2],
              "event 3: " + events + ":20: not reported: made by the integration's own user");
    EXPECT_EQ(out[3], "event 4: " + events +
                          ":31: not reported: every row left dropped at step 5 (constraints)");
    EXPECT_EQ(out[7], "event 8: " + events + ":69: not reported: no rule row of its class");
    EXPECT_EQ(out[8], "summary: 8 events, 5 reported, 3 not reported");
    const int counts[][4] = {{1, 1, 1, 1}, {1, 1, 1, 1}, {2, 2, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
    const int ruleLines[] = {5, 7, 9, 11, 13};
    for (int i = 0; i < 5; ++i) {
        // Index 9 is the heading of the table, so the rows start at 10.
        std::istringstream row(out[10 + static_cast<std::size_t>(i)]);
        std::string place;
        int c[4] = {};
        // Splits at white space, so the alignment of the columns does not matter, but the path of
        // the examples must not contain a space. A count that is missing or not a number leaves a
        // zero and fails the comparison.
        row >> place >> c[0] >> c[1] >> c[2] >> c[3];
        EXPECT_EQ(place, rules + ":" + std::to_string(ruleLines[i]));
        // Arrays cannot be compared by value with EXPECT_EQ. As vectors they can, and a failure
        // prints all four counts.
        EXPECT_EQ(std::vector<int>(c, c + 4), std::vector<int>(counts[i], counts[i] + 4)) << place;
    }
    EXPECT_EQ(out[15], "rows no event reached (no event of their class): none");
    // The three reasons add up to the three events not reported in the summary line: 8 - 5 = 3.
    EXPECT_EQ(std::vector<std::string>(out.begin() + 16, out.end()),
              (std::vector<std::string>{
                  "events not reported, by reason:", "  1: made by the integration's own user",
                  "  1: every row left dropped at step 5 (constraints)",
                  "  1: no rule row of its class"}));
}

// The counterpart of "none" in the test before: a row whose class no event has is listed by its
// position.
TEST(QvrulesExplain, SummaryListsTheRowsNoEventReached) {
    Deployment d;
    d.settings(std::string(kGoodRow) +
               "\n/event/never | C | 1100 | 40 | 40 exists | n.c | 1 | x\n");
    d.write("event.flist",
            qv::test::eventFlist("/event/a", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0));
    QvrulesRun r = runQvrules(d, {"explain", "--summary", d.path("event.flist")});
    EXPECT_NE(r.out.find("rows no event reached (no event of their class): \n  " +
                         d.path("event_code.txt") + ":2\n"),
              std::string::npos)
        << r.out;
}

// A log written by cmhost can serve as the input in place of the event file, and must lead to the
// same decisions.
TEST(QvrulesExplain, ExplainsTheInputsOfALevel3Log) {
    Deployment d;
    d.env["QV_PORTAL_PATH"] = kExamples;
    qv::test::RunResult host =
        d.runArgs({"--objects", kExamples + "/objects.txt", kExamples + "/events.flist"});
    ASSERT_EQ(host.status, 0) << host.err;
    // The log of the real run is saved under a new name, so that explain reads a finished file.
    d.write("host.pinlog", host.log);
    QvrulesRun fromLog = runQvrules(d, {"explain", "--objects", kExamples + "/objects.txt",
                                        "--from-log", d.path("host.pinlog")});
    ASSERT_EQ(fromLog.status, 0) << fromLog.err;
    // The store was not redirected in this test and is read after explain has run, so a record
    // that explain added to it would show up as a difference too.
    EXPECT_EQ(reportedLines(fromLog.out), storedEvents(d));
    // An event is located by the log file it was read from. The line is left open, since it
    // depends on what else was logged.
    EXPECT_NE(fromLog.out.find("event 1: " + d.path("host.pinlog") + ":"), std::string::npos);

    // Read while the decisions are logged to it, the log would never end.
    QvrulesRun intoItself = runQvrules(
        d, {"explain", "--from-log", d.path("host.pinlog"), "--log", d.path("host.pinlog")});
    EXPECT_EQ(intoItself.status, 2);
    // The message names both paths, which are the same here, and it must be all that standard
    // error holds.
    EXPECT_EQ(intoItself.err, "qvrules: the log " + d.path("host.pinlog") +
                                  " is the replayed log " + d.path("host.pinlog") + "\n");
}

// A dropped row is explained with what the step found in the event: a missing element, a missing
// field or the value that was there.
TEST(QvrulesExplain, DroppedRowsSayWhatTheStepRead) {
    Deployment d;
    // One row for each class, so an event meets a single row and the explanation searched for can
    // only be about that one.
    d.settings(
        "/event/a | C | 1100 | 40 | 1100:3-124;3 >= 1 | a.create | 1 | ok\n"
        "/event/b | C | 1100 | 40 | 41 exists | b.create | 1 | ok\n"
        "/event/c | C | 1100 | 40 | 200;5 equal b | c.create | 1 | ok\n");
    const std::string clerk = "0.0.0.1 /user/clerk 2 1";
    struct Case {
        std::string event, explanation;
    };
    // The first three cases go one step further each time. Element 5 alone is neither 1 nor 0, so
    // the row falls at the action array. Elements 0, 1 and 2 are more than two, so there is no
    // verb check, and the constraint finds no element 3. With 0, 1 and 3 the element is there but
    // has no field 124, and type code 3 is shown as ENUM.
    const Case cases[] = {
        {qv::test::eventFlist("/event/a", clerk, 1100, {5}, 0),
         "dropped: the element id field of its one-element action array is unreadable: no "
         "element 1 or 0 in array 1100"},
        {qv::test::eventFlist("/event/a", clerk, 1100, {0, 1, 2}, 0),
         "dropped: the constraint |1100:3-124;3 >= 1| does not hold: no element 3 in array 1100"},
        {qv::test::eventFlist("/event/a", clerk, 1100, {0, 1, 3}, 0),
         "dropped: the constraint |1100:3-124;3 >= 1| does not hold: no field 124 of type ENUM "
         "at 1100:3-124"},
        {qv::test::eventFlist("/event/b", clerk, 1100, {0}, 0),
         "dropped: the constraint |41 exists| does not hold: the event has no POID field 41"},
        {qv::test::eventFlist("/event/c", clerk, 1100, {0}, 0, "0 200 STR [0] \"a\"\n"),
         "dropped: the constraint |200;5 equal b| does not hold: the value at 200 is |a|"},
    };
    for (const Case& c : cases) {
        // The event file is overwritten for each case while the rules stay the same.
        d.write("event.flist", c.event);
        QvrulesRun r = runQvrules(d, {"explain", d.path("event.flist")});
        EXPECT_NE(r.out.find(": " + c.explanation + "\n"), std::string::npos)
            << c.explanation << "\n"
            << r.out;
    }
}

// ---- diff ---------------------------------------------------------------------

TEST(QvrulesDiff, ListsTheEventsWhoseOutcomeChanges) {
    Deployment d;
    // The new rule set: row 5 reports another priority, and row 9's status
    // bound is lowered so that event 4 (status 5) is reported too; row 7 only
    // moves down a line, which changes no outcome.
    std::string rules = qv::test::readFile(kExamples + "/event_code.txt");
    // Replaces the first occurrence only. A failed ASSERT leaves just the lambda, so the text then
    // stays as it was and the test goes on with unchanged rules.
    auto replace = [&rules](const std::string& from, const std::string& to) {
        std::size_t at = rules.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        rules.replace(at, from.size(), to);
    };
    replace("| account.create | 1 |", "| account.create | 4 |");
    replace("1100:1-124;3 >= 10", "1100:1-124;3 >= 5");
    // The inserted line moves the rows below it down by one, so the old row 9 is row 10 in the new
    // file. Row 5 stands above it and keeps its number.
    replace("-- A changed name", "--\n-- A changed name");
    d.write("new/event_code.txt", rules);
    d.write("new/quorvane.cnf", qv::test::readFile(kExamples + "/quorvane.cnf"));
    const std::string objects = kExamples + "/objects.txt", events = kExamples + "/events.flist";

    // The first folder is the old side and the second the new one. Status 1 means that at least
    // one outcome differs, as with the common diff tool.
    QvrulesRun r = runQvrules(d, {"diff", kExamples, d.path("new"), "--objects", objects, events});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string oldRules = kExamples + "/event_code.txt",
                      newRules = d.path("new/event_code.txt");
    EXPECT_EQ(r.out, "event 1: " + events +
                         ":2: class /event/customer/create\n"
                         "  old: reported by " +
                         oldRules +
                         ":5: objName=|account| objKey=|0.0.0.1 "
                         "/account 42| objVerb=|create| priority=|1| comment=|account created|\n"
                         "  new: reported by " +
                         newRules +
                         ":5: objName=|account| objKey=|0.0.0.1 "
                         "/account 42| objVerb=|create| priority=|4| comment=|account created|\n"
                         "event 4: " +
                         events +
                         ":31: class /event/customer/status\n"
                         "  old: not reported: every row left dropped at step 5 (constraints)\n"
                         "  new: reported by " +
                         newRules +
                         ":10: objName=|account| objKey=|0.0.0.1 "
                         "/account 43| objVerb=|update| priority=|2| comment=|status raised|\n"
                         "2 of 8 events change\n");

    // Comparing a folder with itself gives the status and the closing line of a run without
    // differences.
    QvrulesRun same = runQvrules(d, {"diff", kExamples, kExamples, "--objects", objects, events});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "0 of 8 events change\n");

    QvrulesRun summed =
        runQvrules(d, {"diff", "--summary", kExamples, d.path("new"), "--objects", objects, events});
    EXPECT_EQ(summed.status, 1) << summed.err;
    EXPECT_NE(summed.out.find("2 of 8 events change\n"
                              "changed events by the row that reported them:\n"
                              "  old " +
                              oldRules +
                              ":5: 1 event\n"
                              "  old (no row, not reported): 1 event\n"
                              "  new " +
                              newRules + ":5: 1 event\n  new " + newRules + ":10: 1 event\n"),
              std::string::npos)
        << summed.out;

    // Settings that are not a directory are named as such, before any
    // start-up.
    const struct {
        std::string dir, message;
    } notDirectories[] = {
        {d.path("absent"), ": cannot use it as a settings directory: No such file or directory"},
        {events, ": is not a directory"},
    };
    // One path does not exist and the other is the event file, so both ways of not being a folder
    // are covered, each with its own message and nothing on standard output.
    for (const auto& c : notDirectories) {
        QvrulesRun broken = runQvrules(d, {"diff", kExamples, c.dir, events});
        EXPECT_EQ(broken.status, 2);
        EXPECT_EQ(broken.out, "");
        EXPECT_NE(broken.err.find("qvrules: " + c.dir + c.message), std::string::npos)
            << broken.err;
    }

    // A rule set that check rejects is still decided, after its errors.
    d.write("bad/event_code.txt", rules + "/event/x | Q | 1100 | 40 | 40 exists | a.b | 1 | c\n");
    d.write("bad/quorvane.cnf", qv::test::readFile(kExamples + "/quorvane.cnf"));
    QvrulesRun rejected = runQvrules(d, {"diff", kExamples, d.path("bad"), events});
    // The outcome still decides the status: 1 for changed events, and not the 2 that check gives
    // for the same rules.
    EXPECT_EQ(rejected.status, 1) << rejected.err;
    // The error count and the position come before the list of events, so a reader meets the
    // warning about the rules first.
    EXPECT_EQ(rejected.out.rfind(d.path("bad") +
                                     ": qvrules check finds 1 error; the module decides with these "
                                     "rules as they are:\n  " +
                                     d.path("bad/event_code.txt") + ":",
                                 0),
              0u)
        << rejected.out;

    // A side whose start-up stops is refused in the module's words.
    d.write("nokey/event_code.txt", rules);
    // The rules are usable but "db user" is missing. Without a started module there are no
    // decisions to compare, so diff gives up with 2.
    d.write("nokey/quorvane.cnf", "ODBC Name = Q\n");
    QvrulesRun stopped = runQvrules(d, {"diff", kExamples, d.path("nokey"), events});
    EXPECT_EQ(stopped.status, 2);
    EXPECT_NE(stopped.err.find("qvrules: " + d.path("nokey") +
                               ": start-up stopped before reading the rule file: the key \"db "
                               "user\" is missing from " +
                               d.path("nokey") + "/quorvane.cnf (keys are matched exactly, letter "
                               "case included) (see qvrules check " + d.path("nokey") + ")\n"),
              std::string::npos)
        << stopped.err;
}

// The check of each side discards the platform log and the traces; the two
// passes after it log and trace every event all the same, each as explain
// does with those rules (what differs is only the time stamps and process
// ids).
TEST(QvrulesDiff, LogsAndTracesBothSidesAfterCheckingThem) {
    Deployment d;
    d.env["QV_PORTAL_PATH"] = kExamples;
    const std::string objects = kExamples + "/objects.txt", events = kExamples + "/events.flist";
    // The log's records and the trace lines, without their time stamps and
    // process ids, one a line.
    struct Records {
        std::string log, traces;
    };
    // Expects the log and the traces of a run under one base name: "explain" stands for
    // explain.log and explain.traces.
    auto recordsOf = [&d](const std::string& name) {
        Records r;
        for (const qv::test::LogRecord& record :
             qv::test::logRecords(qv::test::readFile(d.path(name + ".log")))) {
            r.log += record.level + (" " + record.site) + " " + record.message + "\n";
        }
        // A trace line is "TIME PID TEXT".
        for (const std::string& line : linesOf(qv::test::readFile(d.path(name + ".traces")))) {
            // Finds the second space and keeps what follows. In a line without a space the first
            // search returns npos, adding 1 wraps to 0, and the second search fails as well, so
            // the line is kept whole.
            std::size_t text = line.find(' ', line.find(' ') + 1);
            r.traces += (text == std::string::npos ? line : line.substr(text + 1)) + "\n";
        }
        return r;
    };
    // Set before each run, so that the two commands write separate trace files and neither adds to
    // the other's.
    d.env["QV_TRACE_FILE"] = d.path("explain.traces");
    QvrulesRun explained =
        runQvrules(d, {"explain", "--log", d.path("explain.log"), "--objects", objects, events});
    ASSERT_EQ(explained.status, 0) << explained.err;
    d.env["QV_TRACE_FILE"] = d.path("diff.traces");
    // The same folder is given for both sides, so the two passes must make the same decisions and
    // leave the same records.
    QvrulesRun diffed = runQvrules(
        d, {"diff", kExamples, kExamples, "--log", d.path("diff.log"), "--objects", objects, events});
    ASSERT_EQ(diffed.status, 0) << diffed.err;

    Records once = recordsOf("explain"), twice = recordsOf("diff");
    // Two empty texts would also satisfy the comparison below, so both recordings must first be
    // shown to hold something.
    ASSERT_FALSE(once.log.empty());
    ASSERT_FALSE(once.traces.empty());
    // Exactly twice the text of one explain run: the old side passes over all events before the
    // new side begins, and the check of the settings adds no record of its own.
    EXPECT_EQ(twice.log, once.log + once.log);
    EXPECT_EQ(twice.traces, once.traces + once.traces);
}

} // namespace

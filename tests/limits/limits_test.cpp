// The limits of the module's fixed buffers as a user meets them, end to end
// through cmhost: every input beyond a limit is refused or bounded with a
// visible message (settings lines by file and line), and the run stores
// exactly what the table says.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e.h"

namespace qv::test {
namespace {

// Each test builds a table of cases just below and just above one limit, and a shared checker
// plays them one by one. A case first prepares a new deployment (settings files, environment or
// the store's counter), then sends one event text through the host program. The outcome is read
// back from exit status, log, output streams and the event table. The small text builders produce
// inputs of an exact length or count, so the expected numbers in the messages depend on the fixed
// row order and cell layout they write.
const std::string kClerk = "0.0.0.1 /user/clerk 2 1";
const std::string kAccountKey = "0.0.0.1 /account 42";
// The oversized password in the settings test starts with this text, so looking for this shorter
// text also finds a copy that was cut somewhere behind it.
const std::string kPassword = "Pw-limits-5ecret-73";
const std::string kPasswordLine = "db password = " + kPassword;

std::string text(std::size_t n, char c) {
    return std::string(n, c);
}

// The joint goes between pieces only, never before the first or after the last: three pieces "a"
// with joint "-" give "a-a-a". Zero times gives an empty text.
std::string repeat(const std::string& piece, int times, const std::string& joint = "") {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i > 0 ? joint : "") + piece;
    return out;
}

// ---- settings -----------------------------------------------------------------

// A rule row (one line, no line feed) of the test event's class and verb.
std::string ruleLine(const std::string& objectVerb, const std::string& constraints = "40 exists",
                     const std::string& comment = "c", const std::string& cls = "/event/customer",
                     const std::string& keyField = "40") {
    // This writes eight cells. Case names and the trace count them from 0, so "cell 5" is the
    // object and verb, while the refusal messages count from 1, so an overlong comment is reported
    // as "cell 8".
    return cls + " | C | 1100 | " + keyField + " | " + constraints + " | " + objectVerb +
           " | 5 | " + comment;
}
std::string rule(const std::string& objectVerb, const std::string& constraints = "40 exists",
                 const std::string& comment = "c") {
    return ruleLine(objectVerb, constraints, comment) + "\n";
}
// Rows of another class: they never select the test event.
std::string fillers(int n) {
    // These rows only use up places in the table. With 63 of them, a rule appended behind them is
    // row 64, the last one accepted; with 64 it is row 65 and is refused.
    std::string rows;
    for (int i = 0; i < n; ++i)
        rows += "/event/other | C | 1100 | 40 | 40 exists | other.r" + std::to_string(i) +
                " | 1 | filler\n";
    return rows;
}
// The rule line padded with blanks inside its last cell to exactly length
// characters (the blanks are trimmed away when the line fits).
std::string paddedTo(std::size_t length, const std::string& objectVerb) {
    // The head is built with an empty comment, so the blanks and the final "c" complete the eighth
    // cell. The line feed is not part of the length. The length must be greater than the head's
    // size, because the subtraction is unsigned and would wrap around.
    std::string head = ruleLine(objectVerb, "40 exists", "");
    return head + text(length - head.size() - 1, ' ') + "c\n";
}

// The six keys and no comment line, so that file lines are table rows: spare
// rows first, the "log file" key last.
std::string config(const std::string& passwordLine = kPasswordLine,
                   const std::string& logFileLine = "log file = qv.log", int spareRows = 0) {
    std::string rows;
    for (int i = 0; i < spareRows; ++i) rows += "spare " + std::to_string(i) + " = unused\n";
    return rows + "ODBC Name = QVSTORE\ndb user = qvuser\n" + passwordLine +
           "\nquorvane id = 0.0.0.1 /user/quorvane 99\nlog level = 3\n" + logFileLine + "\n";
}

using Prepare = std::function<void(Deployment&)>;

Prepare withRules(const std::string& rules, const std::string& cfg = config()) {
    // The texts are captured by copy because the function runs later, inside the checker, when the
    // temporaries they were built from are gone.
    return [=](Deployment& d) { d.settings(rules, cfg); };
}
Prepare withConfig(const std::string& cfg) {
    return withRules(rule("customer.create"), cfg);
}

// Settings in a folder below the deployment whose full path has length
// characters.
std::string folderOfLength(const Deployment& d, std::size_t length) {
    // The length counts the whole path, without a closing slash, and the last folder name takes up
    // the difference. If the deployment's path with its slash has 27 characters, a length of 127
    // gives 100 times 'd'. The deployment's own path must be shorter than the wanted length, since
    // the subtraction is unsigned.
    std::string base = d.dir() + "/";
    return base + text(length - base.size(), 'd');
}
std::string relative(const Deployment& d, const std::string& folder) {
    // The extra 1 skips the slash, so the folder must lie below the deployment's own.
    return folder.substr(d.dir().size() + 1);
}

// QV_PORTAL_PATH of missing folders (each of the given length) and then the
// deployment's own folder.
Prepare portalPath(int missingFolders, std::size_t folderLength) {
    return [=](Deployment& d) {
        d.settings(rule("customer.create"), config());
        std::string value;
        for (int i = 0; i < missingFolders; ++i) {
            // The number keeps the missing folders distinct. A length of 0 means no padding: the
            // comparison in the next statement keeps the unsigned difference from wrapping when
            // the name is already longer than asked for.
            std::string name = d.dir() + "/none" + std::to_string(i) + "-";
            value +=
                name + text(folderLength > name.size() ? folderLength - name.size() : 0, 'n') + ":";
        }
        // The deployment's folder comes last, so its place in the list is the number of missing
        // folders plus one: 19 missing folders make it the 20th, 20 make it the 21st.
        d.env["QV_PORTAL_PATH"] = value + d.dir();
    };
}

// ---- the store's counter -----------------------------------------------------

// Runs once so that start-up creates the store, then sets the current event
// id to value: an integer, or a text of digits as a user could write it.
Prepare counterAt(const std::string& value, bool asInteger) {
    return [=](Deployment& d) {
        d.settings(rule("customer.create"), config());
        // This event's class matches no rule, so the run creates the store without recording an
        // event that would later show up in the comparison of stored rows.
        d.run(eventFlist("/event/none", kClerk, 1100, {1}, 0));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(d.path("events.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // The statement has no WHERE clause, so it sets the counter in whatever rows the table
        // holds.
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = ?1", -1,
                               &st, nullptr),
            SQLITE_OK);
        // Only the integer form goes through stoll, which throws when the value is outside the
        // 64-bit range. Texts of 49 or 50 digits must therefore be bound as text.
        if (asInteger)
            sqlite3_bind_int64(st, 1, std::stoll(value));
        else
            sqlite3_bind_text(st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        // The statement has to be finalized before the connection is closed, because sqlite3_close
        // refuses while one is still open. The connection must be gone before the host program
        // opens the same store in the checked run.
        sqlite3_finalize(st);
        sqlite3_close(db);
    };
}

// ---- the event -----------------------------------------------------------------

struct EventInput {
    std::string type = "/event/customer";
    std::string user = kClerk;
    // The constraint with the longest field path compares this field with "hello", so changing the
    // default breaks that case.
    std::string field200 = "hello"; // a text field for comparisons
    // Each line added here needs its own line feed, as it is appended to the event text unchanged.
    std::string extra;              // more field lines
};
std::string event(const EventInput& e = EventInput()) {
    // Field 200 is written for every event built here, so constraints on it have a value to
    // compare even when a case changes another part.
    return eventFlist(e.type, e.user, 1100, {1}, 0,
                      "0 200 STR [0] \"" + e.field200 + "\"\n" + e.extra);
}
// The test event with one of its parts changed.
std::string eventWith(std::string EventInput::*part, const std::string& value) {
    // The part is chosen by a pointer to member, so a case names the one field it changes and the
    // others keep their defaults.
    EventInput e;
    e.*part = value;
    return event(e);
}

// ---- the table -------------------------------------------------------------------

struct Line {
    char level;         // 'E' level 1, 'W' level 2, 'D' level 3
    std::string text;   // "{dir}" stands for the deployment's folder
    bool whole = false; // the message is exactly the text (else: holds it)
};

struct Stored {
    std::string id, objName, objKey, objVerb, priority, comment; // "*": any
};
// The parameters are ordered by how often cases change them, not in the order of the struct, so
// the return statement rearranges them. The default id "1" is the first one that a new store hands
// out.
Stored record(const std::string& name, const std::string& verb, const std::string& comment = "c",
              const std::string& key = kAccountKey, const std::string& priority = "5",
              const std::string& id = "1") {
    return {id, name, key, verb, priority, comment};
}

// The cases are written as positional lists, so a field added in the middle would shift the values
// of the existing ones. New fields belong at the end, with a default.
struct LimitCase {
    const char* limit;
    Prepare prepare;
    std::string input;
    std::vector<Line> lines;              // in the platform log
    // A refused settings or rule line still gives 0 here, as does a missing configuration file.
    // The cases that expect 1 are those where an error is left for the host, such as a POID text
    // that is too long or an event id that cannot be used.
    int status;                           // of cmhost: 1 when the host got an error
    std::vector<Stored> stored;           // QUORVANE_EVENTS afterwards, in id order
    std::vector<std::string> absent = {}; // in no output, log or trace
    long long counterAfter = -1;          // the store's counter afterwards (-1: not checked)
};

std::string resolve(std::string s, const Deployment& d) {
    // The 5 is the length of "{dir}". The search starts again from the beginning after each
    // replacement, so it would not end if the deployment's path itself contained that placeholder.
    for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, d.dir());
    return s;
}

// The result is used only in failure messages, to show what the module reported instead of the
// expected line. Each message is cut at 300 characters because some cases log very long texts.
std::string levelOneLines(const std::vector<LogRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        // Searching backwards from position 0 can match only at the start, so this leaves out
        // messages that begin with "trace".
        if (r.level == 'E' && r.message.rfind("trace", 0) != 0)
            out += r.site + " " + r.message.substr(0, 300) + "\n";
    }
    return out;
}

void expectField(const std::string& field, const std::string& expected, const std::string& actual) {
    if (expected != "*") {
        EXPECT_EQ(actual, expected) << field;
    }
}

// The order matters: the deployment is prepared before the run, and the store is read after it.
// Mismatches of status, log and fields are collected without stopping, so one run shows as much as
// possible about a failing case.
void check(const LimitCase& c) {
    SCOPED_TRACE(c.limit);
    // A new deployment for each case keeps stored events, counter and environment from reaching
    // the next one, so expected ids can start again at 1.
    Deployment d;
    c.prepare(d);
    RunResult r = d.run(c.input);
    auto records = logRecords(r.log);

    EXPECT_EQ(r.status, c.status) << r.err;
    // These two texts appear in the reports of the address and undefined-behaviour sanitizers.
    // With a host program built with them, a write past a buffer fails the case even if the log
    // and the stored rows look right.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    for (const Line& want : c.lines) {
        std::string t = resolve(want.text, d);
        bool found = false;
        // A line only has to occur somewhere among the records of its level. Neither the order of
        // the expected lines nor additional log lines are checked; a message that must not appear
        // has to be listed as absent.
        for (const auto& rec : records) {
            if (rec.level != want.level) continue;
            if (want.whole ? rec.message == t : rec.message.find(t) != std::string::npos) {
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << "no " << want.level << " line "
                           << (want.whole ? "equal to" : "holding") << " |" << t.substr(0, 300)
                           << "|; level-1 lines:\n"
                           << levelOneLines(records);
    }
    for (const std::string& secret : c.absent) {
        for (const std::string* place : {&r.log, &r.out, &r.err, &r.trace}) {
            // The failure message shows only the first 40 characters, which keeps long texts from
            // flooding the test output.
            EXPECT_EQ(place->find(secret), std::string::npos)
                << "|" << secret.substr(0, 40) << "...| was written out";
        }
    }
    auto ev = d.events();
    // The sizes must agree before the loop uses one index for both lists. The assertion leaves
    // only this function, so the remaining cases of the table still run.
    ASSERT_EQ(ev.size(), c.stored.size()) << levelOneLines(records);
    for (std::size_t i = 0; i < ev.size(); ++i) {
        const Stored& want = c.stored[i];
        expectField("id", want.id, ev[i].id);
        expectField("objName", want.objName, ev[i].objName);
        expectField("objKey", want.objKey, ev[i].objKey);
        expectField("objVerb", want.objVerb, ev[i].objVerb);
        expectField("priority", want.priority, ev[i].priority);
        expectField("comment", want.comment, ev[i].comment);
    }
    // Cases that leave out the expected counter carry -1 and skip this, which is needed where the
    // counter was replaced by a text of digits.
    if (c.counterAfter >= 0) {
        EXPECT_EQ(d.counter(), c.counterAfter);
    }
}

const std::string kNotFound =
    "ERROR : the quorvane.cnf file has not been found in the paths defined by QV_PORTAL_PATH.";
// This appears when a needed key is missing. The settings cases provoke it by having the line of
// one key refused; start-up then stops and no event is stored.
const std::string kConfigProblem = "ERROR = problem about the file quorvane.cnf";

TEST(Limits, PortalPath) {
    const std::vector<Line> kFirstTooLongThenFound = {
        {'E',
         "ERROR : directory 1 of QV_PORTAL_PATH is longer than 127 characters and is not "
         "searched.",
         true},
        {'E', "config file = {dir}/quorvane.cnf", true}};
    // The 20 missing folders of the second case use up all places, so the good folder is never
    // reached and the path in "config file = " stays empty. In the last case no single folder is
    // too long: 16 entries of 126 characters and a colon take 2032 characters, and together with
    // the 72 characters of message text before them they exceed 2048.
    const LimitCase cases[] = {
        {"20 directories: the 20th is searched",
         portalPath(19, 0),
         event(),
         {},
         0,
         {record("customer", "create")},
         {"names more than 20 directories"}},
        {"21 directories: the 21st is not searched",
         portalPath(20, 0),
         event(),
         {{'E',
           "ERROR : QV_PORTAL_PATH names more than 20 directories; directory 21 and the "
           "ones after it are not searched.",
           true},
          {'E', "config file = ", true},
          {'E', kNotFound, true}},
         0,
         {}},
        {"a directory of 127 characters is searched",
         [](Deployment& d) {
             // Only this folder receives settings here, and its rule reports "deep" instead of
             // "customer", so the stored object name proves which rule file was read.
             std::string folder = folderOfLength(d, 127);
             d.write(relative(d, folder) + "/quorvane.cnf", config());
             d.write(relative(d, folder) + "/event_code.txt", rule("deep.create"));
             d.env["QV_PORTAL_PATH"] = folder;
         },
         event(),
         {{'E', "config file = {dir}/ddd"}},
         0,
         {record("deep", "create")}},
        {"a directory of 128 characters is refused; the next one is searched",
         [](Deployment& d) {
             std::string folder = folderOfLength(d, 128);
             d.write(relative(d, folder) + "/quorvane.cnf", config());
             d.write(relative(d, folder) + "/event_code.txt", rule("deep.create"));
             // The refused folder holds complete settings as well, with a different object name. A
             // stored "customer" therefore shows that the first folder was really passed over, not
             // just found empty.
             d.settings(rule("customer.create"), config());
             d.env["QV_PORTAL_PATH"] = folder + ":" + d.dir();
         },
         event(),
         kFirstTooLongThenFound,
         0,
         {record("customer", "create")}},
        {"only directories that fit count towards the 20: after a refused one, the 21st item "
         "is searched",
         [](Deployment& d) {
             // The prepared list already has 20 entries, the good folder being the last. Putting a
             // refused folder in front makes it the 21st item but still the 20th that fits, so it
             // must be searched.
             portalPath(19, 0)(d);
             d.env["QV_PORTAL_PATH"] = folderOfLength(d, 128) + ":" + d.env["QV_PORTAL_PATH"];
         },
         event(),
         kFirstTooLongThenFound,
         0,
         {record("customer", "create")},
         {"names more than 20 directories"}},
        {"a value too long for the 2048-byte start-up message is logged cut, visibly",
         portalPath(16, 126),
         event(),
         {{'E',
           "DEBUG : the environment variable QV_PORTAL_PATH has been found. value = {dir}/none0-"},
          {'E', "the previous message did not fit its 2048-byte buffer and was cut", true}},
         0,
         {record("customer", "create")}},
    };
    for (const auto& c : cases) check(c);
}

TEST(Limits, ConfigurationFile) {
    // The padding brings the password to exactly 128 characters, one more than a cell may hold.
    const std::string longPassword = kPassword + text(128 - kPassword.size(), 'p');
    const std::string refusedAt = "{dir}/quorvane.cnf:";
    // The lengths follow from the "log file" line. It has 2 cells, so 30 times "=x" gives 32 and
    // 31 times gives 33. In the line-length cases "log file" and "= qv.log" take 8 characters
    // each, hence the 16 subtracted from 2047 or 2048. The blanks are trimmed, so the cells
    // themselves stay short and only the line limit is met.
    const LimitCase cases[] = {
        {"64 rows: the 64th is read",
         withConfig(config(kPasswordLine, "log file = qv.log", 58)),
         event(),
         {{'E', "logfile = qv.log", true}},
         0,
         {record("customer", "create")}},
        {"65 rows: the 65th is refused, so its key is missing",
         withConfig(config(kPasswordLine, "log file = qv.log", 59)),
         event(),
         {{'E', refusedAt + "65: more than 64 rows, line refused", true},
          {'E', kConfigProblem, true}},
         0,
         {}},
        {"32 cells: read, the value is cell 1",
         withConfig(config(kPasswordLine, "log file = qv.log" + repeat("=x", 30))),
         event(),
         {{'E', "logfile = qv.log", true}},
         0,
         {record("customer", "create")}},
        {"33 cells: refused",
         withConfig(config(kPasswordLine, "log file = qv.log" + repeat("=x", 31))),
         event(),
         {{'E', refusedAt + "6: more than 32 cells, line refused", true},
          {'E', kConfigProblem, true}},
         0,
         {}},
        {"a cell of 127 characters is read",
         withConfig(config(kPasswordLine, "log file = " + text(127, 'f'))),
         event(),
         {{'E', "logfile = " + text(127, 'f'), true}},
         0,
         {record("customer", "create")}},
        {"a cell of 128 characters is refused",
         withConfig(config(kPasswordLine, "log file = " + text(128, 'f'))),
         event(),
         {{'E', refusedAt + "6: cell 2 longer than 127 characters, line refused", true},
          {'E', kConfigProblem, true}},
         0,
         {}},
        {"a line of 2047 characters is read",
         withConfig(config(kPasswordLine, "log file" + text(2047 - 16, ' ') + "= qv.log")),
         event(),
         {{'E', "logfile = qv.log", true}},
         0,
         {record("customer", "create")}},
        {"a line of 2048 characters is refused",
         withConfig(config(kPasswordLine, "log file" + text(2048 - 16, ' ') + "= qv.log")),
         event(),
         {{'E', refusedAt + "6: line longer than 2047 characters, refused", true},
          {'E', kConfigProblem, true}},
         0,
         {}},
        {"a password of 128 characters: its line is refused, start-up stops, the text is never "
         "written",
         withConfig(config("db password = " + longPassword)),
         event(),
         {{'E', refusedAt + "3: cell 2 longer than 127 characters, line refused", true},
          {'E', kConfigProblem, true}},
         0,
         {},
         {longPassword, kPassword}},
    };
    for (const auto& c : cases) check(c);
}

TEST(Limits, RuleFile) {
    const std::string refusedAt = "{dir}/event_code.txt:";
    // A rule line has 8 cells, so 24 more reach 32 and 25 more reach 33. Unlike in the
    // configuration file, a refused line here costs only that rule: the next line is still read
    // and can report the event. Short rows count as having empty cells at the end, which is
    // harmless for priority and comment but leaves a rule without constraints unsatisfied.
    const LimitCase cases[] = {
        {"64 rows: the 64th can be reported",
         withRules(fillers(63) + rule("customer.create")),
         event(),
         {},
         0,
         {record("customer", "create")}},
        {"65 rows: the 65th is refused",
         withRules(fillers(64) + rule("customer.create")),
         event(),
         {{'E', refusedAt + "65: more than 64 rows, line refused", true}},
         0,
         {}},
        {"32 cells: read; cells after the eighth are not used",
         withRules(ruleLine("customer.create") + repeat(" | x", 24) + "\n"),
         event(),
         {},
         0,
         {record("customer", "create")}},
        {"33 cells: refused",
         withRules(ruleLine("customer.create") + repeat(" | x", 25) + "\n"),
         event(),
         {{'E', refusedAt + "1: more than 32 cells, line refused", true}},
         0,
         {}},
        {"a cell of 127 characters is stored whole",
         withRules(rule("customer.create", "40 exists", text(127, 'm'))),
         event(),
         {{'E', "|" + text(127, 'm') + "|", false}},
         0,
         {record("customer", "create", text(127, 'm'))}},
        {"a cell of 128 characters is refused",
         withRules(rule("customer.create", "40 exists", text(128, 'm'))),
         event(),
         {{'E', refusedAt + "1: cell 8 longer than 127 characters, line refused", true}},
         0,
         {}},
        {"a line of 2047 characters is read",
         withRules(paddedTo(2047, "customer.create")),
         event(),
         {},
         0,
         {record("customer", "create")}},
        {"a line of 2048 characters is refused; the next line is read",
         withRules(paddedTo(2048, "long.create") + rule("next.create")),
         event(),
         {{'E', refusedAt + "1: line longer than 2047 characters, refused", true}},
         0,
         {record("next", "create")}},
        {"a row of 6 cells: priority and comment are empty",
         withRules("/event/customer | C | 1100 | 40 | 40 exists | customer.create\n"),
         event(),
         {},
         0,
         {record("customer", "create", "", kAccountKey, "")}},
        {"a row of 4 cells has an empty constraint set: never reported",
         withRules("/event/customer | C | 1100 | 40\n"),
         event(),
         {{'D', "set of constraints not satisfied", true}},
         0,
         {}},
        {"cell 5 without '.': the verb is empty",
         withRules(rule("customer")),
         event(),
         {},
         0,
         {record("customer", "")}},
        {"cell 5 with several '.': split at the first",
         withRules(rule("customer.create.now")),
         event(),
         {{'D', "item 0 = |customer|\nitem 1 = |create.now|"}},
         0,
         {record("customer", "create.now")}},
    };
    for (const auto& c : cases) check(c);
}

TEST(Limits, Constraints) {
    const std::string eight = repeat("40 exists", 8, " & ");
    // The text in front of the padding has 13 characters, so 50 more make 63 and 51 make 64. Both
    // constraints would be satisfied by the value "hello", so only the length decides the outcome.
    // The 63-character one is used alone in its rule because blanks next to '&' count towards the
    // length.
    const std::string of63 = "200;5 nequal " + text(50, 'x');
    const std::string of64 = "200;5 nequal " + text(51, 'x');
    // The zeros lengthen the number to 64 characters without changing its value, so the set is
    // refused for its length and not for an unknown field.
    const std::string component64 = text(62, '0') + "40 exists";
    // With 46 zeros and "200" the path has 49 characters, and the remaining ";5 equal hello" has
    // 14, which adds up to exactly 63. The leading zeros do not keep field 200 from being found.
    const std::string path49 = text(46, '0') + "200"; // the longest path of a constraint
    // The searched text stands in the last 5 of 5000 characters, far behind the 960 that the log
    // shows. The rule can match only if the comparison uses the full value and not the shortened
    // one.
    const std::string value5000 = text(4995, 'a') + "ZZEND";
    const std::string shown = text(960, 'a') + "... [5000 characters, cut for the log]";
    const std::string tooLong =
        "ERROR : the constraint set of line 0 is refused: a constraint is longer than 63 "
        "characters (spaces around '&' included); the line is not selected.";
    const LimitCase cases[] = {
        {"8 constraints are evaluated",
         withRules(rule("customer.create", eight)),
         event(),
         {},
         0,
         {record("customer", "create")}},
        {"9 constraints: the set is refused",
         withRules(rule("customer.create", eight + " & 40 exists")),
         event(),
         {{'E',
           "ERROR : the constraint set of line 0 is refused: it holds more than 8 "
           "constraints; the line is not selected.",
           true}},
         0,
         {}},
        {"a constraint of 63 characters is evaluated",
         withRules(rule("customer.create", of63)),
         event(),
         {{'D', "constraint = |" + of63 + "|", true}},
         0,
         {record("customer", "create")}},
        {"a constraint of 64 characters: the set is refused",
         withRules(rule("customer.create", "40 exists & " + of64)),
         event(),
         {{'E', tooLong, true}},
         0,
         {}},
        {"6 components: the constraint is refused",
         withRules(rule("customer.create", "200;5 equal a b c d")),
         event(),
         {{'E',
           "isConstraintSatisfied ERROR : the constraint |200;5 equal a b c d| has more than "
           "5 components or a component longer than 63 characters, refused",
           true}},
         0,
         {}},
        // A component is part of a constraint, so one over 63 characters
        // always makes its constraint too long as well.
        {"a component of 64 characters: the set is refused",
         withRules(rule("customer.create", component64)),
         event(),
         {{'E', tooLong, true}},
         0,
         {}},
        {"a field path of 49 characters, the longest a constraint leaves room for",
         withRules(rule("customer.create", path49 + ";5 equal hello")),
         event(),
         {{'D', "fieldString = |" + path49 + "|"}},
         0,
         {record("customer", "create")}},
        {"a text value of 5000 characters: shown cut, compared whole",
         withRules(rule("customer.create", "200;5 contains ZZEND")),
         eventWith(&EventInput::field200, value5000),
         {{'D', "valueField = |" + shown + "|", true},
          {'D', "ATTENTION : valueField = |" + shown + "|", true},
          {'D', "value = |" + shown + "|", true}},
         0,
         {record("customer", "create")}},
    };
    for (const auto& c : cases) check(c);
}

TEST(Limits, PoidTexts) {
    // The three lengths meet different limits. With 127 characters the class still fits a rule
    // cell. With 260 it passes the 302 allowed for the POID text but not the 254 of a single item.
    // With 300 the whole text is too long: for the user POID, 8 characters before the type and 4
    // behind it make 312.
    const std::string type127 = "/" + text(126, 'e');
    const std::string type260 = "/" + text(259, 'e');
    const std::string type300 = "/" + text(299, 'e');
    // The key field selects which POID of the event becomes the object key. Field 40 gives the
    // usual account key, while cases using 41 add that field to the event themselves.
    auto keyRule = [](const std::string& keyField) {
        return withRules(
            ruleLine("customer.create", "40 exists", "c", "/event/customer", keyField) + "\n");
    };
    const std::string tooLongFor = "ERROR : the text of the ";
    // What a too long text leads to depends on the POID: for the event or the user nothing is
    // stored, for the key the event is stored with an empty key. In each of these the host gets an
    // error, so the status is 1. The expected keys also show that the last number of a POID is
    // left out: "42 7" is stored as "42".
    const LimitCase cases[] = {
        {"an event class of 127 characters, the longest a rule names, is matched",
         withRules(ruleLine("customer.create", "40 exists", "c", type127) + "\n"),
         eventWith(&EventInput::type, type127),
         {},
         0,
         {record("customer", "create")}},
        {"an event POID text over 302 characters: refused, error for the host",
         keyRule("40"),
         eventWith(&EventInput::type, type300),
         {{'E',
           tooLongFor + "event POID does not fit its 302 characters; its storable class is "
                        "read as empty, and the error is left for the host.",
           true}},
         1,
         {}},
        {"an event type of 260 characters: the class is cut at 254, visibly, and matches nothing",
         keyRule("40"),
         eventWith(&EventInput::type, type260),
         {{'E', "splitTheLine: an item longer than 254 characters was cut", true}},
         0,
         {}},
        {"a user POID text over 302 characters: the event is not examined",
         keyRule("40"),
         eventWith(&EventInput::user, "0.0.0.1 " + type300 + " 2 1"),
         {{'E',
           tooLongFor + "user POID does not fit its 302 characters; the event is not "
                        "examined, and the error is left for the host.",
           true},
          {'E', "do_custom_opcode cannot retrieve the PIN_FLD_POID in input flist"}},
         1,
         {}},
        {"a key POID text over 302 characters: recorded with an empty key, error for the host",
         keyRule("41"),
         eventWith(&EventInput::extra, "0 41 POID [0] 0.0.0.1 " + type300 + " 42 7\n"),
         {{'E',
           tooLongFor +
               "key POID does not fit its 302 characters; the event is recorded "
               "with an empty key (as for a missing key field), and the error is left for the "
               "host.",
           true}},
         1,
         {record("customer", "create", "c", "")}},
        {"a key POID item over 127 characters is kept whole in the key",
         keyRule("41"),
         eventWith(&EventInput::extra, "0 41 POID [0] 0.0.0.1 /" + text(199, 'k') + " 42 7\n"),
         {{'D', "objKey = |0.0.0.1 /" + text(199, 'k') + " 42|"}},
         0,
         {record("customer", "create", "c", "0.0.0.1 /" + text(199, 'k') + " 42")}},
    };
    for (const auto& c : cases) check(c);
}

TEST(Limits, EventIds) {
    // The text between the bars must stay equal to the default account key, since these cases use
    // the default event and rule.
    const std::string notReported =
        "ERROR : the event customer |0.0.0.1 /account 42| (line 0) was NOT reported to quorvane: ";
    // An event takes the counter's current value as its id, and the counter then moves on by one.
    // Starting from 9223372036854775806 the event gets that id and the counter ends at
    // 9223372036854775807, the largest signed 64-bit value. Starting from that largest value there
    // is no next one, so the event is not stored and the counter stays as it was.
    const LimitCase cases[] = {
        {"the largest id the store holds (19 digits) is recorded",
         counterAt("9223372036854775806", true),
         event(),
         {{'D', "eventId = |9223372036854775806|"}},
         0,
         {record("customer", "create", "c", kAccountKey, "5", "9223372036854775806")},
         {},
         9223372036854775807LL},
        {"a counter at its largest cannot advance: not stored, error for the host",
         counterAt("9223372036854775807", true),
         event(),
         {{'E', notReported + "the event store could not advance the event id.", true}},
         1,
         {},
         {},
         9223372036854775807LL},
        {"an id of 49 digits is no id the store holds: not stored, error for the host",
         counterAt(text(49, '7'), false),
         event(),
         {{'E', notReported + "the event store gave no event id.", true}, {'D', "eventId = ||"}},
         1,
         {}},
        {"an id of 50 digits: not stored, error for the host",
         counterAt(text(50, '7'), false),
         event(),
         {{'E', notReported + "the event store gave no event id.", true}},
         1,
         {}},
    };
    for (const auto& c : cases) check(c);
}

} // namespace
} // namespace qv::test

// The platform log: record layout, level filtering, continuation lines, and
// records of several processes that never interleave.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcm_cpp.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

using qv::test::linesOf;
using qv::test::readFile;

// Logs messages, batches, flists and poids through the C interface, then reads the log file back
// and checks its text. The open log and the level in force belong to the process, not to a handle,
// so the fixture opens a scratch file before each test and afterwards closes it and sets the level
// back to ERROR. Tests that need DEBUG records raise the level first. Since a stamp and a process
// id vary from run to run, the checks search for the FILE:LINE part of a first line or take the
// stamp apart, while continuation lines are compared whole.
class PinLog : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(pin_log_open(path_.c_str())); }
    void TearDown() override {
        pin_log_close();
        pin_err_set_level(PIN_ERR_LEVEL_ERROR);
    }
    std::string log() const { return readFile(path_); }

    // Must stay declared before path_, whose initializer already writes a file into this folder.
    qv::test::ScratchDir scratch_{"qv-pinlog"};
    std::string path_{scratch_.write("pin.log", "")};
};

TEST_F(PinLog, RecordLayout) {
    pin_err_set_level(PIN_ERR_LEVEL_DEBUG);
    pin_err_log_msg(PIN_ERR_LEVEL_DEBUG, "****************START*************", "FmEvent.cpp", 215);
    std::vector<std::string> got = linesOf(log());
    ASSERT_EQ(1u, got.size());
    std::smatch m;
    // The order is level letter, UTC stamp with six decimals, process id, FILE:LINE and message;
    // group 1 is the year and group 2 the process id.
    ASSERT_TRUE(std::regex_match(got[0], m,
                                 std::regex(R"(D (\d{4})-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\d+) )"
                                            R"(FmEvent\.cpp:215 \*{16}START\*{13})")))
        << got[0];
    EXPECT_EQ(std::to_string(getpid()), m[2].str());
    // Rules out a stamp made from a zero time, which would read 1970.
    EXPECT_GE(std::stoi(m[1].str()), 2024);
}

// The microseconds since the epoch of a record's time stamp.
long long stampMicros(const std::string& record) {
    std::smatch m;
    if (!std::regex_search(record, m,
                           std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z)")))
        return -1;
    tm utc{};
    // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    // timegm takes the fields as UTC, as the Z in the stamp says; mktime would shift them by the
    // local time zone.
    return static_cast<long long>(timegm(&utc)) * 1000000 + std::stoll(m[7]);
}

// Cuts nanoseconds down to whole microseconds, 1999 ns to 1, because rounding up could put the
// lower bound above a stamp taken in the same microsecond.
long long nowMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Each record's stamp lies between the clock read just before and just
// after it was written, through at least one change of the second (the
// date and time are made once a second, the microseconds each time).
TEST_F(PinLog, TimeStampsStayRightAcrossASecond) {
    pin_err_set_level(PIN_ERR_LEVEL_ERROR);
    std::vector<std::pair<long long, long long>> bounds;
    const long long start = nowMicros();
    // Goes on until the clock has left the second it started in and at least three records exist,
    // so stamps on both sides of the change are checked.
    while (nowMicros() / 1000000 == start / 1000000 || bounds.size() < 3) {
        // 5000 passes sleep at least 2.5 s in all, so reaching the cap means that the clock is not
        // moving.
        ASSERT_LT(bounds.size(), 5000u) << "the second never changed";
        long long before = nowMicros();
        pin_err_log_msg(PIN_ERR_LEVEL_ERROR, "tick", "t.cpp", 1);
        bounds.emplace_back(before, nowMicros());
        usleep(500);
    }
    std::vector<std::string> got = linesOf(log());
    // Each tick is a single line, so equal counts let bounds[i] be paired with got[i].
    ASSERT_EQ(bounds.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        long long stamp = stampMicros(got[i]);
        EXPECT_LE(bounds[i].first, stamp) << got[i];
        EXPECT_GE(bounds[i].second, stamp) << got[i];
    }
}

TEST_F(PinLog, LevelInForceFiltersMessages) {
    struct Case {
        int32_t inForce;
        const char* expected; // letters of the records written for levels 1, 2, 3
    };
    // Levels in force outside 1 to 3 are tried too: 7 lets through the same records as 3, and -1
    // as few as 0.
    const Case cases[] = {{0, ""}, {1, "E"}, {2, "EW"}, {3, "EWD"}, {7, "EWD"}, {-1, ""}};
    for (const Case& c : cases) {
        pin_log_close();
        ASSERT_EQ(0, truncate(path_.c_str(), 0));
        ASSERT_TRUE(pin_log_open(path_.c_str()));
        pin_err_set_level(c.inForce);
        // 0 and 4 are not levels of a record, so they must write nothing even when 7 is in force.
        for (int32_t level : {0, 1, 2, 3, 4}) {
            // The query has to agree with what is really written: with 2 in force it is true for 1
            // and 2, and the file then gives "EW".
            EXPECT_EQ(pin_log_enabled(level) != 0, level >= 1 && level <= 3 && level <= c.inForce)
                << "in force " << c.inForce << ", level " << level;
            pin_err_log_msg(level, "m", "f.cpp", 1);
        }
        std::string letters;
        // The message "m" has no line break, so each line is a record and its first character is
        // the level letter.
        for (const std::string& line : linesOf(log())) letters += line.substr(0, 1);
        EXPECT_EQ(c.expected, letters) << "level in force " << c.inForce;
    }
}

TEST_F(PinLog, MessagesAreDataAndBreakIntoContinuationLines) {
    struct Case {
        const char* msg;
        std::vector<std::string> expected; // after "FILE:LINE "
        const char* why;
    };
    // In "a\n\nb\n\n" the last break is dropped, leaving a, an empty line, b and an empty line;
    // all but the first of these get a tab.
    const Case cases[] = {
        {"100% %s %n %d", {"100% %s %n %d"}, "printf directives are text"},
        {"fieldString = |a.b|\n", {"fieldString = |a.b|"}, "one trailing break dropped"},
        {"two\nlines", {"two", "\tlines"}, "break inside"},
        {"a\n\nb\n\n", {"a", "\t", "\tb", "\t"}, "empty lines kept, only the last break dropped"},
        {"", {""}, "empty message"},
    };
    for (const Case& c : cases) {
        // The file is emptied while the log stays open, so this relies on records being appended:
        // a writer keeping its old offset would leave a gap of NUL bytes before the next one.
        ASSERT_EQ(0, truncate(path_.c_str(), 0));
        pin_err_log_msg(PIN_ERR_LEVEL_ERROR, c.msg, "u.cpp", 9);
        std::vector<std::string> got = linesOf(log());
        ASSERT_EQ(c.expected.size(), got.size()) << c.why;
        std::size_t site = got[0].find("u.cpp:9 ");
        ASSERT_NE(std::string::npos, site) << c.why;
        // "u.cpp:9 " is 8 characters long, so the message starts at site + 8.
        EXPECT_EQ(c.expected[0], got[0].substr(site + 8)) << c.why;
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(c.expected[i], got[i]) << c.why;
    }
}

TEST_F(PinLog, SeveralMessagesAreTheRecordsOfAsManyCalls) {
    const pin_log_line_t batch[] = {{"first", 10}, {"second\nmore", 11}, {"third\n", 12}};
    pin_err_log_msgs(PIN_ERR_LEVEL_ERROR, "u.cpp", batch, 3);
    std::vector<std::string> got = linesOf(log());
    // Three messages give four lines: the break inside the second adds one, the trailing break of
    // the third does not.
    ASSERT_EQ(4u, got.size());
    const char* expected[] = {"u.cpp:10 first", "u.cpp:11 second", "u.cpp:12 third"};
    std::size_t record = 0;
    for (const std::string& line : got) {
        if (line[0] == '\t') {
            EXPECT_EQ("\tmore", line);
            continue;
        }
        EXPECT_EQ('E', line[0]);
        // record moves on only at first lines, so this also checks that the batch keeps its order
        // and that each message has its own line number.
        EXPECT_NE(std::string::npos, line.find(expected[record++])) << line;
    }

    ASSERT_EQ(0, truncate(path_.c_str(), 0));
    pin_err_log_msgs(PIN_ERR_LEVEL_DEBUG, "u.cpp", batch, 3); // above the level in force
    // The level would pass here, so it is the count of 0 alone that keeps the log empty.
    pin_err_log_msgs(PIN_ERR_LEVEL_ERROR, "u.cpp", batch, 0);
    EXPECT_EQ("", log());
}

// A logged flist, its tabs taken off, reads back to the same flist.
TEST_F(PinLog, LoggedFlistFeedsBackToTheSameFlist) {
    pcm::ParseResult r = pcm::parseFlists(
        "0 PIN_FLD_POID POID [0] 0.0.0.1 /event/customer/name 3021 0\n"
        "0 1100 ARRAY [1]\n1 ELEMENT_ID INT [0] 0\n1 123 STR [0] \"Jane \\\"JJ\\\" Doe\"\n");
    ASSERT_EQ(1u, r.flists.size());
    pin_log_flist(PIN_ERR_LEVEL_ERROR, "do_custom_opcode input : in_flistp", "FmEvent.cpp", 3,
                  r.flists[0].get());
    pin_log_flist(PIN_ERR_LEVEL_ERROR, "none", "FmEvent.cpp", 4, nullptr);
    pin_errbuf_t eb;
    pin_errbuf_clear(&eb);
    pin_log_poid(
        PIN_ERR_LEVEL_ERROR, "poid", "FmEvent.cpp", 5,
        static_cast<poid_t*>(pini_flist_get(r.flists[0].get(), PIN_FLD_POID, 0, 0, 0, &eb)));
    std::vector<std::string> got = linesOf(log());
    // Nine lines: a head and four lines for the flist, a head and one line for the null flist, a
    // head and one line for the poid.
    ASSERT_EQ(9u, got.size());
    EXPECT_NE(std::string::npos, got[0].find("FmEvent.cpp:3 do_custom_opcode input : in_flistp"));
    std::string body;
    for (std::size_t i = 1; i <= 4; ++i) {
        ASSERT_EQ('\t', got[i][0]);
        // Exactly one tab is taken off and the line break put back, which restores the text that
        // parseFlists reads.
        body += got[i].substr(1) + "\n";
    }
    pcm::ParseResult back = pcm::parseFlists(body);
    ASSERT_EQ(1u, back.flists.size());
    EXPECT_TRUE(pcm::flistEqual(r.flists[0].get(), back.flists[0].get()));
    EXPECT_EQ("\t# NULL flist", got[6]);
    EXPECT_EQ("\t0.0.0.1 /event/customer/name 3021 0", got[8]);
}

// Fields at the top and inside an element, and an empty flist: every line
// of the text form becomes one continuation line.
TEST_F(PinLog, FlistDumpIsItsTextFormAsContinuationLines) {
    pin_errbuf_t eb;
    pin_errbuf_clear(&eb);
    pcm::FlistPtr outer(pin_flist_create(&eb));
    pin_flist_t* elem = pin_flist_create(&eb);
    char inner[] = "inner \"quoted\" \\ text";
    char top[] = "top";
    pini_flist_put(elem, PIN_MAKE_FLD(PIN_FLDT_STR, 124), 0, 0, inner, &eb);
    pini_flist_put(outer.get(), PIN_MAKE_FLD(PIN_FLDT_STR, 123), 0, 0, top, &eb);
    pin_flist_elem_put(outer.get(), PIN_MAKE_FLD(PIN_FLDT_ARRAY, 1100), 7, elem, &eb);
    pcm::FlistPtr empty(pin_flist_create(&eb));
    ASSERT_FALSE(PIN_ERR_IS_ERR(&eb));
    pin_log_flist(PIN_ERR_LEVEL_ERROR, "in", "u.cpp", 1, outer.get());
    pin_log_flist(PIN_ERR_LEVEL_ERROR, "none", "u.cpp", 2, empty.get());

    // Built from flistToText, so the test ties the dump to the text form and not to a layout
    // written out here.
    std::string expected;
    for (const std::string& line : linesOf(pcm::flistToText(outer.get())))
        expected += "\t" + line + "\n";
    std::string got = log();
    std::size_t body = got.find('\n') + 1;
    std::size_t next = got.find("u.cpp:2 none\n");
    ASSERT_NE(std::string::npos, next) << got;
    // next points into the middle of the second head line; the rfind steps back to where that line
    // starts, so the cut holds just the first flist's lines.
    EXPECT_EQ(expected, got.substr(body, got.rfind('\n', next) + 1 - body));
    // One line each for the top field, the element and the field inside it; this keeps the
    // comparison above from passing on two empty texts.
    EXPECT_EQ(3u, linesOf(expected).size()) << expected;
    EXPECT_EQ("\t# empty flist\n", got.substr(got.find('\n', next) + 1));
}

// Held records reach the log together at the release, in the order they
// were logged, with nothing else between them; above 64 KiB they go out
// as whole records before the release. A log on standard error is never
// held.
TEST_F(PinLog, HeldRecordsGoOutTogetherAndWhole) {
    pin_err_set_level(PIN_ERR_LEVEL_DEBUG);
    pin_log_hold();
    pin_err_log_msg(PIN_ERR_LEVEL_DEBUG, "first", "a.cpp", 1);
    pin_err_log_msg(PIN_ERR_LEVEL_ERROR, "second\nits next line", "a.cpp", 2);
    EXPECT_EQ("", log()) << "nothing before the release";
    pin_log_release();
    std::vector<std::string> got = linesOf(log());
    ASSERT_EQ(3u, got.size()) << log();
    EXPECT_NE(std::string::npos, got[0].find("a.cpp:1 first"));
    EXPECT_NE(std::string::npos, got[1].find("a.cpp:2 second"));
    EXPECT_EQ("\tits next line", got[2]);

    // 100 records of over 1000 bytes make more than 100000 bytes, well past 64 KiB, so some must
    // go out during the hold.
    const std::string big(1000, 'b');
    pin_log_hold();
    for (int i = 0; i < 100; ++i) pin_err_log_msg(PIN_ERR_LEVEL_DEBUG, big.c_str(), "b.cpp", i);
    std::size_t before = linesOf(log()).size();
    EXPECT_GT(before, 3u) << "written before the release once 64 KiB are held";
    // 3 earlier lines and 100 new ones make 103; fewer before the release means that the last
    // records are still held.
    EXPECT_LT(before, 103u);
    pin_log_release();
    got = linesOf(log());
    ASSERT_EQ(103u, got.size());
    for (int i = 0; i < 100; ++i) {
        // The " b" after the number keeps b.cpp:1 from matching b.cpp:10.
        EXPECT_NE(std::string::npos, got[3 + i].find("b.cpp:" + std::to_string(i) + " b"))
            << got[3 + i];
    }

    ASSERT_TRUE(pin_log_open("-"));
    qv::test::OutputCapture err(STDERR_FILENO);
    pin_log_hold();
    pin_err_log_msg(PIN_ERR_LEVEL_ERROR, "on standard error", "c.cpp", 3);
    // Read before the release, since afterwards a held record would look the same as one written
    // at once.
    EXPECT_NE(std::string::npos, err.text().find("c.cpp:3 on standard error")) << "written at once";
    pin_log_release();
}

// Records of several processes appending to one file stay whole: each
// record's continuation lines follow its first line.
TEST_F(PinLog, RecordsOfSeveralProcessesNeverInterleave) {
    constexpr int kChildren = 4;
    constexpr int kRecords = 300;
    pin_err_set_level(PIN_ERR_LEVEL_DEBUG);
    // A record of the parent first, so that what it keeps of its id is in
    // place when the children inherit it: theirs carry their own ids.
    pin_err_log_msg(PIN_ERR_LEVEL_DEBUG, "parent", "parent.cpp", 1);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string tag = "child" + std::to_string(c);
            std::string msg = tag + " first";
            // Twenty lines of over 200 characters make each record about 4 KiB, and each line
            // names its child so that a stray one can be told.
            for (int line = 0; line < 20; ++line) msg += "\n" + tag + std::string(200, 'x');
            for (int i = 0; i < kRecords; ++i)
                pin_err_log_msg(PIN_ERR_LEVEL_DEBUG, msg.c_str(), "child.cpp", i);
            // Returning instead would run the fixture's clean-up and the remaining tests in the
            // child as well.
            _exit(0);
        }
        children.push_back(pid);
    }
    // The log is complete only once every child has ended, so all are waited for before it is
    // read.
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> got = linesOf(log());
    // One parent line and 4 * 300 records of 21 lines each, 25201 in all.
    ASSERT_EQ(static_cast<std::size_t>(1 + kChildren * kRecords * 21), got.size());
    std::string parentHead = " ";
    parentHead += std::to_string(getpid());
    parentHead += " parent.cpp:1 ";
    EXPECT_NE(std::string::npos, got[0].find(parentHead));
    got.erase(got.begin());
    std::string owner;
    // owner is set at each first line and must then match every continuation line until the next
    // first line.
    for (const std::string& line : got) {
        if (line[0] != '\t') {
            std::size_t at = line.find("child.cpp:");
            ASSERT_NE(std::string::npos, at) << line;
            std::size_t tag = line.find(' ', at) + 1;
            owner = line.substr(tag, line.find(' ', tag) - tag);
            // Dropping the five letters of "child" leaves the index into children, 2 for "child2".
            int child = std::stoi(owner.substr(5));
            ASSERT_TRUE(child >= 0 && child < kChildren) << line;
            // at - 1 is the space before the file name, so searching back from at - 2 finds the
            // space in front of the process id.
            std::size_t pidStart = line.rfind(' ', at - 2) + 1;
            EXPECT_EQ(std::to_string(children[static_cast<std::size_t>(child)]),
                      line.substr(pidStart, at - 1 - pidStart))
                << "the child's own id: " << line;
            continue;
        }
        // Compares a prefix behind the tab, which tells the children apart while their numbers
        // have one digit; "child1" would also match "child10".
        ASSERT_EQ(0u, line.compare(1, owner.size(), owner)) << "a line of another record: " << line;
    }
}

} // namespace

// Tests of the utilities unit: settings files read into text tables, the
// trimming and comparison primitives, the splitters, lookup and selection,
// the dumps and the substring operations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pcm.h"
#include "process.h"
#include "scratch_dir.h"
#include "utilities.h"

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

namespace {

using qv::test::linesOf;

// What f prints on standard output (the module's printf lines).
template <class F>
std::string printed(F&& f) {
    // The text is fetched while the capture still exists, since the return value is built before
    // out is destroyed.
    qv::test::OutputCapture out(STDOUT_FILENO);
    f();
    return out.text();
}

// The size is compared first, because the subtraction would wrap for a tail longer than the text.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The trace file of this test process (set in main before the first trace).
fs::path tracePath;

// The trace lines written since the capture began.
class TraceCapture {
  public:
    // The start is a byte offset into the trace file shared by the whole process. lines() drops
    // everything before it, so traces of earlier tests don't count, and the capture must be
    // created before the call under test.
    TraceCapture() : start_(currentSize()) {}
    std::vector<std::string> lines() const {
        std::string all = qv::test::readFile(tracePath.string());
        // The start is capped at the size read, because substr throws when it begins past the end.
        return linesOf(all.substr(std::min<std::size_t>(start_, all.size())));
    }

  private:
    static std::size_t currentSize() {
        // The error code form doesn't throw when the file can't be measured, for instance before
        // anything was traced. Such a file counts as 0 bytes long.
        std::error_code ec;
        auto n = fs::file_size(tracePath, ec);
        return ec ? 0 : static_cast<std::size_t>(n);
    }
    std::size_t start_;
};

// Each test gets its own folder and its own platform log at level 3.
class UtilitiesTest : public ::testing::Test {
  protected:
    // With the level at debug, a check that logLines() is empty covers debug records as well as
    // errors.
    void SetUp() override {
        ASSERT_EQ(pin_log_open(logPath_.c_str()), 1);
        pin_err_set_level(PIN_ERR_LEVEL_DEBUG);
    }
    void TearDown() override { pin_log_close(); }

    std::string file(const std::string& name, const std::string& content) {
        return scratch_.write(name, content);
    }
    std::vector<std::string> logLines() const {
        return linesOf(qv::test::readFile(logPath_.string()));
    }
    // Level-1 log records of this unit that contain the text.
    std::vector<std::string> logLinesWith(const std::string& text) const {
        // A record counts when it starts with the level letter E and names utilities.cpp as its
        // source. Records of other levels or units show only in logLines(), which is why some
        // tests check both.
        std::vector<std::string> found;
        for (const auto& l : logLines()) {
            if (l.rfind("E ", 0) == 0 && l.find(" utilities.cpp:") != std::string::npos &&
                l.find(text) != std::string::npos) {
                found.push_back(l);
            }
        }
        return found;
    }

    qv::test::ScratchDir scratch_{"qv-util"};
    fs::path dir_{scratch_.dir()};
    fs::path logPath_{dir_ / "platform.log"};
};

// A loaded table and what loading printed.
struct Loaded {
    // The count and the result start at -1, a value that neither a load of no rows (0) nor a
    // success (1) gives, so a test can tell whether loadFile wrote them.
    std::unique_ptr<qv::TextTable> table = std::make_unique<qv::TextTable>();
    std::vector<int> cellCounts = std::vector<int>(qv::kTableRows, 0);
    int rowCount = -1;
    int result = -1;
    std::string out;

    // Only the cells that cellCounts vouches for are read, in the first rowCount rows. A count
    // still at -1 gives no rows, and leftovers in other cells stay out of the comparison.
    Rows rows() const {
        Rows r;
        for (int i = 0; i < rowCount; ++i) {
            std::vector<std::string> cells;
            for (int c = 0; c < cellCounts[i]; ++c) cells.emplace_back(table->cell(i, c));
            r.push_back(cells);
        }
        return r;
    }
};

// The preset count lets a test see whether a failed load leaves the caller's value alone. Without
// a listener the call omits that argument, so both ways of calling loadFile are exercised. The
// load runs inside printed() because it writes to standard output.
Loaded load(const std::string& path, int separator, int presetRowCount = -1,
            qv::TableReadListener* listener = nullptr) {
    Loaded l;
    l.rowCount = presetRowCount;
    l.out = printed([&] {
        l.result = listener ? loadFile(path.c_str(), l.table->ref(), l.cellCounts, &l.rowCount,
                                       separator, '"', listener)
                            : loadFile(path.c_str(), l.table->ref(), l.cellCounts, &l.rowCount,
                                       separator, '"');
    });
    return l;
}

std::vector<std::string> items(const qv::StringVectorRef& v, int count) {
    std::vector<std::string> r;
    for (int i = 0; i < count; ++i) r.emplace_back(v[static_cast<std::size_t>(i)]);
    return r;
}

// ---- line syntax ------------------------------------------------------------

TEST_F(UtilitiesTest, LineSyntaxOfSettingsFiles) {
    // 16 cells of 127 characters and 15 separators: a line of 2047.
    std::string line2047;
    std::vector<std::string> cells2047(16, std::string(127, 'w'));
    for (const auto& cell : cells2047) line2047 += (line2047.empty() ? "" : "|") + cell;
    struct Case {
        std::string content;
        char separator;
        Rows rows;
        const char* why;
    } cases[] = {
        {"", '|', {}, "empty file"},
        {"-- header\n\n \t \n   -- note\n", '|', {}, "comments and blank lines only"},
        {"a -- b\n", '|', {{"a -- b"}}, "-- after data is data"},
        {"a||b|\n", '|', {{"a", "", "b", ""}}, "empty cells between and after separators"},
        {"  log level =  3  \n",
         '=',
         {{"log level", "3"}},
         "white characters around line and cells"},
        {"a=b=c\n", '=', {{"a", "b", "c"}}, "every separator splits"},
        {"\"x|y\"|z\n",
         '|',
         {{"\"x", "y\"", "z"}},
         "quotes are ordinary bytes, the separator still splits"},
        {"k = v\r\nk2=v2\r\n", '=', {{"k", "v"}, {"k2", "v2"}}, "CR LF line ends"},
        {"a|b\nc",
         '|',
         {{"a", "b"}, {"c"}},
         "last line without line feed keeps its last character"},
        {"\t\b x \v|\fy\r\n",
         '|',
         {{"x", "\fy"}},
         "backspace and vertical tab trim, form feed stays"},
        {line2047 + "\nz\n", '|', {cells2047, {"z"}}, "a line of 2047 characters fits whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Loaded l = load(file("settings.txt", c.content), c.separator);
        EXPECT_EQ(l.result, 1);
        // A load that could open its file prints one line feed and nothing else, even for the
        // empty file.
        EXPECT_EQ(l.out, "\n");
        EXPECT_EQ(l.rows(), c.rows);
    }
    EXPECT_TRUE(logLines().empty()) << "no line was refused";
}

TEST_F(UtilitiesTest, LoadWritesOnlyTheCellsOfEachStoredRow) {
    Loaded l;
    // Cell 5 lies outside the two cells that the line a|b fills. Its old text survives the load,
    // so a reader of a reused table must go by the cell counts and not expect the other cells to
    // be emptied.
    l.table->ref().cell(0, 5).assign("kept");
    l.rowCount = 0;
    std::string path = file("rules.txt", "a|b\n");
    int loaded = 0;
    printed([&] {
        loaded = loadFile(path.c_str(), l.table->ref(), l.cellCounts, &l.rowCount, '|', '"');
    });
    ASSERT_EQ(loaded, 1);
    EXPECT_EQ(l.rowCount, 1);
    EXPECT_STREQ(l.table->cell(0, 5), "kept");
    EXPECT_STREQ(l.table->cell(0, 2), "");
}

TEST_F(UtilitiesTest, UnopenableFileLeavesTableAndCount) {
    // The preset count of 7 must come back unchanged. The count therefore can't tell a caller that
    // the load failed; the result 0 does.
    Loaded l = load((dir_ / "missing.cnf").string(), '=', 7);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "impossible to read the file\n");
    EXPECT_EQ(l.rowCount, 7);
    EXPECT_STREQ(l.table->cell(0, 0), "");
}

// Each line beyond the table's capacity is refused whole, named by file and
// line (lines counted from 1, comments and blank lines included), and the
// lines after it are read as usual.
TEST_F(UtilitiesTest, OversizeLinesAreRefusedWithFileAndLine) {
    std::string cells33;
    for (int i = 0; i < 33; ++i) cells33 += (i ? "|c" : "c");
    std::string content =
        "-- limits\n"                             // line 1
        "\n"                                      // line 2
        + cells33 + "\n"                          // line 3: 33 cells
        + "k|" + std::string(128, 'x') + "\n"     // line 4: cell of 128
        + "k|  " + std::string(127, 'y') + "  \n" // line 5: fits when trimmed
        + std::string(3000, 'z') + "|tail\n"      // line 6: physical line too long
        + "after|long\n";                         // line 7
    std::string path = file("rules.txt", content);
    Loaded l = load(path, '|');
    ASSERT_EQ(l.result, 1);
    EXPECT_EQ(l.rows(), (Rows{{"k", std::string(127, 'y')}, {"after", "long"}}));
    // Row 0 was the next free row when the 33-cell line was read, and the line stored there later
    // has only two cells. Text in cell 2 would therefore mean that cells were written before the
    // whole line was checked.
    EXPECT_STREQ(l.table->cell(0, 2), "") << "the refused 33-cell line wrote no cell";

    EXPECT_EQ(logLinesWith(path + ":3: more than 32 cells").size(), 1u);
    EXPECT_EQ(logLinesWith(path + ":4: cell 2 longer than 127 characters").size(), 1u);
    // The rest of an overlong line must be read off and dropped. Otherwise its end, with the cell
    // tail, would turn up as a row of its own and shift the number of the line after it.
    EXPECT_EQ(logLinesWith(path + ":6: line longer than 2047 characters").size(), 1u);
    EXPECT_EQ(logLines().size(), 3u);
}

TEST_F(UtilitiesTest, RowsBeyondTheTableAreRefused) {
    std::string content = "-- 66 rows\n";
    for (int i = 0; i < 66; ++i) content += "row" + std::to_string(i) + "=v\n";
    std::string path = file("quorvane.cnf", content);
    Loaded l = load(path, '=');
    ASSERT_EQ(l.rowCount, static_cast<int>(qv::kTableRows));
    EXPECT_STREQ(l.table->cell(63, 0), "row63");
    EXPECT_EQ(logLinesWith(path + ":66: more than 64 rows").size(), 1u);
    EXPECT_EQ(logLinesWith(path + ":67: more than 64 rows").size(), 1u);
}

TEST_F(UtilitiesTest, OverlongLastLineWithoutLineFeedIsRefused) {
    // Here the end of the file, not a line feed, ends the overlong line. It must still be refused
    // whole rather than stored as its first 2047 characters.
    std::string path = file("rules.txt", "a|b\n" + std::string(2100, 'q'));
    Loaded l = load(path, '|');
    EXPECT_EQ(l.rows(), (Rows{{"a", "b"}}));
    EXPECT_EQ(logLinesWith(path + ":2: line longer than 2047 characters").size(), 1u);
}

// What loadFile tells a listener, as "row R: line L" and
// "line L: refused REASON limit/cell".
std::string refusal(int line, qv::LineRefusal reason, std::size_t limit, std::size_t cell) {
    return "line " + std::to_string(line) + ": refused " +
           std::to_string(static_cast<int>(reason)) + " " + std::to_string(limit) + "/" +
           std::to_string(cell);
}
// Rows and refusals go into one list, so a comparison also checks the order in which they were
// reported.
struct LoadRecorder : qv::TableReadListener {
    std::vector<std::string> heard;
    void rowRead(int row, int line) override {
        heard.push_back("row " + std::to_string(row) + ": line " + std::to_string(line));
    }
    void lineRefused(const qv::RefusedLine& r) override {
        heard.push_back(refusal(r.line, r.reason, r.limit, r.cell));
    }
};

TEST_F(UtilitiesTest, ListenerHearsEachRowAndRefusalByItsPhysicalLine) {
    std::string cells33;
    for (int i = 0; i < 33; ++i) cells33 += (i ? "|c" : "c");
    // The line with the NUL is built with its length of 7 bytes. Made from the literal alone, it
    // would end after the n, and the line would hold neither a NUL nor a line feed.
    std::string content =
        "-- header\n"                         // 1: comment
        "a|b\n"                               // 2: row 0
        "  \t\n"                              // 3: blank
        + cells33 + "\n"                      // 4: too many cells
        + "k|" + std::string(128, 'x') + "\n" // 5: cell 2 too long
        + std::string(3000, 'z') + "\n"       // 6: line too long
        + std::string("n\0ul|x\n", 7)         // 7: NUL byte
        + "   -- indented comment\n"          // 8: comment
        + "c|d\r\n";                          // 9: row 1
    LoadRecorder recorder;
    Loaded l = load(file("rules.txt", content), '|', -1, &recorder);
    ASSERT_EQ(l.result, 1);
    using R = qv::LineRefusal;
    EXPECT_EQ(recorder.heard, (std::vector<std::string>{
                                  "row 0: line 2",
                                  refusal(4, R::TooManyCells, 32, 0),
                                  refusal(5, R::CellTooLong, 127, 2),
                                  refusal(6, R::TooLong, 2047, 0),
                                  refusal(7, R::HoldsNul, 0, 0),
                                  "row 1: line 9",
                              }));
    EXPECT_EQ(l.rowCount, 2);
    // The log says the same as without a listener.
    EXPECT_EQ(logLines().size(), 4u);
}

TEST_F(UtilitiesTest, ListenerHearsRowsRefusedBeyondTheTable) {
    std::string content;
    for (int i = 0; i < 65; ++i) content += "row" + std::to_string(i) + "=v\n";
    LoadRecorder recorder;
    load(file("quorvane.cnf", content), '=', -1, &recorder);
    // Each of the 65 lines gives one event: 64 rows, and then the refusal with the limit of 64.
    ASSERT_EQ(recorder.heard.size(), 65u);
    EXPECT_EQ(recorder.heard[63], "row 63: line 64");
    EXPECT_EQ(recorder.heard[64], refusal(65, qv::LineRefusal::TooManyRows, 64, 0));
}

// The number of file descriptors this process holds open.
std::size_t openDescriptors() {
    // Walking the folder opens a descriptor of its own, which is counted too. That does no harm
    // where two results are compared, since both include it.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A listener that throws leaves the reader with its file closed.
TEST_F(UtilitiesTest, AThrowingListenerLeavesNoFileOpen) {
    // The exception comes out of the first row, at a moment when loadFile still has the file open
    // and a second line to read.
    struct Throwing : qv::TableReadListener {
        void rowRead(int, int) override { throw std::runtime_error("listener failed"); }
    } throwing;
    const std::string path = file("rules.txt", "a|b\nc|d\n");
    auto table = std::make_unique<qv::TextTable>();
    std::vector<int> counts(qv::kTableRows, 0);
    int rows = -1;
    // The count is taken after the file is written and the table made, so that the load is all
    // that happens between the two counts.
    const std::size_t before = openDescriptors();
    EXPECT_THROW(loadFile(path.c_str(), table->ref(), counts, &rows, '|', '"', &throwing),
                 std::runtime_error);
    EXPECT_EQ(openDescriptors(), before);
}

// A file of many refused lines logs the first ten one by one and then one
// line that counts the rest; the listener still hears every refusal.
TEST_F(UtilitiesTest, RefusalsPastTheTenthAreCountedInOneLogLine) {
    std::string content = std::string("n\0ul\n", 5); // line 1: a NUL byte
    for (int i = 0; i < 64 + 14; ++i) content += "row" + std::to_string(i) + "=v\n";
    std::string path = file("quorvane.cnf", content);
    LoadRecorder recorder;
    Loaded l = load(path, '=', -1, &recorder);
    ASSERT_EQ(l.rowCount, 64);
    ASSERT_EQ(recorder.heard.size(), 64u + 15u) << "every row and every refusal is heard";
    EXPECT_EQ(recorder.heard.back(), refusal(79, qv::LineRefusal::TooManyRows, 64, 0));

    std::vector<std::string> log = logLines();
    ASSERT_EQ(log.size(), 11u);
    EXPECT_EQ(logLinesWith(path + ":1: line holds a NUL byte").size(), 1u);
    EXPECT_EQ(logLinesWith(path + ":74: more than 64 rows, line refused").size(), 1u);
    EXPECT_TRUE(logLinesWith(path + ":75: more than 64 rows").empty()) << "the 11th refusal";
    EXPECT_EQ(logLinesWith(path + ": 5 more lines refused; only the first 10 refused lines are "
                                  "logged one by one")
                  .size(),
              1u);
    EXPECT_NE(log.back().find("5 more lines refused"), std::string::npos) << "it comes last";
}

// ---- reading, trimming, comparing ---------------------------------------------

TEST_F(UtilitiesTest, ReadLineReadsAsFgetsAndDeletesOnlyALineFeed) {
    std::string long2100(2100, 'L');
    // The second line is a NUL, an x and a line feed. It is read as one line, but its text shows
    // as empty because c_str() ends at the NUL.
    std::string path = file("lines.txt", "ab\n" + std::string("\0x\n", 3) + long2100 + "\ncd");
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    qv::LineBuffer line;
    std::vector<std::string> got;
    while (readLine(line.ref(), f) == 1) got.emplace_back(line.c_str());
    std::fclose(f);
    // A line too long for the buffer comes in pieces: 2100 characters give 2047 and then 53. A
    // caller that needs whole lines has to join or refuse the pieces itself. The last line has no
    // line feed, and its d must not be removed in place of one.
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "", std::string(2047, 'L'), std::string(53, 'L'),
                                             "cd"}));
}

TEST(TextPrimitives, Trimming) {
    struct Case {
        const char* in;
        const char* left;
        const char* right;
        const char* both;
    } cases[] = {
        {"\t\b x y \r", "x y \r", "\t\b x y", "x y"},
        {"\fx", "\fx", "\fx", "\fx"}, // form feed is no white character
        {"", "", "", ""},
        {" \t\v\b\n\r", "", "", ""},
        {"a \t b", "a \t b", "a \t b", "a \t b"}, // white characters inside stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Each function changes the text it is given, so each gets its own copy.
        std::string l = c.in, r = c.in, b = c.in;
        EXPECT_EQ(deleteLeftWhiteChar(l.data()), 1);
        EXPECT_EQ(deleteRightWhiteChar(r.data()), 1);
        EXPECT_EQ(deleteExtremWhiteChar(b.data()), 1);
        // The comparison goes through c_str(), because the functions move the terminator and the
        // std::string's own size doesn't follow.
        EXPECT_STREQ(l.c_str(), c.left);
        EXPECT_STREQ(r.c_str(), c.right);
        EXPECT_STREQ(b.c_str(), c.both);
    }
}

TEST(TextPrimitives, DeletePos) {
    struct Case {
        int pos;
        // Position 3 is the terminator of abc and must not be deleted. A position outside the text
        // changes nothing, and the result is 1 all the same, so it doesn't tell whether a
        // character was removed.
        const char* out;
    } cases[] = {{0, "bc"}, {1, "ac"}, {2, "ab"}, {3, "abc"}, {10, "abc"}, {-1, "abc"}};
    for (const auto& c : cases) {
        char text[] = "abc";
        EXPECT_EQ(deletePos(text, c.pos), 1);
        EXPECT_STREQ(text, c.out) << "position " << c.pos;
    }
}

TEST(TextPrimitives, Comparisons) {
    // The pairs of non-letters differ by 0x20, as a capital and its small letter do: 0x5B and
    // 0x7B, 0x40 and 0x60, 0xC9 and 0xE9. A comparison that only ignored that bit, without
    // checking for a letter, would wrongly find them equal.
    struct Case {
        const char* a;
        const char* b;
        int equal;
        int ignoreCase;
        int prefix; // isPrefix(a, b)
    } cases[] = {
        {"Account", "aCCOUNT", 0, 1, 0},
        {"Z", "z", 0, 1, 0},
        {"[", "{", 0, 0, 0},       // 0x5B / 0x7B do not fold
        {"\x40", "\x60", 0, 0, 0}, // just below 'A' and 'a'
        {"\xC9", "\xE9", 0, 0, 0}, // bytes above 0x7F do not fold
        {"ab", "abc", 0, 0, 1},
        {"abc", "ab", 0, 0, 0},
        {"", "", 1, 1, 1},
        {"", "text", 0, 0, 1}, // the empty prefix
        {"--", "-", 0, 0, 0},
        {"--", "-- note", 0, 0, 1},
        {"Ab", "ab", 0, 1, 0}, // isPrefix is case-sensitive
        {"same", "same", 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(equalString(c.a, c.b), c.equal);
        EXPECT_EQ(equalIgnoreCase(c.a, c.b), c.ignoreCase);
        // Ignoring case must give the same answer with the arguments swapped. isPrefix is not
        // symmetric: its first argument is the prefix, so ab and abc give 1, but abc and ab give
        // 0.
        EXPECT_EQ(equalIgnoreCase(c.b, c.a), c.ignoreCase);
        EXPECT_EQ(isMatching(c.a, c.b), c.ignoreCase);
        EXPECT_EQ(isPrefix(c.a, c.b), c.prefix);
    }
}

// ---- splitTheLine ---------------------------------------------------------------

TEST_F(UtilitiesTest, SplitTheLine) {
    // There is one item more than there are separators, so two separators give three items, and an
    // empty text gives one empty item rather than none.
    struct Case {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {""}},
        {"::", {"", "", ""}},
        {"abc", {"abc"}},
        {" a : b ", {" a ", " b "}}, // not trimmed
        {"\"a:b\"", {"\"a", "b\""}}, // not unquoted
    };
    for (const auto& c : cases) {
        qv::FixedStringVector<4, 16> v;
        int count = -1;
        // The separator is passed as an int: ':' is 0x3A, the call passes 0x13A, and the text must
        // still split at the colon.
        EXPECT_EQ(splitTheLine(v, c.text, ':' + 0x100, &count), 1) << "only the low byte counts";
        EXPECT_EQ(items(v.ref(), count), c.items) << c.text;
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(UtilitiesTest, SplitBeyondTheVectorStoresWhatFits) {
    // The vector has room for two items of three characters plus a terminator. Of a, bcdef and c,
    // the second is cut to bcd and the third is dropped. The result is still 1, so with this
    // function only the log tells of the loss.
    qv::FixedStringVector<2, 4> v;
    int count = -1;
    EXPECT_EQ(splitTheLine(v, "a:bcdef:c", ':', &count), 1);
    EXPECT_EQ(items(v.ref(), count), (std::vector<std::string>{"a", "bcd"}));
    EXPECT_EQ(logLinesWith("splitTheLine: the text has more items than the 2").size(), 1u);
    EXPECT_EQ(logLinesWith("splitTheLine: an item longer than 3 characters was cut").size(), 1u);

    std::size_t before = logLines().size();
    // The checked form stores within the same limits but reports a loss in its outcome, which
    // suits a caller that wants to decide for itself. The count is that of the stored items, not
    // of those in the text.
    qv::SplitOutcome o = qv::splitChecked(v, "a:bcdef:c", ':');
    EXPECT_EQ(o.count, 2);
    EXPECT_TRUE(o.tooManyItems);
    EXPECT_TRUE(o.itemTooLong);
    EXPECT_FALSE(o.fits());
    EXPECT_EQ(logLines().size(), before) << "splitChecked logs nothing";
    // Two items of two characters are within both limits, so this also shows that a full set of
    // items is not taken for too many.
    EXPECT_TRUE(qv::splitChecked(v, "ab:cd", ':').fits());
}

// ---- giveValue, selectLines --------------------------------------------------------

class TableTest : public UtilitiesTest {
  protected:
    void SetUp() override {
        // The base has to run first, as it opens the log that the checks below read.
        UtilitiesTest::SetUp();
        const Rows rows = {
            {"log level", "3"}, {"db user", "first"}, {"db user", "second"}, {"key"}};
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // The cells are filled directly, without loadFile, so these tests don't depend on the
            // file reader. The last row has a key but no value, and db user appears twice.
            for (std::size_t c = 0; c < rows[r].size(); ++c)
                table_->ref().cell(r, c).assign(rows[r][c].c_str());
            cellCounts_[r] = static_cast<int>(rows[r].size());
        }
    }
    std::unique_ptr<qv::TextTable> table_ = std::make_unique<qv::TextTable>();
    std::vector<int> cellCounts_ = std::vector<int>(qv::kTableRows, 0);
    const int rowCount_ = 4;
};

TEST_F(TableTest, GiveValue) {
    const char* value = "unset";
    // The numbers are the column searched for the key and then the column whose text is wanted.
    EXPECT_EQ(giveValue(&value, *table_, rowCount_, "db user", 0, 1), 1);
    EXPECT_STREQ(value, "first") << "the first row holding the key";
    // The pointer handed out looks into the table itself. It shows later changes to the cell and
    // must not be used once the table is gone.
    table_->ref().cell(1, 1).assign("changed");
    EXPECT_STREQ(value, "changed") << "a reference into the table, not a copy";

    const char* untouched = "unset";
    EXPECT_EQ(giveValue(&untouched, *table_, rowCount_, "Log Level", 0, 1), 0) << "case-sensitive";
    EXPECT_EQ(giveValue(&untouched, *table_, 1, "db user", 0, 1), 0)
        << "rows from the count on are not read";
    // giveValue is not passed the cell counts, so it can't tell a missing cell from an empty one:
    // the result 1 means only that the key was found.
    EXPECT_EQ(giveValue(&untouched, *table_, rowCount_, "key", 0, 1), 1);
    EXPECT_STREQ(untouched, "") << "a row without that cell reads it as loading left it";
    const char* out = "unset";
    // Columns run from 0 to 31, so 32 is the first one outside. The call gives 0 as for an unknown
    // key and leaves the pointer alone, but this case is logged.
    EXPECT_EQ(giveValue(&out, *table_, rowCount_, "db user", 0, 32), 0);
    EXPECT_STREQ(out, "unset");
    EXPECT_EQ(logLinesWith("giveValue: column 0 or 32 outside").size(), 1u);
}

TEST_F(TableTest, SelectLines) {
    // Flags start at 7, which is neither yes nor no, so that a flag left unwritten can be told
    // from one set to 0.
    std::vector<int> flags(qv::kTableRows, 7);
    EXPECT_EQ(selectLines(flags, *table_, 0, 0, "db user"), 1);
    EXPECT_EQ(flags[0], 7) << "a row count of 0 writes no flag";

    // Three rows are examined, and the fourth flag keeps its 7. Unlike giveValue, the selection
    // ignores case: DB USER selects both db user rows.
    EXPECT_EQ(selectLines(flags, *table_, 3, 0, "DB USER"), 1);
    EXPECT_EQ(std::vector<int>(flags.begin(), flags.begin() + 4), (std::vector<int>{0, 1, 1, 7}));
    // isSelected hands back the stored number instead of reducing it to 1, so callers should test
    // for nonzero and not compare with 1.
    flags[1] = 5;
    EXPECT_EQ(isSelected(flags, 1), 5) << "the stored flag";
    EXPECT_EQ(isSelected(flags, 0), 0);
}

// Cells of another length are told apart at the bytes around the text's end:
// a cell overwritten by a shorter text keeps the old bytes behind its end,
// and a text that fills the cell has no byte after it.
TEST(SelectLinesByLength, CellsOfEveryLengthAgainstTheText) {
    struct Case {
        const char* cell;
        const char* text;
        int selected;
    };
    // A cell here holds at most seven characters. In the case abc against abcdefx, the cell has
    // its terminator at index 3, where the text has a d, while the old bytes behind it match the
    // text again. The text abcdefgh is longer than any cell can be, and comparing it must stop at
    // the cell's end.
    const Case cases[] = {
        {"abcdefg", "ABCDEFG", 1},
        {"abcdef", "abcdefg", 0},
        {"abcdefg", "abcdef", 0},
        {"", "", 1},
        {"a", "", 0},
        {"", "a", 0},
        {"abc", "abcdefx", 0},
        {"abc", "ABC", 1},
        {"abcdefg", "abcdefgh", 0},
    };
    for (const Case& c : cases) {
        qv::FixedTextTable<1, 1, 8> table;
        table.ref().cell(0, 0).assign("abcdefx"); // bytes left behind a shorter cell
        table.ref().cell(0, 0).assign(c.cell);
        std::vector<int> flags(1, 7);
        EXPECT_EQ(selectLines(flags, table, 1, 0, c.text), 1);
        EXPECT_EQ(flags[0], c.selected) << "cell |" << c.cell << "| text |" << c.text << "|";
        // The cell's length given rather than measured selects the same.
        const std::size_t lengths[] = {std::strlen(c.cell)};
        // The flag is reset so that the second call has to write it; otherwise the answer of the
        // first call would pass for its own.
        flags[0] = 7;
        EXPECT_EQ(selectLines(flags, table, lengths, 1, 0, c.text), 1);
        EXPECT_EQ(flags[0], c.selected) << "given length, cell |" << c.cell << "|";
    }
}

// ---- dumps ------------------------------------------------------------------------

TEST_F(TableTest, TableDumps) {
    qv::FixedText<1024> buffer("old");
    qv::FixedTextTable<2, 2, 8> small;
    small.ref().cell(0, 0).assign("a");
    small.ref().cell(0, 1).assign("b");
    small.ref().cell(1, 0).assign("c");
    const std::vector<int> counts = {2, 1};
    sprintTable(buffer, small, counts, 2);
    // Each cell has a bar on both sides, so neighbours are parted by two. The buffer form starts
    // with a line feed, which the printed form below doesn't. The second row has a count of 1, so
    // its empty second cell is not shown.
    EXPECT_STREQ(buffer.c_str(), "\n|a||b|\n|c|\n");
    EXPECT_EQ(printed([&] { printTable(small, counts, 2); }), "|a||b|\n|c|\n");

    // With no rows the leading line feed remains and the old text is gone. The vector and
    // selection dumps leave an empty buffer in that case.
    sprintTable(buffer, small, counts, 0);
    EXPECT_STREQ(buffer.c_str(), "\n");
    EXPECT_TRUE(logLines().empty());
}

TEST_F(UtilitiesTest, VectorAndSelectionDumps) {
    qv::FixedText<1024> buffer("old");
    qv::FixedStringVector<2, 16> v;
    v.item(0).assign("x%sy");
    // The item holds a conversion sign. The dumps must show it as data, so it may not reach a
    // printf function as the format.
    v.item(1).assign("");
    sprintStringVector(buffer, v, 2);
    EXPECT_STREQ(buffer.c_str(), "item 0 = |x%sy|\nitem 1 = ||\n");
    EXPECT_EQ(printed([&] { printStringVector(v, 2); }), "item 0 = |x%sy|\nitem 1 = ||\n");
    sprintStringVector(buffer, v, 0);
    EXPECT_STREQ(buffer.c_str(), "");

    // Any nonzero flag reads as yes, the negative one included.
    const std::vector<int> flags = {1, 0, -3};
    sprintSelectedLines(buffer, flags, 3);
    EXPECT_STREQ(buffer.c_str(), "line 0 is yes.\nline 1 is no.\nline 2 is yes.\n");
    EXPECT_EQ(printed([&] { printSelectedLines(flags, 2); }), "line 0 is yes.\nline 1 is no.\n");
    sprintSelectedLines(buffer, flags, 0);
    EXPECT_STREQ(buffer.c_str(), "");
    EXPECT_TRUE(logLines().empty());
}

TEST_F(UtilitiesTest, DumpCutsAreVisibleOncePerDump) {
    auto table = std::make_unique<qv::TextTable>();
    const std::string cell127(127, 'c');
    table->ref().cell(0, 0).assign(cell127.c_str());
    table->ref().cell(0, 1).assign(cell127.c_str());
    const std::vector<int> counts(qv::kTableRows, 2);

    qv::FixedText<1024> big;
    sprintTable(big, *table, counts, 1);
    const std::string piece = "|" + cell127 + "|"; // a full cell is never cut
    // The dump is 1 + 2 × 129 + 1 = 260 characters long and fits the buffer of 1024.
    EXPECT_EQ(std::string(big.c_str()), "\n" + piece + piece + "\n");
    EXPECT_TRUE(logLines().empty());

    qv::FixedText<16> small;
    sprintTable(small, *table, counts, 1);
    // A 16-byte buffer holds 15 characters and the terminator: the line feed, one bar and 13 of
    // the cell's characters. Both cells are affected, yet the cut is logged once for the dump.
    EXPECT_EQ(std::string(small.c_str()), "\n|" + std::string(13, 'c'));
    EXPECT_EQ(
        logLinesWith("sprintTable: the dump did not fit its 16-byte buffer and was cut").size(),
        1u);

    // Items of a wider vector than a table's cells can outgrow the scratch.
    qv::FixedStringVector<1, 255> wide;
    // The whole piece would take 10 characters of label and opening bar, 200 of the item, a
    // closing bar and a line feed, 212 in all. The output buffer has room for that; it is the
    // piece's own scratch of kDumpPieceSize bytes that cuts it, so the closing bar is lost.
    const std::string item(200, 'w');
    wide.item(0).assign(item.c_str());
    qv::FixedText<1024> out;
    sprintStringVector(out, wide.ref(), 1);
    EXPECT_EQ(std::string(out.c_str()), ("item 0 = |" + item).substr(0, qv::kDumpPieceSize - 1));
    EXPECT_EQ(logLinesWith("sprintStringVector: a piece longer than").size(), 1u);
}

TEST_F(UtilitiesTest, LineWithNulByteIsRefusedWithItsLine) {
    // The length of 8 keeps the NUL in the content. The first line must not be stored as a
    // shortened a, and since it takes no row, d becomes row 0.
    Loaded l = load(file("settings.txt", std::string("a\0b|c\nd\n", 8)), '|');
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.rows(), (std::vector<std::vector<std::string>>{{"d"}}));
    EXPECT_EQ(logLinesWith(":1: line holds a NUL byte (is the file plain text?), refused").size(),
              1u);
}

// ---- splitTheLine2 -------------------------------------------------------------------

TEST_F(UtilitiesTest, SplitTheLine2WithQuotes) {
    // The quote character is an argument, and the letter Q serves as one here, so the texts need
    // no escaped quotes.
    struct Case {
        const char* text;
        std::vector<std::string> items;
        const char* why;
    } cases[] = {
        {"a = Qb cQ", {"a", "=", "b c"}, "the separator inside quotes does not split"},
        {"x QQ y", {"x", "", "y"}, "two quotes in a row give nothing"},
        {"abQc dQe", {"abc de"}, "quotes inside a word are dropped"},
        {"a Qb c", {"a", "b c"}, "an unclosed quote keeps the rest"},
        {"", {""}, "empty text"},
        {"a  b", {"a", "", "b"}, "two separators give an empty item"},
        {" a ", {"", "a", ""}, "items are not trimmed"},
    };
    for (const auto& c : cases) {
        qv::FixedStringVector<5, 64> v;
        int count = -1;
        EXPECT_EQ(splitTheLine2(v, c.text, ' ', &count, 'Q'), 1);
        EXPECT_EQ(items(v.ref(), count), c.items) << c.why;
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(UtilitiesTest, SplitTheLine2TraceSequence) {
    // The loop traces once for each character, so a b gives three starts. The space ends the first
    // item, which is traced between the second and third start. The last item ends with the text
    // instead of a separator and gets no such line; it only shows in the size of 2.
    std::vector<std::string> expected = {
        "on commence", "string = a b", "while start", "while start", "the string is = a",
        "while start", "size = 2",     "hello",       "end split"};
    TraceCapture traces;
    qv::FixedStringVector<5, 64> v;
    int count = 0;
    splitTheLine2(v, "a b", ' ', &count, '"');
    std::vector<std::string> got = traces.lines();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Only the end of each line is compared, because the time and process id in front of it
        // vary from run to run.
        EXPECT_TRUE(endsWith(got[i], " " + expected[i])) << got[i] << " / expected " << expected[i];
    }
}

TEST_F(UtilitiesTest, SplitTheLine2TracesDataUnchanged) {
    TraceCapture traces;
    qv::FixedStringVector<5, 64> v;
    int count = 0;
    // Used as a format, this text would make the trace read arguments that were not passed, and %n
    // would write through one of them. It has to be handed over as an argument.
    splitTheLine2(v, "%s%n", ' ', &count, '"');
    std::vector<std::string> got = traces.lines();
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(endsWith(got[1], " string = %s%n")) << got[1];
}

TEST_F(UtilitiesTest, SplitTheLine2BeyondTheVector) {
    qv::FixedStringVector<2, 4> v;
    int count = -1;
    TraceCapture traces;
    // The quotes make b c d one item, which is cut to b c, and e finds no place in the vector.
    EXPECT_EQ(splitTheLine2(v, "a \"b c d\" e", ' ', &count, '"'), 1);
    EXPECT_EQ(items(v.ref(), count), (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(logLinesWith("splitTheLine2: the text has more items than the 2").size(), 1u);
    EXPECT_EQ(logLinesWith("splitTheLine2: an item longer than 3 characters was cut").size(), 1u);
    // The traces show each item as the text held it.
    std::vector<std::string> got = traces.lines();
    std::vector<std::string> cuts;
    for (const auto& l : got) {
        auto at = l.find("the string is = ");
        if (at != std::string::npos) cuts.push_back(l.substr(at));
    }
    EXPECT_EQ(cuts, (std::vector<std::string>{"the string is = a", "the string is = b c d"}));
    // The last three traces are the size, hello and end split, so the size is third from the end.
    // It gives the two items stored, not the three in the text.
    EXPECT_TRUE(endsWith(got.at(got.size() - 3), " size = 2"));

    std::size_t before = logLines().size();
    qv::SplitOutcome o = qv::splitChecked2(v, "a b c", ' ', '"');
    EXPECT_EQ(o.count, 2);
    EXPECT_TRUE(o.tooManyItems);
    EXPECT_EQ(logLines().size(), before) << "splitChecked2 logs nothing";
}

// ---- substring operations -------------------------------------------------------------

TEST_F(UtilitiesTest, LeftAndRightString) {
    struct Case {
        // The printed i is the index just after the first marker, where the right part begins: in
        // 12:5 the marker is at 2, so i is 3. Without a marker it is the length of the text, which
        // leaves the right part empty. Later markers stay in the right part, as a:b:c shows.
        const char* text;
        const char* left;
        const char* right;
        const char* printed;
    } cases[] = {
        {"12:5", "12", "5", "i = 3\n"}, {"abc", "abc", "", "i = 3\n"},
        {"abc:", "abc", "", "i = 4\n"}, {":abc", "", "abc", "i = 1\n"},
        {"", "", "", "i = 0\n"},        {"a:b:c", "a", "b:c", "i = 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qv::FixedText<128> left("old"), right("old");
        EXPECT_EQ(leftString(left, c.text, ':'), 1);
        EXPECT_STREQ(left.c_str(), c.left);
        // The capture starts after leftString has run, so the four lines counted below belong to
        // rightString alone.
        TraceCapture traces;
        int result = 0;
        EXPECT_EQ(printed([&] { result = rightString(right, c.text, ':'); }), c.printed);
        EXPECT_EQ(result, 1);
        EXPECT_STREQ(right.c_str(), c.right);
        std::vector<std::string> got = traces.lines();
        ASSERT_EQ(got.size(), 4u);
        EXPECT_TRUE(endsWith(got[0], " trace1"));
        EXPECT_TRUE(endsWith(got[1], " trace2"));
        EXPECT_TRUE(endsWith(got[2], " trace3"));
        EXPECT_TRUE(endsWith(got[3], std::string(" result = ") + c.right)) << got[3];
    }
    EXPECT_TRUE(logLines().empty());

    // A NUL marker is never found: the whole text is left of it.
    qv::FixedText<8> r;
    EXPECT_EQ(printed([&] { rightString(r, "ab", 0); }), "i = 2\n");
    EXPECT_STREQ(r.c_str(), "");

    // Both functions keep the first three characters of their result when it is too long, and each
    // logs its own cut.
    qv::FixedText<4> small;
    leftString(small, "abcdef:x", ':');
    EXPECT_STREQ(small.c_str(), "abc");
    printed([&] { rightString(small, "x:abcdef", ':'); });
    EXPECT_STREQ(small.c_str(), "abc");
    EXPECT_EQ(logLinesWith("leftString: a result longer than 3 characters was cut").size(), 1u);
    EXPECT_EQ(logLinesWith("rightString: a result longer than 3 characters was cut").size(), 1u);
}

TEST(SubstringOperations, Contains) {
    EXPECT_EQ(containsCharacter("a-b", '-'), 1);
    EXPECT_EQ(containsCharacter("a-b", '-' + 0x100), 1);
    EXPECT_EQ(containsCharacter("ab", '-'), 0);
    EXPECT_EQ(containsCharacter("", '-'), 0);
    // The terminator doesn't count as a character of the text, so searching for 0 finds nothing.
    EXPECT_EQ(containsCharacter("ab", 0), 0);

    // In abcabd the first try matches ab and fails at c, and the search must go on to find abd at
    // index 3. An empty part is found in any text, even an empty one.
    struct Case {
        const char* text;
        const char* part;
        int found;
    } cases[] = {
        {"abcabd", "abd", 1}, {"ABC", "b", 0}, {"abc", "", 1}, {"", "", 1},
        {"ab", "abc", 0},     {"abc", "c", 1}, {"", "a", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(containsString(c.text, c.part), c.found) << c.text << " / " << c.part;
    }
}

TEST_F(UtilitiesTest, InsertChar) {
    // Position 3 is the length of abc and appends. Position 4 and negative ones are refused, with
    // the output left as it was and nothing logged.
    struct Case {
        int position;
        int result;
        const char* out;
    } cases[] = {{0, 1, "Xabc"}, {1, 1, "aXbc"}, {3, 1, "abcX"}, {4, 0, "old"}, {-1, 0, "old"}};
    for (const auto& c : cases) {
        qv::FixedText<16> out("old");
        EXPECT_EQ(insertChar(out, "abc", 'X', c.position), c.result) << c.position;
        EXPECT_STREQ(out.c_str(), c.out) << c.position;
    }
    EXPECT_TRUE(logLines().empty());

    // The result needs four characters and a terminator, one byte more than this buffer has.
    // Unlike leftString, insertChar doesn't cut: it returns 0, keeps the old text and logs the
    // refusal. The buffer of 5 below is just large enough.
    qv::FixedText<4> tight("old");
    EXPECT_EQ(insertChar(tight, "abc", 'X', 3), 0) << "the result would not fit";
    EXPECT_STREQ(tight.c_str(), "old");
    qv::FixedText<5> exact;
    EXPECT_EQ(insertChar(exact, "abc", 'X', 3), 1);
    EXPECT_STREQ(exact.c_str(), "abcX");
    EXPECT_EQ(logLinesWith("insertChar: the result of 4 characters does not fit its 4-byte buffer")
                  .size(),
              1u);
}

TEST(SubstringOperations, ReplaceCharacter) {
    // Replacing by 0 puts a terminator at the first dot, so the text ends as a. Replacing 0 itself
    // changes nothing, since the terminator must stay in place.
    struct Case {
        int from;
        int to;
        const char* out;
    } cases[] = {{'.', '/', "a/b/c"}, {'.', 0, "a"}, {'x', '/', "a.b.c"}, {0, '/', "a.b.c"}};
    for (const auto& c : cases) {
        char text[] = "a.b.c";
        EXPECT_EQ(replaceCharacter(text, c.from, c.to), 1);
        EXPECT_STREQ(text, c.out);
    }
}

} // namespace

int main(int argc, char** argv) {
    // The trace library reads QV_TRACE_FILE: set it before the first trace.
    tracePath = fs::temp_directory_path() / ("qv-util-trace-" + std::to_string(getpid()) + ".log");
    // The last argument makes this replace a value inherited from the environment, so the traces
    // go to this process's own file, the one TraceCapture reads.
    setenv("QV_TRACE_FILE", tracePath.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    // The result is kept so that the trace file can be removed after the last test and the exit
    // code still reports failures. The removal takes an error code and doesn't throw if it fails.
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove(tracePath, ec);
    return rc;
}

// Tests of the infUtilities unit: POID texts, the field path reader and the
// constraint filter, against the real platform layer and its log.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "infUtilities.h"
#include "module_log.h"
#include "pcm_cpp.h"

namespace {

using qv::test::Deployment;

// The event of most tests: leaves of each type, an array with elements 0, 2
// and -1, a second level below element 2, and two POID fields naming one
// object that exists and one that does not.
constexpr const char* kEvent = R"(0 PIN_FLD_POID POID [0] 0.0.0.1 /event/x 1 0
0 123 STR [0] "top"
0 124 UINT [0] 4294967295
0 125 INT [0] -7
0 126 ENUM [0] 3
0 7 STR [0] "A B"
0 8 STR [0] "HELLO ABC WORLD"
0 10 UINT [0] 10
0 11 UINT [0] 4294967295
0 12 INT [0] 5
0 42 POID [0] 0.0.0.1 /account 42 7
0 43 POID [0] 0.0.0.1 /account 99 1
0 456 ARRAY [0]
1     123 STR [0] "zero"
0 456 ARRAY [2]
1     123 STR [0] "two"
1     789 ARRAY [1]
2         123 STR [0] "deep"
0 456 ARRAY [-1]
1     1 ARRAY [0]
2         123 STR [0] "minus"
)";

// The same POID as field 42 of kEvent. SetUp adds it to the context, so reading field 42 succeeds,
// while field 43 names /account 99, which is never added, and its read fails.
constexpr const char* kExistingObject = "0.0.0.1 /account 42 7";

// Gives each test a fresh scratch directory, log file, context and event. The tests call the unit
// with ctx_, event_ and ebuf_, then judge it by its return value, by the state of ebuf_ and by the
// lines it wrote to the log.
class InfUtilitiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logPath_ = scratch_.path("pin.log");
        ASSERT_TRUE(pin_log_open(logPath_.c_str()));
        // Most expectations are on debug lines, so the level must let them through. restartLog
        // does not set it again and counts on the level outlasting a reopened log.
        pin_err_set_level(PIN_ERR_LEVEL_DEBUG);
        ctx_ = pcm_context_create();
        ASSERT_GT(ctx_, 0);
        pcm::PoidPtr object = pcm::parsePoid(kExistingObject, false);
        ASSERT_TRUE(object);
        ASSERT_TRUE(pcm_context_add_object(ctx_, object.get()));
        event_ = parse(kEvent);
        ASSERT_TRUE(event_);
        // memset rather than an assignment, because ebufIsZero compares every byte of the
        // structure, padding included.
        std::memset(&ebuf_, 0, sizeof ebuf_);
    }
    // GoogleTest runs this even when an ASSERT stopped SetUp halfway, so ctx_ may still be 0 here.
    // The log is closed last, after the context is gone.
    void TearDown() override {
        pcm_context_destroy(ctx_);
        pin_log_close();
    }

    // Gives the first flist of the text. A text that does not parse fails the test but does not
    // stop it: the caller gets null, which SetUp checks with an ASSERT.
    static pcm::FlistPtr parse(const std::string& text) {
        pcm::ParseResult parsed = pcm::parseFlists(text);
        if (parsed.error || parsed.flists.empty()) {
            ADD_FAILURE() << "flist text does not parse: "
                          << (parsed.error ? parsed.error->reason : "no flist");
            return nullptr;
        }
        return std::move(parsed.flists.front());
    }

    // Reads the file anew at each call, so the result covers what was written since SetUp or the
    // last restartLog, and a vector kept from an earlier call does not grow.
    std::vector<qv::test::LogRecord> records() const {
        return qv::test::logRecords(qv::test::readFile(logPath_));
    }
    // This unit's records as "L first line of the message".
    std::vector<std::string> unitLog() const {
        std::vector<std::string> lines;
        for (const auto& r : records()) {
            // rfind with position 0 matches only at the start, so this keeps sites such as
            // "infUtilities.cpp:120" and drops records of the platform layer.
            if (r.site.rfind("infUtilities.cpp:", 0) != 0) continue;
            // Only the first line is kept: a record that goes on with an flist dump is compared as
            // "D in_flistp = ". Without a newline, find gives npos and substr keeps the whole
            // message.
            lines.push_back(std::string(1, r.level) + " " +
                            r.message.substr(0, r.message.find('\n')));
        }
        return lines;
    }
    // Number of level-1 records of any source.
    int errorRecords() const {
        // Counts every source on purpose, so that an error record written by the platform or by
        // the log itself also shows up, not just those of the unit.
        int n = 0;
        for (const auto& r : records()) n += r.level == 'E';
        return n;
    }
    // Starts the log afresh between the rows of a table.
    void restartLog() {
        // The file is closed before it is removed, so that the reopened log starts as a new, empty
        // file. The ASSERT below leaves only this helper; the calling test goes on.
        pin_log_close();
        std::remove(logPath_.c_str());
        ASSERT_TRUE(pin_log_open(logPath_.c_str()));
    }

    static bool ebufIsZero(const pin_errbuf_t& e) {
        // Any byte left over counts, so a recorded file name, field or line fails the check even
        // when the error code is 0.
        static const pin_errbuf_t zero{};
        return std::memcmp(&e, &zero, sizeof e) == 0;
    }

    Deployment scratch_;
    std::string logPath_;
    int32_t ctx_ = 0;
    pcm::FlistPtr event_;
    // Shared by all calls of one test. A call that records its site leaves the buffer non-zero
    // without an error, so a table that checks for all zeros must reset it between rows.
    pin_errbuf_t ebuf_{};
};

// The expected lines appear in the log in this order; other lines may stand
// between them.
::testing::AssertionResult inOrder(const std::vector<std::string>& log,
                                   const std::vector<std::string>& expected) {
    // The position carries over from one wanted line to the next. With the log a, b, c the list a,
    // c is found, while c, a fails because the search is already past a. An empty list always
    // succeeds.
    std::size_t at = 0;
    for (const auto& want : expected) {
        while (at < log.size() && log[at] != want) ++at;
        if (at == log.size()) {
            std::string dump;
            for (const auto& l : log) dump += "  " + l + "\n";
            return ::testing::AssertionFailure() << "missing, in order: " << want << "\nlog:\n"
                                                 << dump;
        }
        // Steps past the match, so a line wanted twice must stand in the log twice.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// Compares the whole line, level letter included, where its place in the log does not matter.
bool hasLine(const std::vector<std::string>& log, const std::string& line) {
    for (const auto& l : log)
        if (l == line) return true;
    return false;
}

// ---- POID text ---------------------------------------------------------------

TEST_F(InfUtilitiesTest, SubstringPoidKeepsTheTextBeforeItsThirdSpace) {
    // Longer than the 127 characters that the last two rows turn on: once as a revision, which is
    // dropped, and once as a type, which must come through whole.
    const std::string longItem(130, 'x');
    struct Row {
        std::string text, expected;
        bool cut;
        const char* why;
    } rows[] = {
        {"0.0.0.1 /a 42 3", "0.0.0.1 /a 42", false, "revision dropped"},
        {"0.0.0.1 /a 42", "0.0.0.1 /a 42", false, "three items: the whole text"},
        {"0.0.0.1  /a 42 3", "0.0.0.1  /a", false, "two spaces give an empty item 1"},
        {"0.0.0.1 /a", "0.0.0.1 /a", false, "two items: only what the text supplies"},
        {"0.0.0.1", "0.0.0.1", false, "one item"},
        {"", "", false, "empty text (missing key field) gives an empty text"},
        {"a b c d e f", "a b c", false, "more items than the work vector: dropped anyway"},
        {"0.0.0.1 /a 42 " + longItem, "0.0.0.1 /a 42", false, "over-long revision is dropped"},
        {"0.0.0.1 " + longItem + " 42 3", "0.0.0.1 " + longItem + " 42", false,
         "an item longer than 127 characters is kept whole: a cut key would name another object"},
    };
    for (const auto& row : rows) {
        restartLog();
        qv::PoidText out;
        std::memset(out.data(), 'Z', qv::kPoidTextSize); // not zeroed: the result terminates
        substringPoid(out, row.text.c_str());
        EXPECT_EQ(std::string(out.c_str()), row.expected) << row.why;
        // The cut column says whether one error record is expected. These rows all fit the buffer,
        // so dropping the text after the third space must not be reported as an error.
        EXPECT_EQ(errorRecords(), row.cut ? 1 : 0) << row.why;
    }
}

TEST_F(InfUtilitiesTest, SubstringPoidBoundsAResultLongerThanItsBuffer) {
    // Three items of 127 characters and two spaces put 383 characters before the third space,
    // which is more than the buffer takes.
    const std::string item(127, 'y');
    const std::string text = item + " " + item + " " + item + " 1";
    qv::PoidText out;
    substringPoid(out, text.c_str());
    // One place is kept for the terminator. The text is cut at the end of the buffer, not at an
    // item, and the single error record below makes the cut visible.
    EXPECT_EQ(out.length(), qv::kPoidTextSize - 1);
    EXPECT_EQ(std::string(out.c_str()), text.substr(0, qv::kPoidTextSize - 1));
    EXPECT_EQ(errorRecords(), 1);
}

TEST_F(InfUtilitiesTest, PoidToStringWritesTheTextAndLogsIt) {
    pcm::PoidPtr poid = pcm::parsePoid("0.0.0.1 /account 42 7", false);
    qv::PoidText buffer;
    poidToString(buffer, poid.get(), &ebuf_);
    EXPECT_STREQ(buffer.c_str(), "0.0.0.1 /account 42 7");
    EXPECT_FALSE(PIN_ERR_IS_ERR(&ebuf_));
    ASSERT_NE(ebuf_.filename, nullptr);
    EXPECT_STREQ(ebuf_.filename, "infUtilities.cpp"); // the call site was recorded
    // Compares the full list, so the conversion must write this one record of the unit and nothing
    // else.
    EXPECT_EQ(unitLog(),
              std::vector<std::string>{"D do_custom_opcode : conversion event_poid to string = "
                                       "|0.0.0.1 /account 42 7|"});
}

TEST_F(InfUtilitiesTest, PoidToStringWithAPendingErrorLeavesBufferAndError) {
    pcm::PoidPtr poid = pcm::parsePoid("0.0.0.1 /account 42 7", false);
    pin_errbuf_set(&ebuf_, PIN_ERR_NOT_FOUND, PIN_FLD_USERID, "elsewhere.cpp", 17);
    const pin_errbuf_t before = ebuf_;
    qv::PoidText buffer;
    poidToString(buffer, poid.get(), &ebuf_);
    // Looks at every byte and not just the first, so that a conversion that wrote something and
    // then blanked the start would still be caught.
    for (std::size_t i = 0; i < qv::kPoidTextSize; ++i) ASSERT_EQ(buffer.c_str()[i], '\0') << i;
    EXPECT_EQ(std::memcmp(&before, &ebuf_, sizeof ebuf_), 0); // untouched, site kept
    EXPECT_EQ(unitLog(), std::vector<std::string>{
                             "D do_custom_opcode : conversion event_poid to string = ||"});
}

TEST_F(InfUtilitiesTest, PoidToStringLeavesAFailedConversionInTheErrorBuffer) {
    pcm::PoidPtr poid = pcm::parsePoid("0.0.0.1 /account 42 7", false);
    // The text has 21 characters and cannot fit in 10. The result must stay empty rather than hold
    // the start of a POID, which could be taken for another object.
    qv::FixedText<10> small; // the platform is told this size and refuses
    poidToString(small, poid.get(), &ebuf_);
    EXPECT_TRUE(PIN_ERR_IS_ERR(&ebuf_));
    EXPECT_STREQ(small.c_str(), "");
    EXPECT_TRUE(hasLine(unitLog(), "D do_custom_opcode : conversion event_poid to string = ||"));
}

// ---- field paths -------------------------------------------------------------

TEST_F(InfUtilitiesTest, RetrieveValueWalksPathsAsWritten) {
    // The log column lists lines wanted in order with gaps allowed; an empty list leaves only the
    // opening lines to check. In "456:2-789:1-123" the walk takes element 2 of array 456, element
    // 1 of array 789 there, then string 123, which is "deep". In "456:-1-123" the sign belongs to
    // the element, yet the rest is "1-123", so the walk goes on through array 1, element 0, to
    // "minus". 16777339 is 16777216 + 123, and type 261 is 256 + 5.
    struct Row {
        const char* path;
        int type;
        const char* expected; // text found, or null when not found
        std::vector<std::string> log;
        const char* why;
    } rows[] = {
        {"123", 5, "top", {"D field = 123", "D type = 5", "D valueField = |top|"}, "leaf"},
        {"123:S", 5, "top", {"D field = 123"}, "leaf read up to its first non-digit"},
        {"456:2-123",
         5,
         "two",
         {"D fieldString = |456:2-123|", "D fieldString = |123|"},
         "one array level"},
        {"456:2-789:1-123",
         5,
         "deep",
         {"D fieldString = |789:1-123|", "D fieldString = |123|", "D valueField = |deep|"},
         "two array levels"},
        {"456-123", 5, "zero", {}, "no ':' gives element 0"},
        {"456:S-123", 5, "zero", {}, "designator beginning with a letter gives element 0"},
        {"456:x2-123", 5, "zero", {}, "letter before the number: element 0"},
        {"456-123:S",
         5,
         "zero",
         {"D fieldString = |123:S|", "D field = 123"},
         "substructure designator after the '-'"},
        {"456:-1-123",
         5,
         "minus",
         {"D fieldString = |1-123|"},
         "signed element id; the rest starts after the sign"},
        {"16777339", 5, "top", {"D field = 16777339"}, "field number keeps its low 24 bits"},
        {"16777672:2-123", 5, "two", {}, "array number keeps its low 24 bits"},
        {"123", 261, "top", {"D type = 261"}, "type code keeps its low 8 bits"},
        {"999", 5, nullptr, {"D field 999 can't be found in the in_flist"}, "missing leaf"},
        {"123",
         1,
         nullptr,
         {"D field 123 can't be found in the in_flist"},
         "a field is found only under its own type"},
        {"456:7-123",
         5,
         nullptr,
         {"E retrieveValue : ERROR with PIN_FLIST_ELEM_GET", "D retrieve value : start",
          "D fieldString = |123|", "D in_flistp = ", "D field = 123", "D type = 5",
          "D field 123 can't be found in the in_flist"},
         "missing element: the rest is walked in the absent element"},
        {"457:S-123",
         5,
         nullptr,
         {"E retrieveValue : ERROR with PIN_FLIST_ELEM_GET"},
         "'S' before the '-' is an element designator"},
        {"457-123:S",
         5,
         nullptr,
         {"E retrieveValue : ERROR with PIN_FLIST_SUBSTR_GET",
          "D field 123 can't be found in the in_flist"},
         "'S' at the end is the substructure designator"},
    };
    for (const auto& row : rows) {
        restartLog();
        void* value = reinterpret_cast<void*>(&ebuf_); // anything but null
        int found = retrieveValue(&value, row.path, row.type, event_.get(), &ebuf_);
        std::vector<std::string> log = unitLog();
        // No error may be left in either case. Only a failed lookup must also leave the buffer all
        // zeros; after a successful one a recorded site may remain.
        EXPECT_FALSE(PIN_ERR_IS_ERR(&ebuf_)) << row.why;
        if (row.expected != nullptr) {
            EXPECT_EQ(found, 1) << row.why;
            ASSERT_NE(value, nullptr) << row.why;
            EXPECT_STREQ(static_cast<const char*>(value), row.expected) << row.why;
        } else {
            EXPECT_EQ(found, 0) << row.why;
            EXPECT_EQ(value, nullptr) << row.why;
            EXPECT_TRUE(ebufIsZero(ebuf_)) << row.why;
        }
        std::vector<std::string> opening = {"D retrieve value : start",
                                            std::string("D fieldString = |") + row.path + "|",
                                            "D in_flistp = "};
        // The opening lines and the row's own lines are searched separately, each from the top of
        // the log, so a row may name an opening line again without counting it twice.
        EXPECT_TRUE(inOrder(log, opening)) << row.why;
        EXPECT_TRUE(inOrder(log, row.log)) << row.why;
        // Clears a site left by this row, which would otherwise make the all-zero check of a later
        // row fail.
        std::memset(&ebuf_, 0, sizeof ebuf_);
    }
}

TEST_F(InfUtilitiesTest, RetrieveValueLogsTheWholeWalkOfALeaf) {
    void* value = nullptr;
    ASSERT_EQ(retrieveValue(&value, "456:2-123", 5, event_.get(), &ebuf_), 1);
    // An exact list, to show that the walk calls itself: three opening lines for the full path,
    // the same three for the rest "123", and then the three lines of the leaf.
    EXPECT_EQ(unitLog(),
              (std::vector<std::string>{"D retrieve value : start", "D fieldString = |456:2-123|",
                                        "D in_flistp = ", "D retrieve value : start",
                                        "D fieldString = |123|", "D in_flistp = ", "D field = 123",
                                        "D type = 5", "D valueField = |two|"}));
}

TEST_F(InfUtilitiesTest, RetrieveValueShowsIntegersAsNumbers) {
    struct Row {
        const char* path;
        int type;
        // The expected value as raw 32 bits, so that one column serves signed and unsigned fields:
        // -7 is stored here as 4294967289, while the log must show it as -7.
        uint32_t word;
        const char* shown;
    } rows[] = {
        {"124", 2, 4294967295u, "D valueField = |4294967295|"},
        {"125", 1, static_cast<uint32_t>(-7), "D valueField = |-7|"},
        {"126", 3, 3u, "D valueField = |3|"},
    };
    for (const auto& row : rows) {
        restartLog();
        void* value = nullptr;
        ASSERT_EQ(retrieveValue(&value, row.path, row.type, event_.get(), &ebuf_), 1) << row.path;
        uint32_t word;
        // Copies the bytes out, since value points to an integer whose type depends on the row.
        std::memcpy(&word, value, sizeof word);
        EXPECT_EQ(word, row.word) << row.path;
        EXPECT_TRUE(hasLine(unitLog(), row.shown)) << row.path;
    }
}

TEST_F(InfUtilitiesTest, RetrieveValueShortensALongTextForTheLog) {
    const std::string longText(5000, 'L');
    pcm::FlistPtr flist = parse("0 123 STR [0] \"" + longText + "\"\n");
    void* value = nullptr;
    ASSERT_EQ(retrieveValue(&value, "123", 5, flist.get(), &ebuf_), 1);
    // Shortening is for the log line only; the caller still gets all 5000 characters.
    EXPECT_EQ(std::string(static_cast<const char*>(value)), longText); // the value is whole
    const auto log = unitLog();
    bool shortened = false;
    for (const auto& line : log)
        if (line.rfind("D valueField = |LLL", 0) == 0) {
            // The shortened line must give the full length and fit the message size, with the two
            // characters of the level prefix counted in.
            shortened = line.find("5000 characters") != std::string::npos &&
                        line.size() < qv::kFieldPathMessageSize;
        }
    EXPECT_TRUE(shortened);
    EXPECT_EQ(errorRecords(), 0); // shortened by design, not cut by the log
}

// All three paths are found in the table of paths above, so here only the pending error makes them
// fail. The call reports "not found" and clears an error it did not cause, so a caller that needs
// that error must look at it first.
TEST_F(InfUtilitiesTest, RetrieveValueClearsAnErrorPendingOnEntry) {
    struct Row {
        const char* path;
        const char* message;
    } rows[] = {
        {"123", "D field 123 can't be found in the in_flist"},
        {"456:2-123", "E retrieveValue : ERROR with PIN_FLIST_ELEM_GET"},
        {"456-123:S", "E retrieveValue : ERROR with PIN_FLIST_SUBSTR_GET"},
    };
    for (const auto& row : rows) {
        restartLog();
        // Set again for each row, because the call before has cleared it.
        pin_errbuf_set(&ebuf_, PIN_ERR_NOT_FOUND, 0, "elsewhere.cpp", 3);
        void* value = nullptr;
        EXPECT_EQ(retrieveValue(&value, row.path, 5, event_.get(), &ebuf_), 0) << row.path;
        EXPECT_EQ(value, nullptr) << row.path;
        EXPECT_TRUE(ebufIsZero(ebuf_)) << row.path;
        EXPECT_TRUE(hasLine(unitLog(), row.message)) << row.path;
    }
}

TEST_F(InfUtilitiesTest, RetrieveValueRefusesAPathBeyondItsWorkBuffers) {
    // 126 zeros and a 7 are the longest path accepted. Leading zeros do not change the number, so
    // it finds field 7, "A B".
    const std::string fits = std::string(126, '0') + "7"; // 127 characters: field 7
    void* value = nullptr;
    EXPECT_EQ(retrieveValue(&value, fits.c_str(), 5, event_.get(), &ebuf_), 1);

    // 6 + 119 + 3 characters, one too many once the terminator is counted. Read in full it would
    // lead to "two" in element 2, so a result of 0 can only come from the refusal.
    const std::string tooLong = "456:2-" + std::string(119, '0') + "123"; // 128 characters
    ASSERT_EQ(tooLong.size(), qv::kFieldPathSize);
    // The refusal must clear a pending error and set value to null just as a failed lookup does;
    // both are preset here to show it.
    pin_errbuf_set(&ebuf_, PIN_ERR_NOT_FOUND, 0, "elsewhere.cpp", 3);
    restartLog();
    value = &ebuf_;
    EXPECT_EQ(retrieveValue(&value, tooLong.c_str(), 5, event_.get(), &ebuf_), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(ebufIsZero(ebuf_));
    const auto log = unitLog();
    EXPECT_TRUE(hasLine(
        log, "E retrieveValue : ERROR the field path is longer than 127 characters, refused"));
    EXPECT_FALSE(hasLine(log, "D fieldString = |123|")); // nothing walked
}

// ---- constraints -------------------------------------------------------------

struct ConstraintRow {
    std::string constraint;
    int expected;
    // Lines between these may differ; an empty list checks the result alone.
    std::vector<std::string> log; // lines expected in this order
    const char* why;
};

// Adds the table runner for constraints to the fixture. Context, event and error buffer stay the
// same through a table, while the log restarts at each row.
class ConstraintTest : public InfUtilitiesTest {
  protected:
    void check(const std::vector<ConstraintRow>& rows) {
        for (const auto& row : rows) {
            restartLog();
            // Twice the accepted size, so that rows meant to be refused fit too. The call gets a
            // writable copy, and the ASSERT keeps at least one zero byte behind the text as its
            // terminator.
            char buffer[qv::kConstraintSize * 2] = {};
            ASSERT_LT(row.constraint.size(), sizeof buffer);
            std::memcpy(buffer, row.constraint.data(), row.constraint.size());
            int result = isConstraintSatisfied(buffer, ctx_, event_.get(), &ebuf_);
            EXPECT_EQ(result, row.expected) << row.why << ": " << row.constraint;
            // The error buffer is not reset between rows, so an error left by one row would spoil
            // those after it.
            EXPECT_FALSE(PIN_ERR_IS_ERR(&ebuf_)) << row.why;
            EXPECT_TRUE(inOrder(unitLog(), row.log)) << row.why << ": " << row.constraint;
        }
    }
};

TEST_F(ConstraintTest, WorkedExampleLogsEachStepInOrder) {
    // An existence test runs first, on the fixture's event. The log is then restarted, so the
    // exact list below holds the comparison only.
    char exists[] = "42 exists";
    ASSERT_EQ(isConstraintSatisfied(exists, ctx_, event_.get(), &ebuf_), 1);
    restartLog();
    char compare[] = "456:2-123;5 contains ABC";
    pcm::FlistPtr example = parse("0 456 ARRAY [2]\n1     123 STR [0] \"xxABCxx\"\n");
    ASSERT_EQ(isConstraintSatisfied(compare, ctx_, example.get(), &ebuf_), 1);
    EXPECT_FALSE(PIN_ERR_IS_ERR(&ebuf_));
    const auto log = unitLog();
    // log[5] is put into the expected list below and so compared with itself: its text is left
    // open, but a line must stand there. This ASSERT comes first because indexing a shorter vector
    // would be undefined.
    ASSERT_GT(log.size(), 5u);
    EXPECT_EQ(log,
              (std::vector<std::string>{"D isConstraintSatisfied : start",
                                        "D constraint = |456:2-123;5 contains ABC|",
                                        "D trace1",
                                        "D trace2",
                                        "D nb_components = 3",
                                        log[5], // the vector's dump, as the dump helper writes it
                                        "D COMPARISON",
                                        "D traitment of the first component",
                                        "D 456:2-123;5",
                                        "D trace1",
                                        "D type = 5",
                                        "D fieldString = |456:2-123|",
                                        "D retrieve value : start",
                                        "D fieldString = |456:2-123|",
                                        "D in_flistp = ",
                                        "D retrieve value : start",
                                        "D fieldString = |123|",
                                        "D in_flistp = ",
                                        "D field = 123",
                                        "D type = 5",
                                        "D valueField = |xxABCxx|",
                                        "D ATTENTION : valueField = |xxABCxx|",
                                        "D value = |xxABCxx|",
                                        "D sign = |contains|",
                                        "D reference = |ABC|",
                                        "D contains string ?"}));
}

TEST_F(ConstraintTest, ExistenceTests) {
    // The read's outcome is logged before the keyword decides: "43 not_exists" logs "not exist"
    // and is satisfied. A keyword other than the two known ones still makes the read and then
    // counts as satisfied, whatever the read found.
    const std::string found = "D READ_OBJ was working properly -> exist";
    const std::string notFound = "D READ_OBJ was not working properly -> not exist";
    const std::string noField = "W Error : field can't be found in the in_flist";
    check({
        {"42 exists",
         1,
         {"D EXIST OR NOT EXIST", "D field = 42", found, "D the return flist is "},
         "object read"},
        {"42 not_exists", 0, {found}, "object read, not_exists"},
        {"43 exists", 0, {notFound}, "object not in the context"},
        {"43 not_exists", 1, {notFound}, "object not in the context, not_exists"},
        {"42 EXISTS", 1, {found}, "unknown keyword: read made, satisfied"},
        {"43 whatever", 1, {notFound}, "unknown keyword, object missing: satisfied"},
        {"44 exists", 0, {noField, notFound}, "no POID field: not exist"},
        {"44 not_exists", 1, {noField, notFound}, "no POID field, not_exists"},
        {"  42 exists  ",
         1,
         {"D constraint = |42 exists|", "D nb_components = 2"},
         "trimmed first"},
    });
    // The event's own POID stays the host's.
    void* poid = pini_flist_get(event_.get(), PIN_MAKE_FLD(PIN_FLDT_POID, 42), 0, 0, 0, &ebuf_);
    // The same event has just been through all the rows above. Had one of them moved the POID into
    // its read request or freed it with that request, field 42 would be missing or dangling here.
    ASSERT_NE(poid, nullptr);
    EXPECT_STREQ(pin_poid_get_type(static_cast<const poid_t*>(poid)), "/account");
}

TEST_F(ConstraintTest, ExistenceTestWithAnErrorPendingCountsAsNotExisting) {
    pin_errbuf_set(&ebuf_, PIN_ERR_BAD_ARG, 0, "elsewhere.cpp", 3);
    char text[] = "42 exists";
    // Without the pending error this constraint gives 1, since field 42 names the object in the
    // context. The error makes the field lookup fail, the object counts as missing, and the buffer
    // comes back cleared.
    EXPECT_EQ(isConstraintSatisfied(text, ctx_, event_.get(), &ebuf_), 0);
    EXPECT_TRUE(ebufIsZero(ebuf_));
    EXPECT_TRUE(inOrder(unitLog(), {"W Error : field can't be found in the in_flist",
                                    "D READ_OBJ was not working properly -> not exist"}));
}

TEST_F(ConstraintTest, NumericComparisonsAreUnsigned32Bit) {
    // Both sides are compared as unsigned 32-bit numbers. The reference -1 becomes 4294967295, so
    // 10 is below it and field 11 equals it; 4294967306 is 4294967296 + 10 and so equals 10. The
    // missing-field row asks for type 2 where the event holds a string, and a field is found only
    // under its own type. An unknown operator logs an error record but leaves the error buffer
    // alone.
    check({
        {"10;2 = 10", 1, {"D type = 2", "D comparaison EQUAL"}, "equal"},
        {"10;2 = 11", 0, {"D comparaison EQUAL"}, "not equal"},
        {"10;2 < 11", 1, {"D comparaison INFERIEUR"}, "below"},
        {"10;2 < 10", 0, {"D comparaison INFERIEUR"}, "not below"},
        {"10;2 > 9", 1, {"D comparaison SUPERIEUR"}, "above"},
        {"10;2 > 10", 0, {"D comparaison SUPERIEUR"}, "not above"},
        {"10;2 <= 10", 1, {"D comparaison INFERIEUR_EQUAL"}, "below or equal"},
        {"10;2 <= 9", 0, {"D comparaison INFERIEUR_EQUAL"}, "not below or equal"},
        {"10;2 >= 10", 1, {"D comparaison SUPERIEUR_EQUAL"}, "above or equal"},
        {"10;2 >= 11", 0, {"D comparaison SUPERIEUR_EQUAL"}, "not above or equal"},
        {"10;2 < -1", 1, {}, "-1 reads as 4294967295"},
        {"11;2 < -1", 0, {"D ATTENTION : valueField = |4294967295|"}, "nothing below itself"},
        {"11;2 = -1", 1, {}, "top bit set equals -1"},
        {"11;2 > 5", 1, {}, "top bit set is above every non-negative reference"},
        {"10;2 = 10abc", 1, {}, "leading number of the reference"},
        {"10;2 > abc", 1, {}, "a reference without a number reads as 0"},
        {"10;2 = 4294967306", 1, {}, "a wider reference keeps its low 32 bits"},
        {"126;3 = 3", 1, {"D comparaison EQUAL"}, "type code 3"},
        {"456:2-789:1-123;2 = 1",
         0,
         {"D isConstraintSatisfied ERREUR : The given field 456:2-789:1-123;2 cannot be retrieved"},
         "missing numeric field"},
        {"10;2 == 10",
         0,
         {"E ERROR in the syntaxe of the config file (comparison of numbers) : == does not match "
          "a key word."},
         "unknown operator"},
    });
}

TEST_F(ConstraintTest, TextComparisons) {
    // Field 7 is "A B" and field 8 is "HELLO ABC WORLD". Quotes keep a space from splitting the
    // reference and are not part of it, so "A B" in quotes is still one component of three. An
    // empty reference occurs in any text but equals only an empty one.
    check({
        {"7;5 equal \"A B\"",
         1,
         {"D value = |A B|", "D sign = |equal|", "D reference = |A B|", "D equal string ?"},
         "quoted reference holding a space"},
        {"7;5 nequal \"A B\"", 0, {"D different string ?"}, "same text: not different"},
        {"7;5 nequal B", 1, {"D different string ?"}, "different text"},
        {"8;5 contains ABC", 1, {"D contains string ?"}, "part of the value"},
        {"8;5 contains \"\"",
         1,
         {"D reference = ||", "D contains string ?"},
         "empty quoted reference always occurs"},
        {"8;5 equal \"\"", 0, {"D equal string ?"}, "empty reference is not the value"},
        {"7;5 contains \"A B C\"", 0, {}, "reference longer than the value"},
        {"8;5 contains abc", 0, {}, "case-sensitive"},
        {"7;5 EQUAL \"A B\"",
         0,
         {"E ERROR in the syntaxe of the config file (comparison of string): EQUAL does not "
          "match a key word."},
         "operators match exactly"},
        {"99;5 equal x",
         0,
         {"D field 99 can't be found in the in_flist",
          "D isConstraintSatisfied ERREUR : The given field 99;5 cannot be retrieved"},
         "missing text field"},
        {"456:2-123;5 equal two", 1, {}, "through an array"},
    });
}

TEST_F(ConstraintTest, OtherKindsAndShapesAreNotSatisfied) {
    // "12;1 = 5" would hold as a number, and the value 5 is even logged, but type code 1 is not
    // compared, so the answer is 0. Two spaces in "42  exists" give the components "42", "" and
    // "exists": three of them, so it is taken for a comparison, not an existence test.
    const std::string warning = "D isConstraintSatisfied WARNING : type no examined";
    check({
        {"12;1 = 5", 0, {"D type = 1", "D valueField = |5|", warning}, "type code 1"},
        {"7;6 = 5",
         0,
         {"D isConstraintSatisfied ERREUR : The given field 7;6 cannot be retrieved"},
         "unknown type: looked up first, not found"},
        {"10 = 10", 0, {"D type = 0"}, "no ';': type code 0"},
        {"42  exists",
         0,
         {"D nb_components = 3", "D COMPARISON", "D type = 0"},
         "two spaces make an empty component"},
        {"", 0, {"D constraint = ||", "D nb_components = 1"}, "empty constraint"},
        {"a b c d", 0, {"D nb_components = 4"}, "four components"},
    });
    // A count other than 2 and 3 logs only the split (the log holds the last row).
    const auto log = unitLog();
    // The last row has four components, so neither the comparison branch nor the existence branch
    // may have started.
    EXPECT_FALSE(hasLine(log, "D COMPARISON"));
    EXPECT_FALSE(hasLine(log, "D EXIST OR NOT EXIST"));
}

TEST_F(ConstraintTest, OversizeConstraintsAreRefused) {
    // "7;5 equal " is 10 characters, and 53 more make 63, the longest constraint accepted.
    const std::string longest = "7;5 equal " + std::string(53, 'x'); // 63 characters
    ASSERT_EQ(longest.size(), qv::kConstraintSize - 1);
    // Each row gives 0, so the log tells them apart: "equal string ?" shows that the 63 characters
    // were read and compared, while the error records show a refusal before any comparison.
    check({
        {longest, 0, {"D equal string ?"}, "63 characters are read"},
        {longest + "x",
         0,
         {"E isConstraintSatisfied ERROR : the constraint |" + longest +
          "x| is longer than 63 characters, refused"},
         "64 characters refused"},
        {"1 2 3 4 5 6",
         0,
         {"E isConstraintSatisfied ERROR : the constraint |1 2 3 4 5 6| has more than 5 "
          "components or a component longer than 63 characters, refused"},
         "six components refused"},
    });
}

TEST_F(ConstraintTest, SplitTracesAreSent) {
    const std::string tracePath = scratch_.path("trace.txt");
    // Set before the call, so that the split's traces go to a file in the scratch directory that
    // the test can read back.
    setenv("QV_TRACE_FILE", tracePath.c_str(), 1);
    char text[] = "42 exists";
    isConstraintSatisfied(text, ctx_, event_.get(), &ebuf_);
    const std::string trace = qv::test::readFile(tracePath);
    const char* expected[] = {"on commence", "string = 42 exists", "the string is = 42", "size = 2",
                              "hello",       "end split"};
    // Each search starts where the last match began, so the texts must appear in this order.
    // Starting at the match itself is enough here because no two of them begin alike.
    std::size_t at = 0;
    for (const char* line : expected) {
        at = trace.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\ntrace:\n" << trace;
    }
}

// Existence tests release their read request and the read's result: run under
// LeakSanitizer, any leak fails the executable.
TEST_F(ConstraintTest, ManyExistenceTestsLeakNothing) {
    // Keeps the debug lines of 2500 calls out of the log. SetUp sets the debug level again for the
    // next test.
    pin_err_set_level(PIN_ERR_LEVEL_ERROR);
    const char* constraints[] = {"42 exists", "43 exists", "44 exists", "42 not_exists",
                                 "43 other"};
    int satisfied = 0;
    for (int i = 0; i < 500; ++i) {
        for (const char* c : constraints) {
            // A fresh zeroed copy for each call: the literals must not be written to, and copying
            // at most size - 1 characters keeps the terminator.
            char buffer[qv::kConstraintSize] = {};
            std::strncpy(buffer, c, sizeof buffer - 1);
            satisfied += isConstraintSatisfied(buffer, ctx_, event_.get(), &ebuf_);
            ASSERT_FALSE(PIN_ERR_IS_ERR(&ebuf_));
        }
    }
    // Two of the five hold in each round: "42 exists", and "43 other" because an unknown keyword
    // is satisfied. That makes 1000 in all, and shows that repeated calls do not change the
    // answers.
    EXPECT_EQ(satisfied, 500 * 2);
}

} // namespace

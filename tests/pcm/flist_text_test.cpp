// The flist text form: writer and parser are each other's inverse, and
// every malformed line is refused with its line number and nothing stored.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcm_cpp.h"

namespace {

// Every type, arrays nested three deep, negative and zero element ids, a
// substructure, escapes and the extreme values, in the writer's layout.
const std::string kCanonical =
    "0 PIN_FLD_POID        POID  [0] 0.0.0.1 /event/customer/name 3021 0\n"
    "0 PIN_FLD_USERID      POID  [0] 0.0.0.1 /user/clerk 2 1\n"
    "0 40                  POID  [0] 0.0.0.1 /account 18446744073709551615 7\n"
    "0 41                  INT   [0] -2147483648\n"
    "0 42                  INT   [0] 2147483647\n"
    "0 43                  UINT  [0] 4294967295\n"
    "0 44                  ENUM  [0] 0\n"
    "0 45                  STR   [0] \"\"\n"
    "0 16777215            STR   [0] \"back\\\\slash \\\"quoted\\\" \\\\\\\" tab\there\"\n"
    "0 1100                ARRAY [1]\n"
    "1     ELEMENT_ID      INT   [0] 0\n"
    "1     123             STR   [0] \"Jane \\\"JJ\\\" Doe\"\n"
    "1     1200            ARRAY [2]\n"
    "2         124         UINT  [0] 4294967295\n"
    "2         1300        ARRAY [-7]\n"
    "3             125     ENUM  [0] 3\n"
    "2         126         INT   [0] -1\n"
    "1     127             INT   [0] 5\n"
    "0 1100                ARRAY [-2147483648]\n"
    "0 1100                ARRAY [0]\n"
    "1     PIN_FLD_POID    POID  [0] 0.0.0.1 /a 1 2\n"
    "0 41                  STR   [0] \"same number, other type\"\n"
    "0 1400                ARRAY [0]\n"
    "1     ELEMENT_ID      INT   [0] 1\n";

pcm::FlistPtr parseOne(const std::string& text) {
    pcm::ParseResult r = pcm::parseFlists(text);
    EXPECT_FALSE(r.error) << r.error->line << ": " << r.error->reason;
    EXPECT_EQ(1u, r.flists.size());
    return r.flists.empty() ? nullptr : std::move(r.flists[0]);
}

TEST(FlistText, RoundTripOverNestedArraysAndEveryType) {
    pcm::FlistPtr f = parseOne(kCanonical);
    ASSERT_TRUE(f);
    EXPECT_EQ(kCanonical, pcm::flistToText(f.get()));

    pin_errbuf_t eb;
    pin_errbuf_clear(&eb);
    auto* inner = static_cast<pin_flist_t*>(
        pini_flist_get(f.get(), PIN_MAKE_FLD(PIN_FLDT_ARRAY, 1100), 1, 0, 0, &eb));
    auto* deeper = static_cast<pin_flist_t*>(
        pini_flist_get(inner, PIN_MAKE_FLD(PIN_FLDT_ARRAY, 1200), 2, 0, 0, &eb));
    auto* text = static_cast<const char*>(
        pini_flist_get(inner, PIN_MAKE_FLD(PIN_FLDT_STR, 123), 0, 0, 0, &eb));
    auto* last = static_cast<int32_t*>(
        pini_flist_get(deeper, PIN_MAKE_FLD(PIN_FLDT_INT, 126), 0, 0, 0, &eb));
    ASSERT_FALSE(PIN_ERR_IS_ERR(&eb));
    EXPECT_STREQ("Jane \"JJ\" Doe", text);
    EXPECT_EQ(-1, *last) << "a level-2 line after a level-3 one goes back to its element";
    EXPECT_EQ(3, pin_flist_elem_count(f.get(), PIN_MAKE_FLD(PIN_FLDT_ARRAY, 1100), &eb));
}

TEST(FlistText, LooseLayoutReadsToTheSameFlist) {
    const std::string loose =
        "# a comment before\r\n"
        "0 16 POID [0] 0.0.0.1   /account  42 7 \r\n"
        "\t0\t1100\tARRAY\t[3]\r\n"
        "   # a comment inside\r\n"
        "1 65 INT [0] 0007\r\n"
        "1 123 STR [0]   \"x y\"   \r\n";
    pcm::FlistPtr f = parseOne(loose);
    EXPECT_EQ(
        "0 PIN_FLD_POID        POID  [0] 0.0.0.1 /account 42 7\n"
        "0 1100                ARRAY [3]\n"
        "1     ELEMENT_ID      INT   [0] 7\n"
        "1     123             STR   [0] \"x y\"\n",
        pcm::flistToText(f.get()));
}

TEST(FlistText, BlankLinesSeparateFlists) {
    const std::string text =
        "\n# first\n0 1 INT [0] 1\n\n\n  \t\n# second\n0 1 INT [0] 2\n"
        "0 2 INT [0] 3\n\n# trailing comment only\n";
    pcm::ParseResult r = pcm::parseFlists(text);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(2u, r.flists.size());
    EXPECT_EQ("0 1                   INT   [0] 2\n0 2                   INT   [0] 3\n",
              pcm::flistToText(r.flists[1].get()));
    // Each flist begins at its first field line: comments and blank lines
    // before it (a CR-LF one included) do not count.
    EXPECT_EQ(r.firstLines, (std::vector<int>{3, 8}));
    EXPECT_EQ(pcm::parseFlists("\r\n  # c\n  0 1 INT [0] 1\r\n").firstLines, (std::vector<int>{3}));
    EXPECT_TRUE(pcm::parseFlists("# only a comment\n\n").flists.empty());
}

TEST(FlistText, ValuesHaveNoLengthLimit) {
    const std::string big(300000, 'v');
    const std::string type = "/" + std::string(100000, 't');
    const std::string text = "0 1 STR [0] \"" + big + "\"\n0 2 POID [0] 0.0.0.1 " + type + " 1 2\n";
    pcm::FlistPtr f = parseOne(text);
    ASSERT_TRUE(f);
    pin_errbuf_t eb;
    pin_errbuf_clear(&eb);
    EXPECT_EQ(big, static_cast<const char*>(
                       pini_flist_get(f.get(), PIN_MAKE_FLD(PIN_FLDT_STR, 1), 0, 0, 0, &eb)));
    pcm::FlistPtr again = parseOne(pcm::flistToText(f.get()));
    EXPECT_TRUE(pcm::flistEqual(f.get(), again.get()));
}

TEST(FlistText, NestingIsBoundedVisibly) {
    auto nested = [](int depth) {
        std::string text;
        for (int level = 0; level < depth; ++level)
            text += std::to_string(level) + " 9 ARRAY [0]\n";
        return text + std::to_string(depth) + " 1 INT [0] 1\n";
    };
    pcm::FlistPtr f = parseOne(nested(1000));
    ASSERT_TRUE(f);
    pcm::FlistPtr again = parseOne(pcm::flistToText(f.get()));
    EXPECT_TRUE(pcm::flistEqual(f.get(), again.get()));
    pcm::ParseResult r = pcm::parseFlists(nested(1001));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(1002, r.error->line);
    EXPECT_NE(std::string::npos, r.error->reason.find("deeper than"));
}

using namespace std::string_literals;

struct Malformed {
    std::string text;
    int line;
    const char* reason; // a part of the message
    const char* why;
};

// Each malformed text, the line of its error and a part of the message.
const Malformed kMalformed[] = {
    {"1 1 INT [0] 1\n", 1, "begins at level 0", "first line not at level 0"},
    {"0 1 INT [0] 1\n\n1 1 INT [0] 1\n", 3, "begins at level 0", "new flist not at level 0"},
    {"0 1 INT [0] 1\n0 9 ARRAY [0]\n2 1 INT [0] 1\n", 3, "no open ARRAY", "level skipped"},
    {"0 1 INT [0] 1\n1 2 INT [0] 1\n", 2, "no open ARRAY", "child of a non-array line"},
    {"0 9 ARRAY [0]\n0 1 INT [0] 1\n1 2 INT [0] 1\n", 3, "no open ARRAY",
     "element closed by a level-0 line"},
    {"x 1 INT [0] 1\n", 1, "bad level", "level not a number"},
    {"-1 1 INT [0] 1\n", 1, "bad level", "negative level"},
    {"99999999999999999999 1 INT [0] 1\n", 1, "deeper than", "huge level"},
    {"0\n", 1, "missing the field", "level only"},
    {"0 PIN_FLD_NAME STR [0] \"x\"\n", 1, "unknown field", "name not in the dictionary"},
    {"0 pin_fld_poid POID [0] 0.0.0.1 /a 1 1\n", 1, "unknown field",
     "names are case-sensitive"},
    {"0 0 INT [0] 1\n", 1, "out of range", "field number 0"},
    {"0 16777216 INT [0] 1\n", 1, "out of range", "field number beyond 24 bits"},
    {"0 1\n", 1, "missing the type", "no type"},
    {"0 1 LONG [0] 1\n", 1, "unknown type", "unknown type"},
    {"0 1 int [0] 1\n", 1, "unknown type", "types are case-sensitive"},
    {"0 PIN_FLD_POID STR [0] \"x\"\n", 1, "PIN_FLD_POID has type POID, not STR",
     "PIN_FLD_POID as STR"},
    {"0 PIN_FLD_USERID INT [0] 1\n", 1, "has type POID, not INT", "PIN_FLD_USERID as INT"},
    {"0 ELEMENT_ID UINT [0] 1\n", 1, "ELEMENT_ID has type INT, not UINT", "ELEMENT_ID as UINT"},
    {"0 1 INT\n", 1, "missing the element id", "no element id"},
    {"0 1 INT 0 1\n", 1, "bad element id", "element id without brackets"},
    {"0 1 INT [] 1\n", 1, "bad element id", "empty brackets"},
    {"0 9 ARRAY [2147483648]\n", 1, "bad element id", "element id beyond int32"},
    {"0 9 ARRAY [1x]\n", 1, "bad element id", "letter in element id"},
    {"0 1 INT [1] 1\n", 1, "is [0]", "element id of a non-array field"},
    {"0 1 INT [0]\n", 1, "missing the value", "INT without value"},
    {"0 1 INT [0] 2147483648\n", 1, "bad INT value", "INT too large"},
    {"0 1 INT [0] -2147483649\n", 1, "bad INT value", "INT too small"},
    {"0 1 INT [0] +1\n", 1, "bad INT value", "plus sign"},
    {"0 1 INT [0] 1.5\n", 1, "bad INT value", "fraction"},
    {"0 1 INT [0] 1 2\n", 1, "unexpected text '2'", "two values"},
    {"0 1 UINT [0] 4294967296\n", 1, "bad UINT value", "UINT too large"},
    {"0 1 UINT [0] -1\n", 1, "bad UINT value", "negative UINT"},
    {"0 1 ENUM [0] -0\n", 1, "bad ENUM value", "negative zero ENUM"},
    {"0 1 STR [0]\n", 1, "missing the value", "STR without value"},
    {"0 1 STR [0] abc\n", 1, "double quotes", "unquoted STR"},
    {"0 1 STR [0] \"abc\n", 1, "no closing quote", "unterminated STR"},
    {"0 1 STR [0] \"abc\\\"\n", 1, "no closing quote", "escaped closing quote"},
    {"0 1 STR [0] \"abc\\\n", 1, "no closing quote", "backslash at the end"},
    {"0 1 STR [0] \"a\\nb\"\n", 1, "unknown escape", "\\n is no escape"},
    {"0 1 STR [0] \"a\" b\n", 1, "after the STR value", "text after the closing quote"},
    {"0 1 POID [0] 0.0.0.1 /a 1\n", 1, "four items", "POID without revision"},
    {"0 1 POID [0] 0.0.1 /a 1 1\n", 1, "database", "POID database of three numbers"},
    {"0 1 POID [0] 0.0.0.1 a 1 1\n", 1, "type", "POID type without '/'"},
    {"0 1 POID [0] 0.0.0.1 /a -1 1\n", 1, "id", "negative POID id"},
    {"0 1 POID [0] 0.0.0.1 /a 1 r\n", 1, "revision", "bad POID revision"},
    {"0 9 ARRAY [0] 5\n", 1, "no value", "ARRAY with a value"},
    {"0 1 INT [0] 1\n0 1 INT [0] 2\n", 2, "appears twice", "field twice at level 0"},
    {"0 9 ARRAY [0]\n1 1 INT [0] 1\n1 1 INT [0] 2\n", 3, "appears twice",
     "field twice in an element"},
    {"0 9 ARRAY [4]\n0 9 ARRAY [4]\n", 2, "appears twice", "ARRAY element twice"},
    {"0 9 ARRAY [0]\n1 8 ARRAY [1]\n0 1 INT [0] 1\n0 9 ARRAY [0]\n", 4, "appears twice",
     "ARRAY element repeated after other lines"},
    {"# c\n\n0 1 INT [0] 1\n0 2 STR [0] \"a\0b\"\n"s, 4, "NUL", "NUL byte"},
};

TEST(FlistText, MalformedInputNamesItsLineAndStoresNothing) {
    for (const Malformed& c : kMalformed) {
        // A good flist comes first: an error anywhere keeps nothing.
        pcm::ParseResult r = pcm::parseFlists("0 1 INT [0] 1\n\n" + c.text);
        ASSERT_TRUE(r.error) << c.why;
        EXPECT_EQ(c.line + 2, r.error->line) << c.why << ": " << r.error->reason;
        EXPECT_NE(std::string::npos, r.error->reason.find(c.reason))
            << c.why << ": " << r.error->reason;
        EXPECT_TRUE(r.flists.empty()) << c.why;
        EXPECT_TRUE(r.firstLines.empty()) << c.why;
    }
}

// Cut anywhere, the input parses or fails with a line number inside the cut
// text; cut at a line end, it always parses.
TEST(FlistText, EveryPrefixParsesOrFailsCleanly) {
    const std::string text = "# header\n" + kCanonical + "\n" + kCanonical;
    for (std::size_t n = 0; n <= text.size(); ++n) {
        std::string prefix = text.substr(0, n);
        pcm::ParseResult r = pcm::parseFlists(prefix);
        int lines = 1;
        for (char c : prefix) lines += c == '\n';
        if (n == 0 || prefix.back() == '\n') {
            EXPECT_FALSE(r.error) << "cut at " << n << ": " << r.error->reason;
        } else if (r.error) {
            EXPECT_EQ(lines, r.error->line) << "cut at " << n;
        }
        if (r.error) {
            EXPECT_TRUE(r.flists.empty());
        }
        for (const pcm::FlistPtr& f : r.flists) {
            pcm::ParseResult again = pcm::parseFlists(pcm::flistToText(f.get()));
            ASSERT_EQ(1u, again.flists.size()) << "cut at " << n;
            EXPECT_TRUE(pcm::flistEqual(f.get(), again.flists[0].get())) << "cut at " << n;
        }
    }
}

// Two parses end alike: in the same error (line and reason), or with the
// same number of flists and the same first lines; true in the second case,
// for the caller to compare the flists.
bool expectSameOutcome(const pcm::ParseResult& a, const pcm::ParseResult& b,
                       const std::string& what) {
    EXPECT_EQ(a.error.has_value(), b.error.has_value())
        << what << ": " << (a.error ? a.error->reason : b.error ? b.error->reason : "");
    if (a.error.has_value() != b.error.has_value()) return false;
    if (a.error) {
        EXPECT_EQ(a.error->line, b.error->line) << what;
        EXPECT_EQ(a.error->reason, b.error->reason) << what;
        return false;
    }
    EXPECT_EQ(a.firstLines, b.firstLines) << what;
    EXPECT_EQ(a.flists.size(), b.flists.size()) << what;
    return a.flists.size() == b.flists.size();
}

// A check gives the verdict of a build, each flist null.
void expectSameVerdict(const std::string& text, const std::string& what) {
    pcm::ParseResult checked = pcm::parseFlists(text, pcm::ParseMode::Check);
    if (!expectSameOutcome(pcm::parseFlists(text), checked, what)) return;
    for (const pcm::FlistPtr& f : checked.flists) EXPECT_FALSE(f) << what;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Calls check(edited, what) for every one-byte edit of text: each byte
// removed, each byte made every character of chars, and (with inserts)
// each character of chars put before each byte.
template <class Check>
void forEachOneByteEdit(const std::string& text, const std::string& chars, bool inserts,
                        Check check) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string removed = text;
        removed.erase(i, 1);
        check(removed, "byte " + std::to_string(i) + " removed");
        for (char c : chars) {
            std::string changed = text;
            changed[i] = c;
            check(changed, "byte " + std::to_string(i) + " made " + std::string(1, c));
            if (!inserts) continue;
            changed = text;
            changed.insert(i, 1, c);
            check(changed, "byte " + std::to_string(i) + " after " + std::string(1, c));
        }
    }
}

TEST(FlistText, ACheckGivesTheVerdictOfABuild) {
    for (const Malformed& c : kMalformed) expectSameVerdict("0 1 INT [0] 1\n\n" + c.text, c.why);
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FLIST_FUZZ_CORPUS)) {
        expectSameVerdict(readFile(entry.path()), entry.path().string());
        ++seeds;
    }
    EXPECT_GT(seeds, 0) << "no seed in " << FLIST_FUZZ_CORPUS;

    // Every prefix and every one-byte change of a text with each construct,
    // twice over, so that the second flist meets names the first one used.
    const std::string text = "# header\n" + kCanonical + "\n\r\n" + kCanonical;
    for (std::size_t n = 0; n <= text.size(); ++n)
        expectSameVerdict(text.substr(0, n), "cut at " + std::to_string(n));
    forEachOneByteEdit(text, " \n0719-[]\"\\#\0"s, false, expectSameVerdict);

    // Flists past the check's first table size, with a repeat at their end,
    // and again after one that was large.
    auto many = [](int n, const std::string& repeat) {
        std::string big = "0 1 INT [0] 1\n";
        for (int i = 0; i < n; ++i)
            big += "0 1100 ARRAY [" + std::to_string(i) + "]\n1 2 INT [0] 1\n1 3 ARRAY [" +
                   std::to_string(i) + "]\n0 " + std::to_string(10 + i) + " STR [0] \"v\"\n";
        return big + repeat;
    };
    for (const char* repeat :
         {"", "0 17 STR [0] \"v\"\n", "0 1100 ARRAY [2999]\n", "0 1100 ARRAY [3000]\n1 2 INT [0] 1\n"}) {
        expectSameVerdict(many(3000, repeat), std::string("3000 elements, then ") + repeat);
        expectSameVerdict(many(3000, "") + "\n" + many(50, repeat), std::string("after a big one, ") + repeat);
    }
}

// Blanks before the level change nothing: an indented text reads to the
// same flists, or fails at the same line for the same reason, in both
// modes. (A line that begins with its level is read by a quick scan of the
// usual form, an indented one by the full reading: this pits the two
// against each other at the edges of every column.)
void expectIndentChangesNothing(const std::string& text, const std::string& what) {
    std::string indented = " ";
    for (char c : text) indented += c == '\n' ? "\n\t" : std::string(1, c);
    for (pcm::ParseMode mode : {pcm::ParseMode::Build, pcm::ParseMode::Check}) {
        pcm::ParseResult plain = pcm::parseFlists(text, mode);
        pcm::ParseResult other = pcm::parseFlists(indented, mode);
        if (!expectSameOutcome(plain, other, what)) continue;
        for (std::size_t i = 0; i < plain.flists.size(); ++i)
            EXPECT_TRUE(pcm::flistEqual(plain.flists[i].get(), other.flists[i].get())) << what;
    }
}

TEST(FlistText, BlanksBeforeTheLevelChangeNothing) {
    // Each column at and past its limits, and numbers around the length
    // (19 digits) up to which a number is summed without overflow checks.
    // Lines in the writer's layout, and values long enough to be read
    // eight bytes at a time, with their last bytes fewer than eight.
    const std::string edges =
        "0 PIN_FLD_POID POID [0] 0.0.0.1 /event/x 3001 0\n"
        "0 45                  STR   [0] \"a value twenty bytes\"\n"
        "0 46                  POID  [0] 0.0.0.1 /user/clerk/of/the/day 2 1\n"
        "0 PIN_FLD_USERID POID [0] 10.20.30.40 /a/\xc3\xa9 18446744073709551615 0000000000000000001\n"
        "0 0040 INT [0] -2147483648\n"
        "0 41 INT [0] 2147483647\n"
        "0 42 UINT [0] 4294967295\n"
        "0 43 ENUM [0] 0000000000000000007\n"
        "0 44 STR [0] \"a b\"\n"
        "0 16777215 STR [0] \"\"\n"
        "0 1100 ARRAY [-2147483648]\n"
        "1     124             ENUM  [0] 12\n"
        "1 ELEMENT_ID INT [0] -0\n"
        "1 9 ARRAY [0000000002147483647]\n"
        "2 1 UINT [0] 0\n";
    expectIndentChangesNothing(edges, "edges");
    forEachOneByteEdit(edges, " \t0189-[]\"\\#P\x7f\r\0"s, true, expectIndentChangesNothing);
    // Past the limits, and numbers longer than 19 digits: read or refused
    // the same way.
    for (const char* line : {
             "0 1 INT [0] 00000000000000000000007\n",
             "00000000000000000000 1 INT [0] 1\n",
             "0 00000000000000000000001 INT [0] 1\n",
             "0 9 ARRAY [00000000000000000000001]\n",
             "0 1 POID [0] 0.0.0.1 /a 000000000000000000001 00000000000000000000002\n",
             "0 1 POID [0] 0.0.0.1 /a 18446744073709551616 1\n",
             "0 1 POID [0] 0.0.0.1 /a 99999999999999999999 1\n",
             "0 1 INT [0] 2147483648\n",
             "0 1 INT [0] -2147483649\n",
             "0 1 UINT [0] 4294967296\n",
             "0 1 UINT [0] -0\n",
             "0 9 ARRAY [2147483648]\n",
             "0 9 ARRAY [-2147483649]\n",
             "0 9 ARRAY [-0]\n",
             "0 16777216 INT [0] 1\n",
             "0 0 INT [0] 1\n",
             "0 PIN_FLD_POID POID [0] 0.0.0.1 /a 1 1 1\n",
             "0 1 POID [0] 0.0.0.1 /a\x01 1 1\n",
             "0 1 POID [0] 0.0.0.1. /a 1 1\n",
             "0 1 STR [0] \"a\\\"b\"\n",
             "0 1 STR [0] \"a\" \n",
         }) {
        expectIndentChangesNothing(line, line);
    }
    std::string deep;
    for (int level = 0; level <= 1000; ++level)
        deep += std::to_string(level) + " 9 ARRAY [0]\n";
    expectIndentChangesNothing(deep + "1001 1 INT [0] 1\n", "level 1001 under an open element");
    expectIndentChangesNothing(deep + "1000 1 INT [0] 1\n", "level 1000");
}

} // namespace

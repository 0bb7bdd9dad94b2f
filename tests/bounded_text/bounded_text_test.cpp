// The bounded text types: every write stops at the capacity, terminates, and
// says whether it had to cut, for an empty, a one-byte, an exactly filled
// and an unterminated buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bounded_text.h"

namespace {

// Append and AppendFormat add to the text already in the buffer, Assign and Format replace it; the
// rows of kCases expect different contents accordingly.
enum class Op { Append, Assign, Format, AppendFormat };

// One write and what it must leave behind. In a terminated row the text of before must be shorter
// than cap, because its terminator is copied too; in an unterminated row it must have exactly cap
// characters.
struct Case {
    const char* why;
    std::size_t cap;
    const char* before; // the buffer's content; cap bytes when unterminated
    bool terminated;
    Op op;
    const char* text;
    bool whole;        // the write's result: nothing was cut
    const char* after; // the content afterwards (unread when cap is 0)
};

// Runs the row's write and hands back that write's own result. The formatting writes take the text
// as an argument of "%s", so all four operations are given the same characters to store.
bool apply(const qv::TextRef& ref, Op op, const char* text) {
    switch (op) {
        case Op::Append:
            return ref.append(text);
        case Op::Assign:
            return ref.assign(text);
        case Op::Format:
            return ref.format("%s", text);
        case Op::AppendFormat:
            return ref.appendFormat("%s", text);
    }
    return false;
}

// A capacity of 4 holds three characters and the terminator: appending "cde" to "ab" leaves "abc"
// and returns false. The unterminated "wxyz" counts as the full text "wxy", so even one more
// character is cut, while an empty append succeeds and still puts the terminator over the 'z'.
const Case kCases[] = {
    {"capacity 0: an empty append cuts nothing", 0, "", true, Op::Append, "", true, ""},
    {"capacity 0: any text is cut", 0, "", true, Op::Append, "a", false, ""},
    {"capacity 0: assign", 0, "", true, Op::Assign, "a", false, ""},
    {"capacity 0: no room even for the terminator", 0, "", true, Op::Format, "", false, ""},
    {"capacity 0: appendFormat", 0, "", true, Op::AppendFormat, "", false, ""},

    {"capacity 1: room for the terminator only", 1, "", true, Op::Append, "a", false, ""},
    {"capacity 1: an empty append", 1, "", true, Op::Append, "", true, ""},
    {"capacity 1: assign", 1, "", true, Op::Assign, "a", false, ""},
    {"capacity 1: format of an empty text fits", 1, "", true, Op::Format, "", true, ""},
    {"capacity 1: format", 1, "", true, Op::Format, "a", false, ""},
    {"capacity 1: appendFormat", 1, "", true, Op::AppendFormat, "a", false, ""},

    {"exact fit: append", 4, "ab", true, Op::Append, "c", true, "abc"},
    {"exact fit: assign", 4, "zz", true, Op::Assign, "abc", true, "abc"},
    {"exact fit: format", 4, "zz", true, Op::Format, "abc", true, "abc"},
    {"exact fit: appendFormat", 4, "ab", true, Op::AppendFormat, "c", true, "abc"},

    {"cut: append keeps what fits", 4, "ab", true, Op::Append, "cde", false, "abc"},
    {"cut: assign", 4, "zz", true, Op::Assign, "abcdef", false, "abc"},
    {"cut: format", 4, "zz", true, Op::Format, "abcdef", false, "abc"},
    {"cut: appendFormat", 4, "ab", true, Op::AppendFormat, "cde", false, "abc"},
    {"cut: a full buffer takes nothing more", 4, "abc", true, Op::Append, "d", false, "abc"},

    {"unterminated: append writes nothing past the end", 4, "wxyz", false, Op::Append, "a", false,
     "wxy"},
    {"unterminated: an empty append terminates it", 4, "wxyz", false, Op::Append, "", true, "wxy"},
    {"unterminated: assign replaces it", 4, "wxyz", false, Op::Assign, "ab", true, "ab"},
    {"unterminated: format replaces it", 4, "wxyz", false, Op::Format, "ab", true, "ab"},
    {"unterminated: appendFormat writes nothing past the end", 4, "wxyz", false, Op::AppendFormat,
     "a", false, "wxy"},
    {"unterminated, capacity 1", 1, "w", false, Op::Append, "a", false, ""},
};

TEST(TextRef, WritesStayInsideTheBufferAndSayWhenTheyCut) {
    for (const Case& c : kCases) {
        // All rows share the same checks, so a failure is told apart only by this text.
        SCOPED_TRACE(c.why);
        // Exactly cap bytes: the sanitizer build fails on any byte beyond.
        std::unique_ptr<char[]> bytes(new char[c.cap]);
        if (c.terminated) {
            if (c.cap > 0) std::memcpy(bytes.get(), c.before, std::strlen(c.before) + 1);
        } else {
            // Guards the copy below: a shorter text would be read past its end or bring its
            // terminator along, and the row would no longer test an unterminated buffer.
            ASSERT_EQ(std::strlen(c.before), c.cap);
            std::memcpy(bytes.get(), c.before, c.cap);
        }
        qv::TextRef ref(bytes.get(), c.cap);
        EXPECT_EQ(apply(ref, c.op, c.text), c.whole);
        // Without a byte to look at, the result of the write is all that can be checked.
        if (c.cap == 0) continue;
        // Has to stop the test, not just record a failure: the string built next would read past
        // the end of an unterminated buffer.
        ASSERT_NE(std::memchr(bytes.get(), '\0', c.cap), nullptr) << "left unterminated";
        EXPECT_EQ(std::string(bytes.get()), c.after);
        EXPECT_EQ(ref.length(), std::strlen(c.after));
    }
}

TEST(TextRef, UnterminatedBufferReadsAsItsFirstCapacityMinusOneCharacters) {
    char bytes[4] = {'w', 'x', 'y', 'z'};
    qv::TextRef ref(bytes, sizeof bytes);
    // The last byte is kept for the terminator, so length() stops at 3 of the 4 bytes even though
    // the 'z' there is not NUL.
    EXPECT_EQ(ref.length(), 3u);
    EXPECT_EQ(ref.length(), ref.maxLength());
}

#ifndef NDEBUG
// Index accessors stop a debug build at the first index out of range.
TEST(BoundedTextDeathTest, IndexBeyondTheEndStopsADebugBuild) {
    // Three items, and two rows of three cells, make 3 the first bad item or cell index and 2 the
    // first bad row.
    qv::FixedStringVector<3, 8> vector;
    qv::FixedTextTable<2, 3, 8> table;
    qv::StringVectorRef vectorRef = vector.ref();
    qv::TextTableRef tableRef = table.ref();
    // Each statement runs in a child process, so the test goes on after the abort.
    EXPECT_DEATH((void)vectorRef.item(3), "");
    EXPECT_DEATH((void)vectorRef[3], "");
    EXPECT_DEATH((void)vector.item(3), "");
    EXPECT_DEATH((void)vector[3], "");
    EXPECT_DEATH((void)tableRef.row(2), "");
    EXPECT_DEATH((void)tableRef.cell(0, 3), "");
    // Only one index of each cell() call is out of range, so the row check and the cell check are
    // proved separately.
    EXPECT_DEATH((void)table.cell(2, 0), "");
    EXPECT_DEATH((void)table.cell(0, 3), "");
    // The last index of each is in range.
    EXPECT_EQ(vectorRef.item(2).capacity(), 8u);
    EXPECT_EQ(tableRef.cell(1, 2).capacity(), 8u);
}
#endif

} // namespace

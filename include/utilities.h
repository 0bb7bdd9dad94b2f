// utilities.h - the module's text machinery: reading settings files into
// text tables, trimming, comparing, splitting, selecting, the substring
// operations and the diagnostic dumps.
//
// All operations are free functions over caller-owned memory; none keeps
// anything between calls. Buffers are passed as views that know their
// capacity (bounded_text.h): no write passes the end of a buffer. Where a
// text does not fit, the operation stops at the capacity and says so in a
// level-1 line of the platform log; the *Checked variants report it to the
// caller instead, for callers that must refuse rather than cut.
#ifndef QV_UTILITIES_H
#define QV_UTILITIES_H

#include <cstdio>
#include <span>
#include <vector>

#include "bounded_text.h"

namespace qv {

// Shape of both settings tables: 64 rows of 32 cells of 128 bytes.
inline constexpr std::size_t kTableRows = 64;
inline constexpr std::size_t kTableCells = 32;
inline constexpr std::size_t kCellSize = 128;
using TextTable = FixedTextTable<kTableRows, kTableCells, kCellSize>;

// One read of readLine yields at most 2047 characters.
inline constexpr std::size_t kLineBufferSize = 2048;
using LineBuffer = FixedText<kLineBufferSize>;

// Every piece of a dump is formatted in a scratch of this size: room for
// the longest piece of a table's cells ("item 31 = |" or "|", a cell of
// 127 characters, "|\n"), so that a full cell is never cut in a dump.
inline constexpr std::size_t kDumpPieceSize = kCellSize + 32;

// splitTheLine2 composes each trace line that carries a value in this size.
inline constexpr std::size_t kTraceLineSize = 1000;

// What a bounded split met.
struct SplitOutcome {
    int count = 0;             // items stored (at most the vector's size)
    int items = 0;             // items the text holds, counted past the vector's end
    bool tooManyItems = false; // the text had more items than the vector
    bool itemTooLong = false;  // an item was cut at its buffer's capacity
    // The quoted split only: a quote left open at the end of the text (it
    // kept every later separator from splitting), and an item empty without
    // a quote in it (two separators in a row; "" is an empty item on purpose).
    bool quoteOpen = false;
    bool bareEmptyItem = false;
    bool fits() const { return !tooManyItems && !itemTooLong; }
};

// splitTheLine without its log lines: the caller decides what a cut means.
// With lengths not null, it gets the length of every item of the text,
// those past the vector's end included.
SplitOutcome splitChecked(StringVectorRef vector, const char* text, int separator,
                          std::vector<std::size_t>* lengths = nullptr);
// splitTheLine2 (with all its traces, "end split" included) without its log
// lines.
SplitOutcome splitChecked2(StringVectorRef vector, const char* text, int separator,
                           int quoteCharacter);
// splitChecked2 without its traces, for a split made ahead of the calls
// that trace it (the prepared constraints of start-up).
SplitOutcome splitQuiet2(StringVectorRef vector, const char* text, int separator,
                         int quoteCharacter);

// Why the table reader refused a line of a settings file.
enum class LineRefusal {
    HoldsNul,     // a NUL byte (the file is not plain text)
    TooLong,      // longer than limit characters
    TooManyRows,  // the table's limit rows are taken
    TooManyCells, // more than limit cells
    CellTooLong,  // cell number cell (from 1) longer than limit characters
};

struct RefusedLine {
    int line = 0; // physical line, from 1
    LineRefusal reason = LineRefusal::HoldsNul;
    std::size_t limit = 0;
    std::size_t cell = 0;
};

// Told by loadFile what became of each line it keeps or refuses, so that a
// tool can name rows and refusals by their physical line.
class TableReadListener {
  public:
    virtual ~TableReadListener() = default;
    // Row row (from 0) of the table comes from physical line line (from 1).
    virtual void rowRead(int /*row*/, int /*line*/) {}
    // The line was refused (every refused line is told here; loadFile logs
    // the first ten of a file, then one line that counts the rest).
    virtual void lineRefused(const RefusedLine& /*refused*/) {}
    // The file could not be opened, or reading it failed (the rows read
    // before the failure are kept); error is the system's errno.
    virtual void fileUnreadable(int /*error*/) {}
};

} // namespace qv

// ---- text tables --------------------------------------------------------

// Reads one line (at most 2047 characters, as fgets with 2048) into line and
// deletes the line feed that ends it; only a line feed is deleted, so a last
// line without one, or the first part of a longer line, keeps its last
// character. 1 a line was read; 0 end of file or read error.
int readLine(qv::TextRef line, std::FILE* file);

// Deletes the character at position (0 to length - 1); beyond the text
// nothing changes. Returns 1.
int deletePos(char* text, int position);

// Trim the white characters (space, tab, vertical tab, backspace, line
// feed, carriage return) at the left, the right, or both ends. Return 1.
int deleteLeftWhiteChar(char* text);
int deleteRightWhiteChar(char* text);
int deleteExtremWhiteChar(char* text);

// 1 when the texts are equal byte for byte; 0 otherwise.
int equalString(const char* a, const char* b);
// 1 when the texts are equal but for the case of ASCII letters.
int equalIgnoreCase(const char* a, const char* b);
// equalIgnoreCase on a cell and a text.
int isMatching(const char* cell, const char* text);
// 1 when text begins with prefix (case-sensitive).
int isPrefix(const char* prefix, const char* text);

// Splits text at every separator into the vector; count gets the number of
// items (separators + 1). More items than the vector holds, or an item
// longer than its buffer, is cut with a level-1 log line. Returns 1.
int splitTheLine(qv::StringVectorRef vector, const char* text, int separator, int* count);

// Reads the file at path into the table: one row a line, cells split at the
// separator and trimmed; "--" comment lines and blank lines skipped. A line
// that does not fit (more rows than the table holds, more cells than a row
// holds, a cell or a line that is too long) is refused with a level-1 log
// line naming the file and line; past ten refused lines in a file, one
// level-1 line at the end counts the rest. The quote character has no
// effect. 1
// loaded; 0 the file cannot be opened ("impossible to read the file").
int loadFile(const char* path, qv::TextTableRef table, std::span<int> cellCounts, int* rowCount,
             int separator, int quoteCharacter);
// The same, telling the listener (when not null) of every row and refusal.
int loadFile(const char* path, qv::TextTableRef table, std::span<int> cellCounts, int* rowCount,
             int separator, int quoteCharacter, qv::TableReadListener* listener);

// In the first of rowCount rows whose cell keyColumn equals key exactly,
// hands back a reference to its cell valueColumn: 1 found; 0 not found
// (value unchanged).
int giveValue(const char** value, qv::TextTableRef table, int rowCount, const char* key,
              int keyColumn, int valueColumn);

// Sets each of the first rowCount flags to isMatching(cell column, text).
// Returns 1.
int selectLines(std::span<int> results, qv::TextTableRef table, int rowCount, int column,
                const char* text);
// The same, for a table that does not change between calls: lengths[r] is
// the length of row r's cell in column (the rows beyond lengths, all rows
// when it is empty, are measured).
int selectLines(std::span<int> results, qv::TextTableRef table,
                std::span<const std::size_t> lengths, int rowCount, int column, const char* text);
// The flag stored for the row.
int isSelected(std::span<const int> results, int row);

// ---- dumps ----------------------------------------------------------------
// The print twins write to standard output, the sprint twins into the
// buffer. A dump longer than the buffer is cut, with a level-1 log line.

void printStringVector(qv::StringVectorRef vector, int count);
void sprintStringVector(qv::TextRef buffer, qv::StringVectorRef vector, int count);
void printTable(qv::TextTableRef table, std::span<const int> cellCounts, int rowCount);
void sprintTable(qv::TextRef buffer, qv::TextTableRef table, std::span<const int> cellCounts,
                 int rowCount);
void printSelectedLines(std::span<const int> results, int rowCount);
void sprintSelectedLines(qv::TextRef buffer, std::span<const int> results, int rowCount);

// ---- substring operations -----------------------------------------------

// splitTheLine with a quote character under which the separator does not
// split; quote characters are dropped. Sends its trace lines. Returns 1.
int splitTheLine2(qv::StringVectorRef vector, const char* text, int separator, int* count,
                  int quoteCharacter);
// The text before the first marker (the whole text without one). Returns 1.
int leftString(qv::TextRef result, const char* text, int marker);
// The text after the first marker (empty without one); prints "i = %d".
// Returns 1.
int rightString(qv::TextRef result, const char* text, int marker);
// 1 when the character occurs in the text.
int containsCharacter(const char* text, int character);
// 1 when part occurs in text (case-sensitive; an empty part always does).
int containsString(const char* text, const char* part);
// Writes text with character inserted at position into result: 1 done; 0
// the position lies beyond the end of the text, or the result would not fit
// its buffer (logged); the result is then unchanged.
int insertChar(qv::TextRef result, const char* text, int character, int position);
// Replaces every byte equal to from by to, in place. Returns 1.
int replaceCharacter(char* text, int from, int to);

#endif // QV_UTILITIES_H

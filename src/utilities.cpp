// utilities.cpp - the module's text machinery: settings files read into text
// tables, trimming and comparison, splitting, selection, the substring
// operations and the diagnostic dumps.
//
// Every write into a caller's buffer goes through the bounded views of
// bounded_text.h. What does not fit is stored as far as it fits and reported
// in a level-1 line of the platform log; no text read from data is ever used
// as a format, and no log line carries the content of a settings line (the
// configuration file holds the database password).
#include "utilities.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "module_log.h"
#include "pcm.h"
#include "trace.h"

namespace {

constexpr const char kLogUnit[] = "utilities.cpp";

// A settings file open for reading, closed when its owner goes.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Only the low byte of a character argument counts.
char lowByte(int character) {
    return static_cast<char>(static_cast<unsigned char>(character));
}

bool isWhite(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\v':
        case '\b':
        case '\n':
        case '\r':
            return true;
        default:
            return false;
    }
}

// The same byte with capitals A-Z folded to small letters; nothing else folds.
unsigned char foldAsciiCapital(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 0x20) : u;
}

// A count of rows or items used against buffers that hold capacity of them:
// beyond it only the buffers are used, and the log says so.
std::size_t boundedCount(int count, std::size_t capacity, const char* operation) {
    if (count <= 0) return 0;
    auto wanted = static_cast<std::size_t>(count);
    if (wanted > capacity) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "%s: a count of %d exceeds the %zu entries the buffers hold; only these are used",
               operation, count, capacity);
        return capacity;
    }
    return wanted;
}

// Calls piece(start, length) for each piece of text between separators (a
// text without separator is one piece, an empty text one empty piece) until
// piece returns false.
template <typename PieceFn>
void forEachPiece(const char* text, char separator, PieceFn&& piece) {
    const char* start = text;
    while (true) {
        // The next separator or the end, by the library's scan, not bytewise.
        const char* p = ::strchrnul(start, static_cast<unsigned char>(separator));
        if (!piece(start, static_cast<std::size_t>(p - start))) return;
        if (*p == '\0') return;
        start = p + 1;
    }
}

// The bounds of a piece without the white characters at its ends.
void trimRange(const char*& start, std::size_t& length) {
    while (length > 0 && isWhite(*start)) {
        ++start;
        --length;
    }
    while (length > 0 && isWhite(start[length - 1])) --length;
}

// How one physical read ended.
struct RawRead {
    bool got = false;             // at least one byte was read
    std::size_t bytes = 0;        // bytes read, NUL bytes included
    bool endedInLineFeed = false; // the read stopped after a line feed
};

// Reads as fgets does with the buffer's size: up to and including the next
// line feed, at most capacity - 1 bytes, then a terminator. Counting the
// bytes itself lets the caller tell a full buffer from a line that holds a
// NUL byte. The line feed that ends the text is deleted.
RawRead readRaw(qv::TextRef line, std::FILE* file) {
    RawRead r;
    if (line.capacity() == 0 || file == nullptr) return r;
    char* data = line.data();
    while (r.bytes < line.maxLength()) {
        int c = std::getc(file);
        if (c == EOF) break;
        data[r.bytes++] = static_cast<char>(c);
        if (c == '\n') {
            r.endedInLineFeed = true;
            break;
        }
    }
    data[r.bytes] = '\0';
    r.got = r.bytes > 0 && !std::ferror(file);
    if (!r.got) return r;
    // Only a line feed is deleted: a last line without one, or the first
    // piece of an overlong line, keeps its last character.
    std::size_t len = std::strlen(data);
    if (len > 0 && data[len - 1] == '\n') deletePos(data, static_cast<int>(len - 1));
    return r;
}

// Skips the rest of a physical line whose first part filled the buffer.
// Returns false when nothing but its line feed (or the end of the file)
// followed, that is when the line did fit after all.
bool skipRestOfLine(std::FILE* file) {
    int c = std::getc(file);
    if (c == EOF || c == '\n') return false;
    while (c != EOF && c != '\n') c = std::getc(file);
    return true;
}

// The table reader logs this many refused lines of a file one by one, then
// one line that counts the rest: a file of many bad lines cannot flood the
// log at every start.
constexpr int kLoggedRefusals = 10;

// The level-1 line that names a refused line of a settings file and why.
void logRefusal(const char* path, const qv::RefusedLine& refused) {
    switch (refused.reason) {
        case qv::LineRefusal::HoldsNul:
            QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                   "%s:%d: line holds a NUL byte (is the file plain text?), refused", path,
                   refused.line);
            return;
        case qv::LineRefusal::TooLong:
            QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                   "%s:%d: line longer than %zu characters, refused", path, refused.line,
                   refused.limit);
            return;
        case qv::LineRefusal::TooManyRows:
            QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                   "%s:%d: more than %zu rows, line refused", path, refused.line, refused.limit);
            return;
        case qv::LineRefusal::TooManyCells:
            QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                   "%s:%d: more than %zu cells, line refused", path, refused.line, refused.limit);
            return;
        case qv::LineRefusal::CellTooLong:
            QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
                   "%s:%d: cell %zu longer than %zu characters, line refused", path, refused.line,
                   refused.cell, refused.limit);
            return;
    }
}

// Writes one item of a split byte by byte, stopping at its capacity.
class ItemWriter {
  public:
    explicit ItemWriter(qv::TextRef item) : item_(item) {}
    void put(char c) {
        if (pos_ < item_.maxLength()) {
            item_.data()[pos_++] = c;
        } else {
            cut_ = true;
        }
    }
    // Terminates the item; false when bytes were dropped.
    bool close() {
        if (item_.capacity() == 0) return !cut_ && pos_ == 0;
        item_.data()[pos_] = '\0';
        return !cut_;
    }

  private:
    qv::TextRef item_;
    std::size_t pos_ = 0;
    bool cut_ = false;
};

// Sends one trace line that carries a value, composed in the trace line
// size. A line that had to be cut is followed by a trace that says so.
void traceValue(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void traceValue(const char* fmt, ...) {
    if (!trace_enabled()) return;
    qv::FixedText<qv::kTraceLineSize> line;
    va_list ap;
    va_start(ap, fmt);
    bool whole = line.ref().vformat(fmt, ap);
    va_end(ap);
    trace_debug("%s", line.c_str());
    if (!whole)
        trace_debug("the previous trace line was cut at %zu characters", qv::kTraceLineSize - 1);
}

// Logs that a split had to drop items or bytes.
void logSplitCut(const char* operation, const qv::SplitOutcome& outcome,
                 qv::StringVectorRef vector) {
    if (outcome.tooManyItems) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "%s: the text has more items than the %zu the vector holds; the rest is dropped",
               operation, vector.size());
    }
    if (outcome.itemTooLong) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "%s: an item longer than %zu characters was cut", operation,
               vector.itemCapacity() == 0 ? std::size_t{0} : vector.itemCapacity() - 1);
    }
}

// Where a dump goes: standard output, or appended to a caller's buffer.
// Each piece is formatted in the dump scratch first. A piece cut by the
// scratch and a dump cut by the buffer are each logged once, by finish().
class DumpWriter {
  public:
    DumpWriter(const char* operation, qv::TextRef* buffer)
        : operation_(operation), buffer_(buffer) {
        if (buffer_ != nullptr) buffer_->clear();
    }

    // A piece is cut at kDumpPieceSize - 1 characters, and then to the room
    // left in the buffer. Into a buffer it is formatted in place, at the
    // end of the text there, in at most the room of both: the same text as
    // formatting it apart and appending it, without the copy.
    void piece(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        if (buffer_ != nullptr && buffer_->capacity() > 0) {
            const std::size_t length = buffer_->length();
            const std::size_t room = buffer_->capacity() - length;
            char* const end = buffer_->data() + length;
            const int n = std::vsnprintf(end, std::min(room, qv::kDumpPieceSize), fmt, ap);
            va_end(ap);
            if (n < 0) {
                *end = '\0'; // a failed format leaves an empty piece
                pieceCut_ = true;
                return;
            }
            const std::size_t whole = static_cast<std::size_t>(n);
            if (whole >= qv::kDumpPieceSize) pieceCut_ = true;
            if (std::min(whole, qv::kDumpPieceSize - 1) >= room) bufferCut_ = true;
            return;
        }
        qv::FixedText<qv::kDumpPieceSize> scratch(qv::kUnfilled);
        if (!scratch.ref().vformat(fmt, ap)) pieceCut_ = true;
        va_end(ap);
        if (buffer_ == nullptr) {
            std::fputs(scratch.c_str(), stdout);
        } else if (!buffer_->append(scratch.c_str())) {
            bufferCut_ = true;
        }
    }

    void finish() const {
        if (pieceCut_) {
            QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                   "%s: a piece longer than %zu characters was cut", operation_,
                   qv::kDumpPieceSize - 1);
        }
        if (bufferCut_) {
            QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                   "%s: the dump did not fit its %zu-byte buffer and was cut", operation_,
                   buffer_->capacity());
        }
    }

  private:
    const char* operation_;
    qv::TextRef* buffer_;
    bool pieceCut_ = false;
    bool bufferCut_ = false;
};

void dumpStringVector(DumpWriter& out, qv::StringVectorRef vector, int count,
                      const char* operation) {
    std::size_t n = boundedCount(count, vector.size(), operation);
    for (std::size_t i = 0; i < n; ++i)
        out.piece("item %d = |%s|\n", static_cast<int>(i), vector[i]);
    out.finish();
}

void dumpTable(DumpWriter& out, qv::TextTableRef table, std::span<const int> cellCounts,
               int rowCount, const char* operation) {
    std::size_t rows = boundedCount(rowCount, std::min(table.rows(), cellCounts.size()), operation);
    for (std::size_t r = 0; r < rows; ++r) {
        std::size_t cells = boundedCount(cellCounts[r], table.cellsPerRow(), operation);
        qv::StringVectorRef row = table.row(r);
        for (std::size_t c = 0; c < cells; ++c) out.piece("|%s|", row[c]);
        out.piece("%s", "\n");
    }
    out.finish();
}

void dumpSelectedLines(DumpWriter& out, std::span<const int> results, int rowCount,
                       const char* operation) {
    std::size_t n = boundedCount(rowCount, results.size(), operation);
    for (std::size_t i = 0; i < n; ++i) {
        out.piece("line %d is %s.\n", static_cast<int>(i), results[i] != 0 ? "yes" : "no");
    }
    out.finish();
}

} // namespace

namespace qv {

SplitOutcome splitChecked(StringVectorRef vector, const char* text, int separator,
                          std::vector<std::size_t>* lengths) {
    SplitOutcome outcome;
    if (lengths != nullptr) lengths->clear();
    forEachPiece(text, lowByte(separator), [&](const char* start, std::size_t length) {
        ++outcome.items;
        if (lengths != nullptr) lengths->push_back(length);
        // Past the vector's end the items are only counted.
        if (static_cast<std::size_t>(outcome.count) >= vector.size()) {
            outcome.tooManyItems = true;
            return true;
        }
        if (!vector.item(static_cast<std::size_t>(outcome.count)).assign(start, length)) {
            outcome.itemTooLong = true;
        }
        ++outcome.count;
        return true;
    });
    return outcome;
}

} // namespace qv

namespace {

// The quoted split; its traces are written when tracing is set.
qv::SplitOutcome splitQuoted(qv::StringVectorRef vector, const char* text, int separator,
                             int quoteCharacter, bool tracing) {
    using qv::FixedText;
    using qv::kTraceLineSize;
    using qv::TextRef;
    const char sep = lowByte(separator);
    const char quote = lowByte(quoteCharacter);
    qv::SplitOutcome outcome;

    if (tracing) {
        trace_debug("on commence");
        traceValue("string = %s", text);
    }

    // The current item goes to its vector buffer while there is one; for the
    // trace it is also kept in a scratch, so that an item beyond the vector
    // or cut by its buffer is still traced as the text held it.
    FixedText<kTraceLineSize> traced;
    std::size_t tracedLength = 0;
    std::size_t index = 0;
    bool insideQuotes = false;
    // Whether the current item has a byte or a quote in it.
    bool itemHeldAny = false;
    auto openItem = [&]() {
        traced.ref().clear();
        tracedLength = 0;
        itemHeldAny = false;
        if (index >= vector.size()) outcome.tooManyItems = true;
        return ItemWriter(index < vector.size() ? vector.item(index) : TextRef(nullptr, 0));
    };
    auto closeItem = [&](ItemWriter& item) {
        if (index < vector.size()) {
            if (!item.close()) outcome.itemTooLong = true;
            ++outcome.count;
        }
        if (!itemHeldAny) outcome.bareEmptyItem = true;
        ++index;
    };
    ItemWriter item = openItem();

    for (const char* p = text; *p != '\0'; ++p) {
        if (tracing) trace_debug("while start");
        if (*p == sep && !insideQuotes) {
            closeItem(item);
            if (tracing) traceValue("the string is = %s", traced.c_str());
            item = openItem();
        } else if (*p == quote) {
            insideQuotes = !insideQuotes;
            itemHeldAny = true;
        } else {
            itemHeldAny = true;
            if (index < vector.size()) item.put(*p);
            if (tracedLength < kTraceLineSize - 1) traced.data()[tracedLength++] = *p;
            traced.data()[tracedLength] = '\0';
        }
    }
    closeItem(item);
    outcome.items = static_cast<int>(index);
    outcome.quoteOpen = insideQuotes;

    if (tracing) {
        traceValue("size = %d", outcome.count);
        trace_debug("hello");
        trace_debug("end split");
    }
    return outcome;
}

} // namespace

namespace qv {

SplitOutcome splitChecked2(StringVectorRef vector, const char* text, int separator,
                           int quoteCharacter) {
    // Whether traces are written is looked up once per split, not once per
    // character: each lookup reads the environment.
    return splitQuoted(vector, text, separator, quoteCharacter, trace_enabled() != 0);
}

SplitOutcome splitQuiet2(StringVectorRef vector, const char* text, int separator,
                         int quoteCharacter) {
    return splitQuoted(vector, text, separator, quoteCharacter, false);
}

} // namespace qv

// ---- text tables --------------------------------------------------------

int readLine(qv::TextRef line, std::FILE* file) {
    return readRaw(line, file).got ? 1 : 0;
}

int deletePos(char* text, int position) {
    if (position < 0) return 1;
    std::size_t len = std::strlen(text);
    auto pos = static_cast<std::size_t>(position);
    if (pos < len) std::memmove(text + pos, text + pos + 1, len - pos);
    return 1;
}

int deleteLeftWhiteChar(char* text) {
    std::size_t lead = 0;
    while (isWhite(text[lead])) ++lead;
    if (lead > 0) std::memmove(text, text + lead, std::strlen(text + lead) + 1);
    return 1;
}

int deleteRightWhiteChar(char* text) {
    std::size_t len = std::strlen(text);
    while (len > 0 && isWhite(text[len - 1])) --len;
    text[len] = '\0';
    return 1;
}

int deleteExtremWhiteChar(char* text) {
    deleteLeftWhiteChar(text);
    deleteRightWhiteChar(text);
    return 1;
}

int equalString(const char* a, const char* b) {
    return std::strcmp(a, b) == 0 ? 1 : 0;
}

int equalIgnoreCase(const char* a, const char* b) {
    // Equal bytes, the usual case, are passed without folding; the end of
    // a is reached with the end of b or at a byte of b that differs.
    for (;; ++a, ++b) {
        if (*a == *b) {
            if (*a == '\0') return 1;
            continue;
        }
        if (foldAsciiCapital(*a) != foldAsciiCapital(*b)) return 0;
    }
}

int isMatching(const char* cell, const char* text) {
    return equalIgnoreCase(cell, text);
}

int isPrefix(const char* prefix, const char* text) {
    return std::strncmp(prefix, text, std::strlen(prefix)) == 0 ? 1 : 0;
}

int splitTheLine(qv::StringVectorRef vector, const char* text, int separator, int* count) {
    qv::SplitOutcome outcome = qv::splitChecked(vector, text, separator);
    logSplitCut("splitTheLine", outcome, vector);
    *count = outcome.count;
    return 1;
}

int loadFile(const char* path, qv::TextTableRef table, std::span<int> cellCounts, int* rowCount,
             int separator, int quoteCharacter) {
    return loadFile(path, table, cellCounts, rowCount, separator, quoteCharacter, nullptr);
}

int loadFile(const char* path, qv::TextTableRef table, std::span<int> cellCounts, int* rowCount,
             int separator, int /*quoteCharacter: quotes are ordinary bytes of a cell*/,
             qv::TableReadListener* listener) {
    // Owned here: the file is closed however the reader leaves, a listener
    // that throws included.
    FilePtr owned(path != nullptr ? std::fopen(path, "r") : nullptr);
    std::FILE* file = owned.get();
    if (file == nullptr) {
        int error = errno;
        std::fputs("impossible to read the file\n", stdout);
        if (listener != nullptr) listener->fileUnreadable(error);
        return 0;
    }

    const char sep = lowByte(separator);
    const std::size_t rowCapacity = std::min(table.rows(), cellCounts.size());
    const std::size_t cellCapacity = table.cellsPerRow();
    const std::size_t cellMaxLength = table.cellCapacity() == 0 ? 0 : table.cellCapacity() - 1;
    std::size_t rows = 0;
    int lineNumber = 0;
    qv::LineBuffer line;
    // The listener hears of every refused line; the log of the first
    // kLoggedRefusals only, then of how many more there were.
    int refusals = 0;
    auto refuse = [&](qv::LineRefusal reason, std::size_t limit, std::size_t cell = 0) {
        const qv::RefusedLine refused{lineNumber, reason, limit, cell};
        if (refusals++ < kLoggedRefusals) logRefusal(path, refused);
        if (listener != nullptr) listener->lineRefused(refused);
    };

    for (;;) {
        RawRead read = readRaw(line.ref(), file);
        if (!read.got) break;
        ++lineNumber;
        bool overlong =
            !read.endedInLineFeed && read.bytes == line.ref().maxLength() && skipRestOfLine(file);

        char* text = line.data();
        // A NUL byte inside the line would silently end its text there (a
        // file saved as UTF-16 reads as one-letter rows): refuse the line.
        bool holdsNul = std::strlen(text) + (read.endedInLineFeed ? 1 : 0) < read.bytes;
        deleteExtremWhiteChar(text);
        if (isPrefix("--", text) || (text[0] == '\0' && !holdsNul)) continue;

        if (holdsNul) {
            refuse(qv::LineRefusal::HoldsNul, 0);
            continue;
        }
        if (overlong) {
            refuse(qv::LineRefusal::TooLong, qv::kLineBufferSize - 1);
            continue;
        }
        if (rows >= rowCapacity) {
            refuse(qv::LineRefusal::TooManyRows, rowCapacity);
            continue;
        }

        // Check the whole line before writing a cell, so that a refused line
        // leaves its row as it was.
        std::size_t cells = 0;
        bool fits = true;
        forEachPiece(text, sep, [&](const char* start, std::size_t length) {
            trimRange(start, length);
            if (cells >= cellCapacity) {
                refuse(qv::LineRefusal::TooManyCells, cellCapacity);
                fits = false;
            } else if (length > cellMaxLength) {
                refuse(qv::LineRefusal::CellTooLong, cellMaxLength, cells + 1);
                fits = false;
            }
            ++cells;
            return fits;
        });
        if (!fits) continue;

        qv::StringVectorRef row = table.row(rows);
        std::size_t c = 0;
        forEachPiece(text, sep, [&](const char* start, std::size_t length) {
            trimRange(start, length);
            row.item(c++).assign(start, length);
            return true;
        });
        cellCounts[rows] = static_cast<int>(cells);
        if (listener != nullptr) listener->rowRead(static_cast<int>(rows), lineNumber);
        ++rows;
    }

    // A read error ends the loop like the end of the file; errno still
    // holds its reason.
    if (std::ferror(file) && listener != nullptr) listener->fileUnreadable(errno);
    owned.reset();
    if (refusals > kLoggedRefusals) {
        QV_LOG(qv::kStartupMessageSize, PIN_ERR_LEVEL_ERROR,
               "%s: %d more lines refused; only the first %d refused lines are logged one by one",
               path, refusals - kLoggedRefusals, kLoggedRefusals);
    }
    *rowCount = static_cast<int>(rows);
    std::fputs("\n", stdout);
    return 1;
}

int giveValue(const char** value, qv::TextTableRef table, int rowCount, const char* key,
              int keyColumn, int valueColumn) {
    const auto columns = static_cast<int>(table.cellsPerRow());
    if (keyColumn < 0 || keyColumn >= columns || valueColumn < 0 || valueColumn >= columns) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "giveValue: column %d or %d outside the %d cells of a row", keyColumn, valueColumn,
               columns);
        return 0;
    }
    std::size_t rows = boundedCount(rowCount, table.rows(), "giveValue");
    for (std::size_t r = 0; r < rows; ++r) {
        qv::StringVectorRef row = table.row(r);
        if (equalString(row[static_cast<std::size_t>(keyColumn)], key) != 0) {
            *value = row[static_cast<std::size_t>(valueColumn)];
            return 1;
        }
    }
    return 0;
}

namespace {

// Whether a cell of the text's length holds the text but for letter case.
// Most often it holds the same bytes: one compare of the whole text before
// the letter-case walk.
int sameLengthMatches(const char* cell, const char* text, std::size_t length) {
    return std::memcmp(cell, text, length) == 0 ? 1 : isMatching(cell, text);
}

// The number of rows selectLines sets flags for, or nothing (logged) when
// the column lies outside the rows.
std::optional<std::size_t> rowsToSelect(std::span<int> results, qv::TextTableRef table,
                                        int rowCount, int column) {
    if (column < 0 || static_cast<std::size_t>(column) >= table.cellsPerRow()) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "selectLines: column %d outside the %zu cells of a row", column,
               table.cellsPerRow());
        return std::nullopt;
    }
    return boundedCount(rowCount, std::min(table.rows(), results.size()), "selectLines");
}

} // namespace

int selectLines(std::span<int> results, qv::TextTableRef table, int rowCount, int column,
                const char* text) {
    return selectLines(results, table, {}, rowCount, column, text);
}

int selectLines(std::span<int> results, qv::TextTableRef table,
                std::span<const std::size_t> lengths, int rowCount, int column, const char* text) {
    std::optional<std::size_t> rows = rowsToSelect(results, table, rowCount, column);
    if (!rows) return 1;
    const auto col = static_cast<std::size_t>(column);
    // Texts equal but for letter case have the same length: a cell of
    // another length is told apart without walking its bytes. The rows
    // whose lengths are given are told by them alone.
    const std::size_t length = std::strlen(text);
    const std::size_t known = std::min(*rows, lengths.size());
    for (std::size_t r = 0; r < known; ++r) {
        results[r] = lengths[r] == length ? sameLengthMatches(table.row(r)[col], text, length) : 0;
    }
    // Most other cells differ in length at one of the two bytes around the
    // text's end, which are looked at first: a cell of that length has a
    // character at length - 1 and its end at length.
    const std::size_t capacity = table.cellCapacity();
    for (std::size_t r = known; r < *rows; ++r) {
        const char* cell = table.row(r)[col];
        bool otherLength = (length > 0 && length <= capacity && cell[length - 1] == '\0') ||
                           (length < capacity && cell[length] != '\0');
        results[r] = !otherLength && ::strnlen(cell, capacity) == length
                         ? sameLengthMatches(cell, text, length)
                         : 0;
    }
    return 1;
}

int isSelected(std::span<const int> results, int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= results.size()) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "isSelected: row %d outside the %zu flags of the vector", row, results.size());
        return 0;
    }
    return results[static_cast<std::size_t>(row)];
}

// ---- dumps ----------------------------------------------------------------

void printStringVector(qv::StringVectorRef vector, int count) {
    DumpWriter out("printStringVector", nullptr);
    dumpStringVector(out, vector, count, "printStringVector");
}

void sprintStringVector(qv::TextRef buffer, qv::StringVectorRef vector, int count) {
    DumpWriter out("sprintStringVector", &buffer);
    dumpStringVector(out, vector, count, "sprintStringVector");
}

void printTable(qv::TextTableRef table, std::span<const int> cellCounts, int rowCount) {
    DumpWriter out("printTable", nullptr);
    dumpTable(out, table, cellCounts, rowCount, "printTable");
}

void sprintTable(qv::TextRef buffer, qv::TextTableRef table, std::span<const int> cellCounts,
                 int rowCount) {
    DumpWriter out("sprintTable", &buffer);
    out.piece("%s", "\n");
    dumpTable(out, table, cellCounts, rowCount, "sprintTable");
}

void printSelectedLines(std::span<const int> results, int rowCount) {
    DumpWriter out("printSelectedLines", nullptr);
    dumpSelectedLines(out, results, rowCount, "printSelectedLines");
}

void sprintSelectedLines(qv::TextRef buffer, std::span<const int> results, int rowCount) {
    DumpWriter out("sprintSelectedLines", &buffer);
    dumpSelectedLines(out, results, rowCount, "sprintSelectedLines");
}

// ---- substring operations -----------------------------------------------

int splitTheLine2(qv::StringVectorRef vector, const char* text, int separator, int* count,
                  int quoteCharacter) {
    qv::SplitOutcome outcome = qv::splitChecked2(vector, text, separator, quoteCharacter);
    *count = outcome.count;
    logSplitCut("splitTheLine2", outcome, vector);
    return 1;
}

int leftString(qv::TextRef result, const char* text, int marker) {
    const char m = lowByte(marker);
    std::size_t length = 0;
    while (text[length] != '\0' && text[length] != m) ++length;
    if (!result.assign(text, length)) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "leftString: a result longer than %zu characters was cut", result.maxLength());
    }
    return 1;
}

int rightString(qv::TextRef result, const char* text, int marker) {
    const char m = lowByte(marker);
    const bool tracing = trace_enabled() != 0;
    if (tracing) trace_debug("trace1");
    // The terminator is never taken for the marker, so the start stays
    // within the text.
    std::size_t start = 0;
    while (text[start] != '\0' && text[start] != m) ++start;
    if (tracing) trace_debug("trace2");
    if (text[start] != '\0') ++start;
    if (tracing) trace_debug("trace3");
    // Through the collector of a step, so that the line keeps its place
    // beside the comparisons' lines.
    char line[32];
    int n = std::snprintf(line, sizeof line, "i = %d\n", static_cast<int>(start));
    if (n > 0) qv::printLines(line, static_cast<std::size_t>(n));
    if (!result.assign(text + start)) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "rightString: a result longer than %zu characters was cut", result.maxLength());
    }
    if (tracing) trace_debug("result = %s", result.c_str());
    return 1;
}

int containsCharacter(const char* text, int character) {
    const char c = lowByte(character);
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == c) return 1;
    }
    return 0;
}

int containsString(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr ? 1 : 0;
}

int insertChar(qv::TextRef result, const char* text, int character, int position) {
    std::size_t len = std::strlen(text);
    if (position < 0 || static_cast<std::size_t>(position) > len) return 0;
    if (len + 1 > result.maxLength()) {
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "insertChar: the result of %zu characters does not fit its %zu-byte buffer, refused",
               len + 1, result.capacity());
        return 0;
    }
    auto pos = static_cast<std::size_t>(position);
    const char c = lowByte(character);
    result.assign(text, pos);
    result.data()[pos] = c;
    std::memcpy(result.data() + pos + 1, text + pos, len - pos + 1);
    return 1;
}

int replaceCharacter(char* text, int from, int to) {
    const char f = lowByte(from);
    const char t = lowByte(to);
    // Stops at the terminator, so replacing by NUL ends the text there.
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == f) *p = t;
    }
    return 1;
}

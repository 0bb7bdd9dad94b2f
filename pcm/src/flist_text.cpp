// flist_text.cpp - the flist text form: the writer used by pin_log_flist
// and the parser used by the host, one the inverse of the other.
//
//     0 PIN_FLD_POID        POID  [0] 0.0.0.1 /account 42 7
//     0 1100                ARRAY [1]
//     1     123             STR   [0] "Jane \"JJ\" Doe"
//
// Columns: level, field (number or dictionary name), type, [element id],
// value. A line of level L+1 belongs to the element opened by the ARRAY line
// of level L above it; that element stays open until a line of level L or
// less. A blank line ends an flist; lines whose first non-blank character is
// '#' are comments.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "pcm_internal.h"

using namespace pcm::detail;

namespace {

// Layout of a written line: the level, then indentation and field padded
// together to the field column, the type padded to the type column.
constexpr std::size_t kIndentPerLevel = 4;
constexpr std::size_t kFieldColumnWidth = 20;
constexpr std::size_t kTypeColumnWidth = 6;

struct FieldName {
    pin_fld_num_t fld;
    std::string_view name;
};
// The host's dictionary: the fields known by name.
constexpr FieldName kFieldNames[] = {
    {PIN_FLD_POID, "PIN_FLD_POID"},
    {PIN_FLD_USERID, "PIN_FLD_USERID"},
    {PIN_FLD_ELEMENT_ID, "ELEMENT_ID"},
};

struct TypeName {
    int32_t type;
    std::string_view name;
};
constexpr TypeName kTypeNames[] = {
    {PIN_FLDT_INT, "INT"}, {PIN_FLDT_UINT, "UINT"}, {PIN_FLDT_ENUM, "ENUM"},
    {PIN_FLDT_STR, "STR"}, {PIN_FLDT_POID, "POID"}, {PIN_FLDT_ARRAY, "ARRAY"},
};

// The type a type name stands for, or 0 for none, and the field a
// dictionary name stands for: switches on the length, so that each name is
// compared as a text of known length (in a few loads, with no call).
constexpr int32_t typeOfName(std::string_view word) {
    switch (word.size()) {
        case 3:
            return word == "INT" ? PIN_FLDT_INT : word == "STR" ? PIN_FLDT_STR : 0;
        case 4:
            return word == "UINT"   ? PIN_FLDT_UINT
                   : word == "ENUM" ? PIN_FLDT_ENUM
                   : word == "POID" ? PIN_FLDT_POID
                                    : 0;
        case 5:
            return word == "ARRAY" ? PIN_FLDT_ARRAY : 0;
        default:
            return 0;
    }
}

constexpr pin_fld_num_t fieldOfName(std::string_view word) {
    switch (word.size()) {
        case 10:
            return word == "ELEMENT_ID" ? PIN_FLD_ELEMENT_ID : 0;
        case 12:
            return word == "PIN_FLD_POID" ? PIN_FLD_POID : 0;
        case 14:
            return word == "PIN_FLD_USERID" ? PIN_FLD_USERID : 0;
        default:
            return 0;
    }
}

// The switches read exactly the names the tables list.
constexpr bool namesReadBack() {
    for (const TypeName& t : kTypeNames)
        if (typeOfName(t.name) != t.type) return false;
    for (const FieldName& f : kFieldNames)
        if (fieldOfName(f.name) != f.fld) return false;
    return typeOfName("INTS") == 0 && fieldOfName("PIN_FLD_POIDS") == 0;
}
static_assert(namesReadBack());

} // namespace

namespace pcm {

std::string_view typeName(int32_t type) {
    for (const TypeName& t : kTypeNames)
        if (t.type == type) return t.name;
    return "?";
}

std::string_view fieldName(pin_fld_num_t fld) {
    for (const FieldName& f : kFieldNames)
        if (f.fld == fld) return f.name;
    return {};
}

} // namespace pcm

namespace {

using pcm::typeName;

void pad(std::string& out, std::size_t written, std::size_t width) {
    out.append(written < width ? width - written : 1, ' ');
}

void appendDecimal(std::string& out, long long value) {
    char digits[24];
    out.append(digits, writeDecimal(digits, value));
}

// "L <indent>FIELD TYPE [ID]", without the value, after prefix.
void writeLineHead(std::string& out, std::string_view prefix, int level, pin_fld_num_t fld,
                   pin_rec_id_t elemId) {
    out += prefix;
    appendDecimal(out, level);
    out += ' ';
    std::size_t start = out.size();
    out.append(kIndentPerLevel * static_cast<std::size_t>(level), ' ');
    std::string_view name = pcm::fieldName(fld);
    if (name.empty())
        appendDecimal(out, PIN_GET_NUM_FROM_FLD(fld));
    else
        out += name;
    pad(out, out.size() - start, kFieldColumnWidth);
    std::string_view type = typeName(PIN_GET_TYPE_FROM_FLD(fld));
    out += type;
    pad(out, type.size(), kTypeColumnWidth);
    out += '[';
    appendDecimal(out, elemId);
    out += ']';
}

// The flist's lines, each after prefix (empty for the text form itself).
// A value holds no line break (an flist refuses text with one), so that
// each field is one line.
void writeFlist(std::string& out, const pin_flist_t& flist, int level, std::string_view prefix) {
    for (const Field& field : flist.fields) {
        if (const auto* array = std::get_if<ArrayValue>(&field.value)) {
            for (const Element& elem : array->elements) {
                writeLineHead(out, prefix, level, field.fld, elem.id);
                out += '\n';
                writeFlist(out, *elem.flist, level + 1, prefix);
            }
            continue;
        }
        writeLineHead(out, prefix, level, field.fld, 0);
        out += ' ';
        int32_t type = PIN_GET_TYPE_FROM_FLD(field.fld);
        if (const auto* number = std::get_if<int32_t>(&field.value)) {
            if (type == PIN_FLDT_INT)
                appendDecimal(out, *number);
            else
                appendDecimal(out, static_cast<uint32_t>(*number));
        } else if (const auto* text = std::get_if<std::string>(&field.value)) {
            out += '"';
            for (char c : *text) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        } else if (const auto* poid = std::get_if<pcm::PoidPtr>(&field.value)) {
            out += *poid ? poidText(**poid) : std::string("(no POID)");
        }
        out += '\n';
    }
}

bool isAllBlank(std::string_view text) {
    for (char c : text)
        if (!isBlank(c)) return false;
    return true;
}

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a
// literal put before a temporary string.
std::string quoted(std::string_view word) {
    std::string text(1, '\'');
    text.append(word).push_back('\'');
    return text;
}

// The bytes of eight that stop the run of a STR value taken as it stands:
// a quote, a backslash or a NUL byte.
uint64_t textStops(uint64_t eight) {
    const uint64_t taken = nonZeroBytes(eight ^ everyByte('"')) &
                           nonZeroBytes(eight ^ everyByte('\\')) & nonZeroBytes(eight);
    return taken ^ everyByte(0x80);
}

// The first quote, backslash or NUL byte from p on, or end, in a line that
// begins at begin.
const char* textStop(const char* p, const char* const end, const char* const begin) {
    if constexpr (kWordScan) {
        for (; end - p >= 8; p += 8) {
            const uint64_t stops = textStops(loadEight(p));
            if (stops != 0) return p + firstMarked(stops);
        }
        // The last bytes, read with the ones before them that make eight:
        // those are shifted out, and the places past end come in as NUL
        // bytes, each a stop.
        if (p != end && end - begin >= 8) {
            const auto left = static_cast<std::size_t>(end - p);
            const uint64_t stops = textStops(loadEight(end - 8) >> (8 * (8 - left)));
            return p + std::min(firstMarked(stops), left);
        }
    }
    while (p != end && *p != '"' && *p != '\\' && *p != '\0') ++p;
    return p;
}

// A decimal integer with an optional leading '-', within [min, max].
bool parseSigned(std::string_view text, int64_t min, int64_t max, int64_t& out) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    uint64_t magnitude = 0;
    uint64_t limit = negative ? static_cast<uint64_t>(-min) : static_cast<uint64_t>(max);
    if (!parseUnsigned(text, limit, magnitude)) return false;
    out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// What a check keeps of the flist it reads, so that it refuses a field or
// an element twice as a build does: each flist, element and ARRAY field
// read has an id, and the table holds (owner id, field) for each field of
// an flist or element and (ARRAY field id, element id) for each element,
// the first with the id of the ARRAY field it names. Open addressing with
// linear probing: a clear is a new generation, so that one flist's entries
// go without touching the table, and its memory serves the next flist.
class ShapeTable {
  public:
    ShapeTable() { reset(kFirstSlots); }

    static uint64_t key(uint32_t owner, uint32_t item) {
        return static_cast<uint64_t>(owner) << 32 | item;
    }

    // The value of k, newly entered as value when absent (inserted true).
    uint32_t findOrInsert(uint64_t k, uint32_t value, bool& inserted) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        Slot& slot = probe(slots_, k);
        inserted = slot.stamp != stamp_;
        if (inserted) {
            slot = Slot{k, value, stamp_};
            ++count_;
        }
        return slot.value;
    }

    // Forgets every entry; a table grown large for one big flist gives its
    // memory back.
    void clear() {
        if (slots_.size() > kKeptSlots) {
            reset(kFirstSlots);
            return;
        }
        count_ = 0;
        if (++stamp_ != 0) return;
        reset(slots_.size()); // the generations went round: start them again
    }

  private:
    static constexpr std::size_t kFirstSlots = 64;
    static constexpr std::size_t kKeptSlots = 4096;

    struct Slot {
        uint64_t key = 0;
        uint32_t value = 0;
        uint32_t stamp = 0; // the generation that entered it; 0: never used
    };

    void reset(std::size_t size) {
        std::vector<Slot>(size).swap(slots_);
        count_ = 0;
        stamp_ = 1;
    }

    // The slot of k in slots (a power of two in size): k's, or the free one
    // where it goes.
    Slot& probe(std::vector<Slot>& slots, uint64_t k) const {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
        while (slots[i].stamp == stamp_ && slots[i].key != k) i = (i + 1) & mask;
        return slots[i];
    }

    void grow() {
        std::vector<Slot> bigger(2 * slots_.size());
        for (const Slot& slot : slots_)
            if (slot.stamp == stamp_) probe(bigger, slot.key) = slot;
        slots_.swap(bigger);
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    uint32_t stamp_ = 1;
};

} // namespace

namespace pcm {

// Reads the text form a line at a time; each flist is finished by the blank
// line after it or by the end of the input, and waits in done_ until taken.
// Both modes run the same code on each line; they differ only in what they
// keep: a build the flist (open_ the flists that take lines of each level),
// a check its shape (openIds_ their ids, see ShapeTable).
class FlistParser::TextParser {
  public:
    TextParser(ParseMode mode, int linesBefore) : mode_(mode), lineNo_(linesBefore) {}

    void setMode(ParseMode mode) { mode_ = mode; }

    pcm::ParseResult run(std::string_view text) {
        pcm::ParseResult result;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            if (!addLine(line)) {
                result.error = error_;
                return result;
            }
        }
        endFlist();
        result.flists = std::move(done_);
        result.firstLines = std::move(firstLines_);
        return result;
    }

    bool addLine(std::string_view line) {
        ++lineNo_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return handleLine(line) || refuseLine();
    }

    bool ready() const { return taken_ != done_.size(); }

    std::size_t addLines(std::string_view text, int& lines, bool& ok) {
        const char* p = text.data();
        const char* const end = p + text.size();
        lines = 0;
        ok = true;
        while (p != end) {
            const auto* newline =
                static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (newline == nullptr) break; // no whole line left: not one of text's
            const std::string_view line(p, static_cast<std::size_t>(newline - p));
            p = newline + 1;
            ++lines;
            if (!addLine(line)) {
                ok = false;
                break;
            }
            if (ready()) break;
        }
        return static_cast<std::size_t>(p - text.data());
    }

    void finish() { endFlist(); }

    bool take(FlistPtr& flist, int& firstLine) {
        if (taken_ == done_.size()) return false;
        flist = std::move(done_[taken_]);
        // firstLines_ holds the first line of each begun flist, the open
        // one's too: it is kept until that flist is done.
        firstLine = firstLines_[taken_];
        if (++taken_ == done_.size()) {
            done_.clear();
            firstLines_.erase(firstLines_.begin(),
                              firstLines_.begin() + static_cast<std::ptrdiff_t>(taken_));
            taken_ = 0;
        }
        return true;
    }

    const pcm::ParseError& error() const { return error_; }

  private:
    [[gnu::noinline]] bool refuseLine() {
        error_ = pcm::ParseError{lineNo_, std::move(reason_)};
        return false;
    }

    bool fail(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }

    void endFlist() {
        if (!inFlist_) return;
        done_.push_back(std::move(current_)); // null for a checked flist
        open_.clear();
        openIds_.clear();
        shape_.clear();
        inFlist_ = false;
    }

    void beginFlist() {
        inFlist_ = true;
        accepted_ = 0;
        building_ = mode_ == ParseMode::Build;
        if (building_) {
            current_.reset(newFlist());
            open_.assign(1, current_.get());
        } else {
            openIds_.assign(1, 0);
            nextId_ = 1;
        }
        firstLines_.push_back(lineNo_);
    }

    // The levels that can take a line: 1 for the flist, and one more for
    // each ARRAY element open.
    std::size_t openLevels() const { return building_ ? open_.size() : openIds_.size(); }

    bool handleLine(std::string_view line) {
        // Nearly every line is a field line in the usual form: it is read
        // in one forward scan, which finds a NUL byte as any other
        // character it does not take. Any other line, and every refusal,
        // takes the full reading (otherLine), which explains it.
        if (line.empty() || !isDigit(line[0])) return otherLine(line);
        if (!inFlist_) beginFlist();
        Line place;
        if (!building_) {
            if (!scanFieldLine(line, place, nullptr)) return otherLine(line);
            if (!checkField(place)) return false;
        } else {
            Scanned value;
            if (!scanFieldLine(line, place, &value)) return otherLine(line);
            if (!placeField(place, [&](pin_flist_t& target) { addScanned(target, place, value); }))
                return false;
        }
        ++accepted_;
        return true;
    }

    [[gnu::noinline]] bool otherLine(std::string_view line) {
        if (std::memchr(line.data(), '\0', line.size()) != nullptr)
            return fail("the line holds a NUL byte");
        std::size_t first = 0;
        while (first < line.size() && isBlank(line[first])) ++first;
        if (first == line.size()) {
            endFlist();
            return true;
        }
        if (line[first] == '#') return true;
        return fieldLine(line.substr(first));
    }

    bool parseLevel(std::string_view word, std::size_t& level) {
        uint64_t value = 0;
        if (!isDigits(word))
            return fail("bad level " + quoted(word) + ": want a number (0 for the flist itself)");
        if (!parseUnsigned(word, static_cast<uint64_t>(kMaxTextDepth), value))
            return fail("level " + std::string(word) + " is deeper than the " +
                        std::to_string(kMaxTextDepth) + " levels accepted");
        level = static_cast<std::size_t>(value);
        if (accepted_ == 0 && level != 0)
            return fail("an flist begins at level 0, not " + std::to_string(level));
        if (level >= openLevels())
            return fail("level " + std::to_string(level) + " has no open ARRAY element of level " +
                        std::to_string(level - 1) + " above it (at most level " +
                        std::to_string(openLevels() - 1) + " here)");
        return true;
    }

    bool parseField(std::string_view word, uint32_t& number, int32_t& namedType) {
        namedType = 0;
        if (word.empty()) return fail("missing the field after the level");
        if (!isDigits(word)) {
            const pin_fld_num_t named = fieldOfName(word);
            if (named == 0)
                return fail("unknown field " + quoted(word) +
                            ": want a field number or PIN_FLD_POID, PIN_FLD_USERID, ELEMENT_ID");
            number = static_cast<uint32_t>(PIN_GET_NUM_FROM_FLD(named));
            namedType = PIN_GET_TYPE_FROM_FLD(named);
            return true;
        }
        uint64_t value = 0;
        if (!parseUnsigned(word, kMaxFieldNumber, value) || value == 0)
            return fail("field number " + std::string(word) + " is out of range (1 to " +
                        std::to_string(kMaxFieldNumber) + ")");
        number = static_cast<uint32_t>(value);
        return true;
    }

    bool parseType(std::string_view word, std::string_view fieldWord, int32_t namedType,
                   int32_t& type) {
        if (word.empty()) return fail("missing the type after the field");
        type = typeOfName(word);
        if (type == 0)
            return fail("unknown type " + quoted(word) +
                        ": want INT, UINT, ENUM, STR, POID or ARRAY");
        if (namedType != 0 && namedType != type)
            return fail(std::string(fieldWord) + " has type " + std::string(typeName(namedType)) +
                        ", not " + std::string(word));
        return true;
    }

    bool parseElementId(std::string_view word, int32_t type, pin_rec_id_t& id) {
        if (word.empty()) return fail("missing the element id ([0] for a field that is no ARRAY)");
        int64_t value = 0;
        if (word.size() < 3 || word.front() != '[' || word.back() != ']' ||
            !parseSigned(word.substr(1, word.size() - 2), std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<int32_t>::max(), value))
            return fail("bad element id " + quoted(word) +
                        ": want [N] with N from -2147483648 to 2147483647");
        id = static_cast<pin_rec_id_t>(value);
        if (type != PIN_FLDT_ARRAY && id != 0)
            return fail("the element id of a field that is no ARRAY is [0], not " +
                        std::string(word));
        return true;
    }

    // The STR value, into text (null: only checked).
    bool parseText(std::string_view rest, std::string* text) {
        std::size_t i = rest.find_first_not_of(" \t");
        if (i == std::string_view::npos) return fail("missing the value of the STR field");
        if (rest[i] != '"')
            return fail("a STR value is written in double quotes, found " + quoted(nextWord(rest)));
        for (++i; i < rest.size(); ++i) {
            // The run up to the next quote or backslash goes over at once.
            std::size_t stop = rest.find_first_of("\"\\", i);
            if (stop == std::string_view::npos) stop = rest.size();
            if (text != nullptr) text->append(rest.substr(i, stop - i));
            i = stop;
            if (i == rest.size()) break;
            if (rest[i] == '"') {
                std::string_view after = rest.substr(i + 1);
                if (!isAllBlank(after))
                    return fail("unexpected text " + quoted(nextWord(after)) +
                                " after the STR value");
                return true;
            }
            // A backslash: the escaped character follows.
            if (i + 1 >= rest.size()) break;
            char escaped = rest[++i];
            if (escaped != '"' && escaped != '\\')
                return fail(std::string("unknown escape '\\") + escaped +
                            "' in a STR value (only \\\" and \\\\ are escapes)");
            if (text != nullptr) *text += escaped;
        }
        return fail("the STR value has no closing quote");
    }

    // The value of a line of type type, into value (null: only checked).
    bool parseValue(int32_t type, std::string_view rest, Value* value) {
        if (type == PIN_FLDT_STR) {
            if (value == nullptr) return parseText(rest, nullptr);
            std::string text;
            if (!parseText(rest, &text)) return false;
            *value = std::move(text);
            return true;
        }
        if (type == PIN_FLDT_ARRAY) {
            if (!isAllBlank(rest))
                return fail("an ARRAY line has no value, found " + quoted(nextWord(rest)));
            if (value != nullptr) *value = ArrayValue{};
            return true;
        }
        if (isAllBlank(rest))
            return fail("missing the value of the " + std::string(typeName(type)) + " field");
        if (type == PIN_FLDT_POID) {
            std::string why;
            if (value == nullptr) return readPoidText(rest, false, why, nullptr) || fail(why);
            pcm::PoidPtr poid = pcm::parsePoid(rest, false, why);
            if (!poid) return fail(why);
            *value = std::move(poid);
            return true;
        }
        std::string_view word = nextWord(rest);
        int64_t number = 0;
        bool ok = type == PIN_FLDT_INT
                      ? parseSigned(word, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max(), number)
                      : parseSigned(word, 0, std::numeric_limits<uint32_t>::max(), number) &&
                            word[0] != '-';
        if (!ok)
            return fail("bad " + std::string(typeName(type)) + " value " + quoted(word) +
                        (type == PIN_FLDT_INT ? ": want an integer from -2147483648 to 2147483647"
                                              : ": want an integer from 0 to 4294967295"));
        if (!isAllBlank(rest))
            return fail("unexpected text " + quoted(nextWord(rest)) + " after the value");
        // UINT and ENUM keep their 32-bit pattern in the int32_t slot.
        if (value != nullptr)
            *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(number)));
        return true;
    }

    bool fieldLine(std::string_view line) {
        std::string_view rest = line;
        std::size_t level = 0;
        uint32_t number = 0;
        int32_t namedType = 0;
        int32_t type = 0;
        pin_rec_id_t elemId = 0;
        Value value;
        if (!inFlist_) beginFlist();
        std::string_view levelWord = nextWord(rest);
        std::string_view fieldWord = nextWord(rest);
        std::string_view typeWord = nextWord(rest);
        std::string_view elemWord = nextWord(rest);
        if (!parseLevel(levelWord, level) || !parseField(fieldWord, number, namedType) ||
            !parseType(typeWord, fieldWord, namedType, type) ||
            !parseElementId(elemWord, type, elemId) ||
            !parseValue(type, rest, building_ ? &value : nullptr))
            return false;
        const pin_fld_num_t fld = PIN_MAKE_FLD(type, number);
        return placeLine(Line{level, fld, type, elemId, fieldWord, typeWord},
                         building_ ? &value : nullptr);
    }

    // A field line read, to be placed in the flist or its shape.
    struct Line {
        std::size_t level = 0;
        pin_fld_num_t fld = 0;
        int32_t type = 0;
        pin_rec_id_t elemId = 0;
        std::string_view fieldWord;
        std::string_view typeWord;
    };

    // The value of a field line as scanFieldLine reads it: the number of an
    // INT, UINT or ENUM, the text of a STR (a run of the line, without
    // escapes), the POID of a POID.
    struct Scanned {
        int32_t number = 0;
        std::string_view text;
        pcm::PoidPtr poid;
    };

    // The field line text in its usual form, into line and (when not null)
    // value: single words for level, field, type and element id, a number
    // of at most 19 digits wherever one is read, a STR value without an
    // escape, and every item valid where it stands. false for any other
    // line, with nothing kept: fieldLine then reads it (it takes every line
    // this takes, to the same field).
    bool scanFieldLine(std::string_view text, Line& line, Scanned* value) const {
        const char* p = text.data();
        const char* const end = p + text.size();
        uint64_t number = 0;
        // LEVEL: one that an open flist or element takes (most often a
        // single digit).
        if (end - p >= 2 && isBlank(p[1])) {
            number = static_cast<uint64_t>(*p++ - '0'); // a digit: the caller saw it
        } else if (!readDigitRun(p, end, number) || p == end || !isBlank(*p)) {
            return false;
        }
        if (number > static_cast<uint64_t>(kMaxTextDepth) || number >= openLevels() ||
            (accepted_ == 0 && number != 0))
            return false;
        line.level = static_cast<std::size_t>(number);
        // FIELD: a number, or a dictionary name and its type. (Each column
        // is found followed by a blank, which the skip to the next passes.)
        p = skipBlanks(p + 1, end);
        const char* const field = p;
        int32_t namedType = 0;
        uint32_t fieldNumber = 0;
        if (readDigitRun(p, end, number)) {
            if (number == 0 || number > kMaxFieldNumber) return false;
            fieldNumber = static_cast<uint32_t>(number);
        } else {
            p = wordStop(p, end);
            const pin_fld_num_t named =
                fieldOfName(std::string_view(field, static_cast<std::size_t>(p - field)));
            if (named == 0) return false;
            fieldNumber = static_cast<uint32_t>(PIN_GET_NUM_FROM_FLD(named));
            namedType = PIN_GET_TYPE_FROM_FLD(named);
        }
        if (p == end || !isBlank(*p)) return false;
        line.fieldWord = std::string_view(field, static_cast<std::size_t>(p - field));
        // TYPE
        p = skipBlanks(p + 1, end);
        const char* const type = p;
        p = wordStop(p, end);
        if (p == end || !isBlank(*p)) return false;
        line.typeWord = std::string_view(type, static_cast<std::size_t>(p - type));
        line.type = typeOfName(line.typeWord);
        if (line.type == 0 || (namedType != 0 && namedType != line.type)) return false;
        line.fld = PIN_MAKE_FLD(line.type, fieldNumber);
        // [ELEMENT ID]: [0] but for an ARRAY.
        p = skipBlanks(p + 1, end);
        constexpr uint64_t kMaxId = std::numeric_limits<int32_t>::max();
        if (end - p >= 3 && p[0] == '[' && p[1] == '0' && p[2] == ']') {
            p += 3; // [0], that of every field but an ARRAY's
            line.elemId = 0;
        } else {
            if (p == end || *p != '[') return false;
            ++p;
            const bool negative = p != end && *p == '-';
            if (negative) ++p;
            if (!readDigitRun(p, end, number) || p == end || *p != ']') return false;
            ++p;
            if (number > kMaxId + (negative ? 1 : 0)) return false;
            line.elemId = static_cast<pin_rec_id_t>(negative ? -static_cast<int64_t>(number)
                                                             : static_cast<int64_t>(number));
            if (line.type != PIN_FLDT_ARRAY && line.elemId != 0) return false;
        }
        if (!atWordEnd(p, end)) return false;
        // VALUE, then nothing but blanks.
        p = skipBlanks(p, end);
        switch (line.type) {
            case PIN_FLDT_ARRAY: // its field and element are made as it is placed
                return p == end;
            case PIN_FLDT_STR: {
                if (p == end || *p != '"') return false;
                const char* const first = ++p;
                p = textStop(p, end, text.data());
                if (p == end || *p != '"' || skipBlanks(p + 1, end) != end) return false;
                if (value != nullptr) value->text = std::string_view(first, static_cast<std::size_t>(p - first));
                return true;
            }
            case PIN_FLDT_POID: {
                const std::string_view rest(p, static_cast<std::size_t>(end - p));
                if (value == nullptr) return scanPoidText(rest, nullptr);
                value->poid.reset(newPoid());
                return scanPoidText(rest, value->poid.get());
            }
            default: { // INT, UINT, ENUM
                const bool minus = line.type == PIN_FLDT_INT && p != end && *p == '-';
                if (minus) ++p;
                if (!readDigitRun(p, end, number) || skipBlanks(p, end) != end) return false;
                const uint64_t max = line.type != PIN_FLDT_INT ? std::numeric_limits<uint32_t>::max()
                                     : minus ? kMaxId + 1
                                             : kMaxId;
                if (number > max) return false;
                // UINT and ENUM keep their 32-bit pattern in the int32_t slot.
                const uint64_t pattern = minus ? 0 - number : number;
                if (value != nullptr) value->number = static_cast<int32_t>(static_cast<uint32_t>(pattern));
                return true;
            }
        }
    }

    // Puts a field line read in the flist (with its value, taken) or, when
    // checking (value null), in its shape.
    bool placeLine(const Line& line, Value* value) {
        const bool placed =
            building_ ? placeField(line,
                                   [&](pin_flist_t& target) {
                                       addField(target, line.fld, std::move(*value));
                                   })
                      : checkField(line);
        if (!placed) return false;
        ++accepted_;
        return true;
    }

    bool fieldTwice(const Line& line) {
        return fail("field " + std::string(line.fieldWord) + " " + std::string(line.typeWord) +
                    " appears twice in " + where(line));
    }
    bool elementTwice(const Line& line) {
        return fail("ARRAY " + std::string(line.fieldWord) + " element [" +
                    std::to_string(line.elemId) + "] appears twice in " + where(line));
    }
    static const char* where(const Line& line) {
        return line.level == 0 ? "the flist" : "one element";
    }

    // Places the field of a line in the flist: add(flist) adds it, but for
    // an ARRAY line, whose element is made here.
    template <class Add>
    bool placeField(const Line& line, Add&& add) {
        open_.resize(line.level + 1); // lines of deeper levels closed their elements
        pin_flist_t& target = *open_[line.level];
        const Field* present = findField(target, line.fld);
        if (line.type != PIN_FLDT_ARRAY) {
            if (present != nullptr) return fieldTwice(line);
            add(target);
            return true;
        }
        if (present != nullptr &&
            std::get<ArrayValue>(present->value).find(line.elemId) != nullptr)
            return elementTwice(line);
        pcm::FlistPtr elem(newFlist());
        pin_flist_t* raw = elem.get();
        if (addElement(target, line.fld, line.elemId, raw)) (void)elem.release();
        open_.push_back(raw);
        return true;
    }

    // Adds the field of a scanned line, its value made in its place.
    static void addScanned(pin_flist_t& target, const Line& line, Scanned& value) {
        switch (line.type) {
            case PIN_FLDT_STR: {
                std::string text(value.text);
                emplaceField(target, line.fld, std::in_place_index<1>, std::move(text));
                return;
            }
            case PIN_FLDT_POID:
                emplaceField(target, line.fld, std::in_place_index<2>, std::move(value.poid));
                return;
            default:
                emplaceField(target, line.fld, std::in_place_index<0>, value.number);
                return;
        }
    }

    bool checkField(const Line& line) {
        openIds_.resize(line.level + 1);
        const uint32_t owner = openIds_[line.level];
        const uint32_t fld = static_cast<uint32_t>(line.fld);
        bool inserted = false;
        if (line.type != PIN_FLDT_ARRAY) {
            shape_.findOrInsert(ShapeTable::key(owner, fld), 0, inserted);
            return inserted || fieldTwice(line);
        }
        // The ARRAY field gets its id when its first element is read.
        const uint32_t array = shape_.findOrInsert(ShapeTable::key(owner, fld), nextId_, inserted);
        if (inserted) ++nextId_;
        shape_.findOrInsert(ShapeTable::key(array, static_cast<uint32_t>(line.elemId)), 0,
                            inserted);
        if (!inserted) return elementTwice(line);
        openIds_.push_back(nextId_++);
        return true;
    }

    ParseMode mode_;
    bool inFlist_ = false;     // an flist is begun and not yet ended
    bool building_ = true;     // the flist begun is built (otherwise checked)
    std::size_t accepted_ = 0; // the lines of the flist begun placed so far
    std::vector<pin_flist_t*> open_; // open_[L]: the flist that takes lines of level L
    pcm::FlistPtr current_;
    std::vector<uint32_t> openIds_; // openIds_[L]: the id of the flist taking level L
    ShapeTable shape_;
    uint32_t nextId_ = 1;
    std::vector<pcm::FlistPtr> done_;
    std::vector<int> firstLines_; // firstLines_[i]: where done_[i] began
    std::size_t taken_ = 0;       // done_[0..taken_) are handed out
    int lineNo_ = 0;
    std::string reason_;
    pcm::ParseError error_;
};

FlistParser::FlistParser(ParseMode mode, int linesBefore)
    : parser_(std::make_unique<TextParser>(mode, linesBefore)) {}
FlistParser::~FlistParser() = default;

bool FlistParser::addLine(std::string_view line) {
    return parser_->addLine(line);
}
void FlistParser::finish() {
    parser_->finish();
}
std::size_t FlistParser::addLines(std::string_view text, int& lines, bool& ok) {
    return parser_->addLines(text, lines, ok);
}
bool FlistParser::ready() const {
    return parser_->ready();
}
bool FlistParser::take(FlistPtr& flist, int& firstLine) {
    return parser_->take(flist, firstLine);
}
const ParseError& FlistParser::error() const {
    return parser_->error();
}
void FlistParser::setMode(ParseMode mode) {
    parser_->setMode(mode);
}

std::string flistToText(const pin_flist_t* flistp) {
    std::string out;
    if (flistp != nullptr) writeFlist(out, *flistp, 0, {});
    return out;
}

void appendFlistLines(std::string& out, const pin_flist_t& flist, std::string_view prefix) {
    writeFlist(out, flist, 0, prefix);
}

ParseResult parseFlists(std::string_view text, ParseMode mode) {
    try {
        return FlistParser::TextParser(mode, 0).run(text);
    } catch (const std::bad_alloc&) {
        ParseResult result;
        result.error = ParseError{0, "out of memory"};
        return result;
    }
}

} // namespace pcm

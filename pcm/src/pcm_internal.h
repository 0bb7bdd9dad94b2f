// pcm_internal.h - what the platform layer's sources share and the
// callers never see: the layout of POIDs and flists, the guard every
// guarded call runs under, and the checks that keep every stored value
// writable in the flist text form.
#ifndef PCM_INTERNAL_H
#define PCM_INTERNAL_H

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pcm_cpp.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

struct pin_poid {
    std::string db;   // "0.0.0.1"
    std::string type; // "/account"
    uint64_t id = 0;
    uint64_t rev = 0;
};

namespace pcm::detail {

// Where each entry of a vector of entries sits, by key, once the vector
// grows past the scan limit (see flist.cpp). Most flists and arrays never
// do, so the map is held by pointer: one that has none costs a pointer, and
// a field, whatever its value, stays small.
template <class Key>
using EntryIndex = std::unique_ptr<std::unordered_map<Key, std::size_t>>;

// One element of an ARRAY field: its id and its flist.
struct Element {
    pin_rec_id_t id = 0;
    FlistPtr flist;
};

// Elements keep the order they were put in; past a few elements the index
// finds them by id (see flist.cpp).
struct ArrayValue {
    std::vector<Element> elements;
    EntryIndex<pin_rec_id_t> index;

    const Element* find(pin_rec_id_t id) const;
};

// int32_t for INT, UINT and ENUM (UINT and ENUM keep their 32-bit
// pattern), text for STR, the owned POID for POID, elements for ARRAY.
using Value = std::variant<int32_t, std::string, PoidPtr, ArrayValue>;

struct Field {
    Field(pin_fld_num_t f, Value&& v) : fld(f), value(std::move(v)) {}
    template <std::size_t I, class T>
    Field(pin_fld_num_t f, std::in_place_index_t<I> i, T&& v) : fld(f), value(i, std::forward<T>(v)) {}

    pin_fld_num_t fld = 0;
    Value value;
};

} // namespace pcm::detail

// Fields keep the order they were put in (the text form writes them in
// that order); past a few fields the index finds them by their whole field
// number (see flist.cpp).
struct pin_flist {
    std::vector<pcm::detail::Field> fields;
    pcm::detail::EntryIndex<pin_fld_num_t> index;
};

namespace pcm::detail {

// The deepest nesting the text form parser accepts: deeper input is
// refused with a message rather than risking the stack of the recursive
// walks (writer, comparison, destruction).
inline constexpr int kMaxTextDepth = 1000;

// Field numbers run from 1 to this (the low 24 bits).
inline constexpr uint32_t kMaxFieldNumber = PIN_FLD_NUMBER_MASK;

// Sets an error over whatever the buffer holds, keeping the call site that
// the caller recorded before the call.
void setError(pin_errbuf_t* ebufp, int32_t err, pin_fld_num_t fld, pin_rec_id_t recId);

// Runs body when ebufp is present and clean, and gives none otherwise. An
// allocation failure inside body becomes PIN_ERR_NO_MEM on fld: no C++
// exception leaves the platform layer.
template <class R, class Body>
R guardedCall(pin_errbuf_t* ebufp, pin_fld_num_t fld, R none, Body&& body) {
    if (ebufp == nullptr || PIN_ERR_IS_ERR(ebufp)) return none;
    try {
        return body();
    } catch (...) {
        setError(ebufp, PIN_ERR_NO_MEM, fld, 0);
        return none;
    }
}

// 1, 2, 3, 5, 7 or 9.
bool isKnownType(int32_t type);

// Field numbers the flist accepts: a known type and a number 1..16777215.
bool isValidField(pin_fld_num_t fld);

// Text values the flist accepts: no line break, so the text form can carry
// them on one line.
bool isStorableText(std::string_view text);

// Up to this many entries a walk over the entries finds one sooner than the
// hash index: the keys sit side by side in memory and a compare costs less
// than hashing into a bucket. Larger flists and arrays use the index, so
// that a lookup stays constant time at any size.
inline constexpr std::size_t kScanLimit = 16;

const Field* findField(const pin_flist_t& flist, pin_fld_num_t fld);
Field* findField(pin_flist_t& flist, pin_fld_num_t fld);

// Adds a new field (the caller has checked it is absent).
Field& addField(pin_flist_t& flist, pin_fld_num_t fld, Value&& value);
// Makes room for the new field fld (absent, as the caller has checked) in
// its fields and its index; after it the field is added without a throw.
void makeRoomForField(pin_flist_t& flist, pin_fld_num_t fld);
// Adds a new field with its value made in place from v (which must not
// throw: a text already made is moved in).
template <std::size_t I, class T>
Field& emplaceField(pin_flist_t& flist, pin_fld_num_t fld, std::in_place_index_t<I> i, T&& v) {
    static_assert(std::is_nothrow_constructible_v<std::variant_alternative_t<I, Value>, T&&>);
    // Most fields go where there is room already, into an flist too small
    // for an index.
    auto& fields = flist.fields;
    if (fields.size() == fields.capacity() || fields.size() >= kScanLimit)
        makeRoomForField(flist, fld);
    return fields.emplace_back(fld, i, std::forward<T>(v));
}

// Adds element id of ARRAY field fld and takes elem; false (elem not
// taken) when the id is already there. Throws std::bad_alloc before it
// takes elem.
bool addElement(pin_flist_t& flist, pin_fld_num_t fld, pin_rec_id_t id, pin_flist_t* elem);

// POID checks shared by pin_poid_create and the POID text parser.
bool isValidPoidDb(std::string_view db);
bool isValidPoidType(std::string_view type);

// Reads a POID text "DB TYPE ID REV" (REV optional when revisionOptional)
// into poid, or with poid null only checks it; a refusal says why in reason.
bool readPoidText(std::string_view text, bool revisionOptional, std::string& reason,
                  pin_poid* poid);
// The same reading for the usual form of the text, four valid items, in one
// forward scan; false for any other text (readPoidText tells why, or takes
// it when the revision is optional). Into poid when not null.
bool scanPoidText(std::string_view text, pin_poid* poid);

// Text helpers of the two parsers (POID text and flist text form): words
// are separated by spaces and tabs.
inline bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// Decimal digits only; false for an empty text.
inline bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isDigit(c)) return false;
    return true;
}
// Whether p, inside a text ending at end, is where a word ends: at a blank
// or at the end.
inline bool atWordEnd(const char* p, const char* end) {
    return p == end || isBlank(*p);
}
// Scanning eight bytes at a time: a word of eight bytes of the text, read
// in text order (the first byte lowest), and masks that hold 0x80 in each
// byte with some property and 0 in every other. Little-endian machines
// only; elsewhere the scans go a byte at a time.
inline constexpr bool kWordScan = std::endian::native == std::endian::little;
inline constexpr uint64_t everyByte(unsigned char c) {
    return 0x0101010101010101ULL * c;
}
inline uint64_t loadEight(const char* p) {
    uint64_t eight = 0;
    std::memcpy(&eight, p, sizeof eight);
    return eight;
}
// The bytes of x that are 0, and those that are not (exact: no carry runs
// from byte to byte).
inline uint64_t nonZeroBytes(uint64_t x) {
    constexpr uint64_t kLow7 = everyByte(0x7f);
    return (((x & kLow7) + kLow7) | x) & everyByte(0x80);
}
inline uint64_t zeroBytes(uint64_t x) {
    return nonZeroBytes(x) ^ everyByte(0x80);
}
// The bytes of x from 0 to ' ': the blanks and the control characters.
inline uint64_t spaceOrControlBytes(uint64_t x) {
    constexpr uint64_t kLow7 = everyByte(0x7f);
    return ~(((x & kLow7) + everyByte(0x7f - ' ')) | x) & everyByte(0x80);
}
// The place in its word of the first byte a mask (not 0) marks.
inline std::size_t firstMarked(uint64_t mask) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}
// The first character from p on that is no blank, or end. Most words are
// apart by one blank; the text form pads its columns with runs of spaces,
// and those go over eight at a time.
[[gnu::always_inline]] inline const char* skipBlanks(const char* p, const char* const end) {
    if (p == end || !isBlank(*p)) return p;
    ++p;
    if (p == end || !isBlank(*p)) return p;
    if constexpr (kWordScan) {
        for (; end - p >= 8; p += 8) {
            const uint64_t other = nonZeroBytes(loadEight(p) ^ everyByte(' '));
            if (other != 0) {
                p += firstMarked(other);
                break;
            }
        }
    }
    while (p != end && isBlank(*p)) ++p;
    return p;
}
// Where the word at p stops: at the first blank or control character from
// p on, or at end. A word of the usual form ends at a blank there; the
// caller refuses any other stop.
inline const char* wordStop(const char* p, const char* const end) {
    if constexpr (kWordScan) {
        for (; end - p >= 8; p += 8) {
            const uint64_t stops = spaceOrControlBytes(loadEight(p));
            if (stops != 0) return p + firstMarked(stops);
        }
    }
    while (p != end && static_cast<unsigned char>(*p) > ' ') ++p;
    return p;
}
// Takes the next word off the front of rest (empty when none is left).
inline std::string_view nextWord(std::string_view& rest) {
    const char* p = rest.data();
    const char* const end = p + rest.size();
    p = skipBlanks(p, end);
    const char* const start = p;
    while (p != end && !isBlank(*p)) ++p;
    rest = std::string_view(p, static_cast<std::size_t>(end - p));
    return std::string_view(start, static_cast<std::size_t>(p - start));
}
// Puts the first room words of text into words and gives the number of
// words there are (it may be more than room).
std::size_t splitWords(std::string_view text, std::string_view* words, std::size_t room);
// Decimal digits only (no sign), at most max; false otherwise. Inline: the
// parsers call it for nearly every word they read.
inline bool parseUnsigned(std::string_view text, uint64_t max, uint64_t& out) {
    if (text.empty()) return false;
    // Up to 19 digits cannot overflow 64 bits: they are summed and compared
    // with max once. Longer texts (leading zeros, or numbers past 64 bits)
    // check each step.
    constexpr std::size_t kSafeDigits = 19;
    uint64_t value = 0;
    if (text.size() <= kSafeDigits) {
        for (char c : text) {
            const auto digit = static_cast<unsigned char>(c - '0');
            if (digit > 9) return false;
            value = value * 10 + digit;
        }
        if (value > max) return false;
        out = value;
        return true;
    }
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// The run of decimal digits at p as its value, when it is 1 to 19 digits
// long (which cannot overflow 64 bits); p is left after it. false, p
// unmoved, for no digit or a longer run. The fast readings of the text
// forms read their numbers with it, and leave the rarer longer ones (such
// as many leading zeros) to parseUnsigned.
inline bool readDigitRun(const char*& p, const char* end, uint64_t& value) {
    constexpr std::ptrdiff_t kSafeDigits = 19;
    const char* q = p;
    uint64_t sum = 0; // wraps round past 19 digits, where it is not used
    for (; q != end; ++q) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*q)) - unsigned{'0'};
        if (digit > 9) break;
        sum = sum * 10 + digit;
    }
    if (q == p || q - p > kSafeDigits) return false;
    p = q;
    value = sum;
    return true;
}

// The decimal text of value, as std::to_string writes it, into out (no
// terminator); gives its length. The one decimal writer of the layer: the
// text form, the POID text and the log's records all write through it.
template <std::size_t N, class Int>
std::size_t writeDecimal(char (&out)[N], Int value) {
    static_assert(N >= std::numeric_limits<Int>::digits10 + 1 + (std::is_signed_v<Int> ? 1 : 0),
                  "room for every value of Int");
    return static_cast<std::size_t>(std::to_chars(out, out + N, value).ptr - out);
}

// A few objects of one kind that this thread destroyed, kept so that the
// next ones it makes cost no allocation: every read of an object makes a
// request and a result flist and two POIDs, and destroys them again. The
// list is trivial, so that a thread-local one needs no guard at each use;
// its first keep sets up its closing at the thread's end, which deletes
// the spares and keeps none after. A thread has one list of each kind
// (T and N): the closing is the kind's. A
// kept object's bytes are poisoned under AddressSanitizer until it is
// taken again, so that a use after its destruction is still caught.
template <class T, std::size_t N>
class SpareList {
  public:
    // A spare, or null when there is none.
    T* take() {
        if (count_ == 0) return nullptr;
        T* spare = items_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(spare, sizeof(T));
        return spare;
    }
    // Keeps spare (its contents already released); false when the list is
    // full or closed, and the caller deletes it.
    bool keep(T* spare) {
        if (!armed_) arm();
        if (closed_ || count_ == N) return false;
        items_[count_++] = spare;
        ASAN_POISON_MEMORY_REGION(spare, sizeof(T));
        return true;
    }

  private:
    // Closes the list it was given when the thread ends.
    struct Closer {
        SpareList* list = nullptr;
        ~Closer() {
            if (list != nullptr) list->close();
        }
    };
    // Sets up the thread's closing of this list, at its first keep.
    [[gnu::noinline]] void arm() {
        thread_local Closer closer;
        closer.list = this;
        armed_ = true;
    }
    void close() {
        closed_ = true;
        while (T* spare = take()) delete spare;
    }

    T* items_[N];
    std::size_t count_;
    bool closed_;
    bool armed_;
};

// An empty flist, from the thread's spares when it has one; throws
// std::bad_alloc. pin_flist_destroy keeps small flists as spares.
pin_flist_t* newFlist();

// "DB TYPE ID REV".
std::string poidText(const poid_t& poid);

// A copy that throws std::bad_alloc rather than reporting through a buffer;
// made from the thread's spare POIDs when it has one.
PoidPtr copyPoid(const poid_t& poid);
// A POID to be filled in, from the thread's spares when it has one (its
// texts keep their room, so that filling it in seldom allocates); throws
// std::bad_alloc.
pin_poid* newPoid();
// What pin_poid_destroy does with a POID that is not null: kept as one of
// the thread's spares, or deleted.
void releasePoid(pin_poid* poidp);

// Structural equality of two POIDs (all four items).
bool poidEqual(const poid_t& a, const poid_t& b);

} // namespace pcm::detail

#endif // PCM_INTERNAL_H

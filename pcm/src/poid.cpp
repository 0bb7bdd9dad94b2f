// poid.cpp - POIDs: creation, copy, their text and the parser of that text.
#include <cstring>
#include <limits>
#include <new>

#include "pcm_internal.h"

namespace pcm::detail {

std::size_t splitWords(std::string_view text, std::string_view* words, std::size_t room) {
    std::size_t count = 0;
    for (std::string_view word = nextWord(text); !word.empty(); word = nextWord(text)) {
        if (count < room) words[count] = word;
        ++count;
    }
    return count;
}

// Four dot-separated decimal numbers, such as "0.0.0.1".
bool isValidPoidDb(std::string_view db) {
    int parts = 1;
    std::size_t digits = 0; // of the part being read
    for (char c : db) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 4 && digits != 0;
}

// Begins with '/' and holds no blank or control character, so that the
// POID text stays four words.
bool isValidPoidType(std::string_view type) {
    if (type.empty() || type[0] != '/') return false;
    for (char c : type)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
    return true;
}

namespace {

// A POID's text "DB TYPE ID REV" as its four pieces, the two numbers
// written out as decimal digits: what both the text and its length are
// made of, without the text being built to learn its length.
struct PoidPieces {
    const poid_t& poid;
    char id[20];
    char rev[20];
    std::size_t idLength;
    std::size_t revLength;

    explicit PoidPieces(const poid_t& p)
        : poid(p), idLength(writeDecimal(id, p.id)), revLength(writeDecimal(rev, p.rev)) {}

    std::size_t length() const {
        return poid.db.size() + poid.type.size() + idLength + revLength + 3;
    }
    // Writes the text to out, which has room for length() characters.
    void write(char* out) const {
        out = put(out, poid.db.data(), poid.db.size(), ' ');
        out = put(out, poid.type.data(), poid.type.size(), ' ');
        out = put(out, id, idLength, ' ');
        std::memcpy(out, rev, revLength);
    }

  private:
    static char* put(char* out, const char* piece, std::size_t n, char after) {
        std::memcpy(out, piece, n);
        out[n] = after;
        return out + n + 1;
    }
};

} // namespace

std::string poidText(const poid_t& poid) {
    PoidPieces pieces(poid);
    std::string text(pieces.length(), '\0');
    pieces.write(text.data());
    return text;
}

namespace {

// The thread's spare POIDs (see SpareList): each read of an object copies
// two. Only POIDs whose texts take little room are kept.
constexpr std::size_t kSparePoids = 8;
constexpr std::size_t kSparePoidText = 64;
thread_local SpareList<pin_poid, kSparePoids> tSparePoids [[gnu::tls_model("initial-exec")]];

} // namespace

PoidPtr copyPoid(const poid_t& poid) {
    pin_poid* spare = tSparePoids.take();
    if (spare == nullptr) return PoidPtr(new pin_poid(poid));
    try {
        *spare = poid;
    } catch (...) {
        delete spare;
        throw;
    }
    return PoidPtr(spare);
}

pin_poid* newPoid() {
    if (pin_poid* spare = tSparePoids.take()) return spare;
    return new pin_poid;
}

// Keeps poidp as a spare when it may be, else deletes it.
void releasePoid(pin_poid* poidp) {
    if (poidp->db.capacity() <= kSparePoidText && poidp->type.capacity() <= kSparePoidText &&
        tSparePoids.keep(poidp))
        return;
    delete poidp;
}

bool poidEqual(const poid_t& a, const poid_t& b) {
    return a.db == b.db && a.type == b.type && a.id == b.id && a.rev == b.rev;
}

} // namespace pcm::detail

using namespace pcm::detail;

extern "C" {

// Guarded. A database that is not four dot-separated numbers or a type that
// does not begin with '/' sets PIN_ERR_BAD_POID.
poid_t* pin_poid_create(const char* db, const char* type, uint64_t id, uint64_t rev,
                        pin_errbuf_t* ebufp) {
    return guardedCall<poid_t*>(ebufp, 0, nullptr, [&]() -> poid_t* {
        if (db == nullptr || type == nullptr || !isValidPoidDb(db) || !isValidPoidType(type)) {
            setError(ebufp, PIN_ERR_BAD_POID, 0, 0);
            return nullptr;
        }
        auto* poid = new pin_poid;
        poid->db = db;
        poid->type = type;
        poid->id = id;
        poid->rev = rev;
        return poid;
    });
}

// Guarded; a NULL POID sets PIN_ERR_BAD_ARG.
poid_t* pin_poid_copy(const poid_t* poidp, pin_errbuf_t* ebufp) {
    return guardedCall<poid_t*>(ebufp, 0, nullptr, [&]() -> poid_t* {
        if (poidp == nullptr) {
            setError(ebufp, PIN_ERR_BAD_ARG, 0, 0);
            return nullptr;
        }
        return copyPoid(*poidp).release();
    });
}

void pin_poid_destroy(poid_t* poidp) {
    if (poidp != nullptr) releasePoid(poidp);
}

const char* pin_poid_get_db(const poid_t* poidp) {
    return poidp ? poidp->db.c_str() : "";
}
const char* pin_poid_get_type(const poid_t* poidp) {
    return poidp ? poidp->type.c_str() : "";
}
uint64_t pin_poid_get_id(const poid_t* poidp) {
    return poidp ? poidp->id : 0;
}
uint64_t pin_poid_get_rev(const poid_t* poidp) {
    return poidp ? poidp->rev : 0;
}

// Guarded. The text and its terminator must fit the *lenp bytes of *strpp;
// otherwise PIN_ERR_BAD_ARG and an empty buffer (when it has a byte).
void pin_poid_to_str(const poid_t* poidp, char** strpp, int32_t* lenp, pin_errbuf_t* ebufp) {
    guardedCall<int>(ebufp, 0, 0, [&]() {
        if (strpp == nullptr || *strpp == nullptr || lenp == nullptr) {
            setError(ebufp, PIN_ERR_BAD_ARG, 0, 0);
            return 0;
        }
        if (*lenp > 0) (*strpp)[0] = '\0';
        if (poidp == nullptr) {
            setError(ebufp, PIN_ERR_BAD_ARG, 0, 0);
            return 0;
        }
        // Written straight into the caller's buffer once its length is
        // known to fit.
        PoidPieces pieces(*poidp);
        std::size_t length = pieces.length();
        if (*lenp <= 0 || length >= static_cast<std::size_t>(*lenp)) {
            setError(ebufp, PIN_ERR_BAD_ARG, 0, 0);
            return 0;
        }
        pieces.write(*strpp);
        (*strpp)[length] = '\0';
        *lenp = static_cast<int32_t>(length);
        return 1;
    });
}

} // extern "C"

namespace pcm::detail {

namespace {

// The database of a POID in its usual form, four one-digit parts
// ("0.0.0.1"), with the blank after it: told from the eight bytes at its
// start at once.
constexpr std::ptrdiff_t kUsualDbLength = 7;
bool isUsualDb(uint64_t eight) {
    constexpr uint64_t kDigitBytes = 0x00ff00ff00ff00ffULL; // bytes 0, 2, 4, 6
    constexpr uint64_t kDotBytes = 0x0000ff00ff00ff00ULL;   // bytes 1, 3, 5
    // A digit byte minus '0' is 0 to 9; one of 10 or more carries into its
    // top bit when 0x76 is added (a top bit set already is a refusal too).
    const uint64_t digits = (eight ^ everyByte('0')) & kDigitBytes;
    const bool allDigits = (((digits + (everyByte(0x76) & kDigitBytes)) | digits) &
                            (everyByte(0x80) & kDigitBytes)) == 0;
    const auto after = static_cast<char>(eight >> 56);
    return allDigits && (eight & kDotBytes) == (everyByte('.') & kDotBytes) && isBlank(after);
}

// Four dot-separated numbers from p on: where they end, or null when they
// are not there.
const char* scanDb(const char* p, const char* const end) {
    for (int part = 0; part < 4; ++part) {
        if (part != 0) {
            if (p == end || *p != '.') return nullptr;
            ++p;
        }
        const char* const digits = p;
        while (p != end && isDigit(*p)) ++p;
        if (p == digits) return nullptr;
    }
    return p;
}

} // namespace

bool scanPoidText(std::string_view text, pin_poid* poid) {
    const char* const end = text.data() + text.size();
    const char* p = skipBlanks(text.data(), end);
    // DB: four dot-separated numbers (as isValidPoidDb), then a blank.
    const char* const db = p;
    if (kWordScan && end - p >= 8 && isUsualDb(loadEight(p))) {
        p += kUsualDbLength;
    } else {
        p = scanDb(p, end);
        if (p == nullptr) return false;
    }
    if (p == end || !isBlank(*p)) return false;
    const std::string_view dbWord(db, static_cast<std::size_t>(p - db));
    // TYPE: '/' first, then no blank or control character (as
    // isValidPoidType), then a blank.
    p = skipBlanks(p + 1, end);
    const char* const type = p;
    if (p == end || *p != '/') return false;
    // Printable ASCII but the space, and the bytes of other characters.
    if constexpr (kWordScan) {
        for (; end - p >= 8; p += 8) {
            const uint64_t eight = loadEight(p);
            // The low seven bits of a byte above ' ' carry into its top bit;
            // a byte whose top bit is set is taken too.
            constexpr uint64_t kLow7 = everyByte(0x7f);
            const uint64_t low = ((eight & kLow7) + everyByte(0x80 - ' ' - 1)) | eight;
            const uint64_t refused = (~low & everyByte(0x80)) | zeroBytes(eight ^ kLow7);
            if (refused != 0) {
                p += firstMarked(refused);
                break;
            }
        }
    }
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!((c > ' ' && c < 0x7f) || c >= 0x80)) break;
    }
    if (p == end || !isBlank(*p)) return false;
    const std::string_view typeWord(type, static_cast<std::size_t>(p - type));
    // ID and REV, and nothing after them.
    uint64_t id = 0;
    uint64_t rev = 0;
    p = skipBlanks(p + 1, end);
    if (!readDigitRun(p, end, id) || p == end || !isBlank(*p)) return false;
    p = skipBlanks(p + 1, end);
    if (!readDigitRun(p, end, rev) || skipBlanks(p, end) != end) return false;
    if (poid != nullptr) {
        poid->db = dbWord;
        poid->type = typeWord;
        poid->id = id;
        poid->rev = rev;
    }
    return true;
}

bool readPoidText(std::string_view text, bool revisionOptional, std::string& reason,
                  pin_poid* poid) {
    if (scanPoidText(text, poid)) return true;
    std::string_view words[4];
    std::size_t count = splitWords(text, words, 4);
    bool countOk = count == 4 || (revisionOptional && count == 3);
    if (!countOk) {
        reason = revisionOptional ? "a POID is DB TYPE ID [REV], found "
                                  : "a POID is DB TYPE ID REV (four items), found ";
        reason += std::to_string(count) + (count == 1 ? " item" : " items");
        return false;
    }
    if (!isValidPoidDb(words[0])) {
        reason = "bad POID database '" + std::string(words[0]) +
                 "': want four dot-separated numbers such as 0.0.0.1";
        return false;
    }
    if (!isValidPoidType(words[1])) {
        reason = "bad POID type '" + std::string(words[1]) + "': want a type beginning with '/'";
        return false;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t id = 0;
    uint64_t rev = 0;
    if (!parseUnsigned(words[2], kMax, id)) {
        reason = "bad POID id '" + std::string(words[2]) +
                 "': want a non-negative integer of at most 18446744073709551615";
        return false;
    }
    if (count == 4 && !parseUnsigned(words[3], kMax, rev)) {
        reason = "bad POID revision '" + std::string(words[3]) +
                 "': want a non-negative integer of at most 18446744073709551615";
        return false;
    }
    if (poid != nullptr) {
        poid->db = words[0];
        poid->type = words[1];
        poid->id = id;
        poid->rev = rev;
    }
    return true;
}

} // namespace pcm::detail

namespace pcm {

PoidPtr parsePoid(std::string_view text, bool revisionOptional, std::string& reason) {
    PoidPtr poid(new pin_poid);
    if (!readPoidText(text, revisionOptional, reason, poid.get())) return nullptr;
    return poid;
}

PoidPtr parsePoid(std::string_view text, bool revisionOptional) {
    std::string reason;
    try {
        return parsePoid(text, revisionOptional, reason);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace pcm

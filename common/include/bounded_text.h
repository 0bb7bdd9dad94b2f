// bounded_text.h - text buffers, string vectors and text tables that know
// their capacity.
//
// The module's operations work on caller-owned buffers of fixed size. These
// small types carry that size with the buffer, so that every write goes
// through one bounded copy, append or format that stops at the capacity,
// always terminates, and reports when it had to stop. The caller decides,
// visibly, what a cut means.
//
// A buffer that holds no terminator within its capacity (filled by a
// caller through data()) reads as its first capacity - 1 characters: that
// is its length, and an append or a format ending there cuts it to that and
// terminates it, so that no write goes past the end. Index accessors check
// their bounds in debug builds.
#ifndef QV_BOUNDED_TEXT_H
#define QV_BOUNDED_TEXT_H

#include <cassert>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>

namespace qv {

// A view of a caller's text buffer of cap bytes (cap - 1 characters and the
// terminator). Copyable; does not own the bytes.
class TextRef {
  public:
    TextRef(char* data, std::size_t cap) : data_(data), cap_(cap) {}

    char* data() const { return data_; }
    const char* c_str() const { return data_; }
    std::size_t capacity() const { return cap_; }
    std::size_t maxLength() const { return cap_ == 0 ? 0 : cap_ - 1; }
    // At most maxLength(), also for a buffer without a terminator.
    std::size_t length() const { return cap_ == 0 ? 0 : ::strnlen(data_, cap_ - 1); }

    void clear() const {
        if (cap_ > 0) data_[0] = '\0';
    }
    // Fills the whole buffer with zeros.
    void zero() const { std::memset(data_, 0, cap_); }

    // Copies text; returns false when it had to be cut to fit.
    bool assign(const char* text) const { return assign(text, std::strlen(text)); }
    bool assign(const char* text, std::size_t n) const {
        // Not clear() and append(): text may lie inside this buffer (a
        // shift to the left), and clearing first would overwrite its first
        // character.
        if (cap_ == 0) return n == 0;
        std::size_t take = n < maxLength() ? n : maxLength();
        std::memmove(data_, text, take);
        data_[take] = '\0';
        return take == n;
    }

    // Appends; returns false when the text had to be cut to fit.
    bool append(const char* text) const { return append(text, std::strlen(text)); }
    bool append(const char* text, std::size_t n) const {
        if (cap_ == 0) return n == 0;
        std::size_t len = length();
        std::size_t room = maxLength() - len;
        std::size_t take = n < room ? n : room;
        std::memmove(data_ + len, text, take);
        data_[len + take] = '\0';
        return take == n;
    }
    bool appendChar(char c) const { return append(&c, 1); }
    // Appends the decimal text of value, as "%lld" writes it, without the
    // printf machinery; returns false when it had to be cut to fit.
    bool appendDecimal(long long value) const {
        char digits[24];
        std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
        return append(digits, static_cast<std::size_t>(end.ptr - digits));
    }

    // printf-style formatting into the buffer (replacing its content);
    // returns false when the result had to be cut.
    bool format(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        bool ok = vformat(fmt, ap);
        va_end(ap);
        return ok;
    }
    bool vformat(const char* fmt, va_list ap) const __attribute__((format(printf, 2, 0))) {
        if (cap_ == 0) return false;
        int n = std::vsnprintf(data_, cap_, fmt, ap);
        // A format that fails leaves the buffer empty, not as the failure
        // left it.
        if (n < 0) data_[0] = '\0';
        return n >= 0 && static_cast<std::size_t>(n) < cap_;
    }
    // Like format, appending to what the buffer holds.
    bool appendFormat(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        if (cap_ == 0) return false;
        std::size_t len = length();
        va_list ap;
        va_start(ap, fmt);
        bool ok = TextRef(data_ + len, cap_ - len).vformat(fmt, ap);
        va_end(ap);
        return ok;
    }

  private:
    char* data_;
    std::size_t cap_;
};

// Tag of the buffers made on a path that runs for every event and that
// their caller fills before it reads them: such a buffer is made holding the
// empty text, with a terminator in its last byte too, and its other bytes
// unset, so that making it costs no fill of the whole buffer. What is
// written through the bounded operations stays terminated within the
// buffer, as in a zeroed one.
struct Unfilled {
    explicit Unfilled() = default;
};
inline constexpr Unfilled kUnfilled{};

// A text buffer of N bytes, zeroed when made (or, made with kUnfilled, an
// empty text whose other bytes are unset).
template <std::size_t N>
class FixedText {
    static_assert(N > 0);

  public:
    // All zero; constexpr, so that a thread_local one needs no guard of its
    // initialisation at each use.
    constexpr FixedText() : buf_{} {}
    explicit FixedText(Unfilled) {
        buf_[0] = '\0';
        buf_[N - 1] = '\0';
    }
    explicit FixedText(const char* text) : FixedText() { ref().assign(text); }

    TextRef ref() { return TextRef(buf_, N); }
    operator TextRef() { return ref(); }
    char* data() { return buf_; }
    const char* c_str() const { return buf_; }
    std::size_t length() const { return ::strnlen(buf_, N - 1); }
    bool empty() const { return buf_[0] == '\0'; }

  private:
    char buf_[N];
};

// A view of a caller's string vector: items buffers of itemCap bytes each,
// laid out one after the other.
class StringVectorRef {
  public:
    StringVectorRef(char* base, std::size_t items, std::size_t itemCap)
        : base_(base), items_(items), itemCap_(itemCap) {}

    std::size_t size() const { return items_; }
    std::size_t itemCapacity() const { return itemCap_; }
    TextRef item(std::size_t i) const {
        assert(i < items_);
        return TextRef(base_ + i * itemCap_, itemCap_);
    }
    const char* operator[](std::size_t i) const {
        assert(i < items_);
        return base_ + i * itemCap_;
    }

  private:
    char* base_;
    std::size_t items_;
    std::size_t itemCap_;
};

// A string vector of Items buffers of Cap bytes each, zeroed when made (or,
// made with kUnfilled, of empty texts whose other bytes are unset).
template <std::size_t Items, std::size_t Cap>
class FixedStringVector {
    static_assert(Cap > 0);

  public:
    FixedStringVector() { std::memset(buf_, 0, sizeof buf_); }
    explicit FixedStringVector(Unfilled) {
        for (auto& item : buf_) {
            item[0] = '\0';
            item[Cap - 1] = '\0';
        }
    }

    StringVectorRef ref() { return StringVectorRef(&buf_[0][0], Items, Cap); }
    operator StringVectorRef() { return ref(); }
    const char* operator[](std::size_t i) const {
        assert(i < Items);
        return buf_[i];
    }
    TextRef item(std::size_t i) {
        assert(i < Items);
        return TextRef(buf_[i], Cap);
    }

  private:
    char buf_[Items][Cap];
};

// A view of a caller's text table: rows of cells of cellCap bytes each.
class TextTableRef {
  public:
    TextTableRef(char* base, std::size_t rows, std::size_t cells, std::size_t cellCap)
        : base_(base), rows_(rows), cells_(cells), cellCap_(cellCap) {}

    std::size_t rows() const { return rows_; }
    std::size_t cellsPerRow() const { return cells_; }
    std::size_t cellCapacity() const { return cellCap_; }
    // One row as a string vector of its cells.
    StringVectorRef row(std::size_t r) const {
        assert(r < rows_);
        return StringVectorRef(base_ + r * cells_ * cellCap_, cells_, cellCap_);
    }
    TextRef cell(std::size_t r, std::size_t c) const { return row(r).item(c); }

  private:
    char* base_;
    std::size_t rows_;
    std::size_t cells_;
    std::size_t cellCap_;
};

// A text table of Rows x Cells cells of Cap bytes, zeroed when made: cells
// that a line did not fill read as empty texts.
template <std::size_t Rows, std::size_t Cells, std::size_t Cap>
class FixedTextTable {
  public:
    // constexpr, so that a table of static storage (an empty stand-in) is
    // zero in the image rather than filled with zeros when first used.
    constexpr FixedTextTable() : buf_{} {}

    TextTableRef ref() { return TextTableRef(&buf_[0][0][0], Rows, Cells, Cap); }
    operator TextTableRef() { return ref(); }
    const char* cell(std::size_t r, std::size_t c) const {
        assert(r < Rows && c < Cells);
        return buf_[r][c];
    }

  private:
    char buf_[Rows][Cells][Cap];
};

} // namespace qv

#endif // QV_BOUNDED_TEXT_H

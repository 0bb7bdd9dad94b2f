// constraint_ops.h - the words of the constraint language: the existence
// keywords, the number operators and the text operators, each with what it
// means, and the type codes a comparison compares by.
//
// These tables are the one list of the words: the constraint filter
// evaluates by them and the rule checker judges rule files by them, so a
// word added or changed here is known to both. Words are matched byte for
// byte, letter case included. Each table is in the order the filter tries
// its words, which is also the order the checker lists them in.
#ifndef QV_CONSTRAINT_OPS_H
#define QV_CONSTRAINT_OPS_H

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "pcm.h"

namespace qv {

// A constraint set is split at '&' into constraints, a constraint at ' '
// into words; between double quotes a space does not split.
inline constexpr char kConstraintSeparator = '&';
inline constexpr char kWordSeparator = ' ';
inline constexpr char kWordQuote = '"';

// "F exists" holds when the object that POID field F names can be read,
// "F not_exists" when it cannot. Any other word holds whatever the read
// gives.
enum class ExistenceKeyword { Exists, NotExists };

// "P;2 OP N", "P;3 OP N": the 32-bit value at P against N, both unsigned.
enum class NumberOperator { Equal, Less, Greater, LessEqual, GreaterEqual };

// "P;5 OP TEXT": the text at P against TEXT.
enum class TextOperator { Equal, Contains, NotEqual };

// How a comparison "P;T O R" takes the value of type code T: as an unsigned
// number (2 and 3), as a text (5), or not at all (any other code, 1
// included: the value is read, but the comparison never holds).
enum class ComparedAs { Number, Text, NotCompared };
inline constexpr ComparedAs comparedAs(int typeCode) {
    if (typeCode == PIN_FLDT_UINT || typeCode == PIN_FLDT_ENUM) return ComparedAs::Number;
    if (typeCode == PIN_FLDT_STR) return ComparedAs::Text;
    return ComparedAs::NotCompared;
}

template <typename Op>
struct OperatorWord {
    const char* word;
    Op op;
};

inline constexpr OperatorWord<ExistenceKeyword> kExistenceKeywords[] = {
    {"exists", ExistenceKeyword::Exists},
    {"not_exists", ExistenceKeyword::NotExists},
};

inline constexpr OperatorWord<NumberOperator> kNumberOperators[] = {
    {"=", NumberOperator::Equal},         {"<", NumberOperator::Less},
    {">", NumberOperator::Greater},       {"<=", NumberOperator::LessEqual},
    {">=", NumberOperator::GreaterEqual},
};

inline constexpr OperatorWord<TextOperator> kTextOperators[] = {
    {"equal", TextOperator::Equal},
    {"contains", TextOperator::Contains},
    {"nequal", TextOperator::NotEqual},
};

// The entry whose word is text exactly; nullopt for any other text.
template <typename Op>
std::optional<Op> findOperator(std::span<const OperatorWord<Op>> table, const char* text) {
    for (const OperatorWord<Op>& entry : table) {
        if (std::strcmp(entry.word, text) == 0) return entry.op;
    }
    return std::nullopt;
}

inline std::optional<ExistenceKeyword> findExistenceKeyword(const char* text) {
    return findOperator<ExistenceKeyword>(kExistenceKeywords, text);
}
inline std::optional<NumberOperator> findNumberOperator(const char* text) {
    return findOperator<NumberOperator>(kNumberOperators, text);
}
inline std::optional<TextOperator> findTextOperator(const char* text) {
    return findOperator<TextOperator>(kTextOperators, text);
}

// Whether an existence test holds, given its keyword (nullopt: a word that
// is none of them) and whether the object could be read.
inline bool existenceHolds(std::optional<ExistenceKeyword> keyword, bool readable) {
    if (!keyword) return true;
    return (*keyword == ExistenceKeyword::Exists) == readable;
}

inline bool applyOperator(NumberOperator op, uint32_t value, uint32_t reference) {
    switch (op) {
        case NumberOperator::Equal:
            return value == reference;
        case NumberOperator::Less:
            return value < reference;
        case NumberOperator::Greater:
            return value > reference;
        case NumberOperator::LessEqual:
            return value <= reference;
        case NumberOperator::GreaterEqual:
            return value >= reference;
    }
    return false;
}

// "contains" is case-sensitive, and an empty reference is in every text.
inline bool applyOperator(TextOperator op, const char* value, const char* reference) {
    switch (op) {
        case TextOperator::Equal:
            return std::strcmp(value, reference) == 0;
        case TextOperator::Contains:
            return std::strstr(value, reference) != nullptr;
        case TextOperator::NotEqual:
            return std::strcmp(value, reference) != 0;
    }
    return false;
}

} // namespace qv

#endif // QV_CONSTRAINT_OPS_H

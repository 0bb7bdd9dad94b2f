// rule_cells.h - how the pipeline reads the verb letter and the
// "object.verb" cell of a rule row. The rule checker judges rule files by
// the same reading.
#ifndef QV_RULE_CELLS_H
#define QV_RULE_CELLS_H

#include <cstring>
#include <string_view>

namespace qv {

// The verb letters step 4 gives an event by its action array; a row's
// verb cell is compared with them byte for byte.
inline constexpr const char* kVerbCreate = "C";
inline constexpr const char* kVerbUpdate = "U";
inline constexpr const char* kVerbDelete = "D";
inline constexpr const char* kVerbLetters[] = {kVerbCreate, kVerbUpdate, kVerbDelete};

// Cell 5, "object.verb", split at its first '.': the record's object name
// and verb. Without a '.' the whole cell is the object and the verb is
// empty.
struct ObjectAndVerb {
    std::string_view object;
    std::string_view verb;
    bool hasDot = false;
};
inline ObjectAndVerb splitObjectVerb(const char* cell) {
    const char* dot = std::strchr(cell, '.');
    if (dot == nullptr) return {cell, {}, false};
    return {std::string_view(cell, static_cast<std::size_t>(dot - cell)), dot + 1, true};
}

} // namespace qv

#endif // QV_RULE_CELLS_H

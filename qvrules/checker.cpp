// checker.cpp - `qvrules check`: what in quorvane.cnf and event_code.txt
// would make start-up stop, a rule row never match, or a row never win.
//
// The files are read with the module's own reader (loadFile), every text
// is cut and compared with the module's own splitters and comparisons, and
// each constraint set is read by the preparation start-up makes of it
// (prepareSet), so that the checker judges the tables the module works on.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FmEvent.h"
#include "constraint_ops.h"
#include "infUtilities.h"
#include "pcm_cpp.h"
#include "preparedConstraints.h"
#include "qvrules.h"
#include "settings_search.h"

namespace qvrules {
namespace {

// The keys start-up looks up, in its order; it stops at the first missing.
constexpr const auto& kRequiredKeys = qv::kConfigurationKeys;
constexpr const char* kQuorvaneIdKey = qv::kKeyQuorvaneId;
constexpr const char* kLogLevelKey = qv::kKeyLogLevel;
constexpr int kHighestLogLevel = PIN_ERR_LEVEL_DEBUG;

constexpr const char* kVerbs[] = {"C", "U", "D"};
constexpr const char* kRowShape =
    "event class | verb | action array | key field | constraints | object.verb | priority | comment";

// Components of a constraint are counted in a vector large enough for any
// constraint the module accepts (a 63-character text has at most 32).
constexpr std::size_t kCountedComponents = qv::kConstraintSize / 2;
using ComponentVector = qv::FixedStringVector<kCountedComponents, qv::kConstraintSize>;
using ConstraintSet = std::vector<std::vector<std::string>>;
// A cell of 127 characters holds at most 128 constraints, none longer than
// the cell.
using SetVector = qv::FixedStringVector<qv::kCellSize, qv::kCellSize>;

constexpr std::size_t kMaxFieldNumber = PIN_FLD_NUMBER_MASK;

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// An optional sign and at least one digit, nothing else.
bool isDecimalNumber(const char* text) {
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
    return *p == '\0';
}

// The words of one of the module's operator tables, in its order.
template <typename Op>
std::vector<const char*> wordsOf(std::span<const qv::OperatorWord<Op>> table) {
    std::vector<const char*> words;
    for (const qv::OperatorWord<Op>& entry : table) words.push_back(entry.word);
    return words;
}
const std::vector<const char*> kExistenceWords =
    wordsOf<qv::ExistenceKeyword>(qv::kExistenceKeywords);
const std::vector<const char*> kNumberWords = wordsOf<qv::NumberOperator>(qv::kNumberOperators);
const std::vector<const char*> kTextWords = wordsOf<qv::TextOperator>(qv::kTextOperators);

bool isOneOf(const char* text, std::span<const char* const> words) {
    return std::any_of(words.begin(), words.end(),
                       [text](const char* w) { return equalString(text, w) != 0; });
}
const char* caseVariantOf(const char* text, std::span<const char* const> words) {
    for (const char* w : words)
        if (equalIgnoreCase(text, w)) return w;
    return nullptr;
}
std::string listOf(std::span<const char* const> words) {
    std::string list;
    for (const char* w : words) list += (list.empty() ? "one of " : " ") + std::string(w);
    return list;
}

class Findings {
  public:
    explicit Findings(std::vector<Diagnostic>& all) : all_(all) {}
    void error(const std::string& file, int line, std::string message) {
        all_.push_back({file, line, true, std::move(message)});
    }
    void warning(const std::string& file, int line, std::string message) {
        all_.push_back({file, line, false, std::move(message)});
    }

  private:
    std::vector<Diagnostic>& all_;
};

// ---- quorvane.cnf -----------------------------------------------------------

// The quorvane id must equal, byte for byte, the shortened POID text that
// step 1 makes of the user POID: "DB TYPE ID" with single spaces.
void checkQuorvaneId(Findings& f, const std::string& file, int line, const char* value) {
    std::string reason;
    pcm::PoidPtr poid = pcm::parsePoid(value, true, reason);
    if (!poid) {
        f.error(file, line,
                "quorvane id " + quoted(value) + " is not a shortened POID text \"DB /TYPE ID\" (" +
                    reason + "): no event of the integration's own user is dropped");
        return;
    }
    const std::string shortText = poidShortText(poid.get());
    qv::FixedStringVector<qv::kMaxConstraints, qv::kCellSize> items;
    qv::SplitOutcome split = qv::splitChecked(items, value, ' ');
    if (split.count == 4 && shortText + " " + items[3] == value) {
        f.error(file, line,
                "quorvane id " + quoted(value) +
                    " holds a revision: the user's shortened POID text has three items, so it "
                    "never matches and no event is dropped; write " +
                    quoted(shortText));
    } else if (shortText != value) {
        f.error(file, line,
                "quorvane id " + quoted(value) +
                    " never equals the user's shortened POID text, which is written " +
                    quoted(shortText));
    }
}

void checkLogLevel(Findings& f, const std::string& file, int line, const char* value) {
    int32_t level = qv::leadingDecimal(value);
    if (!isDecimalNumber(value)) {
        f.error(file, line,
                "log level " + quoted(value) + " is not a number: the module reads it as " +
                    std::to_string(level));
    } else if (level < PIN_ERR_LEVEL_NONE || level > kHighestLogLevel) {
        f.warning(file, line,
                  "log level " + std::to_string(level) + " is outside 0 to " +
                      std::to_string(kHighestLogLevel) + ": it acts as " +
                      std::to_string(level < 0 ? 0 : kHighestLogLevel));
    }
}

bool isKnownKey(const char* key) {
    return std::any_of(std::begin(kRequiredKeys), std::end(kRequiredKeys),
                       [key](const char* known) { return equalString(key, known) != 0; });
}

// The text of a line without '=' is never shown: it may be the password
// written with another separator ("db password: X").
constexpr const char* kLineNotShown =
    "this line has no '=', so it sets no key (its text is not shown: it may hold the password)";

// A row whose key may be quoted in a report: a "key = value" line, or a
// line that is exactly a known key. Any other line is shown by its number
// only.
bool keyShowable(const LoadedTable& cnf, int r) {
    return cnf.cellCounts[r] >= 2 || isKnownKey(cnf.cell(r, 0));
}

// The text that a row of an unknown key is compared with the known keys
// by: its key, or for a line without '=' the part before a ':'.
std::string_view writtenKey(const LoadedTable& cnf, int r) {
    std::string_view text = cnf.cell(r, 0);
    if (cnf.cellCounts[r] < 2) text = text.substr(0, text.find(':'));
    return text;
}

// "did you mean" for a row meant to set key.
std::string meant(const LoadedTable& cnf, int r, const KeySuggestion& s) {
    if (!keyShowable(cnf, r)) return "did you mean " + quoted(std::string(s.key) + " = ...") + "?";
    return std::string(s.byteOrderMark ? "it begins with a byte-order mark, save the file "
                                         "without one; "
                                       : "") +
           "did you mean " + quoted(s.key) + "?";
}

void checkConfig(Findings& f, const LoadedTable& cnf) {
    const std::string& file = cnf.path;
    if (!cnf.opened) {
        f.error(file, 0,
                "cannot be read (" + cnf.unreadable + "): start-up stops, no event is reported");
        return;
    }
    for (int r = 0; r < cnf.rowCount; ++r) {
        const int line = cnf.rowLines[static_cast<std::size_t>(r)];
        const char* key = cnf.cell(r, 0);
        if (!keyShowable(cnf, r)) continue;
        for (int earlier = 0; earlier < r; ++earlier) {
            if (!keyShowable(cnf, earlier) || !equalString(cnf.cell(earlier, 0), key)) continue;
            f.warning(file, line,
                      "key " + quoted(key) + " is already set at line " +
                          std::to_string(cnf.rowLines[static_cast<std::size_t>(earlier)]) +
                          ": the first line wins, this one is ignored");
            break;
        }
        // Values are not quoted here: one of them is the database password.
        // A line without '=' reaches here only when it is exactly a key.
        if (cnf.cellCounts[r] == 1)
            f.warning(file, line,
                      "no '=' on this line: key " + quoted(key) + " has an empty value");
        if (cnf.cellCounts[r] > 2)
            f.warning(file, line,
                      "a value cannot hold '=': for key " + quoted(key) +
                          " everything from the second '=' on is ignored");
    }

    // Rows of unknown keys, each with the known key it is nearest to; a row
    // named by a missing key's error gets no warning of its own.
    std::vector<KeySuggestion> suggestions(static_cast<std::size_t>(cnf.rowCount));
    std::vector<bool> named(static_cast<std::size_t>(cnf.rowCount), false);
    for (int r = 0; r < cnf.rowCount; ++r)
        if (!isKnownKey(cnf.cell(r, 0)))
            suggestions[static_cast<std::size_t>(r)] =
                suggestKey(writtenKey(cnf, r), cnf.cellCounts[r] < 2);

    bool stopped = false;
    for (const char* key : kRequiredKeys) {
        const char* value = nullptr;
        int row = -1;
        for (int r = 0; r < cnf.rowCount && row < 0; ++r)
            if (equalString(cnf.cell(r, 0), key)) row = r;
        if (row >= 0) {
            giveValue(&value, cnf.table->ref(), cnf.rowCount, key, 0, 1);
            const int line = cnf.rowLines[static_cast<std::size_t>(row)];
            if (equalString(key, kQuorvaneIdKey)) checkQuorvaneId(f, file, line, value);
            if (equalString(key, kLogLevelKey)) checkLogLevel(f, file, line, value);
            continue;
        }
        std::string consequence =
            stopped
                ? ""
                : ": start-up stops at the first missing key, no rule is read and no event is reported";
        stopped = true;
        int near = -1;
        for (int r = 0; r < cnf.rowCount && near < 0; ++r) {
            const char* suggested = suggestions[static_cast<std::size_t>(r)].key;
            if (suggested != nullptr && equalString(suggested, key)) near = r;
        }
        if (near < 0) {
            f.error(file, 0, "the key " + quoted(key) + " is missing" + consequence);
            continue;
        }
        named[static_cast<std::size_t>(near)] = true;
        const int line = cnf.rowLines[static_cast<std::size_t>(near)];
        const KeySuggestion& s = suggestions[static_cast<std::size_t>(near)];
        if (keyShowable(cnf, near)) {
            f.error(file, line,
                    "key " + shownKey(cnf.cell(near, 0)) + " is not " + quoted(key) + " (" +
                        (s.byteOrderMark ? "it begins with a byte-order mark; " : "") +
                        "keys are matched exactly, letter case and spaces included; did you "
                        "mean " +
                        quoted(key) + "?)" + consequence);
        } else {
            f.error(file, line,
                    std::string(kLineNotShown) + "; " + meant(cnf, near, s) + consequence);
        }
    }

    for (int r = 0; r < cnf.rowCount; ++r) {
        const auto row = static_cast<std::size_t>(r);
        if (named[row] || isKnownKey(cnf.cell(r, 0))) continue;
        const int line = cnf.rowLines[row];
        std::string m = keyShowable(cnf, r)
                            ? "unknown key " + shownKey(cnf.cell(r, 0)) + ": the module ignores it"
                            : std::string(kLineNotShown) + ": the module ignores it";
        if (suggestions[row].key != nullptr) m += "; " + meant(cnf, r, suggestions[row]);
        f.warning(file, line, m);
    }
}

// ---- event_code.txt ---------------------------------------------------------

// Why a field path does not read as written, or empty when it does. The
// forms read as written: N (a field), N:E-P and N-P (element E, or 0, of
// array N, then the path P in it), N:S-P, and a final :S after an array
// step (the substructure, element 0).
std::string fieldPathProblem(const std::string& path) {
    std::size_t pos = 0;
    auto digits = [&]() {
        std::size_t start = pos;
        while (pos < path.size() && path[pos] >= '0' && path[pos] <= '9') ++pos;
        return pos > start;
    };
    for (int steps = 0;; ++steps) {
        std::size_t fieldStart = pos;
        if (!digits()) return "a field number is expected at " + quoted(path.substr(pos));
        std::string field = path.substr(fieldStart, pos - fieldStart);
        if (pos == path.size()) return {};
        if (path[pos] == '-') {
            // An array step without ':' takes its element id from the next
            // ':' of the path, since the designator is all after the first.
            std::size_t colon = path.find(':', pos);
            if (colon != std::string::npos && colon + 1 < path.size() && path[colon + 1] != 'S')
                return "array " + field + " has no ':' of its own, so it takes the element id " +
                       std::to_string(qv::leadingDecimal(path.c_str() + colon + 1)) +
                       " of a later ':'; write " + field + ":0-...";
            ++pos;
            continue;
        }
        if (path[pos] != ':')
            return "unexpected " + quoted(path.substr(pos, 1)) + " after field " + field;
        ++pos;
        if (pos < path.size() && path[pos] == 'S') {
            ++pos;
            if (pos == path.size()) {
                if (steps > 0) return {};
                return "\":S\" without an array step before it: the path reads as field " + field;
            }
        } else {
            if (pos < path.size() && (path[pos] == '-' || path[pos] == '+')) ++pos;
            if (!digits())
                return "array " + field + " has no element id after its ':' (element 0 is read)";
            if (pos == path.size())
                return "an element id without a field after it: the path reads as field " + field;
        }
        if (path[pos] != '-')
            return "unexpected " + quoted(path.substr(pos, 1)) + " in the element id of array " +
                   field;
        ++pos;
    }
}

// Two spaces in a row outside double quotes: the splitter makes an empty
// component of them (an empty quoted reference, "", is one on purpose).
bool hasDoubleSpace(const char* text) {
    bool quoted = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"') quoted = !quoted;
        if (!quoted && p[0] == ' ' && p[1] == ' ') return true;
    }
    return false;
}

class RuleChecker {
  public:
    RuleChecker(Findings& f, const LoadedTable& rules) : f_(f), rules_(rules) {}

    void run() {
        if (!rules_.opened) {
            f_.error(rules_.path, 0,
                     "cannot be read (" + rules_.unreadable +
                         "): the rule table is empty, no event is reported");
            return;
        }
        sets_.resize(static_cast<std::size_t>(rules_.rowCount));
        for (int r = 0; r < rules_.rowCount; ++r) checkRow(r);
        for (int r = 0; r < rules_.rowCount; ++r) checkShadowing(r);
    }

  private:
    int line(int row) const { return rules_.rowLines[static_cast<std::size_t>(row)]; }
    void error(int row, std::string m) { f_.error(rules_.path, line(row), std::move(m)); }
    void warning(int row, std::string m) { f_.warning(rules_.path, line(row), std::move(m)); }

    void checkRow(int r) {
        const int cells = rules_.cellCounts[r];
        if (cells != qv::kRuleCells) {
            error(r, std::to_string(cells) + (cells == 1 ? " cell" : " cells") +
                         ", a rule row has eight (" + kRowShape + ")" +
                         (cells < qv::kRuleCells ? ": the missing cells are empty"
                                                 : ": the cells after the eighth are ignored"));
        }
        auto has = [cells](int c) { return c < cells; };
        if (has(qv::kCellEventClass)) checkEventClass(r, rules_.cell(r, qv::kCellEventClass));
        if (has(qv::kCellVerb)) checkVerb(r, rules_.cell(r, qv::kCellVerb));
        if (has(qv::kCellActionArray))
            checkFieldNumber(r, "action array field", rules_.cell(r, qv::kCellActionArray));
        if (has(qv::kCellKeyField))
            checkFieldNumber(r, "key field", rules_.cell(r, qv::kCellKeyField));
        // A row without a constraints cell has an empty one.
        checkConstraintSet(r,
                           has(qv::kCellConstraints) ? rules_.cell(r, qv::kCellConstraints) : "");
        if (has(qv::kCellObjectVerb)) checkObjectVerb(r, rules_.cell(r, qv::kCellObjectVerb));
    }

    void checkEventClass(int r, const char* cls) {
        if (cls[0] != '/')
            warning(r, "event class " + quoted(cls) +
                           " does not begin with '/': no storable class of an event matches it");
    }

    void checkVerb(int r, const char* verb) {
        if (isOneOf(verb, kVerbs)) return;
        std::string m = "verb letter " + quoted(verb) + " is not C, U or D";
        if (const char* right = caseVariantOf(verb, kVerbs))
            m += ": verbs are matched with letter case; write " + quoted(right);
        else
            m += ": it never agrees with the action array";
        error(r, m);
    }

    void checkFieldNumber(int r, const char* what, const char* text) {
        int32_t n = qv::leadingDecimal(text);
        if (!isDecimalNumber(text)) {
            error(r, std::string(what) + " " + quoted(text) +
                         " is not a number (the module reads " + std::to_string(n) + ")");
        } else if (n < 1 || static_cast<uint32_t>(n) > kMaxFieldNumber) {
            warning(r, std::string(what) + " " + std::to_string(n) + " is outside 1 to " +
                           std::to_string(kMaxFieldNumber) + ": only its low 24 bits are used (" +
                           std::to_string(static_cast<uint32_t>(n) & kMaxFieldNumber) + ")");
        }
    }

    void checkObjectVerb(int r, const char* text) {
        const char* dot = std::strchr(text, '.');
        if (dot == nullptr) {
            error(r, "object and verb " + quoted(text) + " has no '.': the record's verb is empty");
        } else if (std::strchr(dot + 1, '.') != nullptr) {
            warning(r, "object and verb " + quoted(text) + " has several '.': the object is " +
                           quoted(std::string_view(text, static_cast<std::size_t>(dot - text))) +
                           " and the verb " + quoted(dot + 1));
        }
    }

    // The constraint set of cell 4, split as step 5 splits it. The row's
    // constraints, as component lists, are kept for the shadowing check;
    // a set that can never hold keeps none.
    //
    // The limits are judged here on a split wider than the module's, so
    // that a report can count what does not fit; a set within them is then
    // read as start-up prepares it, and each constraint judged by the kind,
    // type code, path, operator and keyword start-up reads in it.
    void checkConstraintSet(int r, const char* set) {
        qv::FixedText<qv::kCellSize> trimmed(set);
        deleteExtremWhiteChar(trimmed.data());
        if (trimmed.empty()) {
            error(r, "an empty constraint set never holds: the row is never reported");
            return;
        }
        // Split by the filter's own splitter, into a vector with room for
        // every constraint a cell can hold, so that the limits are judged
        // on the whole set.
        auto split = std::make_unique<SetVector>();
        qv::SplitOutcome outcome = qv::splitChecked(split->ref(), set, qv::kConstraintSeparator);
        std::vector<std::string> pieces(static_cast<std::size_t>(outcome.count));
        for (int k = 0; k < outcome.count; ++k)
            pieces[static_cast<std::size_t>(k)] = (*split)[static_cast<std::size_t>(k)];
        bool fits = true;
        if (pieces.size() > qv::kMaxConstraints) {
            error(r, std::to_string(pieces.size()) + " constraints, at most " +
                         std::to_string(qv::kMaxConstraints) +
                         " are read: the row is never selected");
            fits = false;
        }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            if (pieces[k].size() <= qv::kConstraintSize - 1) continue;
            error(r, "constraint " + std::to_string(k + 1) + " is longer than " +
                         std::to_string(qv::kConstraintSize - 1) +
                         " characters (spaces around it included): the row is never selected");
            fits = false;
        }
        if (!fits) return;
        auto prepared = std::make_unique<qv::PreparedSet>();
        qv::prepareSet(*prepared, set);
        bool canHold = true;
        ConstraintSet components;
        for (std::size_t k = 0; k < pieces.size(); ++k)
            canHold = checkConstraint(r, k + 1, pieces[k], prepared->constraints[k], components) &&
                      canHold;
        if (canHold) sets_[static_cast<std::size_t>(r)] = std::move(components);
    }

    // Checks one constraint (piece as the set held it, p as start-up
    // prepares it); false when it can never hold.
    bool checkConstraint(int r, std::size_t k, const std::string& piece,
                         const qv::PreparedConstraint& p, ConstraintSet& set) {
        const qv::ConstraintText& text = p.trimmed;
        const std::string what = "constraint " + std::to_string(k) + " " + quoted(text.c_str());
        if (text.empty()) {
            error(r,
                  "constraint " + std::to_string(k) + " is empty (a stray '&'?): it never holds");
            return false;
        }
        if (std::count(piece.begin(), piece.end(), '"') % 2 != 0)
            warning(r, what + " has an unmatched '\"': it protects every later space");
        // The module's component buffers hold too few components to count
        // every one a faulty constraint has: they are counted here.
        ComponentVector parts;
        qv::SplitOutcome split =
            qv::splitChecked2(parts, text.c_str(), qv::kWordSeparator, qv::kWordQuote);
        std::vector<std::string> list;
        for (int i = 0; i < split.count; ++i) list.emplace_back(parts[static_cast<std::size_t>(i)]);
        set.push_back(list);

        const std::string count =
            std::to_string(split.count) + (split.count == 1 ? " component" : " components");
        if (hasDoubleSpace(text.c_str())) {
            error(r, what + " has two spaces in a row: they make an empty component, so it has " +
                         count + " and never holds");
            return false;
        }
        if (p.kind == qv::ConstraintKind::Existence) return checkExistence(r, what, list, p);
        if (p.kind == qv::ConstraintKind::Comparison) return checkComparison(r, what, list, p);
        error(
            r,
            what + " has " + count +
                ", an existence test has 2 (F exists) and a comparison 3 (P;T O R): it never holds");
        return false;
    }

    bool checkExistence(int r, const std::string& what, const std::vector<std::string>& c,
                        const qv::PreparedConstraint& p) {
        bool canHold = true;
        if (!isDecimalNumber(c[0].c_str())) {
            error(r, what + ": field " + quoted(c[0]) + " is not a number");
            canHold = false;
        }
        const char* keyword = c[1].c_str();
        if (!p.keyword) {
            std::string m = what + ": unknown keyword " + quoted(keyword) + " (want " +
                            listOf(kExistenceWords) + "): the test always holds";
            if (const char* right = caseVariantOf(keyword, kExistenceWords))
                m += "; keywords are matched with letter case, write " + quoted(right);
            warning(r, m);
        }
        return canHold;
    }

    bool checkComparison(int r, const std::string& what, const std::vector<std::string>& c,
                         const qv::PreparedConstraint& p) {
        std::size_t semicolon = c[0].find(';');
        if (semicolon == std::string::npos) {
            error(r, what + ": no ';' between field path and type code in " + quoted(c[0]) +
                         ": the type code reads as 0, the comparison never holds");
            return false;
        }
        const std::string& path = p.pathText;
        const std::string typeText = c[0].substr(semicolon + 1);
        const int type = p.typeCode;
        std::string pathProblem = fieldPathProblem(path);
        if (!pathProblem.empty())
            warning(r, what + ": field path " + quoted(path) + ": " + pathProblem);

        if (type == PIN_FLDT_INT) {
            error(r, what +
                         ": type code 1 is never examined, the comparison never holds "
                         "(numbers are compared with type code 2 or 3)");
            return false;
        }
        const qv::ComparedAs compared = qv::comparedAs(type);
        const bool number = compared == qv::ComparedAs::Number;
        if (compared == qv::ComparedAs::NotCompared) {
            error(r, what + ": unknown type code " + quoted(typeText) +
                         " (2 or 3 for numbers, 5 for texts): the comparison never holds");
            return false;
        }
        if (!isDecimalNumber(typeText.c_str()))
            warning(r,
                    what + ": type code " + quoted(typeText) + " reads as " + std::to_string(type));

        const char* op = c[1].c_str();
        const bool known = number ? p.numberOperator.has_value() : p.textOperator.has_value();
        if (!known) {
            const std::vector<const char*>& want = number ? kNumberWords : kTextWords;
            const std::vector<const char*>& other = number ? kTextWords : kNumberWords;
            std::string m = what + ": unknown operator " + quoted(op) + " for type code " +
                            std::to_string(type) + " (want " + listOf(want) +
                            "): the comparison never holds";
            if (isOneOf(op, other))
                m += std::string("; ") + quoted(op) + " compares " +
                     (number ? "texts (type code 5)" : "numbers (type code 2 or 3)");
            else if (const char* right = caseVariantOf(op, want))
                m += "; operators are matched with letter case, write " + quoted(right);
            error(r, m);
            return false;
        }
        if (number && !isDecimalNumber(c[2].c_str()))
            warning(r, what + ": reference " + quoted(c[2]) + " is not a number, it reads as " +
                           std::to_string(p.numericReference));
        return true;
    }

    // An earlier row of the same class (case ignored), verb letter and action
    // array whose every constraint is also one of this row's holds whenever
    // this row does, and being first it is the one reported.
    void checkShadowing(int r) {
        const ConstraintSet& mine = sets_[static_cast<std::size_t>(r)];
        if (mine.empty()) return;
        for (int e = 0; e < r; ++e) {
            const ConstraintSet& theirs = sets_[static_cast<std::size_t>(e)];
            if (theirs.empty()) continue;
            if (!equalIgnoreCase(rules_.cell(e, qv::kCellEventClass),
                                 rules_.cell(r, qv::kCellEventClass)) ||
                !equalString(rules_.cell(e, qv::kCellVerb), rules_.cell(r, qv::kCellVerb)) ||
                qv::leadingDecimal(rules_.cell(e, qv::kCellActionArray)) !=
                    qv::leadingDecimal(rules_.cell(r, qv::kCellActionArray)))
                continue;
            bool contained = std::all_of(theirs.begin(), theirs.end(), [&](const auto& c) {
                return std::find(mine.begin(), mine.end(), c) != mine.end();
            });
            if (!contained) continue;
            warning(r, "line " + std::to_string(line(e)) +
                           " always wins over this row (same event class, verb and action array, "
                           "and each of its constraints is also one of this row's): this row is "
                           "never reported");
            return;
        }
    }

    Findings& f_;
    const LoadedTable& rules_;
    std::vector<ConstraintSet> sets_;
};

void printDiagnostics(std::FILE* out, std::vector<Diagnostic>& all, int& errors, int& warnings) {
    // Per file, in line order; the file order is the order of reading.
    std::vector<std::string> files;
    for (const Diagnostic& d : all)
        if (std::find(files.begin(), files.end(), d.file) == files.end()) files.push_back(d.file);
    std::stable_sort(all.begin(), all.end(), [&](const Diagnostic& a, const Diagnostic& b) {
        auto fa = std::find(files.begin(), files.end(), a.file);
        auto fb = std::find(files.begin(), files.end(), b.file);
        return fa != fb ? fa < fb : a.line < b.line;
    });
    for (const Diagnostic& d : all) {
        std::fprintf(out, "%s:%d: %s: %s\n", d.file.c_str(), d.line, d.error ? "error" : "warning",
                     d.message.c_str());
        ++(d.error ? errors : warnings);
    }
}

} // namespace

int runCheck(const std::vector<std::string>& args, std::FILE* out) {
    if (args.size() > 1) {
        std::fprintf(stderr, "qvrules: check takes at most one directory\n");
        return kExitErrors;
    }
    std::string dir;
    if (!args.empty()) {
        dir = args[0];
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
    } else {
        std::string why;
        std::optional<std::string> found = findSettingsDirectory(why);
        if (!found) {
            std::fprintf(stderr, "qvrules: %s; name the directory: qvrules check DIR\n",
                         why.c_str());
            return kExitErrors;
        }
        dir = *found;
    }

    // The checker's splits would otherwise send their traces, and the
    // reader's log lines would go to the platform's default log file: the
    // report has all they say.
    ::unsetenv("QV_TRACE_FILE");
    pin_log_open("/dev/null");

    std::vector<Diagnostic> all;
    Findings findings(all);
    LoadedTable cnf;
    loadSettingsFile(cnf, dir + "/" + qv::kConfigFileName, '=');
    all.insert(all.end(), cnf.refused.begin(), cnf.refused.end());
    checkConfig(findings, cnf);

    LoadedTable rules;
    loadSettingsFile(rules, dir + "/" + qv::kRuleFileName, '|');
    all.insert(all.end(), rules.refused.begin(), rules.refused.end());
    RuleChecker(findings, rules).run();

    int errors = 0;
    int warnings = 0;
    printDiagnostics(out, all, errors, warnings);
    std::fprintf(out, "%d %s, %d %s\n", errors, errors == 1 ? "error" : "errors", warnings,
                 warnings == 1 ? "warning" : "warnings");
    return errors > 0 ? kExitErrors : warnings > 0 ? kExitWarnings : kExitClean;
}

} // namespace qvrules

// checker.cpp - `qvrules check`: what in quorvane.cnf and event_code.txt
// would make start-up stop, a rule row never match, or a row never win.
//
// The files are read with the module's own reader (loadFile), every text
// is cut and compared with the module's own splitters and comparisons, and
// each constraint set is read by the preparation start-up makes of it
// (prepareSet), so that the checker judges the tables the module works on.
// The checker reads no constraint text itself: what it says of a set it
// words from what preparation reports having read there (counts past the
// buffers' cuts, the ';' and the type text, where a field path's reading
// departs from the path as written).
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
#include "rule_cells.h"
#include "settings_search.h"

namespace qvrules {
namespace {

// The keys start-up looks up, in its order; it stops at the first missing.
constexpr const auto& kRequiredKeys = qv::kConfigurationKeys;
// The values of this key and the next are judged by checks of their own; for the other required
// keys checkConfig judges no value.
constexpr const char* kQuorvaneIdKey = qv::kKeyQuorvaneId;
constexpr const char* kLogLevelKey = qv::kKeyLogLevel;
// The top of the accepted range: checkLogLevel reports a greater number as acting like this one.
constexpr int kHighestLogLevel = PIN_ERR_LEVEL_DEBUG;

// The cells in the order a row holds them, shown when a row has the wrong number of cells. It has
// to agree with the kCell constants.
constexpr const char* kRowShape =
    "event class | verb | action array | key field | constraints | object.verb | priority | comment";

// Serves both as the largest field number and as the mask that shows what is left of a number
// beyond it.
constexpr std::size_t kMaxFieldNumber = PIN_FLD_NUMBER_MASK;

using ConstraintSet = std::vector<std::vector<std::string>>;

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The words of one of the module's operator tables, in its order.
template <typename Op>
std::vector<const char*> wordsOf(std::span<const qv::OperatorWord<Op>> table) {
    // The vector keeps the table's own pointers and copies no text, so the table must outlive it.
    std::vector<const char*> words;
    for (const qv::OperatorWord<Op>& entry : table) words.push_back(entry.word);
    return words;
}
// This list and the next two are taken from the module's tables, so the words a message offers are
// the words start-up accepts.
const std::vector<const char*> kExistenceWords =
    wordsOf<qv::ExistenceKeyword>(qv::kExistenceKeywords);
const std::vector<const char*> kNumberWords = wordsOf<qv::NumberOperator>(qv::kNumberOperators);
const std::vector<const char*> kTextWords = wordsOf<qv::TextOperator>(qv::kTextOperators);

// An exact match, letter case included; caseVariantOf is the looser test used for hints.
bool isOneOf(const char* text, std::span<const char* const> words) {
    return std::any_of(words.begin(), words.end(),
                       [text](const char* w) { return equalString(text, w) != 0; });
}
// Called after an exact match has failed, so a hit means that only the letter case is wrong.
// Returns the table's spelling, or null when no word fits.
const char* caseVariantOf(const char* text, std::span<const char* const> words) {
    for (const char* w : words)
        if (equalIgnoreCase(text, w)) return w;
    return nullptr;
}
// The words a and b give "one of a b"; an empty list gives an empty text.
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
    // A null result means the value is no POID text, and reason then says why; the checks further
    // down need the parsed POID.
    pcm::PoidPtr poid = pcm::parsePoid(value, true, reason);
    if (!poid) {
        f.error(file, line,
                "quorvane id " + quoted(value) + " is not a shortened POID text \"DB /TYPE ID\" (" +
                    reason + "): no event of the integration's own user is dropped");
        return;
    }
    // The parsed POID is written back in its short form, and that text is what the value has to
    // equal byte for byte.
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

// The level is read first, with the module's own reader, so that the message about a text that is
// no number can still say which level results from it.
void checkLogLevel(Findings& f, const std::string& file, int line, const char* value) {
    int32_t level = qv::leadingDecimal(value);
    if (!qv::isWholeDecimal(value)) {
        f.error(file, line,
                "log level " + quoted(value) + " is not a number: the module reads it as " +
                    std::to_string(level));
    } else if (level < PIN_ERR_LEVEL_NONE || level > kHighestLogLevel) {
        // Only a warning, because the module still gets a usable level: -2 acts as 0, and a number
        // above the range acts as the highest level.
        f.warning(file, line,
                  "log level " + std::to_string(level) + " is outside 0 to " +
                      std::to_string(kHighestLogLevel) + ": it acts as " +
                      std::to_string(level < 0 ? 0 : kHighestLogLevel));
    }
}

// Uses the same exact comparison as the search for required keys below, so a key that differs in
// letter case or spaces counts as unknown.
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
    // Two cells or more mean that the line had an '='. The line "db password: X" has one cell and
    // is no known key, so nothing of it may be quoted.
    return cnf.cellCounts[r] >= 2 || isKnownKey(cnf.cell(r, 0));
}

// The text that a row of an unknown key is compared with the known keys
// by: its key, or for a line without '=' the part before a ':'.
std::string_view writtenKey(const LoadedTable& cnf, int r) {
    std::string_view text = cnf.cell(r, 0);
    // "db password: X" is cut to "db password". Without a ':' find returns npos, and substr then
    // keeps the whole text. The view points into the table, so it is valid only while the table
    // is.
    if (cnf.cellCounts[r] < 2) text = text.substr(0, text.find(':'));
    return text;
}

// "did you mean" for a row meant to set key.
std::string meant(const LoadedTable& cnf, int r, const KeySuggestion& s) {
    // For a hidden line the hint shows the key followed by " = ...", since the missing '=' is part
    // of what is wrong. A byte-order mark is mentioned only for a row that may be quoted.
    if (!keyShowable(cnf, r)) return "did you mean " + quoted(std::string(s.key) + " = ...") + "?";
    return std::string(s.byteOrderMark ? "it begins with a byte-order mark, save the file "
                                         "without one; "
                                       : "") +
           "did you mean " + quoted(s.key) + "?";
}

// Works in passes that build on each other: rows that can be judged alone, then a suggestion for
// each row of an unknown key, then the required keys in start-up order, then the unknown rows that
// no missing key has claimed. The last pass depends on the marks the third one sets in named.
void checkConfig(Findings& f, const LoadedTable& cnf) {
    const std::string& file = cnf.path;
    // With no rows to look at, going on would report each required key as missing and bury the
    // real cause.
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
            // The search runs from the top, so the earlier row it finds is the one that wins, even
            // when the key stands there three times.
            if (!keyShowable(cnf, earlier) || !equalString(cnf.cell(earlier, 0), key)) continue;
            f.warning(file, line,
                      "key " + quoted(key) + " is already set at line " +
                          std::to_string(cnf.rowLines[static_cast<std::size_t>(earlier)]) +
                          ": the first line wins, this one is ignored");
            // One warning for each repeated row is enough; going on would name the ignored rows in
            // between as well.
            break;
        }
        // Values are not quoted here: one of them is the database password.
        // A line without '=' reaches here only when it is exactly a key.
        if (cnf.cellCounts[r] == 1)
            f.warning(file, line,
                      "no '=' on this line: key " + quoted(key) + " has an empty value");
        // The line "key = a=b" is cut into three cells, key, a and b, and only a is the value.
        if (cnf.cellCounts[r] > 2)
            f.warning(file, line,
                      "a value cannot hold '=': for key " + quoted(key) +
                          " everything from the second '=' on is ignored");
    }

    // Rows of unknown keys, each with the known key it is nearest to; a row
    // named by a missing key's error gets no warning of its own.
    std::vector<KeySuggestion> suggestions(static_cast<std::size_t>(cnf.rowCount));
    // Marks the rows that a missing key's error has already spoken of, so that the last loop
    // passes them over.
    std::vector<bool> named(static_cast<std::size_t>(cnf.rowCount), false);
    // A row of a known key keeps an empty suggestion, whose null key the loops below test for. The
    // second argument tells suggestKey that the line had no '='.
    for (int r = 0; r < cnf.rowCount; ++r)
        if (!isKnownKey(cnf.cell(r, 0)))
            suggestions[static_cast<std::size_t>(r)] =
                suggestKey(writtenKey(cnf, r), cnf.cellCounts[r] < 2);

    // Set at the first missing key. Only that error carries the consequence, because start-up gets
    // no further; later missing keys are still listed so that they can be put right in one go.
    bool stopped = false;
    for (const char* key : kRequiredKeys) {
        const char* value = nullptr;
        int row = -1;
        // Stops at the first row with the key, which is the row whose line the value's findings
        // must name when the key is repeated.
        for (int r = 0; r < cnf.rowCount && row < 0; ++r)
            if (equalString(cnf.cell(r, 0), key)) row = r;
        if (row >= 0) {
            // Fetches the value by the module's own lookup, key in column 0 and value in column 1,
            // so the text judged is the text start-up gets.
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
        // Takes the first row whose suggestion is this key. A second row with the same suggestion
        // is left for the last loop, which warns about it.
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
        // A row with an '=' may have its key shown; the other branch describes the line without
        // repeating any of its text.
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
        // What remains are unknown keys near no required key, near one that is set elsewhere, or
        // near a missing one already matched to an earlier row.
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

// The words for where the module's reading of a field path departs from the
// path as written (the reading and the departure are preparation's).
std::string pathProblem(const qv::PathReport& r) {
    // Both numbers are turned into text up front because most cases below use one or both.
    const std::string field = std::to_string(r.field);
    const std::string element = std::to_string(r.element);
    // There is no default, so a compiler can warn when a new departure has no words here; the
    // return after the switch serves a value outside the enumerators.
    switch (r.departure) {
        case qv::PathDeparture::None:
            // The empty text means that the path is read as written; checkComparison takes it as
            // nothing to report.
            return {};
        case qv::PathDeparture::FieldExpected:
            return "a field number is expected at " + quoted(r.at);
        case qv::PathDeparture::TextAfterField:
            return "unexpected " + quoted(r.at) + " after field " + field;
        case qv::PathDeparture::BorrowedElement:
            // For array 456 and borrowed element 2 this says that 456 takes the element id 2 of a
            // later ':' and advises 456:0-..., which gives the array an element id of its own.
            return "array " + field + " has no ':' of its own, so it takes the element id " +
                   element + " of a later ':'; write " + field + ":0-...";
        case qv::PathDeparture::NoElementId:
            return "array " + field + " has no element id after its ':' (element 0 is read)";
        case qv::PathDeparture::TextInElementId:
            return "unexpected " + quoted(r.at) + " in the element id of array " + field;
        case qv::PathDeparture::ElementSignIsStep:
            return "the '-' of element id " + element + " of array " + field +
                   " is taken for the step's '-', so the rest of the path is read from " +
                   quoted(r.at) + " (a path cannot name a negative element id)";
        case qv::PathDeparture::ElementWithoutField:
            return "an element id without a field after it: the path reads as field " + field;
        case qv::PathDeparture::SubstructureWithoutStep:
            return "\":S\" without an array step before it: the path reads as field " + field;
        case qv::PathDeparture::SubstructureNotRead:
            return "\":S\" after field " + field +
                   " names no substructure (a final :S follows an array step without a ':' of "
                   "its own, as in 456-123:S): it is not read";
    }
    return {};
}

// Judges one constraint set as start-up prepares it; each problem is worded
// from what preparation reports it read.
class SetJudge {
  public:
    // Findings go into the caller's result as they are made, but the component lists only at the
    // end of run and only for a set that can hold.
    explicit SetJudge(ConstraintSetCheck& out) : out_(out) {}

    void run(const char* set) {
        // The trimmed copy serves this test alone. Preparation below gets the set as written,
        // because the spaces around a constraint count towards its length.
        qv::FixedText<qv::kCellSize> trimmed(set);
        deleteExtremWhiteChar(trimmed.data());
        if (trimmed.empty()) {
            error("an empty constraint set never holds: the row is never reported");
            return;
        }
        auto prepared = std::make_unique<qv::PreparedSet>();
        // The prepared set holds what start-up works with, the report what was met while reading
        // it; the checks need both to explain a result.
        qv::SetReport report;
        qv::prepareSet(*prepared, set, &report);
        if (prepared->split.tooManyItems)
            error(std::to_string(prepared->split.items) + " constraints, at most " +
                  std::to_string(qv::kMaxConstraints) + " are read: the row is never selected");
        for (std::size_t k = 0; k < report.itemLengths.size(); ++k) {
            // A length of exactly kConstraintSize - 1 still fits. The loop does not stop at the
            // first long constraint, so each one is named by its number, counted from 1.
            if (report.itemLengths[k] <= qv::kConstraintSize - 1) continue;
            error("constraint " + std::to_string(k + 1) + " is longer than " +
                  std::to_string(qv::kConstraintSize - 1) +
                  " characters (spaces around it included): the row is never selected");
        }
        // A set that was cut is never selected, so its constraints are not judged one by one, and
        // with no component lists it takes no part in the shadowing check.
        if (!prepared->split.fits()) return;
        bool canHold = true;
        ConstraintSet components;
        // The call stands to the left of && on purpose: the other way round, the first constraint
        // that cannot hold would end the calls, and the findings of those after it would be lost.
        for (std::size_t k = 0; k < prepared->constraints.size(); ++k)
            canHold = checkConstraint(k + 1, prepared->constraints[k], report.constraints[k],
                                      components) &&
                      canHold;
        // One constraint that cannot hold makes the whole set fail, so the lists are handed over
        // only when all of them can.
        if (canHold) out_.constraints = std::move(components);
    }

  private:
    void error(std::string m) { out_.findings.push_back({true, std::move(m)}); }
    void warning(std::string m) { out_.findings.push_back({false, std::move(m)}); }

    // Checks one constraint (p as start-up prepares it, r what preparing it
    // read); false when it can never hold.
    bool checkConstraint(std::size_t k, const qv::PreparedConstraint& p,
                         const qv::ConstraintReport& r, ConstraintSet& set) {
        const qv::ConstraintText& text = p.trimmed;
        const std::string what = "constraint " + std::to_string(k) + " " + quoted(text.c_str());
        // An empty text has no components to examine, so this returns before anything is added to
        // the set.
        if (text.empty()) {
            error("constraint " + std::to_string(k) + " is empty (a stray '&'?): it never holds");
            return false;
        }
        // Only a warning: the text still splits into components, and these are judged below as
        // they came out.
        if (r.split.quoteOpen)
            warning(what + " has an unmatched '\"': it protects every later space");
        // The components are copied into strings because the prepared set goes away when run
        // returns, while the lists are kept for comparing rows.
        std::vector<std::string> list;
        for (int i = 0; i < p.count; ++i)
            list.emplace_back(p.components[static_cast<std::size_t>(i)]);
        // Added before the verdict is known; if the constraint turns out unable to hold, run drops
        // the whole collection.
        set.push_back(list);

        const std::string count =
            std::to_string(r.split.items) + (r.split.items == 1 ? " component" : " components");
        // Tested before the kind, since the empty component counts: F and exists with two spaces
        // between them make three components and would otherwise be judged as a comparison.
        if (r.split.bareEmptyItem) {
            error(what + " has two spaces in a row: they make an empty component, so it has " +
                  count + " and never holds");
            return false;
        }
        if (p.kind == qv::ConstraintKind::Existence) return checkExistence(what, p, r);
        if (p.kind == qv::ConstraintKind::Comparison) return checkComparison(what, p, r);
        // Neither two nor three usable components, so the message gives the count found next to
        // the counts wanted.
        error(what + " has " + count +
              ", an existence test has 2 (F exists) and a comparison 3 (P;T O R): it never holds");
        return false;
    }

    bool checkExistence(const std::string& what, const qv::PreparedConstraint& p,
                        const qv::ConstraintReport& r) {
        // A bad field number is remembered and not returned at once, so that a wrong keyword in
        // the same constraint is reported too.
        bool canHold = true;
        if (!r.fieldWhole) {
            error(what + ": field " + quoted(p.components[0]) + " is not a number");
            canHold = false;
        }
        const char* keyword = p.components[1];
        // A warning and not an error, because a test with an unknown keyword always holds: the row
        // can still be reported, only more often than its text suggests. An unknown operator in a
        // comparison has the opposite effect.
        if (!p.keyword) {
            std::string m = what + ": unknown keyword " + quoted(keyword) + " (want " +
                            listOf(kExistenceWords) + "): the test always holds";
            if (const char* right = caseVariantOf(keyword, kExistenceWords))
                m += "; keywords are matched with letter case, write " + quoted(right);
            warning(m);
        }
        return canHold;
    }

    bool checkComparison(const std::string& what, const qv::PreparedConstraint& p,
                         const qv::ConstraintReport& r) {
        // Returns at once, since the path and type checks below would only describe consequences
        // of the missing ';'.
        if (!r.typeMarker) {
            error(what + ": no ';' between field path and type code in " + quoted(p.components[0]) +
                  ": the type code reads as 0, the comparison never holds");
            return false;
        }
        const int type = p.typeCode;
        // A departure in the path does not end the check: the comparison is still made, on the
        // field the module arrives at, so the type and the operator matter as before.
        std::string problem = pathProblem(r.path);
        if (!problem.empty()) warning(what + ": field path " + quoted(p.pathText) + ": " + problem);

        // Comes before the general test of the type, so that whoever wrote 1 for an integer is
        // told which codes compare numbers.
        if (type == PIN_FLDT_INT) {
            error(what +
                  ": type code 1 is never examined, the comparison never holds "
                  "(numbers are compared with type code 2 or 3)");
            return false;
        }
        const qv::ComparedAs compared = qv::comparedAs(type);
        const bool number = compared == qv::ComparedAs::Number;
        if (compared == qv::ComparedAs::NotCompared) {
            error(what + ": unknown type code " + quoted(r.typeText) +
                  " (2 or 3 for numbers, 5 for texts): the comparison never holds");
            return false;
        }
        // By now the number read is a type that is compared, so extra text around it costs a
        // warning only.
        if (!r.typeWhole)
            warning(what + ": type code " + quoted(r.typeText) + " reads as " +
                    std::to_string(type));

        const char* op = p.components[1];
        // Numbers and texts have separate operator tables, and an operator counts only if it is in
        // the table of the constraint's own type.
        const bool known = number ? p.numberOperator.has_value() : p.textOperator.has_value();
        if (!known) {
            const std::vector<const char*>& want = number ? kNumberWords : kTextWords;
            const std::vector<const char*>& other = number ? kTextWords : kNumberWords;
            std::string m = what + ": unknown operator " + quoted(op) + " for type code " +
                            std::to_string(type) + " (want " + listOf(want) +
                            "): the comparison never holds";
            // An operator of the other table suggests that the type code is the mistake, so this
            // is tried before a mere difference in letter case.
            if (isOneOf(op, other))
                m += std::string("; ") + quoted(op) + " compares " +
                     (number ? "texts (type code 5)" : "numbers (type code 2 or 3)");
            else if (const char* right = caseVariantOf(op, want))
                m += "; operators are matched with letter case, write " + quoted(right);
            error(m);
            return false;
        }
        // Applies to numbers only, as any text will do as the reference of a text comparison. The
        // message gives the number that is compared in its place.
        if (number && !r.referenceWhole)
            warning(what + ": reference " + quoted(p.components[2]) +
                    " is not a number, it reads as " + std::to_string(p.numericReference));
        return true;
    }

    ConstraintSetCheck& out_;
};

// Judges each row by itself first and then the rows against each other. The second pass reads
// sets_, which the first one fills, so the two loops in run cannot be merged or swapped. The
// findings object and the table are held by reference and must outlive the checker.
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
        // One entry for each row, made before the loops because checkConstraintSet assigns by row
        // number; an entry left empty keeps the row out of the shadowing check.
        sets_.resize(static_cast<std::size_t>(rules_.rowCount));
        for (int r = 0; r < rules_.rowCount; ++r) checkRow(r);
        for (int r = 0; r < rules_.rowCount; ++r) checkShadowing(r);
    }

  private:
    // Turns a row number of the table into the line of the file; the two need not agree.
    int line(int row) const { return rules_.rowLines[static_cast<std::size_t>(row)]; }
    void error(int row, std::string m) { f_.error(rules_.path, line(row), std::move(m)); }
    void warning(int row, std::string m) { f_.warning(rules_.path, line(row), std::move(m)); }

    void checkRow(int r) {
        const int cells = rules_.cellCounts[r];
        // A wrong number of cells does not end the check of the row; the cells that are there are
        // still judged.
        if (cells != qv::kRuleCells) {
            error(r, std::to_string(cells) + (cells == 1 ? " cell" : " cells") +
                         ", a rule row has eight (" + kRowShape + ")" +
                         (cells < qv::kRuleCells ? ": the missing cells are empty"
                                                 : ": the cells after the eighth are ignored"));
        }
        // Cells count from 0, so a row of four cells has 0 to 3. Without this guard a missing cell
        // would be reported a second time as a bad value.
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
        // An empty cell is caught as well, since its first character is the terminator.
        if (cls[0] != '/')
            warning(r, "event class " + quoted(cls) +
                           " does not begin with '/': no storable class of an event matches it");
    }

    void checkVerb(int r, const char* verb) {
        // The three letters must match exactly; a small c falls through to the error, which then
        // names the right letter.
        if (isOneOf(verb, qv::kVerbLetters)) return;
        std::string m = "verb letter " + quoted(verb) + " is not C, U or D";
        if (const char* right = caseVariantOf(verb, qv::kVerbLetters))
            m += ": verbs are matched with letter case; write " + quoted(right);
        else
            m += ": it never agrees with the action array";
        error(r, m);
    }

    void checkFieldNumber(int r, const char* what, const char* text) {
        // Read before the test, so that the error can show the number the module gets from a text
        // that is not a whole number.
        int32_t n = qv::leadingDecimal(text);
        if (!qv::isWholeDecimal(text)) {
            error(r, std::string(what) + " " + quoted(text) +
                         " is not a number (the module reads " + std::to_string(n) + ")");
        } else if (n < 1 || static_cast<uint32_t>(n) > kMaxFieldNumber) {
            // The cast to unsigned is evaluated only once n is at least 1. With the low 24 bits
            // kept, 16777217 becomes 1, and -1, cast to unsigned, becomes 16777215.
            warning(r, std::string(what) + " " + std::to_string(n) + " is outside 1 to " +
                           std::to_string(kMaxFieldNumber) + ": only its low 24 bits are used (" +
                           std::to_string(static_cast<uint32_t>(n) & kMaxFieldNumber) + ")");
        }
    }

    void checkObjectVerb(int r, const char* text) {
        const qv::ObjectAndVerb cell = qv::splitObjectVerb(text);
        if (!cell.hasDot) {
            error(r, "object and verb " + quoted(text) + " has no '.': the record's verb is empty");
        } else if (cell.verb.find('.') != std::string_view::npos) {
            // A '.' left in the verb shows that the text had more than one: a.b.c is reported as
            // object a and verb b.c.
            warning(r, "object and verb " + quoted(text) + " has several '.': the object is " +
                           quoted(cell.object) + " and the verb " + quoted(cell.verb));
        }
    }

    // The constraint set of cell 4; the row's constraints, as component
    // lists, are kept for the shadowing check (a set that can never hold
    // keeps none).
    void checkConstraintSet(int r, const char* set) {
        // The namespace must be written out, because the member function of the same name hides
        // the free one inside this class.
        ConstraintSetCheck check = qvrules::checkConstraintSet(set);
        // Taken by non-const reference so that the messages can be moved into the report, where
        // they gain the file and the line.
        for (SetFinding& finding : check.findings) {
            if (finding.error)
                error(r, std::move(finding.message));
            else
                warning(r, std::move(finding.message));
        }
        sets_[static_cast<std::size_t>(r)] = std::move(check.constraints);
    }

    // An earlier row of the same class (case ignored), verb letter and action
    // array whose every constraint is also one of this row's holds whenever
    // this row does, and being first it is the one reported.
    void checkShadowing(int r) {
        const ConstraintSet& mine = sets_[static_cast<std::size_t>(r)];
        if (mine.empty()) return;
        for (int e = 0; e < r; ++e) {
            const ConstraintSet& theirs = sets_[static_cast<std::size_t>(e)];
            // Needed because all_of is true for an empty list: without it, an earlier row whose
            // set can never hold would seem to win over this one.
            if (theirs.empty()) continue;
            // The action arrays are compared as the numbers read from them, so 0456 and 456 count
            // as the same array, while the verbs must agree exactly.
            if (!equalIgnoreCase(rules_.cell(e, qv::kCellEventClass),
                                 rules_.cell(r, qv::kCellEventClass)) ||
                !equalString(rules_.cell(e, qv::kCellVerb), rules_.cell(r, qv::kCellVerb)) ||
                qv::leadingDecimal(rules_.cell(e, qv::kCellActionArray)) !=
                    qv::leadingDecimal(rules_.cell(r, qv::kCellActionArray)))
                continue;
            // An earlier row with constraint A is contained in a row with A and B, so it wins
            // whenever both match; an earlier row with A and B does not shadow a later one with A
            // alone. Constraints are compared component by component as texts, so their order
            // within the set does not matter.
            bool contained = std::all_of(theirs.begin(), theirs.end(), [&](const auto& c) {
                return std::find(mine.begin(), mine.end(), c) != mine.end();
            });
            if (!contained) continue;
            warning(r, "line " + std::to_string(line(e)) +
                           " always wins over this row (same event class, verb and action array, "
                           "and each of its constraints is also one of this row's): this row is "
                           "never reported");
            // The first earlier row that wins is reason enough, so each shadowed row gets a single
            // warning.
            return;
        }
    }

    Findings& f_;
    const LoadedTable& rules_;
    std::vector<ConstraintSet> sets_;
};

// Sorts the caller's vector in place and adds to the two counts, which must therefore start at 0.
void printDiagnostics(std::FILE* out, std::vector<Diagnostic>& all, int& errors, int& warnings) {
    // Per file, in line order; the file order is the order of reading.
    std::vector<std::string> files;
    // A file takes its place from its first finding, so files without findings have none.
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
        // The conditional yields one of the two counters itself and not a copy, so exactly one of
        // them goes up.
        ++(d.error ? errors : warnings);
    }
}

} // namespace

// Judges a set without knowing its file or line, so the findings carry only a severity and a
// message; RuleChecker adds the place.
ConstraintSetCheck checkConstraintSet(const char* cellText) {
    ConstraintSetCheck check;
    SetJudge(check).run(cellText);
    return check;
}

int runCheck(const std::vector<std::string>& args, std::FILE* out) {
    if (args.size() > 1) {
        std::fprintf(stderr, "qvrules: check takes at most one directory\n");
        return kExitErrors;
    }
    std::string dir;
    if (!args.empty()) {
        dir = args[0];
        // The file names are joined with a '/' below, so one at the end is dropped. The root "/"
        // becomes empty and still works, as the join puts the slash back.
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
    } else {
        std::string why;
        std::optional<std::string> found = findSettingsDirectory(why);
        // why holds the reason for the failure; without a directory there is nothing to check, and
        // the exit code is the one for errors.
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
    // This and the line before it must run before the first loadSettingsFile call, which already
    // splits and logs.
    pin_log_open("/dev/null");

    std::vector<Diagnostic> all;
    Findings findings(all);
    LoadedTable cnf;
    loadSettingsFile(cnf, dir + "/" + qv::kConfigFileName, '=');
    // Lines refused while loading join the same list ahead of the checks' findings; the sort by
    // line later puts them in their place.
    all.insert(all.end(), cnf.refused.begin(), cnf.refused.end());
    checkConfig(findings, cnf);

    // Read after the configuration, so that its findings come second in the list, which fixes the
    // order of the files in the report.
    LoadedTable rules;
    loadSettingsFile(rules, dir + "/" + qv::kRuleFileName, '|');
    all.insert(all.end(), rules.refused.begin(), rules.refused.end());
    RuleChecker(findings, rules).run();

    int errors = 0;
    int warnings = 0;
    printDiagnostics(out, all, errors, warnings);
    std::fprintf(out, "%d %s, %d %s\n", errors, errors == 1 ? "error" : "errors", warnings,
                 warnings == 1 ? "warning" : "warnings");
    // Errors outweigh warnings: 1 error and 5 warnings give kExitErrors, 0 errors and 2 warnings
    // kExitWarnings.
    return errors > 0 ? kExitErrors : warnings > 0 ? kExitWarnings : kExitClean;
}

} // namespace qvrules

// constraint_reading_test.cpp - the checker against the module on many
// generated constraint sets: a set that `qvrules check` calls clean is read
// by start-up's preparation exactly as its forms are written, and a set the
// module refuses or reads otherwise gets at least one diagnostic.
//
// What a set means as written is read here by a reader of its own, which
// knows the written forms only (not the module's reading):
//   set         constraints joined by '&', at most 8, each at most 63
//               characters with the spaces around it
//   constraint  components split at single spaces, a space between double
//               quotes kept, the quotes dropped; "F K" or "P;T O R"
//   F, R, T     an optional sign and digits; T one of 2, 3 (numbers) and 5
//               (texts); R a number for the number operators
//   K, O        the words of the constraint language's tables
//   P           steps then a field: N:E- (element E of array N), N:S- (its
//               substructure, element 0), N- (element 0); the field N, or
//               N:S after an N- step (naming that array's substructure)
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint_ops.h"
#include "infUtilities.h"
#include "preparedConstraints.h"
#include "qvrules.h"

namespace {

// ---- the written meaning ------------------------------------------------------

struct WrittenStep {
    int32_t array = 0;
    int32_t element = 0;
};

struct WrittenConstraint {
    std::vector<std::string> components;
    bool existence = false;
    int32_t field = 0; // existence
    std::optional<qv::ExistenceKeyword> keyword;
    std::vector<WrittenStep> steps; // comparison
    int32_t leaf = 0;
    int type = 0;
    std::optional<qv::NumberOperator> numberOperator;
    std::optional<qv::TextOperator> textOperator;
    uint32_t reference = 0;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// An optional sign (when allowed) and at least one digit, all of text.
bool isNumber(const std::string& text, bool sign) {
    std::size_t p = sign && !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (p == text.size()) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(p), text.end(), isDigit);
}

// The value of a text isNumber accepted, in 32 bits as the platform keeps it.
int32_t valueOf(const std::string& text) {
    return qv::leadingDecimal(text.c_str());
}

std::string trimmed(const std::string& text) {
    std::size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

std::optional<std::vector<std::string>> writtenComponents(const std::string& text) {
    std::vector<std::string> out(1);
    bool quoted = false;
    bool held = false; // the current component has a byte or a quote
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            held = true;
        } else if (c == ' ' && !quoted) {
            if (!held) return std::nullopt; // two spaces in a row
            out.emplace_back();
            held = false;
        } else {
            out.back() += c;
            held = true;
        }
    }
    if (quoted || !held) return std::nullopt;
    return out;
}

bool writtenPath(const std::string& path, WrittenConstraint& c) {
    bool lastStepBare = false; // the last array step is an N- one
    std::size_t p = 0;
    auto digits = [&]() {
        std::size_t start = p;
        while (p < path.size() && isDigit(path[p])) ++p;
        return path.substr(start, p - start);
    };
    for (;;) {
        std::string field = digits();
        if (field.empty()) return false;
        if (p == path.size()) {
            c.leaf = valueOf(field);
            return true;
        }
        if (path[p] == '-') { // N-: element 0
            c.steps.push_back({valueOf(field), 0});
            lastStepBare = true;
            ++p;
            continue;
        }
        if (path[p] != ':') return false;
        ++p;
        if (path.compare(p, std::string::npos, "S") == 0) { // a final N:S
            c.leaf = valueOf(field);
            return lastStepBare;
        }
        std::string element;
        if (path.compare(p, 2, "S-") == 0) {
            element = "0";
            ++p;
        } else {
            std::size_t start = p;
            if (p < path.size() && (path[p] == '+' || path[p] == '-')) ++p;
            if (digits().empty()) return false;
            element = path.substr(start, p - start);
        }
        if (p == path.size() || path[p] != '-') return false;
        ++p;
        c.steps.push_back({valueOf(field), valueOf(element)});
        lastStepBare = false;
    }
}

std::optional<WrittenConstraint> writtenConstraint(const std::string& item) {
    std::optional<std::vector<std::string>> components = writtenComponents(trimmed(item));
    if (!components) return std::nullopt;
    WrittenConstraint c;
    c.components = *components;
    const std::vector<std::string>& w = c.components;
    if (w.size() == 2) {
        c.existence = true;
        c.keyword = qv::findExistenceKeyword(w[1].c_str());
        if (!isNumber(w[0], true) || !c.keyword) return std::nullopt;
        c.field = valueOf(w[0]);
        return c;
    }
    if (w.size() != 3) return std::nullopt;
    std::size_t semicolon = w[0].find(';');
    if (semicolon == std::string::npos) return std::nullopt;
    const std::string typeText = w[0].substr(semicolon + 1);
    if (!isNumber(typeText, true)) return std::nullopt;
    c.type = valueOf(typeText);
    if (!writtenPath(w[0].substr(0, semicolon), c)) return std::nullopt;
    switch (qv::comparedAs(c.type)) {
        case qv::ComparedAs::Number:
            if (c.type == PIN_FLDT_INT || !isNumber(w[2], true)) return std::nullopt;
            c.numberOperator = qv::findNumberOperator(w[1].c_str());
            c.reference = static_cast<uint32_t>(valueOf(w[2]));
            return c.numberOperator ? std::optional(c) : std::nullopt;
        case qv::ComparedAs::Text:
            c.textOperator = qv::findTextOperator(w[1].c_str());
            return c.textOperator ? std::optional(c) : std::nullopt;
        case qv::ComparedAs::NotCompared:
            break;
    }
    return std::nullopt;
}

std::optional<std::vector<WrittenConstraint>> writtenSet(const std::string& set) {
    std::vector<WrittenConstraint> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = std::min(set.find('&', start), set.size());
        std::string item = set.substr(start, end - start);
        if (item.size() > qv::kConstraintSize - 1) return std::nullopt;
        std::optional<WrittenConstraint> c = writtenConstraint(item);
        if (!c) return std::nullopt;
        out.push_back(*c);
        if (end == set.size()) break;
        start = end + 1;
    }
    if (out.size() > qv::kMaxConstraints) return std::nullopt;
    return out;
}

// ---- the module's reading, compared ----------------------------------------------

// Empty when start-up reads the set as written means it; else what differs.
std::string readingDiffers(const std::string& set, const std::vector<WrittenConstraint>& written) {
    qv::PreparedSet prepared;
    qv::prepareSet(prepared, set.c_str());
    if (!prepared.split.fits()) return "the split does not fit";
    if (prepared.constraints.size() != written.size()) return "another number of constraints";
    for (std::size_t k = 0; k < written.size(); ++k) {
        const qv::PreparedConstraint& p = prepared.constraints[k];
        const WrittenConstraint& w = written[k];
        const std::string at = "constraint " + std::to_string(k + 1) + ": ";
        std::vector<std::string> components;
        for (int i = 0; i < p.count; ++i)
            components.emplace_back(p.components[static_cast<std::size_t>(i)]);
        if (components != w.components) return at + "other components";
        if (w.existence) {
            if (p.kind != qv::ConstraintKind::Existence || p.fieldNumber != w.field ||
                p.keyword != w.keyword)
                return at + "another existence test";
            continue;
        }
        if (p.kind != qv::ConstraintKind::Comparison || p.typeCode != w.type ||
            p.numberOperator != w.numberOperator ||
            (w.textOperator && p.textOperator != w.textOperator) ||
            (w.numberOperator && p.numericReference != w.reference))
            return at + "another comparison";
        if (p.path.steps.size() != w.steps.size()) return at + "another number of array steps";
        for (std::size_t s = 0; s < w.steps.size(); ++s) {
            const qv::PathStep& step = p.path.steps[s];
            if (step.arrayField != PIN_MAKE_FLD(PIN_FLDT_ARRAY, w.steps[s].array) ||
                step.elementId != w.steps[s].element)
                return at + "another array step " + std::to_string(s + 1);
        }
        if (p.path.leafNumber != w.leaf) return at + "another field";
    }
    return {};
}

// ---- the generated sets ----------------------------------------------------------

std::string fileText(const std::filesystem::path& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// The constraints and field paths of the fuzz corpus (a leading control
// byte, the fuzz targets' level or type code, left out), and the forms of
// each kind of constraint and path, good and faulty.
std::vector<std::string> seedConstraints() {
    std::vector<std::string> seeds = {"40 exists",
                                      "41 not_exists",
                                      "+40 exists",
                                      "x40 exists",
                                      "40 EXISTS",
                                      "40  exists",
                                      "40",
                                      "200;5 contains \"V I\"",
                                      "200;5 equal \"\"",
                                      "200;5 equal \"a b",
                                      "202;2 < -1",
                                      "203;3 >= 3",
                                      "7;3 < ten",
                                      "123;1 = 1",
                                      "123;7 = 1",
                                      "123 = 1",
                                      "123;5 EQUAL x",
                                      "123;5 >= x",
                                      "123;05 equal x",
                                      "1;2;5 equal x",
                                      "1 2 3 4 5 6",
                                      "1100:1-124;3 >= 10",
                                      "456:2-123;5 contains ABC",
                                      "456-123;5 equal x",
                                      "456-123:S;5 nequal \"\"",
                                      "1200:S-300;5 equal x",
                                      "1100:1-1200:2-124;2 < 5",
                                      "456-789:1-123;5 equal x",
                                      "456-789:0-123;5 equal x",
                                      "456:x-123;5 equal x",
                                      "1100:-5-123;5 equal \"x\"",
                                      "456:-1-123;5 equal x",
                                      "123:S;5 equal x",
                                      "1100:5;5 equal x",
                                      "456:2-123:S;5 equal x",
                                      "456-789-123:S;5 equal x",
                                      "456:+2-123;5 equal x",
                                      "456:2-;5 equal x",
                                      ";5 equal x"};
    // The longest constraint read, and one character more.
    const std::string text = "200;5 equal ";
    for (std::size_t length : {qv::kConstraintSize - 1, qv::kConstraintSize})
        seeds.push_back(text + std::string(length - text.size(), 'x'));
    const std::filesystem::path corpus = QV_FUZZ_CORPUS_DIR;
    for (const char* dir : {"constraint_set", "prepared_constraints"}) {
        for (const auto& entry : std::filesystem::directory_iterator(corpus / dir)) {
            std::string set = fileText(entry.path());
            if (std::string(dir) == "prepared_constraints" && !set.empty()) set.erase(0, 1);
            std::stringstream items(set);
            for (std::string item; std::getline(items, item, '&');) seeds.push_back(trimmed(item));
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(corpus / "field_path")) {
        std::string path = fileText(entry.path());
        if (!path.empty()) seeds.push_back(path.substr(1) + ";5 equal x");
    }
    return seeds;
}

// Sets of seeds, most of them then changed at a few places by
// the bytes the language gives a meaning to.
std::vector<std::string> generatedSets(std::size_t count) {
    const std::vector<std::string> seeds = seedConstraints();
    const std::string bytes = " \"&:-;S+0123456789x";
    std::mt19937 random(20261225u);
    auto below = [&random](std::size_t n) {
        return static_cast<std::size_t>(random() % static_cast<uint32_t>(n));
    };
    std::vector<std::string> sets;
    while (sets.size() < count) {
        std::string set;
        // Now and then more constraints than a set holds.
        const std::size_t constraints = below(8) == 0 ? 6 + below(6) : 1 + below(4);
        for (std::size_t k = 0; k < constraints; ++k)
            set += (k == 0 ? "" : below(2) ? " & " : "&") + seeds[below(seeds.size())];
        const std::size_t changes = below(5) < 2 ? 0 : 1 + below(3);
        for (std::size_t m = 0; m < changes && !set.empty(); ++m) {
            const std::size_t at = below(set.size());
            const char byte = bytes[below(bytes.size())];
            switch (below(4)) {
                case 0:
                    set.insert(at, 1, byte);
                    break;
                case 1:
                    set.erase(at, 1);
                    break;
                case 2:
                    set[at] = byte;
                    break;
                default: // a piece of the set written twice
                    set.insert(at, set.substr(at, 1 + below(6)));
                    break;
            }
        }
        sets.push_back(set);
    }
    return sets;
}

TEST(QvrulesCheckReading, CleanExactlyWhenTheModuleReadsTheSetAsWritten) {
    const std::vector<std::string> sets = generatedSets(30000);
    std::size_t clean = 0;
    std::size_t failures = 0;
    for (const std::string& set : sets) {
        const qvrules::ConstraintSetCheck check = qvrules::checkConstraintSet(set.c_str());
        const std::optional<std::vector<WrittenConstraint>> written = writtenSet(set);
        const std::string differs = written ? readingDiffers(set, *written) : "not as written";
        const bool asWritten = differs.empty();
        const bool checkedClean = check.findings.empty();
        clean += checkedClean ? 1 : 0;
        if (checkedClean == asWritten) continue;
        if (++failures > 20) continue;
        ADD_FAILURE() << "|" << set << "|: "
                      << (checkedClean
                              ? "clean, but the module reads it otherwise (" + differs + ")"
                              : "reported, yet read as written: " + check.findings.front().message);
    }
    EXPECT_EQ(failures, 0u);
    // Both outcomes are common, so that neither side passes by saying
    // the same of every set.
    EXPECT_GT(clean, sets.size() / 10);
    EXPECT_LT(clean, sets.size() - sets.size() / 10);
}

} // namespace

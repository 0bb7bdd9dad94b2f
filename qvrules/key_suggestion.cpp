// key_suggestion.cpp - which configuration key a miswritten one was meant
// to be, and how a key is shown in a report.
//
// Keys are compared loosely: a leading byte-order mark dropped, ASCII
// letters folded, spaces and tabs removed; a key within two edits of a
// known key in that form is taken for a miswriting of it, the nearest key
// first.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "FmEvent.h"
#include "qvrules.h"

namespace qvrules {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kMaxEdits = 2;

std::string_view withoutMark(std::string_view text) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    return text;
}

std::string looseForm(std::string_view key) {
    std::string loose;
    for (char c : withoutMark(key)) {
        if (c == ' ' || c == '\t') continue;
        loose += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
    }
    return loose;
}

// Insertions, deletions and substitutions that turn a into b.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

KeySuggestion suggestKey(std::string_view written, bool wholeLine) {
    KeySuggestion best;
    best.byteOrderMark = withoutMark(written).size() != written.size();
    const std::string loose = looseForm(written);
    std::size_t bestEdits = kMaxEdits + 1;
    for (const char* key : qv::kConfigurationKeys) {
        const std::string known = looseForm(key);
        // A whole line that begins with a key ("db password X") is that key
        // with its '=' missing.
        std::size_t edits = wholeLine && loose.starts_with(known) ? 0 : editDistance(loose, known);
        if (edits < bestEdits) {
            bestEdits = edits;
            best.key = key;
        }
    }
    return best;
}

std::string shownKey(std::string_view key) {
    std::string shown = "\"";
    for (char c : key) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", u);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown + "\"";
}

} // namespace qvrules

// store_config.cpp - reading QV_EVENT_STORE, and naming a store in a
// diagnostic without its password.
#include "store_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qv::db {

namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:";
constexpr std::string_view kPostgresSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kMemoryName = ":memory:";
constexpr std::string_view kPasswordKey = "password";
constexpr const char* kHidden = "***";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The parts of a PostgreSQL URL that can carry a password: the password of
// the user part, and the value of each "password=" query parameter, given
// as [begin, end) offsets into the URL.
struct SecretSpan {
    std::size_t begin;
    std::size_t end;
};

// Keywords of a key=value string whose values a diagnostic may show; every
// other value is hidden, so that a misspelt "password" is hidden too.
bool isShownKeyword(std::string_view key) {
    constexpr std::string_view kShown[] = {"host",
                                           "hostaddr",
                                           "port",
                                           "dbname",
                                           "user",
                                           "sslmode",
                                           "options",
                                           "connect_timeout",
                                           "application_name"};
    for (std::string_view shown : kShown) {
        if (key == shown) return true;
    }
    return false;
}

// The same for a key=value connection string: each value but those of the
// keywords above, within its quotes when it is quoted.
std::vector<SecretSpan> keyValueSecretSpans(std::string_view text) {
    std::vector<SecretSpan> spans;
    auto space = [&](std::size_t i) {
        return std::isspace(static_cast<unsigned char>(text[i])) != 0;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && space(i)) ++i;
        std::size_t keyStart = i;
        while (i < text.size() && text[i] != '=' && !space(i)) ++i;
        std::string_view key = text.substr(keyStart, i - keyStart);
        while (i < text.size() && space(i)) ++i;
        if (i >= text.size() || text[i] != '=') break;
        ++i;
        while (i < text.size() && space(i)) ++i;
        bool quoted = i < text.size() && text[i] == '\'';
        if (quoted) ++i;
        std::size_t valueStart = i;
        while (i < text.size() && (quoted ? text[i] != '\'' : !space(i))) {
            i += text[i] == '\\' ? 2 : 1;
        }
        i = std::min(i, text.size());
        if (!isShownKeyword(key)) spans.push_back({valueStart, i});
        if (quoted && i < text.size()) ++i;
    }
    return spans;
}

std::string backslashUnescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

std::vector<SecretSpan> secretSpans(std::string_view url) {
    std::vector<SecretSpan> spans;
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return keyValueSecretSpans(url);
    std::size_t authority = scheme + 3;
    std::size_t authorityEnd = url.find_first_of("/?", authority);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    std::size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string_view::npos && at >= authority) {
        std::size_t colon = url.find(':', authority);
        if (colon != std::string_view::npos && colon < at) spans.push_back({colon + 1, at});
    }
    std::size_t query = url.find('?', authorityEnd);
    if (query == std::string_view::npos) return spans;
    std::size_t pos = query + 1;
    while (pos <= url.size()) {
        std::size_t end = url.find('&', pos);
        if (end == std::string_view::npos) end = url.size();
        std::string_view param = url.substr(pos, end - pos);
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && percentDecode(param.substr(0, eq)) == kPasswordKey) {
            spans.push_back({pos + eq + 1, end});
        }
        pos = end + 1;
    }
    return spans;
}

// The length of "scheme://" at the start of text (a letter, then letters,
// digits, '+', '-' or '.'), 0 when there is none.
std::size_t urlSchemeLength(std::string_view text) {
    std::size_t i = 0;
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                               text[i] == '+' || text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    return text.substr(i, 3) == "://" ? i + 3 : 0;
}

// A libpq connection string: it begins with a keyword (letters, digits,
// '_'), then '=' after optional white space. A path like that is read as
// one: what might hold a password never becomes a file name.
bool looksLikeKeyValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) {
        ++i;
    }
    if (i == start) return false;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i < text.size() && text[i] == '=';
}

// A path with a component of the form USER:PASSWORD@HOST is an address
// whose scheme was left out (or misspelt without "//"): as a file name the
// password would land on disk and in every message that names the store.
bool looksLikeUserAndPassword(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view component = path.substr(start, end - start);
        std::size_t colon = component.find(':');
        if (colon != std::string_view::npos && component.find('@', colon) != std::string_view::npos)
            return true;
        start = end + 1;
    }
    return false;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

bool parseStoreName(const char* name, StoreConfig& config, std::string& error) {
    std::string_view text = (name == nullptr || *name == '\0') ? kDefaultStore : name;
    std::size_t schemeLength = urlSchemeLength(text);
    if (schemeLength > 0) {
        std::string scheme = lowerCase(text.substr(0, schemeLength));
        for (std::string_view known : kPostgresSchemes) {
            if (scheme == known) {
                // libpq knows its schemes in small letters only.
                config.kind = StoreKind::Postgres;
                config.target = scheme + std::string(text.substr(schemeLength));
                return true;
            }
        }
        // Only the scheme is shown: the rest may hold a password.
        error = "the scheme \"" + scheme +
                "\" names no store this library knows (sqlite:PATH, a path, postgresql://, "
                "postgres:// or a key=value connection string)";
        return false;
    }
    if (looksLikeKeyValue(text)) {
        config.kind = StoreKind::Postgres;
        config.target = std::string(text);
        return true;
    }
    if (lowerCase(text.substr(0, kSqlitePrefix.size())) == kSqlitePrefix) {
        text.remove_prefix(kSqlitePrefix.size());
    }
    if (text.empty()) {
        error = "the SQLite store path is empty";
        return false;
    }
    if (looksLikeUserAndPassword(text)) {
        // The text itself is not shown: it may hold the password.
        error =
            "the SQLite store path has the form USER:PASSWORD@HOST of a server address "
            "without its scheme; name a server as postgresql://..., a file by a path "
            "without it";
        return false;
    }
    config.kind = StoreKind::Sqlite;
    config.target = std::string(text);
    return true;
}

bool storeConfigFromEnvironment(StoreConfig& config, std::string& error) {
    return parseStoreName(std::getenv(kStoreVariable), config, error);
}

bool parseDecimal(const char* text, std::int64_t max, std::int64_t& out) {
    if (text == nullptr || *text == '\0') return false;
    std::int64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        int digit = *p - '0';
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

namespace {

// A whole number of seconds from 0 to an hour in the variable name, else
// fallback (with why in refusal when the variable is set to something else).
int secondsFromEnvironment(const char* name, int fallback, std::string& refusal) {
    constexpr std::int64_t kMaxSeconds = 3600;
    refusal.clear();
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    std::int64_t value = 0;
    if (!parseDecimal(text, kMaxSeconds, value)) {
        refusal = std::string(name) + "=\"" + text +
                  "\" is not a whole number of seconds from 0 to " + std::to_string(kMaxSeconds) +
                  ", so " + std::to_string(fallback) + " s were allowed";
        return fallback;
    }
    return static_cast<int>(value);
}

} // namespace

int resolveSecondsFromEnvironment(std::string& refusal) {
    return secondsFromEnvironment(kResolveVariable, kDefaultResolveSeconds, refusal);
}

int waitSecondsFromEnvironment(std::string& refusal) {
    return secondsFromEnvironment(kWaitVariable, kDefaultWaitSeconds, refusal);
}

std::string redactUrl(const std::string& url) {
    std::string out = url;
    std::vector<SecretSpan> spans = secretSpans(url);
    // Replace from the back so that earlier offsets stay valid.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        out.replace(it->begin, it->end - it->begin, kHidden);
    }
    return out;
}

std::vector<std::string> urlSecrets(const std::string& url) {
    std::vector<std::string> secrets;
    for (const SecretSpan& span : secretSpans(url)) {
        std::string_view raw = std::string_view(url).substr(span.begin, span.end - span.begin);
        if (raw.empty()) continue;
        secrets.emplace_back(raw);
        for (std::string decoded : {percentDecode(raw), backslashUnescape(raw)}) {
            if (decoded != raw && !decoded.empty()) secrets.push_back(decoded);
        }
    }
    return secrets;
}

std::string describeStore(const StoreConfig& config) {
    if (config.kind == StoreKind::Postgres) {
        return "PostgreSQL store \"" + redactUrl(config.target) + "\"";
    }
    if (config.target == kMemoryName) return "in-memory SQLite store";
    return "SQLite store \"" + config.target + "\"";
}

} // namespace qv::db

// store_config.cpp - reading QV_EVENT_STORE, and naming a store in a
// diagnostic without its password.
#include "store_config.h"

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

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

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

std::vector<SecretSpan> secretSpans(std::string_view url) {
    std::vector<SecretSpan> spans;
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return spans;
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

} // namespace

bool parseStoreName(const char* name, StoreConfig& config, std::string& error) {
    std::string_view text = (name == nullptr || *name == '\0') ? kDefaultStore : name;
    for (std::string_view scheme : kPostgresSchemes) {
        if (startsWith(text, scheme)) {
            config.kind = StoreKind::Postgres;
            config.target = std::string(text);
            return true;
        }
    }
    if (startsWith(text, kSqlitePrefix)) text.remove_prefix(kSqlitePrefix.size());
    if (text.empty()) {
        error = "the SQLite store path is empty";
        return false;
    }
    config.kind = StoreKind::Sqlite;
    config.target = std::string(text);
    return true;
}

bool storeConfigFromEnvironment(StoreConfig& config, std::string& error) {
    return parseStoreName(std::getenv(kStoreVariable), config, error);
}

int resolveSecondsFromEnvironment() {
    constexpr long kMaxSeconds = 3600;
    const char* text = std::getenv(kResolveVariable);
    if (text == nullptr || *text == '\0') return kDefaultResolveSeconds;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > kMaxSeconds || *text == '-' || *text == ' ')
        return kDefaultResolveSeconds;
    return static_cast<int>(value);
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
        std::string decoded = percentDecode(raw);
        if (decoded != raw) secrets.push_back(decoded);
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

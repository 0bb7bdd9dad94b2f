// store_config.h - which event store QV_EVENT_STORE names, and how a store
// name is shown in a diagnostic without its password.
#ifndef QV_DATABASE_STORE_CONFIG_H
#define QV_DATABASE_STORE_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

namespace qv::db {

// The variable that names the store, and the store used when it is unset or
// empty: a SQLite file in the working directory.
inline constexpr const char* kStoreVariable = "QV_EVENT_STORE";
inline constexpr const char* kDefaultStore = "sqlite:quorvane_events.db";

enum class StoreKind { Sqlite, Postgres };

struct StoreConfig {
    StoreKind kind = StoreKind::Sqlite;
    // SQLite: the file path (":memory:" for a store that lives in the
    // connection). PostgreSQL: the whole URL as given.
    std::string target;
};

// Reads a store name: "sqlite:PATH", "sqlite::memory:" or a bare PATH for
// SQLite; "postgresql://..." or "postgres://..." (the scheme in any letter
// case, given to libpq in small letters) or a libpq "key=value ..." string
// for PostgreSQL; null or empty means kDefaultStore. Returns false, with the
// reason in error, for a name that names no store: any other "scheme://"
// (shown by its scheme alone) or an empty SQLite path.
bool parseStoreName(const char* name, StoreConfig& config, std::string& error);

// parseStoreName on the value of kStoreVariable.
bool storeConfigFromEnvironment(StoreConfig& config, std::string& error);

// How long a step waits for the store's write lock held by another process
// before it fails: SQLite's busy timeout, PostgreSQL's lock_timeout. The
// outbox reader waits as long.
inline constexpr int kLockWaitMs = 10000;

// The seconds a store may spend learning the outcome of a commit whose
// answer was lost: QV_EVENT_STORE_RESOLVE_SECONDS when it holds a whole
// number from 0 to 3600, else 10. A value set but not such a number is
// told in refusal (left empty otherwise), so that the outcome it goes into
// says why the default was taken.
inline constexpr const char* kResolveVariable = "QV_EVENT_STORE_RESOLVE_SECONDS";
inline constexpr int kDefaultResolveSeconds = 10;
int resolveSecondsFromEnvironment(std::string& refusal);

// The seconds a call with no transaction open may wait for a writable
// server of a shared store (reconnecting with a capped back-off) before it
// fails: QV_EVENT_STORE_WAIT_SECONDS, read and refused like the resolve
// time, default 10; 0 fails at once.
inline constexpr const char* kWaitVariable = "QV_EVENT_STORE_WAIT_SECONDS";
inline constexpr int kDefaultWaitSeconds = 10;
int waitSecondsFromEnvironment(std::string& refusal);

// Parses a decimal number: digits only, no sign, no spaces, at most max.
bool parseDecimal(const char* text, std::int64_t max, std::int64_t& out);

// The URL with the password of its user part ("user:secret@") and the value
// of any "password=" query parameter replaced by "***"; for a key=value
// string, the value of each password keyword.
std::string redactUrl(const std::string& url);

// The passwords a URL or key=value string carries, as written and decoded, so that a
// diagnostic can be scrubbed of them wherever a library echoes them.
std::vector<std::string> urlSecrets(const std::string& url);

// How a store is named in a diagnostic: "SQLite store \"PATH\"" or
// "PostgreSQL store \"REDACTED-URL\"".
std::string describeStore(const StoreConfig& config);

} // namespace qv::db

#endif

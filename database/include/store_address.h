// store_address.h - how an event store is named (QV_EVENT_STORE and its
// address forms), and how a diagnostic that names it is kept free of its
// password: what libdatabase and the tools that open the same store
// themselves (qvevents) read and tell the same way.
#ifndef QV_DATABASE_STORE_ADDRESS_H
#define QV_DATABASE_STORE_ADDRESS_H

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

// The functions a PostgreSQL store's hosts call for each event (made by
// postgresql/functions.sql), by the signatures to_regprocedure() takes:
// the library calls them when they are there, qvevents status warns of a
// store without them.
inline constexpr const char* kNextEventIdFunction = "QUORVANE_NEXT_EVENT_ID()";
inline constexpr const char* kAddEventFunction =
    "QUORVANE_ADD_EVENT(bigint, bigint, text, text, text, text, text, text)";

// How a store is named in a diagnostic: "SQLite store \"PATH\"" or
// "PostgreSQL store \"REDACTED-URL\"".
std::string describeStore(const StoreConfig& config);

// The passwords a URL or key=value string carries, as written and decoded, so that a
// diagnostic can be scrubbed of them wherever a library echoes them.
std::vector<std::string> urlSecrets(const std::string& url);

// The text a diagnostic becomes before it is shown: line breaks and other
// control characters (libraries' messages hold them) become spaces, and
// every secret (non-empty) that appears in it is replaced by "***".
std::string scrubMessage(const std::string& why, const std::vector<std::string>& secrets);

// Writes all of text to the file descriptor fd, going on after
// interruptions, so that a diagnostic line is one write; false when the
// descriptor refuses it.
bool writeWhole(int fd, const std::string& text);

} // namespace qv::db

#endif

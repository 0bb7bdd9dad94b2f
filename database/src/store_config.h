// store_config.h - the store's settings beside its address
// (store_address.h): the resolve time, and the parts of address handling
// that only libdatabase uses.
#ifndef QV_DATABASE_STORE_CONFIG_H
#define QV_DATABASE_STORE_CONFIG_H

#include <cstdint>
#include <string>

#include "store_address.h"

namespace qv::db {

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

} // namespace qv::db

#endif

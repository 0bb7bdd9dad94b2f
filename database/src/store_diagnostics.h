// store_diagnostics.h - the one line on standard error that each failed
// call of the event store prints (scrubbed as store_address.h says).
#ifndef QV_DATABASE_STORE_DIAGNOSTICS_H
#define QV_DATABASE_STORE_DIAGNOSTICS_H

#include <string>
#include <vector>

#include "store_address.h"

namespace qv::db {

// Prints "database: CALL: WHY" as one line with a single write, why
// scrubbed by scrubMessage.
void reportLine(const char* call, const std::string& why, const std::vector<std::string>& secrets);

} // namespace qv::db

#endif

// store_diagnostics.h - the one line on standard error that each failed
// call of the event store prints.
#ifndef QV_DATABASE_STORE_DIAGNOSTICS_H
#define QV_DATABASE_STORE_DIAGNOSTICS_H

#include <string>
#include <vector>

namespace qv::db {

// Prints "database: CALL: WHY" as one line with a single write. Line breaks
// and other control characters in why (libraries' messages hold them)
// become spaces, and every secret (non-empty) that appears in it is
// replaced by "***".
void reportLine(const char* call, const std::string& why, const std::vector<std::string>& secrets);

// Writes all of text to the file descriptor fd, going on after
// interruptions; false when the descriptor refuses it.
bool writeWhole(int fd, const std::string& text);

// The text a message becomes: the scrubbing of reportLine without the
// prefix. Exposed for tests.
std::string scrubMessage(const std::string& why, const std::vector<std::string>& secrets);

} // namespace qv::db

#endif

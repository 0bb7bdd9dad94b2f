// configuration_mask.h - what of the configuration file may be shown in a
// log, and the mask shown in place of the rest.
//
// Only the values of the known keys that hold no secret are shown in
// clear. Every other value is masked: the database password's, and that of
// any key the module does not know, since a key miswritten ("db pasword",
// "DB Password", a byte-order mark before the key) still holds the
// password. A line that is not "key = value" ("db password: X") is masked
// whole, its key included, since its text may be the password itself. The
// mask keeps each line visible, so that a dump still shows what the file
// holds line by line.
#ifndef QV_CONFIGURATION_MASK_H
#define QV_CONFIGURATION_MASK_H

#include <span>

#include "bounded_text.h"

namespace qv {

// Shown in place of a masked value or line.
inline constexpr const char* kSecretMask = "********";

// 1 when key is, byte for byte, one of the configuration keys whose value
// is shown in clear ("ODBC Name", "db user", "quorvane id", "log level",
// "log file"); 0 otherwise.
int isClearConfigurationKey(const char* key);

// Masks, in place, the first rowCount rows of a configuration table as the
// logs show it: a row of one cell (a line without '=') becomes the mask; in
// a row whose key is not shown in clear every value cell becomes the mask.
void maskConfigurationTable(TextTableRef table, std::span<const int> cellCounts, int rowCount);

} // namespace qv

#endif // QV_CONFIGURATION_MASK_H

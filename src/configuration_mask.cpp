// configuration_mask.cpp - the masking of the configuration table for the
// logs: only the values of the known non-secret keys stay in clear.
#include "configuration_mask.h"

#include <algorithm>

#include "FmEvent.h"
#include "utilities.h"

namespace qv {

namespace {

// Masks configuration values in place, leaving clear only those whose key is listed here. The list
// names what may be shown, so an unlisted key has its values masked by default.
constexpr const char* kClearKeys[] = {kKeyDsn, kKeyDbUser, kKeyQuorvaneId, kKeyLogLevel,
                                      kKeyLogFile};

} // namespace

int isClearConfigurationKey(const char* key) {
    return std::any_of(std::begin(kClearKeys), std::end(kClearKeys),
                       [key](const char* clear) { return equalString(key, clear) != 0; })
               ? 1
               : 0;
}

void maskConfigurationTable(TextTableRef table, std::span<const int> cellCounts, int rowCount) {
    // The smallest of the three bounds wins, and a negative rowCount counts as 0, leaving the
    // table untouched.
    const std::size_t rows =
        std::min({rowCount < 0 ? std::size_t{0} : static_cast<std::size_t>(rowCount), table.rows(),
                  cellCounts.size()});
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t cells =
            std::min(cellCounts[r] < 0 ? std::size_t{0} : static_cast<std::size_t>(cellCounts[r]),
                     table.cellsPerRow());
        // Without a value cell beside it, the first cell cannot be relied on as a key, so it is
        // masked itself.
        if (cells < 2) {
            table.cell(r, 0).assign(kSecretMask);
            continue;
        }
        if (isClearConfigurationKey(table.cell(r, 0).c_str())) continue;
        // The key stays readable: with 3 cells, 1 and 2 are overwritten.
        for (std::size_t c = 1; c < cells; ++c) table.cell(r, c).assign(kSecretMask);
    }
}

} // namespace qv

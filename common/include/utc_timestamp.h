// utc_timestamp.h - the time stamp of platform log records, traces and
// stored events: "2026-12-22T01:02:03.123456Z", UTC, with microseconds.
#ifndef QV_UTC_TIMESTAMP_H
#define QV_UTC_TIMESTAMP_H

#include <cstddef>

#include "bounded_text.h"

namespace qv {

// Room for the 27 characters of a time stamp of a four-digit year, with
// room to spare for a longer year.
inline constexpr std::size_t kUtcTimestampSize = 32;
using UtcTimestamp = FixedText<kUtcTimestampSize>;

// The current time. The text up to the seconds is made again only when the
// second changes (kept per thread), so that a caller stamping many records
// a second makes one calendar conversion a second.
UtcTimestamp utcTimestampNow();

} // namespace qv

#endif // QV_UTC_TIMESTAMP_H

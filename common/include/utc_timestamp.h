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

// Writes the current time stamp into out (no terminator) and gives its
// length: the same text as utcTimestampNow, for a caller that builds a
// record in a buffer of its own and would only copy the stamp again.
std::size_t writeUtcTimestampNow(char (&out)[kUtcTimestampSize]);

} // namespace qv

#endif // QV_UTC_TIMESTAMP_H

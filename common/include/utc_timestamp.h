// utc_timestamp.h - the time stamp of platform log records, traces and
// stored events: "2026-12-22T01:02:03.123456Z", UTC, with microseconds.
#ifndef QV_UTC_TIMESTAMP_H
#define QV_UTC_TIMESTAMP_H

#include <time.h>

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

// The text of a time stamp up to the seconds ("2026-12-22T01:02:03."),
// made again when the second changes. Each thread keeps its own.
struct UtcSecondText {
    time_t second = -1;
    FixedText<kUtcTimestampSize> text;
    // Its length, kept at most kUtcTimestampSize - 8 so that the
    // microseconds and 'Z' always fit behind it.
    std::size_t length = 0;
};

// Writes the current time stamp into out (no terminator) and gives its
// length: the same text as utcTimestampNow, for a caller that builds a
// record in a buffer of its own and would only copy the stamp again, and
// that keeps the second's text in a thread-local of its own (utcTimestampNow
// keeps one for its callers).
std::size_t writeUtcTimestampNow(char (&out)[kUtcTimestampSize], UtcSecondText& second);

} // namespace qv

#endif // QV_UTC_TIMESTAMP_H

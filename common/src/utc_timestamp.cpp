// utc_timestamp.cpp - "2026-12-22T01:02:03.123456Z" for the current time.
#include "utc_timestamp.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace qv {
namespace {

// The text up to the seconds ("2026-12-22T01:02:03."), for one second.
struct SecondText {
    time_t second = -1;
    FixedText<kUtcTimestampSize> text;
    // Its length, kept at most kUtcTimestampSize - 8 so that the
    // microseconds and 'Z' always fit behind it.
    std::size_t length = 0;
};
// Initial-exec: read for every record and stamp; the libraries holding
// this unit are loaded with the program or by the module.
thread_local SecondText tSecond [[gnu::tls_model("initial-exec")]];

} // namespace

std::size_t writeUtcTimestampNow(char (&out)[kUtcTimestampSize]) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    SecondText& cached = tSecond;
    if (cached.second != now.tv_sec) {
        tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        cached.text.ref().format("%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        cached.second = now.tv_sec;
        cached.length = std::min(cached.text.length(), kUtcTimestampSize - 8);
    }
    std::size_t length = cached.length;
    std::memcpy(out, cached.text.c_str(), length);
    long value = static_cast<long>(now.tv_nsec / 1000);
    for (std::size_t i = 6; i-- > 0;) {
        out[length + i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out[length + 6] = 'Z';
    return length + 7;
}

UtcTimestamp utcTimestampNow() {
    char text[kUtcTimestampSize];
    std::size_t length = writeUtcTimestampNow(text);
    UtcTimestamp stamp;
    stamp.ref().assign(text, length);
    return stamp;
}

} // namespace qv

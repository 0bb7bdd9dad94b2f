// utc_timestamp.cpp - "2026-12-22T01:02:03.123456Z" for the current time.
#include "utc_timestamp.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace qv {
namespace {

thread_local UtcSecondText tSecond;

} // namespace

std::size_t writeUtcTimestampNow(char (&out)[kUtcTimestampSize], UtcSecondText& cached) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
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
    std::size_t length = writeUtcTimestampNow(text, tSecond);
    UtcTimestamp stamp;
    stamp.ref().assign(text, length);
    return stamp;
}

} // namespace qv

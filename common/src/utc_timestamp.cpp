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
    // The whole room the seconds' text may take is copied (a fixed size,
    // copied in place rather than by a call); the bytes past its length are
    // written over below or lie beyond the stamp.
    std::memcpy(out, cached.text.c_str(), kUtcTimestampSize - 8);
    // The microseconds as six digits, two at a time.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const auto micro = static_cast<unsigned>(now.tv_nsec / 1000);
    std::memcpy(out + length, kPairs + 2 * (micro / 10000), 2);
    std::memcpy(out + length + 2, kPairs + 2 * (micro / 100 % 100), 2);
    std::memcpy(out + length + 4, kPairs + 2 * (micro % 100), 2);
    out[length + 6] = 'Z';
    return length + 7;
}

UtcTimestamp utcTimestampNow() {
    char text[kUtcTimestampSize];
    std::size_t length = writeUtcTimestampNow(text, tSecond);
    UtcTimestamp stamp(kUnfilled);
    stamp.ref().assign(text, length);
    return stamp;
}

} // namespace qv

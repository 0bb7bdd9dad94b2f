// utc_timestamp.cpp - "2026-12-22T01:02:03.123456Z" for the current time.
#include "utc_timestamp.h"

#include <time.h>

namespace qv {
namespace {

// The text up to the seconds ("2026-12-22T01:02:03."), for one second.
struct SecondText {
    time_t second = -1;
    FixedText<kUtcTimestampSize> text;
};
thread_local SecondText tSecond;

} // namespace

UtcTimestamp utcTimestampNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    SecondText& cached = tSecond;
    if (cached.second != now.tv_sec) {
        tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        cached.text.ref().format("%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        cached.second = now.tv_sec;
    }
    char micros[8];
    long value = static_cast<long>(now.tv_nsec / 1000);
    for (int i = 5; i >= 0; --i) {
        micros[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    micros[6] = 'Z';
    micros[7] = '\0';
    UtcTimestamp stamp;
    stamp.ref().assign(cached.text.c_str());
    stamp.ref().append(micros, 7);
    return stamp;
}

} // namespace qv

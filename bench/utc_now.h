// utc_now.h - the time stamps the baselines write into CREATED_AT.
#ifndef QV_BENCH_UTC_NOW_H
#define QV_BENCH_UTC_NOW_H

#include <string>

namespace qv::bench {

// The current UTC time as "2026-12-22T01:02:03.123456Z", as the store
// writes CREATED_AT.
std::string utcNow();

} // namespace qv::bench

#endif

// The host may change the log level between calls: each call writes at the
// level in force when it begins, and the next call follows a later change.
#include <gtest/gtest.h>

#include "in_process_host.h"

namespace qv::test {
namespace {

TEST(LogLevel, EachCallWritesAtTheLevelInForceWhenItBegins) {
    InProcessHost host;
    // The first call starts up at the configured level 1; the host then
    // raises the level to 3 and lowers it to 1 again between calls.
    const int32_t levels[] = {0, PIN_ERR_LEVEL_DEBUG, PIN_ERR_LEVEL_ERROR, PIN_ERR_LEVEL_DEBUG};
    for (int32_t level : levels) {
        if (level != 0) pin_err_set_level(level);
        EXPECT_TRUE(host.call());
    }
    host.finish();

    auto records = host.logRecords();
    int calls = 0;
    int ends = 0;
    for (const auto& r : records) {
        calls += r.message == "do_custom_opcode : start";
        ends += r.message == "****************END*************";
    }
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(ends, 2) << "the level-3 end line of the second and fourth calls only";
    EXPECT_EQ(host.d.events().size(), 4u);
}

} // namespace
} // namespace qv::test

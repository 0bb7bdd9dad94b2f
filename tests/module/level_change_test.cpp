// The host may change the log level between calls: each call writes at the
// level in force when it begins, and the next call follows a later change.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FmEvent.h"
#include "e2e.h"
#include "pcm_cpp.h"

namespace qv::test {
namespace {

TEST(LogLevel, EachCallWritesAtTheLevelInForceWhenItBegins) {
    Deployment d;
    d.settings("/event/customer | C | 1100 | 40 | 40 exists | customer.create | 1 | c\n",
               defaultConfig("Pw-e2e-5ecret-91", "0.0.0.1 /user/quorvane 99", 1));
    setenv("QV_PORTAL_PATH", d.dir().c_str(), 1);
    setenv("QV_EVENT_STORE", d.env.at("QV_EVENT_STORE").c_str(), 1);
    unsetenv("QV_TRACE_FILE");
    ASSERT_EQ(pin_log_open(d.path("cm.pinlog").c_str()), 1);

    pcm::ParseResult parsed =
        pcm::parseFlists(eventFlist("/event/customer", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0));
    ASSERT_FALSE(parsed.error);
    int32_t ctx = pcm_context_create();
    pcm::PoidPtr account = pcm::parsePoid("0.0.0.1 /account 42", true);
    ASSERT_EQ(pcm_context_add_object(ctx, account.get()), 1);

    // The first call starts up at the configured level 1; the host then
    // raises the level to 3 and lowers it to 1 again between calls.
    const int32_t levels[] = {0, PIN_ERR_LEVEL_DEBUG, PIN_ERR_LEVEL_ERROR, PIN_ERR_LEVEL_DEBUG};
    for (int32_t level : levels) {
        if (level != 0) pin_err_set_level(level);
        cm_connection_t conn{};
        conn.ctx_handle = ctx;
        pin_flist_t* ret = nullptr;
        pin_errbuf_t ebuf{};
        do_custom_opcode(&conn, QV_OPCODE, 0, parsed.flists.at(0).get(), &ret, &ebuf);
        EXPECT_FALSE(PIN_ERR_IS_ERR(&ebuf));
    }
    pin_log_close();
    pcm_context_destroy(ctx);

    auto records = logRecords(readFile(d.path("cm.pinlog")));
    int calls = 0;
    int ends = 0;
    for (const auto& r : records) {
        calls += r.message == "do_custom_opcode : start";
        ends += r.message == "****************END*************";
    }
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(ends, 2) << "the level-3 end line of the second and fourth calls only";
    EXPECT_EQ(d.events().size(), 4u);
}

} // namespace
} // namespace qv::test

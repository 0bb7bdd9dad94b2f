// The host may call the opcode from several threads: calls are serialised,
// start-up runs once, and every reported event is stored once, with ids
// gapless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "FmEvent.h"
#include "e2e.h"
#include "pcm_cpp.h"

namespace qv::test {
namespace {

TEST(Threads, ConcurrentCallsAreSerialisedAndStartUpRunsOnce) {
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
    pin_flist_t* event = parsed.flists.at(0).get();
    int32_t ctx = pcm_context_create();
    pcm::PoidPtr account = pcm::parsePoid("0.0.0.1 /account 42", true);
    ASSERT_EQ(pcm_context_add_object(ctx, account.get()), 1);

    constexpr int kThreads = 8;
    constexpr int kCalls = 50;
    std::vector<int> errors(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                cm_connection_t conn{};
                conn.ctx_handle = ctx;
                pin_flist_t* ret = nullptr;
                pin_errbuf_t ebuf{};
                do_custom_opcode(&conn, QV_OPCODE, 0, event, &ret, &ebuf);
                if (PIN_ERR_IS_ERR(&ebuf)) ++errors[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    pin_log_close();
    pcm_context_destroy(ctx);

    for (int e : errors) EXPECT_EQ(e, 0);
    auto records = logRecords(readFile(d.path("cm.pinlog")));
    int startUps = 0;
    for (const auto& r : records) startUps += r.message == "fm_qv_config_func start";
    EXPECT_EQ(startUps, 1);
    auto ev = d.events();
    ASSERT_EQ(ev.size(), static_cast<std::size_t>(kThreads * kCalls));
    for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].id, std::to_string(i + 1));
}

} // namespace
} // namespace qv::test

// The host may call the opcode from several threads: calls are serialised,
// start-up runs once, and every reported event is stored once, with ids
// gapless.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "in_process_host.h"

namespace qv::test {
namespace {

TEST(Threads, ConcurrentCallsAreSerialisedAndStartUpRunsOnce) {
    InProcessHost host;
    constexpr int kThreads = 8;
    constexpr int kCalls = 50;
    std::vector<int> errors(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                if (!host.call()) ++errors[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    host.finish();

    for (int e : errors) EXPECT_EQ(e, 0);
    auto records = host.logRecords();
    int startUps = 0;
    for (const auto& r : records) startUps += r.message == "fm_qv_config_func start";
    EXPECT_EQ(startUps, 1);
    auto ev = host.d.events();
    ASSERT_EQ(ev.size(), static_cast<std::size_t>(kThreads * kCalls));
    for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].id, std::to_string(i + 1));
}

} // namespace
} // namespace qv::test

// A long run of the real cmhost and module, stopped by a signal and resumed
// with --skip: the first run ends with its summary and the place to resume
// from, and the second stores exactly the events the first did not.
#include <signal.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.h"
#include "process.h"

namespace qv::test {
namespace {

constexpr int kEvents = 4000;

// Every event is reported, keyed by its own account (field 41).
std::string events() {
    std::string all;
    for (int i = 1; i <= kEvents; ++i)
        all += eventFlist("/event/customer", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0,
                          "0 41 POID [0] 0.0.0.1 /account " + std::to_string(i) + " 1\n");
    return all;
}

long long storedSoFar(const Deployment& d) {
    try {
        return d.counter() - 1;
    } catch (...) {
        return 0; // the store is not made yet
    }
}

TEST(Resume, ASignalStopsBetweenCallsAndSkipGoesOnWithoutDuplicates) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
        Deployment d;
        d.settings("/event/customer | C | 1100 | 41 | 40 exists | customer.create | 1 | c\n",
                   defaultConfig("pw-resume", "0.0.0.1 /user/quorvane 99", 1));
        d.write("objects.txt", d.objects);
        d.write("input.flist", events());
        const std::vector<std::string> base = {"--module",  QV_MODULE_PATH,        "--log",
                                               d.path("cm.pinlog"), "--objects",
                                               d.path("objects.txt")};
        Command first{QV_CMHOST_PATH, base, d.env, d.unset, d.dir(), ""};
        first.args.push_back(d.path("input.flist"));
        RunningProcess host(first);
        // Stopped once it has stored some events, well before its end.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (storedSoFar(d) < 50 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        host.signal(signo);
        ProcessResult stopped = host.finish(std::chrono::seconds(120));
        ASSERT_EQ(stopped.status, 128 + signo) << stopped.err;

        std::smatch m;
        const std::regex resume(
            R"(cmhost: (\d+) events, \1 clean, 0 in error, [0-9.]+ s\ncmhost: stopped after event )"
            R"((\d+) \(input [^:]+:(\d+)\); resume with --skip \2\n)");
        ASSERT_TRUE(std::regex_search(stopped.err, m, resume)) << stopped.err;
        const int n = std::stoi(m[2]);
        EXPECT_EQ(std::stoi(m[1]), n);
        ASSERT_LT(n, kEvents) << "the signal came after the run's end";
        // The input place is the first line of event n: seven lines an event
        // (three POIDs, the array and its element id, the key, a blank line).
        EXPECT_EQ(std::stoi(m[3]), (n - 1) * 7 + 1);
        EXPECT_EQ(storedSoFar(d), n) << "the call in progress finished, no other began";

        Command second{QV_CMHOST_PATH, base, d.env, d.unset, d.dir(), ""};
        second.args.insert(second.args.end(), {"--skip", std::to_string(n), d.path("input.flist")});
        ProcessResult resumed = runProcess(second);
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_NE(resumed.err.find("cmhost: " + std::to_string(kEvents - n) + " events, "),
                  std::string::npos)
            << resumed.err;

        std::vector<StoredEvent> stored = d.events();
        ASSERT_EQ(stored.size(), static_cast<std::size_t>(kEvents));
        std::set<std::string> keys;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(stored[i].id, std::to_string(i + 1)) << "ids go on without a gap";
            EXPECT_EQ(stored[i].objKey, "0.0.0.1 /account " + std::to_string(i + 1))
                << "each event once, in input order";
            keys.insert(stored[i].objKey);
        }
        EXPECT_EQ(keys.size(), stored.size());
    }
}

} // namespace
} // namespace qv::test

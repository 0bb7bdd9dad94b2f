/*
 * Drives qvevents and cmhost hosts against one event store, whose backend the test parameter
 * picks. A test fills the store either with direct SQL through seed or with real hosts through
 * runHosts, then reads it back with run and turns the output into ids with jsonIds. On PostgreSQL
 * both programs take their credentials from backend_, the tool by environment and the hosts by
 * configuration.
 */
#include "reader_fixture.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "database.h"

namespace qvtest {

namespace {

const std::string kClerk = "0.0.0.1 /user/clerk 2 1";
const std::string kRule =
    "/event/customer | C | 1100 | 40 | 40 exists | account.create | 2 | host\n";
// The module's configured password when the store needs none.
const std::string kUnusedPassword = "Pw-reader-5ecret-77";

} // namespace

std::map<std::string, std::string> ReaderTest::toolEnv() const {
    if (GetParam() != "postgresql") return {};
    return {{"PGUSER", backend_->user()}, {"PGPASSWORD", backend_->password()}};
}

ProcessResult ReaderTest::run(const std::vector<std::string>& args) {
    ProcessResult r = runTool(args, toolEnv());
    expectPasswordKept(r);
    return r;
}

void ReaderTest::expectPasswordKept(const ProcessResult& r) const {
    std::string password = backend_->password();
    // A very short password could turn up in ordinary output by chance, so the search is skipped
    // for it.
    if (password.size() < 6) return;
    EXPECT_EQ(r.out.find(password), std::string::npos) << "the password reached standard output";
    EXPECT_EQ(r.err.find(password), std::string::npos) << "the password reached standard error";
}

void ReaderTest::seed(std::int64_t count) {
    // Connecting creates the tables that the SQL below fills; the rows themselves are written
    // through backend_, after this connection is closed.
    ASSERT_EQ(connect(), 1);
    database_disconnect();
    std::string n = std::to_string(count);
    // The recursion begins with row 1, so count must be at least 1. A count of 3 gives ids 1, 2
    // and 3, and the counter then stands at 4.
    backend_->query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    n +
                    ") INSERT INTO QUORVANE_EVENTS (EVENT_ID, OBJ_NAME, COMMENT, CREATED_AT)"
                    " SELECT i, 'account', 'seed ' || i, '2026-12-22T01:02:03.000000Z' FROM n");
    backend_->query("UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = " +
                    std::to_string(count + 1));
}

void ReaderTest::freshStore() {
    database_disconnect();
    backend_->tearDown();
    backend_->setUp();
}

void ReaderTest::runHosts(int hosts, int each, const std::function<void()>& meanwhile) {
    std::string flists;
    for (int i = 0; i < each; ++i)
        flists += qv::test::eventFlist("/event/customer", kClerk, 1100, {1}, 0);
    bool postgres = GetParam() == "postgresql";
    std::string config = qv::test::defaultConfig(postgres ? backend_->password() : kUnusedPassword,
                                                 "0.0.0.1 /user/quorvane 99", 1);
    if (postgres) config.replace(config.find("qvuser"), 6, backend_->user());

    // The deployments all exist and results has its full size before the first thread starts, so
    // neither vector moves while threads index into it. Each thread writes only its own slot, read
    // after the joins.
    std::vector<std::unique_ptr<qv::test::Deployment>> deployments;
    std::vector<qv::test::RunResult> results(static_cast<std::size_t>(hosts));
    std::vector<std::thread> threads;
    for (int h = 0; h < hosts; ++h) {
        auto d = std::make_unique<qv::test::Deployment>();
        d->env["QV_EVENT_STORE"] = std::getenv("QV_EVENT_STORE");
        d->settings(kRule, config);
        deployments.push_back(std::move(d));
    }
    for (int h = 0; h < hosts; ++h) {
        threads.emplace_back([&, h] { results[h] = deployments[h]->run(flists); });
    }
    meanwhile();
    for (std::thread& t : threads) t.join();
    for (const qv::test::RunResult& r : results) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("database:"), std::string::npos) << r.err;
    }
}

std::vector<std::int64_t> jsonIds(const std::string& out) {
    std::vector<std::int64_t> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, a malformed line parses to a discarded value, which is not an
        // object; a missing event_id reads as null and is refused too.
        nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (!object.is_object() || !object["event_id"].is_number_integer()) {
            ADD_FAILURE() << "not an event object: " << line;
            continue;
        }
        ids.push_back(object["event_id"].get<std::int64_t>());
    }
    return ids;
}

} // namespace qvtest

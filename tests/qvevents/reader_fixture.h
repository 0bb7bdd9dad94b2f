// reader_fixture.h - a fresh store on one backend, qvevents runs against
// it, and cmhost hosts writing into it at the same time.
#ifndef QV_TESTS_READER_FIXTURE_H
#define QV_TESTS_READER_FIXTURE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "store_fixture.h"
#include "qvevents_command.h"

namespace qvtest {

class ReaderTest : public storetest::StoreTest, public ::testing::WithParamInterface<std::string> {
  protected:
    ReaderTest() : StoreTest(GetParam()) {}

    // The environment qvevents runs with: PostgreSQL credentials come
    // through libpq's own variables.
    std::map<std::string, std::string> toolEnv() const;
    // Runs qvevents to the end; also checks that the backend's password
    // reached none of its output.
    ProcessResult run(const std::vector<std::string>& args);
    void expectPasswordKept(const ProcessResult& r) const;

    // Creates the schema and stores events 1..count directly (comment
    // "seed ID"), the counter then count + 1.
    void seed(std::int64_t count);
    // Drops the store and makes a new, empty one (no schema yet).
    void freshStore();

    // Runs hosts cmhost processes at once, each storing each events, and
    // calls meanwhile while they run. Expects every host to end cleanly.
    void runHosts(int hosts, int each, const std::function<void()>& meanwhile);
};

// The ids of a JSON Lines output, in output order; fails the test on a line
// that is not a JSON object with a numeric event_id.
std::vector<std::int64_t> jsonIds(const std::string& out);

} // namespace qvtest

#endif

// store_fixture.h - what the event store tests share: a fresh store on each
// backend, direct SQL on it, writer processes, and captured standard error.
#ifndef QV_TESTS_STORE_FIXTURE_H
#define QV_TESTS_STORE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace storetest {

using Row = std::vector<std::string>; // a NULL cell reads "<null>"

// One backend under test. setUp makes an empty store of its own and points
// QV_EVENT_STORE at it; query runs SQL on it directly, beside the library.
class Backend {
  public:
    virtual ~Backend() = default;
    // False (with the reason) when this backend cannot run here.
    virtual bool available(std::string& why) const = 0;
    virtual void setUp() = 0;
    virtual void tearDown() = 0;
    virtual std::string user() const { return ""; }
    virtual std::string password() const { return ""; }
    virtual std::vector<Row> query(const std::string& sql) = 0;
    // Widens the counter column so that it can hold an id of 60 digits, and
    // stores one.
    virtual void setOversizeCounter() = 0;

    std::vector<std::int64_t> ids();
    std::int64_t counter();
    Row event(std::int64_t id); // OBJ_NAME .. CREATED_AT
};

std::unique_ptr<Backend> makeBackend(const std::string& name);

// Standard error of this process, captured into a file while alive.
struct StderrCapture : qv::test::OutputCapture {
    StderrCapture() : OutputCapture(STDERR_FILENO) {}
};

// A store_writer process.
struct Writer {
    pid_t pid = -1;
    int out = -1; // its standard output, for the hold modes
};
Writer startWriter(const std::string& mode, const std::string& count = "");
// Waits for the writer; returns its exit status (-signal when killed).
int waitWriter(Writer& writer);
// Starts `writers` writers of `mode` at once and waits for them all, each
// expected to end with status 0.
void runWriters(int writers, const std::string& mode);
// Reads the line a holding writer prints (the id it holds).
std::string readLine(const Writer& writer);

// One whole event through the library; returns the id it got, "" on a
// failure.
std::string storeEvent(const char* comment = "test event");

// A fixture over one backend.
class StoreTest : public ::testing::Test {
  protected:
    explicit StoreTest(const std::string& backend) : backendName_(backend) {}
    void SetUp() override;
    void TearDown() override;
    int connect();
    // ids 1..n
    static std::vector<std::int64_t> sequence(std::int64_t n);

    std::string backendName_;
    std::unique_ptr<Backend> backend_;
};

} // namespace storetest

#endif

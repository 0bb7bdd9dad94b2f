// What only the SQLite store does: its file, its default place, its
// in-memory form.
#include <unistd.h>

#include <filesystem>

#include "database.h"
#include "store_fixture.h"

namespace storetest {
namespace {

namespace fs = std::filesystem;

class SqliteOnly : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-sqlite-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        database_disconnect();
        ::unsetenv("QV_EVENT_STORE");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST_F(SqliteOnly, AStoreInAMissingFolderFailsUntilTheFolderExists) {
    fs::path folder = dir_ / "not-yet";
    ::setenv("QV_EVENT_STORE", ("sqlite:" + (folder / "events.db").string()).c_str(), 1);
    {
        StderrCapture err;
        EXPECT_EQ(database_connect("user", "pw"), 0);
        char id[DATABASE_EVENT_ID_SIZE];
        EXPECT_EQ(database_getEventId(id), 0) << "the read tries to connect again, and fails";
        EXPECT_EQ(database_incrementEventId(), 0);
        std::vector<std::string> lines = err.lines();
        ASSERT_EQ(lines.size(), 3u) << err.text();
        for (const std::string& line : lines) EXPECT_EQ(line.rfind("database: ", 0), 0u) << line;
        EXPECT_NE(lines[0].find("not-yet/events.db"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
    }
    fs::create_directory(folder);
    EXPECT_EQ(storeEvent(), "1");
    EXPECT_EQ(storeEvent(), "2");
    EXPECT_TRUE(fs::exists(folder / "events.db"));
}

TEST_F(SqliteOnly, TheDefaultStoreIsAFileInTheWorkingDirectory) {
    ::unsetenv("QV_EVENT_STORE");
    fs::path before = fs::current_path();
    fs::current_path(dir_);
    EXPECT_EQ(database_connect("", ""), 1);
    EXPECT_EQ(storeEvent(), "1");
    database_disconnect();
    fs::current_path(before);
    EXPECT_TRUE(fs::exists(dir_ / "quorvane_events.db"));
}

TEST_F(SqliteOnly, AnInMemoryStoreCountsFromOne) {
    ::setenv("QV_EVENT_STORE", "sqlite::memory:", 1);
    ASSERT_EQ(database_connect("", ""), 1);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(storeEvent(), std::to_string(i));
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SqliteOnly, ARefusedStoreNameFailsInOneLine) {
    ::setenv("QV_EVENT_STORE", "sqlite:", 1);
    StderrCapture err;
    EXPECT_EQ(database_connect("", ""), 0);
    std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("QV_EVENT_STORE"), std::string::npos) << lines[0];
}

} // namespace
} // namespace storetest

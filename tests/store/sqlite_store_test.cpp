// What only the SQLite store does: its file, its default place, its
// in-memory form.
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "database.h"
#include "scratch_dir.h"
#include "store_fixture.h"

namespace storetest {
namespace {

namespace fs = std::filesystem;

class SqliteOnly : public ::testing::Test {
  protected:
    void TearDown() override {
        database_disconnect();
        ::unsetenv("QV_EVENT_STORE");
    }
    qv::test::ScratchDir scratch_{"qv-sqlite"};
    fs::path dir_{scratch_.dir()};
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

// Hosts that start together on a new store race to switch its file to
// WAL. One that finds the file's write lock taken (here another connection
// holds it for 300 ms) waits for it, as for any busy lock, instead of
// failing its connect and its first events.
TEST_F(SqliteOnly, ANewStoreWhoseLockIsTakenIsWaitedFor) {
    const fs::path store = dir_ / "events.db";
    ::setenv("QV_EVENT_STORE", ("sqlite:" + store.string()).c_str(), 1);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    StderrCapture err;
    EXPECT_EQ(database_connect("", ""), 1) << err.text();
    release.join();
    sqlite3_close(other);
    EXPECT_EQ(storeEvent(), "1");
}

// A file renamed over the store, or its log deleted, under a running
// writer: the next commit fails (it would go into files nobody reads), and
// the event after it opens the store anew.
TEST_F(SqliteOnly, AStoreFileReplacedOrALogDeletedFailsTheNextCommit) {
    const fs::path store = dir_ / "events.db";
    ::setenv("QV_EVENT_STORE", ("sqlite:" + store.string()).c_str(), 1);
    struct Case {
        const char* why;
        void (*spoil)(const fs::path& store, const fs::path& dir);
        const char* said;
        // The id the event after the failure gets: event 1 survives, as the
        // old log still lies beside the copy, or the closing connection
        // wrote its deleted log back into the file.
        const char* next;
    };
    const Case cases[] = {
        {"renamed over",
         [](const fs::path& s, const fs::path& d) {
             fs::copy_file(s, d / "other.db");
             fs::rename(d / "other.db", s);
         },
         "events.db\" was replaced or removed while in use", "2"},
        {"log deleted", [](const fs::path& s, const fs::path&) { fs::remove(s.string() + "-wal"); },
         "events.db-wal\" was removed or replaced while in use", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        database_disconnect();
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store.string() + suffix);
        ASSERT_EQ(database_connect("", ""), 1);
        ASSERT_EQ(storeEvent(), "1");
        c.spoil(store, dir_);
        {
            StderrCapture err;
            EXPECT_EQ(storeEvent(), "");
            std::vector<std::string> lines = err.lines();
            ASSERT_EQ(lines.size(), 1u) << err.text();
            EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("opened anew at the next event"), std::string::npos)
                << lines[0];
        }
        EXPECT_EQ(storeEvent(), c.next) << "the store at the path, opened anew";
    }
}

// A store file renamed away under a running writer is not made anew at the
// path: a new store would hand out ids 1, 2, ... again, which a reader that
// kept its last id would skip. The writer fails until the file is back, and
// then goes on with the next id.
TEST_F(SqliteOnly, AStoreFileRemovedUnderAWriterIsNotMadeAnew) {
    const fs::path store = dir_ / "events.db";
    ::setenv("QV_EVENT_STORE", ("sqlite:" + store.string()).c_str(), 1);
    ASSERT_EQ(database_connect("", ""), 1);
    ASSERT_EQ(storeEvent(), "1");
    database_disconnect();
    ASSERT_EQ(database_connect("", ""), 1);
    ASSERT_EQ(storeEvent(), "2");
    for (const char* suffix : {"", "-wal", "-shm"})
        if (fs::exists(store.string() + suffix))
            fs::rename(store.string() + suffix, dir_ / (std::string("away.db") + suffix));
    EXPECT_EQ(storeEvent(), "") << "the commit into the renamed file";
    {
        StderrCapture err;
        EXPECT_EQ(storeEvent(), "");
        EXPECT_NE(err.text().find("is gone; no new store is made in its place"), std::string::npos)
            << err.text();
    }
    EXPECT_FALSE(fs::exists(store)) << "no new store file at the path";
    for (const char* suffix : {"", "-wal", "-shm"})
        if (fs::exists(dir_ / (std::string("away.db") + suffix)))
            fs::rename(dir_ / (std::string("away.db") + suffix), store.string() + suffix);
    EXPECT_EQ(storeEvent(), "3") << "the restored store goes on where it stopped";
}

// The write-ahead log is given its full size when the store opens, so that
// commits write over it rather than grow it. A writer that dies without
// closing leaves its frames before that zero tail; the next process finds
// every event it committed.
TEST_F(SqliteOnly, TheLogIsSizedAheadAndAWriterThatDiedLosesNoEvent) {
    const fs::path store = dir_ / "events.db";
    const fs::path log = store.string() + "-wal";
    ::setenv("QV_EVENT_STORE", ("sqlite:" + store.string()).c_str(), 1);
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool stored = database_connect("", "") == 1 && storeEvent() == "1" && storeEvent() == "2" &&
                      storeEvent() == "3";
        ::_exit(stored ? 0 : 1); // no close: the log stays as the commits left it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fs::exists(log));
    EXPECT_GT(fs::file_size(log), 4'000'000u) << "sized for a thousand frames of 4 KiB pages";
    ASSERT_EQ(database_connect("", ""), 1);
    EXPECT_EQ(storeEvent(), "4");
    EXPECT_GT(fs::file_size(log), 4'000'000u) << "a log of full size is left as it is";
}

// The page size of the file at path, read beside the library.
int pageSize(const fs::path& path) {
    sqlite3* db = nullptr;
    int bytes = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, "PRAGMA page_size",
            [](void* out, int, char** values, char**) {
                *static_cast<int*>(out) = std::atoi(values[0]);
                return 0;
            },
            &bytes, nullptr);
    }
    sqlite3_close(db);
    return bytes;
}

// A new store file gets 4 KiB pages; a store made with smaller pages keeps
// them, takes events as before, and its log is sized for its own pages.
TEST_F(SqliteOnly, NewStoresHave4KiBPagesAndAStoreThatExistsKeepsItsOwn) {
    const fs::path fresh = dir_ / "new.db";
    ::setenv("QV_EVENT_STORE", ("sqlite:" + fresh.string()).c_str(), 1);
    ASSERT_EQ(storeEvent(), "1");
    EXPECT_EQ(pageSize(fresh), 4096);
    database_disconnect();

    const fs::path older = dir_ / "older.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA page_size=1024; PRAGMA journal_mode=WAL;"
                           "CREATE TABLE QUORVANE_EVENTS (EVENT_ID INTEGER PRIMARY KEY,"
                           " OBJ_NAME TEXT, OBJ_KEY TEXT, OBJ_VERB TEXT, PRIORITY TEXT,"
                           " COMMENT TEXT, CREATED_AT TEXT);"
                           "CREATE TABLE QUORVANE_CURRENT_EVENT_ID"
                           " (CURRENT_EVENT_ID INTEGER NOT NULL);"
                           "INSERT INTO QUORVANE_CURRENT_EVENT_ID VALUES (7);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ::setenv("QV_EVENT_STORE", ("sqlite:" + older.string()).c_str(), 1);
    EXPECT_EQ(storeEvent(), "7");
    EXPECT_EQ(storeEvent(), "8");
    EXPECT_EQ(pageSize(older), 1024);
    const auto logBytes = fs::file_size(older.string() + "-wal");
    EXPECT_GT(logBytes, 1'000'000u) << "sized for a thousand frames of its 1 KiB pages";
    EXPECT_LT(logBytes, 2'000'000u) << "and not for pages it does not have";
}

// A new store's files are not readable by others: the owner writes, the
// group reads; a stricter umask takes the group's reading away too. A store
// file that exists keeps its mode.
TEST_F(SqliteOnly, NewStoreFilesAreReadableByOwnerAndGroupAtMost) {
    struct Case {
        mode_t umask;
        fs::perms expected;
    };
    const fs::perms ownerRw = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {{022, ownerRw | fs::perms::group_read}, {077, ownerRw}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        const fs::path store = dir_ / ("umask" + std::to_string(c.umask) + ".db");
        ::setenv("QV_EVENT_STORE", ("sqlite:" + store.string()).c_str(), 1);
        mode_t before = ::umask(c.umask);
        EXPECT_EQ(storeEvent(), "1");
        ::umask(before);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::path file = store.string() + suffix;
            ASSERT_TRUE(fs::exists(file)) << file;
            EXPECT_EQ(fs::status(file).permissions(), c.expected) << file;
        }
        database_disconnect();
    }
    const fs::path shared = dir_ / "shared.db";
    {
        std::ofstream make(shared);
    }
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::others_read);
    ::setenv("QV_EVENT_STORE", ("sqlite:" + shared.string()).c_str(), 1);
    EXPECT_EQ(storeEvent(), "1");
    EXPECT_EQ(fs::status(shared).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The refusals of the file system are named with their own reason. The
// tests run as root, who may write anywhere: the folder's refusal is shown
// to a child that runs as nobody, the read-only file system through a
// read-only bind mount.
TEST_F(SqliteOnly, AFolderThatRefusesTheLogIsNamedWithItsReason) {
    const fs::path folder = dir_ / "store";
    fs::create_directory(folder);
    const fs::path store = folder / "events.db";
    ::setenv("QV_EVENT_STORE", ("sqlite:" + store.string()).c_str(), 1);
    ASSERT_EQ(database_connect("", ""), 1);
    ASSERT_EQ(storeEvent(), "1");
    database_disconnect(); // the -wal and -shm files go with the last connection
    ASSERT_FALSE(fs::exists(store.string() + "-wal"));
    fs::permissions(store, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                              fs::perms::others_exec));
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const std::string folderNamed = "the folder \"" + folder.string() + "\"";
    if (::geteuid() == 0) {
        StderrCapture err;
        std::fflush(nullptr);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            constexpr uid_t kNobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0) {
                ::_exit(3);
            }
            ::_exit(database_connect("", "") == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err.text();
        std::vector<std::string> lines = err.lines();
        ASSERT_EQ(lines.size(), 1u) << err.text();
        EXPECT_NE(lines[0].find(folderNamed), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Permission denied"), std::string::npos) << lines[0];
    }
    qv::test::Command bind{
        "mount", {"--bind", "-o", "ro", folder.string(), folder.string()}, {}, {}, "", ""};
    if (qv::test::runProcess(bind).status != 0) GTEST_SKIP() << "no read-only bind mount here";
    StderrCapture err;
    EXPECT_EQ(database_connect("", ""), 0);
    std::string text = err.text();
    qv::test::runProcess({"umount", {folder.string()}, {}, {}, "", ""});
    EXPECT_NE(text.find("Read-only file system"), std::string::npos) << text;
}

// An address of another kind creates nothing, and shows no password.
TEST_F(SqliteOnly, AnUnknownSchemeCreatesNothing) {
    fs::path before = fs::current_path();
    fs::current_path(dir_);
    for (const char* address : {"mysql://qv:Secret-1@db/events", "postgresq://qv:Secret-1@db/e",
                                "pasword=Secret-1 host=db"}) {
        SCOPED_TRACE(address);
        ::setenv("QV_EVENT_STORE", address, 1);
        StderrCapture err;
        EXPECT_EQ(database_connect("", ""), 0);
        EXPECT_EQ(err.lines().size(), 1u) << err.text();
        EXPECT_EQ(err.text().find("Secret-1"), std::string::npos) << err.text();
    }
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(dir_));
}

} // namespace
} // namespace storetest

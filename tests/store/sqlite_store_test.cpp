// What only the SQLite store does: its file, its default place, its
// in-memory form.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "database.h"
#include "scratch_dir.h"
#include "sqlite_files.h"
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
    // A store file and its log in dir_, noted by files (which looks only at
    // which files they are, not into them).
    void noteStoreFiles(qv::db::StoreFiles& files) {
        std::ofstream(dir_ / "s.db") << "store";
        std::ofstream(dir_ / "s.db-wal") << "log";
        std::string error;
        ASSERT_TRUE(files.record(dir_ / "s.db", dir_ / "s.db-wal", error)) << error;
    }

    qv::test::ScratchDir scratch_{"qv-sqlite"};
    fs::path dir_{scratch_.dir()};
};

// Rows of sql run on the store file at path, beside the library.
std::vector<Row> query(const fs::path& path, const char* sql) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_exec(
            db, sql,
            [](void* out, int n, char** values, char**) {
                Row row;
                for (int i = 0; i < n; ++i) row.emplace_back(values[i] != nullptr ? values[i] : "");
                static_cast<std::vector<Row>*>(out)->push_back(row);
                return 0;
            },
            &rows, nullptr);
    }
    sqlite3_close(db);
    return rows;
}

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
    // The holder's own commit may meet the waiter's brief shared lock: it
    // waits for it too, as every writer of the store does.
    sqlite3_busy_timeout(other, 10000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    int released = SQLITE_ERROR;
    std::thread release([other, &released] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    StderrCapture err;
    EXPECT_EQ(database_connect("", ""), 1) << err.text();
    release.join();
    EXPECT_EQ(released, SQLITE_OK) << "the holder could not let its lock go";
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

// A consistent copy of the store at path, taken as an operator would with
// SQLite's backup, inside a read transaction. With over, the copy is
// renamed over the store before that transaction ends, which keeps
// checkpoints from copying newer frames of the log into the replaced file
// meanwhile; the log stays beside the copy.
void copyStore(const fs::path& store, const fs::path& copy, bool over) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    // This connection must not copy the log into the replaced file itself.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db, 10000);
    ASSERT_EQ(
        sqlite3_exec(db, "BEGIN; SELECT count(*) FROM QUORVANE_EVENTS", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3* out = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &out), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(out, "main", db, "main");
    ASSERT_NE(backup, nullptr) << sqlite3_errmsg(out);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    sqlite3_backup_finish(backup);
    sqlite3_close(out);
    if (over) fs::rename(copy, store);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void renameACopyOver(const fs::path& store) {
    copyStore(store, store.string() + ".copy", true);
}

void deleteTheLog(const fs::path& store) {
    fs::remove(store.string() + "-wal");
}

// A file system that does what an operator might at the worst moment: the
// default file system of this process's SQLite, wrapped, runs an action at
// the flush of the first commit that writes the log's 1000th frame (the
// commit that also copies the log into the store file), between the
// store's look at its files before the commit and the commit's end.
class MidCommit {
  public:
    explicit MidCommit(std::function<void()> action) : action_(std::move(action)) {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "qv-mid-commit";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~MidCommit() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    bool done() const { return done_; }

  private:
    struct File {
        sqlite3_file base;
        MidCommit* owner;
        bool log;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags,
                    int* outFlags) {
        auto* self = static_cast<MidCommit*>(vfs->pAppData);
        File* wrapped = file(f);
        wrapped->owner = self;
        wrapped->log = (flags & SQLITE_OPEN_WAL) != 0;
        int rc = self->real_->xOpen(self->real_, name, wrapped->real(), flags, outFlags);
        wrapped->base.pMethods = wrapped->real()->pMethods != nullptr ? methods() : nullptr;
        return rc;
    }

    static const sqlite3_io_methods* methods();
    static constexpr long long kFrameBytes = 24 + 4096;

    std::function<void()> action_;
    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    bool armed_ = false;
    bool done_ = false;
};

// Every method goes to the real file; the log's writes and flushes are
// watched.
const sqlite3_io_methods* MidCommit::methods() {
    static const sqlite3_io_methods kMethods = {
        3,
        [](sqlite3_file* f) { return file(f)->real()->pMethods->xClose(file(f)->real()); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
            return file(f)->real()->pMethods->xRead(file(f)->real(), b, n, at);
        },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
            File* w = file(f);
            if (w->log && at >= 32 + 999 * kFrameBytes) w->owner->armed_ = !w->owner->done_;
            return w->real()->pMethods->xWrite(w->real(), b, n, at);
        },
        [](sqlite3_file* f, sqlite3_int64 size) {
            return file(f)->real()->pMethods->xTruncate(file(f)->real(), size);
        },
        [](sqlite3_file* f, int flags) {
            File* w = file(f);
            if (w->log && w->owner->armed_) {
                w->owner->armed_ = false;
                w->owner->done_ = true;
                w->owner->action_();
            }
            return w->real()->pMethods->xSync(w->real(), flags);
        },
        [](sqlite3_file* f, sqlite3_int64* size) {
            return file(f)->real()->pMethods->xFileSize(file(f)->real(), size);
        },
        [](sqlite3_file* f, int lock) {
            return file(f)->real()->pMethods->xLock(file(f)->real(), lock);
        },
        [](sqlite3_file* f, int lock) {
            return file(f)->real()->pMethods->xUnlock(file(f)->real(), lock);
        },
        [](sqlite3_file* f, int* out) {
            return file(f)->real()->pMethods->xCheckReservedLock(file(f)->real(), out);
        },
        [](sqlite3_file* f, int op, void* arg) {
            return file(f)->real()->pMethods->xFileControl(file(f)->real(), op, arg);
        },
        [](sqlite3_file* f) { return file(f)->real()->pMethods->xSectorSize(file(f)->real()); },
        [](sqlite3_file* f) {
            return file(f)->real()->pMethods->xDeviceCharacteristics(file(f)->real());
        },
        [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            return file(f)->real()->pMethods->xShmMap(file(f)->real(), region, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
            return file(f)->real()->pMethods->xShmLock(file(f)->real(), offset, n, flags);
        },
        [](sqlite3_file* f) { file(f)->real()->pMethods->xShmBarrier(file(f)->real()); },
        [](sqlite3_file* f, int remove) {
            return file(f)->real()->pMethods->xShmUnmap(file(f)->real(), remove);
        },
        [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
            return file(f)->real()->pMethods->xFetch(file(f)->real(), at, n, out);
        },
        [](sqlite3_file* f, sqlite3_int64 at, void* p) {
            return file(f)->real()->pMethods->xUnfetch(file(f)->real(), at, p);
        },
    };
    return &kMethods;
}

// A copy of the store renamed over it during the commit that would copy the
// log into the store file: that event is not counted as stored, the log is
// not copied into the replaced file (which would take every event since the
// copy out of the log the store at the path reads), and every event told
// stored is in the store at the path, whose ids go on without repeating.
TEST_F(SqliteOnly, AFileRenamedOverDuringACommitLosesNoEventToldStored) {
    const fs::path store = dir_ / "events.db";
    const fs::path copy = dir_ / "copy.db";
    ::setenv("QV_EVENT_STORE", ("sqlite:" + store.string()).c_str(), 1);
    MidCommit operatorActs([&] { fs::rename(copy, store); });
    for (int i = 1; i <= 100; ++i) ASSERT_EQ(storeEvent(), std::to_string(i));
    copyStore(store, copy, false);
    // Another host that has the store open, idle, keeps the log's shared
    // index as the writing host leaves it.
    Writer idle = startWriter("hold-open");
    ASSERT_EQ(readLine(idle), "open");
    std::vector<std::string> told;
    std::string failure;
    for (int i = 0; i < 600; ++i) {
        StderrCapture err;
        std::string id = storeEvent();
        if (!id.empty()) {
            told.push_back(id);
        } else if (failure.empty()) {
            failure = err.text();
        }
    }
    ::kill(idle.pid, SIGKILL);
    waitWriter(idle);
    ASSERT_TRUE(operatorActs.done());
    EXPECT_NE(failure.find("events.db\" was replaced or removed while in use during the event's "
                           "commit"),
              std::string::npos)
        << failure;
    database_disconnect();
    std::set<std::string> found;
    for (const Row& row : query(store, "SELECT EVENT_ID FROM QUORVANE_EVENTS")) {
        found.insert(row.at(0));
    }
    std::size_t missing = 0;
    for (const std::string& id : told) missing += found.count(id) == 1 ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "of " << told.size() << " events told stored";
    EXPECT_EQ(std::set<std::string>(told.begin(), told.end()).size(), told.size())
        << "an id was told to two events";
}

// Three hosts write while an operator renames a copy over the store file,
// or deletes its log, three times: every event a host was told was stored
// is in the store that readers find at the path, under the id the host was
// given, and no id was given to two events. (The events in flight at each
// moment may fail; the hosts go on with the store at the path.)
TEST_F(SqliteOnly, EventsToldStoredSurviveFilesReplacedUnderSeveralHosts) {
    constexpr int kHosts = 3;
    constexpr int kAttacks = 3;
    struct Case {
        const char* why;
        void (*attack)(const fs::path& store);
    };
    const Case cases[] = {{"a copy renamed over the store file", renameACopyOver},
                          {"the log deleted", deleteTheLog}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path folder = dir_ / (c.attack == renameACopyOver ? "renamed" : "deleted");
        fs::create_directory(folder);
        const fs::path store = folder / "events.db";
        ::setenv("QV_EVENT_STORE", ("sqlite:" + store.string()).c_str(), 1);
        ASSERT_EQ(storeEvent("before the hosts"), "1");
        database_disconnect();
        std::vector<Writer> hosts;
        for (int i = 0; i < kHosts; ++i) hosts.push_back(startWriter("report", "700"));
        for (int i = 0; i < kAttacks; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            c.attack(store);
        }
        std::map<std::string, std::string> told; // comment -> id told stored
        std::multiset<std::string> toldIds;
        std::size_t failed = 0;
        for (Writer& host : hosts) {
            const std::string pid = std::to_string(host.pid);
            for (std::string line = readLine(host); !line.empty(); line = readLine(host)) {
                std::istringstream words(line);
                std::string seq, outcome, id;
                words >> seq >> outcome >> id;
                if (outcome == "stored") {
                    told["writer " + pid + " " + seq] = id;
                    toldIds.insert(id);
                } else {
                    ++failed;
                }
            }
            EXPECT_EQ(waitWriter(host), 0);
        }
        std::map<std::string, std::string> found; // comment -> id in the store
        for (const Row& row : query(store, "SELECT COMMENT, EVENT_ID FROM QUORVANE_EVENTS")) {
            found[row.at(0)] = row.at(1);
        }
        EXPECT_EQ(query(store, "PRAGMA integrity_check"), std::vector<Row>{{"ok"}});
        std::size_t lost = 0;
        for (const auto& [comment, id] : told) {
            auto it = found.find(comment);
            if (it == found.end() || it->second != id) ++lost;
            EXPECT_TRUE(it != found.end() && it->second == id) << comment << " told id " << id;
        }
        std::set<std::string> distinct(toldIds.begin(), toldIds.end());
        EXPECT_EQ(distinct.size(), toldIds.size()) << "an id was told to two events";
        EXPECT_EQ(lost, 0u);
        EXPECT_GT(told.size(), 0u);
        std::fprintf(stderr, "%s: %zu told stored, %zu failed, %zu lost\n", c.why, told.size(),
                     failed, lost);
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

// A store whose folder is moved away under a running writer: the next
// commit fails, as the file at the path is not the one written; with the
// folder back, the writer goes on with the next id.
TEST_F(SqliteOnly, AStoreWhoseFolderIsMovedAwayFailsTheNextCommit) {
    const fs::path live = dir_ / "live";
    fs::create_directory(live);
    ::setenv("QV_EVENT_STORE", ("sqlite:" + (live / "events.db").string()).c_str(), 1);
    ASSERT_EQ(storeEvent(), "1");
    fs::rename(live, dir_ / "away");
    {
        StderrCapture err;
        EXPECT_EQ(storeEvent(), "");
        EXPECT_NE(err.text().find("events.db\" was replaced or removed while in use"),
                  std::string::npos)
            << err.text();
    }
    fs::rename(dir_ / "away", live);
    EXPECT_EQ(storeEvent(), "2");
}

using qv::db::StoreFiles;

// StoreFiles' looks at a store file and its log, watched by the kernel
// (paths without a symbolic link) and looked up at every look (through a
// linked folder). The look after a commit tells a file deleted or renamed
// over from its link count alone, unwatched; watched, it tells a move too.
// A change leaves no later look quiet; a link added or a mode changed is
// no change, and the watches, set up afresh, catch a move after it.
TEST_F(SqliteOnly, StoreFilesTellEveryChangeWatchedOrNot) {
    using Change = StoreFiles::Change;
    struct Case {
        const char* why;
        void (*act)(const fs::path& live, const fs::path& dir);
        Change change;
        bool linkCountTells;
    };
    const Case cases[] = {
        {"a file renamed over the store file",
         [](const fs::path& live, const fs::path& dir) {
             std::ofstream(dir / "other.db") << "other";
             fs::rename(dir / "other.db", live / "s.db");
         },
         Change::StoreFile, true},
        {"the log deleted",
         [](const fs::path& live, const fs::path&) { fs::remove(live / "s.db-wal"); }, Change::Log,
         true},
        {"the store file moved away",
         [](const fs::path& live, const fs::path& dir) {
             fs::rename(live / "s.db", dir / "away.db");
         },
         Change::StoreFile, false},
        {"the folder moved away",
         [](const fs::path& live, const fs::path& dir) { fs::rename(live, dir / "away"); },
         Change::StoreFile, false},
        {"a link added",
         [](const fs::path& live, const fs::path& dir) {
             fs::create_hard_link(live / "s.db", dir / "second.db");
         },
         Change::None, false},
        {"the folder's mode changed",
         [](const fs::path& live, const fs::path&) {
             fs::permissions(live,
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         },
         Change::None, false},
    };
    for (bool throughLink : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.why) + (throughLink ? ", through a link" : ", watched"));
            qv::test::ScratchDir scratch("qv-files");
            const fs::path dir = scratch.dir();
            const fs::path live = dir / "live";
            fs::create_directory(live);
            std::ofstream(live / "s.db") << "store";
            std::ofstream(live / "s.db-wal") << "log";
            fs::create_directory_symlink(live, dir / "link");
            const fs::path folder = throughLink ? dir / "link" : live;
            StoreFiles files(0);
            std::string error;
            ASSERT_TRUE(files.record(folder / "s.db", folder / "s.db-wal", error)) << error;
            EXPECT_EQ(files.watched(), !throughLink);
            EXPECT_EQ(files.unlinked(error), Change::None);
            EXPECT_EQ(files.changed(error), Change::None);
            c.act(live, dir);
            bool afterTells = !throughLink || c.linkCountTells;
            EXPECT_EQ(files.unlinked(error), afterTells ? c.change : Change::None) << error;
            EXPECT_EQ(files.changed(error), c.change) << error;
            EXPECT_EQ(files.changed(error), c.change) << "the second look";
            if (c.change != Change::None) continue;
            EXPECT_EQ(files.watched(), !throughLink) << "watched afresh";
            fs::rename(live / "s.db-wal", dir / "away.db-wal");
            EXPECT_EQ(files.unlinked(error), throughLink ? Change::None : Change::Log);
            EXPECT_EQ(files.changed(error), Change::Log);
        }
    }
}

// Watches belong to the process that set them up: a child after fork()
// looks at the files in full (a poll of the shared mount table would take
// the parent's event), and the parent's watches still report.
TEST_F(SqliteOnly, AChildAfterForkLooksAtTheStoreFilesInFull) {
    StoreFiles files(0);
    ASSERT_NO_FATAL_FAILURE(noteStoreFiles(files));
    std::string error;
    ASSERT_TRUE(files.watched());
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool full = !files.watched() && files.changed(error) == StoreFiles::Change::None;
        fs::rename(dir_ / "s.db", dir_ / "away.db");
        full = full && files.changed(error) == StoreFiles::Change::StoreFile;
        ::_exit(full ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(files.watched());
    EXPECT_EQ(files.changed(error), StoreFiles::Change::StoreFile);
}

// A connection sets the watches up at its Nth look before a commit, and
// makes that look in full: a file moved away before it is caught then, and
// one moved away after it by the watches.
TEST_F(SqliteOnly, TheWatchesComeAtTheirLookAndThatLookIsMadeInFull) {
    std::string error;
    for (bool moveBefore : {true, false}) {
        StoreFiles files(3);
        ASSERT_NO_FATAL_FAILURE(noteStoreFiles(files));
        EXPECT_EQ(files.changed(error), StoreFiles::Change::None);
        EXPECT_EQ(files.changed(error), StoreFiles::Change::None);
        EXPECT_FALSE(files.watched());
        if (moveBefore) fs::rename(dir_ / "s.db", dir_ / "away.db");
        EXPECT_EQ(files.changed(error),
                  moveBefore ? StoreFiles::Change::StoreFile : StoreFiles::Change::None);
        EXPECT_EQ(files.watched(), !moveBefore);
        if (!moveBefore) {
            fs::rename(dir_ / "s.db", dir_ / "away.db");
            EXPECT_EQ(files.unlinked(error), StoreFiles::Change::StoreFile) << "watched";
        }
        fs::rename(dir_ / "away.db", dir_ / "s.db");
    }
}

// A closing connection takes its watches down ahead of their instance's
// close: every look after that is made in full, and catches a move, and
// no look sets them up again.
TEST_F(SqliteOnly, LooksAfterTheWatchesAreTakenDownAreMadeInFull) {
    StoreFiles files(0);
    ASSERT_NO_FATAL_FAILURE(noteStoreFiles(files));
    std::string error;
    ASSERT_TRUE(files.watched());
    files.stopWatching();
    EXPECT_FALSE(files.watched());
    EXPECT_EQ(files.changed(error), StoreFiles::Change::None);
    EXPECT_FALSE(files.watched()) << "set up again";
    fs::rename(dir_ / "s.db", dir_ / "away.db");
    EXPECT_EQ(files.changed(error), StoreFiles::Change::StoreFile);
    fs::rename(dir_ / "away.db", dir_ / "s.db");
    // Taken down before they were due, they never come.
    StoreFiles later(2);
    ASSERT_NO_FATAL_FAILURE(noteStoreFiles(later));
    later.stopWatching();
    for (int look = 0; look < 3; ++look) EXPECT_EQ(later.changed(error), StoreFiles::Change::None);
    EXPECT_FALSE(later.watched());
}

// A file system mounted over the store's folder hides the files written
// from every reader, which no watch of a file or folder reports: the
// mount table's does. Needs a mount namespace of its own (root).
TEST_F(SqliteOnly, AMountOverTheStoresFolderIsAChange) {
    const fs::path live = dir_ / "live";
    fs::create_directory(live);
    std::ofstream(live / "s.db") << "store";
    std::ofstream(live / "s.db-wal") << "log";
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(77);
        }
        StoreFiles files(0);
        std::string error;
        bool caught = files.record(live / "s.db", live / "s.db-wal", error) && files.watched() &&
                      files.changed(error) == StoreFiles::Change::None &&
                      ::mount("qv-test", live.c_str(), "tmpfs", 0, nullptr) == 0 &&
                      files.unlinked(error) == StoreFiles::Change::StoreFile;
        ::_exit(caught ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own (not root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
    { std::ofstream make(shared); }
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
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

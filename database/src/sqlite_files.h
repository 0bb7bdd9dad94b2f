// sqlite_files.h - the files of a SQLite store on disk: whether the file and
// its write-ahead log are still the ones the connection has open, and why
// the file system refuses them.
#ifndef QV_DATABASE_SQLITE_FILES_H
#define QV_DATABASE_SQLITE_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::db {

// The store file and its -wal file as they were when the store was opened.
// A file renamed over the store, or a -wal deleted, leaves the connection
// writing into files nobody will read again: every commit checks before and
// after. Before, the files at the paths are compared with the ones noted
// (which also tells a file moved away). After, the descriptors kept on
// them (O_PATH: closing one drops none of SQLite's locks) are asked for
// their link count, which falls to 0 when the file is deleted or another is
// renamed over it: less work than a look-up of the path. The -wal can be
// given its full size ahead of the commits.
//
// Both looks cost a path walk or a statx per file and commit. Where the
// kernel can tell of every change instead, it is asked to: an inotify
// instance watches both files (moved, deleted, a link more or less) and
// every folder on their path up to / (moved, deleted),
// and the process's mount table is watched for a mount over any of them.
// While none of that reports anything, each look is one epoll_wait() on
// those two descriptors; on any report the watches are set up
// afresh and the files are looked at in full, from their paths (which
// catch all that the link count does, and a file moved away). The watches
// are only trusted where nothing can change the files unseen: absolute
// paths without a symbolic link, on local file systems, in the process
// that set them up (a child after fork() looks in full). When they cannot
// be set up (the user's inotify instances used up, no /proc), every look
// is made in full as before.
//
// Setting the watches up costs some tens of microseconds, and so does
// taking them down when they are removed while the connection closes
// (stopWatching); an instance closed with its watches still set waits for
// a grace period (0.5 ms, at times 15 to 25 ms). That is what some 50
// looks in full cost on a disk after its flushes. So a connection makes
// its first looks in full and sets the watches up at its
// kLooksBeforeWatching-th look before a commit, which is then made in full
// too, so that the watches report whatever changes after it; a short run
// takes none of the user's inotify instances.
class StoreFiles {
  public:
    // The looks before a commit that a connection makes in full before it
    // sets the watches up (0: at once, when the files are noted).
    static constexpr long kLooksBeforeWatching = 100;

    explicit StoreFiles(long looksBeforeWatching = kLooksBeforeWatching)
        : looksBeforeWatching_(looksBeforeWatching) {}
    StoreFiles(const StoreFiles&) = delete;
    StoreFiles& operator=(const StoreFiles&) = delete;
    ~StoreFiles() { forget(); }

    // Which of the files is no longer the store's.
    enum class Change { None, StoreFile, Log };

    // Notes the identity (device and inode) of both files and opens their
    // descriptors; false, with the reason, when either is missing.
    bool record(const std::string& dbPath, const std::string& walPath, std::string& error);

    // Whether record() succeeded and forget() has not been called since.
    bool recorded() const { return db_.fd >= 0; }

    // Whether the kernel's watches stand in for the looks (see above).
    bool watched() const;

    // Closes the descriptors. Call it once the SQLite connection is closed
    // (closing the one of the -shm drops that file's locks).
    void forget();

    // Takes the watches down ahead of forget(), so that closing their
    // instance then costs no wait (see sqlite_files.cpp); the looks after
    // it are made in full. Call it as the connection begins to close.
    void stopWatching();

    // None when the files at both paths are still the ones noted;
    // otherwise which is not, with the reason (naming the file) in error.
    Change changed(std::string& error);
    bool unchanged(std::string& error) { return changed(error) == Change::None; }

    // The look after a commit: which file was deleted, or had another
    // renamed over it, from the descriptors alone; while watched, also
    // which was moved away.
    Change unlinked(std::string& error);

    // Whether the store's shared index (-shm) still describes the log this
    // connection has open: the same salts, and frames in it. Only such a
    // log may be copied into the store file once it was deleted.
    bool indexDescribesOpenLog();

    // Whether the write-ahead log noted at open is shorter than bytes.
    bool logShorterThan(long long bytes) const;

    // Writes zeros past the end of the write-ahead log noted at open until
    // it is bytes long (see sqlite_files.cpp); true when it is.
    bool extendLog(long long bytes) const;

  private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Watched {
        std::string path;
        Identity id;
        int fd = -1; // O_PATH
    };
    static bool identify(const std::string& path, Identity& id);
    // The identity in st, when st holds the inode.
    static bool identityOf(const struct statx& st, Identity& id);
    static bool open(Watched& file, Identity& opened);
    static bool atItsPath(const Watched& file);
    static bool linked(const Watched& file);
    Change report(bool (*stillOurs)(const Watched&), std::string& error);
    Change compare(bool (*stillOurs)(const Watched&), std::string& error) const;
    // Sets up the watches when they can be trusted; false when they cannot.
    bool watchFiles();
    // At the look before a commit that is due to set the watches up (one
    // try a connection): whether it did, so that this look is made in full.
    bool watchOnceDue();
    void unwatch();
    // Whether the watches are in place and have seen nothing since the
    // last look; when they have, they are set up afresh.
    bool quiet();

    Watched db_, wal_;
    int shmFd_ = -1; // the -shm, once read
    int inotifyFd_ = -1;
    int mountsFd_ = -1; // /proc/self/mountinfo, which tells of a mount or unmount
    int readyFd_ = -1;  // epoll of the two above
    std::vector<int> watches_; // the instance's watches, while set up
    pid_t watcher_ = 0; // the process that set the watches up
    long looksBeforeWatching_;
    long looks_ = 0;       // looks before a commit since the files were noted
    bool mayWatch_ = true; // the watches are still to be tried
};

// Why the file system refuses the store at dbPath: its folder cannot be
// reached, or does not let the -wal and -shm files be made, or one of the
// files cannot be read and written; each with the system's reason (a
// read-only file system, a permission refused). Empty when no refusal is
// found.
std::string explainRefusal(const std::string& dbPath);

} // namespace qv::db

#endif

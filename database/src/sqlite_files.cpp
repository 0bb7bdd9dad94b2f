// sqlite_files.cpp - identity and refusals of a SQLite store's files.
#include "sqlite_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "process_id.h"

namespace qv::db {

namespace {

constexpr const char* kCompanions[] = {"-wal", "-shm"};

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

std::string folderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// What the watches ask to hear of. A file: moved (renamed away, or another
// exchanged with it), deleted, or its attributes changed, which covers its
// link count falling when it is deleted or another file is renamed over
// it. A folder on the path: moved or deleted. Not its attributes: a mode
// or owner changed leaves the files where they are, still the store, and
// a watch of a folder for attributes also hears of every file in it, which
// the kernel prepares for by marking each entry it has cached when the
// watch is added (27 to 58 ms for a /tmp that had seen many files).
constexpr std::uint32_t kFileEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
constexpr std::uint32_t kFolderEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

// Whether every change to the file system holding fd is made through this
// kernel, which then reports it to the watches: not so on a network file
// system (another machine renames unseen), FUSE, or an overlay (its layers
// can be changed beneath it).
bool onLocalFileSystem(int fd) {
    constexpr long kZfsMagic = 0x2fc12fc1;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC: // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case kZfsMagic:
            return true;
        default:
            return false;
    }
}

// Adds a watch of the file or folder at path (O_PATH descriptor fd) on a
// local file system, and notes it in watches. The watch is set through the
// descriptor, so that it is on the very inode opened even if the path
// names another by now.
bool addWatch(int inotifyFd, int fd, std::uint32_t events, std::vector<int>& watches) {
    const std::string byFd = "/proc/self/fd/" + std::to_string(fd);
    int watch = onLocalFileSystem(fd) ? ::inotify_add_watch(inotifyFd, byFd.c_str(), events) : -1;
    if (watch >= 0) watches.push_back(watch);
    return watch >= 0;
}

bool addFolderWatch(int inotifyFd, const std::string& folder, std::vector<int>& watches) {
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool added = fd >= 0 && addWatch(inotifyFd, fd, kFolderEvents, watches);
    if (fd >= 0) ::close(fd);
    return added;
}

// Whether path is absolute and reaches its file without a symbolic link,
// "." or "..": a link could be pointed elsewhere without any watched file
// or folder changing.
bool canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    bool same = resolved != nullptr && path == resolved;
    std::free(resolved);
    return same;
}

} // namespace

// statx asking for the inode only: stat asks for the timestamps too, and on
// a file system with fine-grained timestamps a file whose times were read
// gets a new time at its next write, which the commit's fdatasync then has
// to write to disk. A stat of the log before every commit added an inode
// write to most commits (2000 commits: 4421 block writes instead of 3035).
bool StoreFiles::identify(const std::string& path, Identity& id) {
    struct statx st {};
    return ::statx(AT_FDCWD, path.c_str(), 0, STATX_INO, &st) == 0 && identityOf(st, id);
}

bool StoreFiles::identityOf(const struct statx& st, Identity& id) {
    if ((st.stx_mask & STATX_INO) == 0) return false;
    id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.ino = st.stx_ino;
    return true;
}

bool StoreFiles::open(Watched& file, Identity& opened) {
    file.fd = ::open(file.path.c_str(), O_PATH | O_CLOEXEC);
    struct statx st {};
    return file.fd >= 0 && ::statx(file.fd, "", AT_EMPTY_PATH, STATX_INO, &st) == 0 &&
           identityOf(st, opened);
}

bool StoreFiles::record(const std::string& dbPath, const std::string& walPath, std::string& error) {
    forget();
    db_.path = dbPath;
    wal_.path = walPath;
    Identity dbOpened, walOpened;
    bool dbOpen = open(db_, dbOpened);
    bool walOpen = dbOpen && open(wal_, walOpened);
    looks_ = 0;
    mayWatch_ = looksBeforeWatching_ > 0;
    if (walOpen && looksBeforeWatching_ == 0 && !watchFiles()) unwatch();
    // The files SQLite opened a moment ago are the ones at the paths now,
    // looked at once the watches are in place: what changes after this
    // look, they report.
    if (!dbOpen || !identify(dbPath, db_.id) || db_.id != dbOpened) {
        error = "the store file " + quoted(dbPath) + " vanished while it was opened";
    } else if (!walOpen || !identify(walPath, wal_.id) || wal_.id != walOpened) {
        error = "the write-ahead log " + quoted(walPath) + " is missing after the store was opened";
    } else {
        return true;
    }
    forget();
    return false;
}

void StoreFiles::forget() {
    unwatch();
    for (int* fd : {&db_.fd, &wal_.fd, &shmFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// The mount table is opened first, so that a mount made while the files
// are watched and before the caller's look at the paths is reported at the
// next look. A folder that both paths share is watched once.
bool StoreFiles::watchFiles() {
    if (!canonical(db_.path) || !canonical(wal_.path)) return false;
    mountsFd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    readyFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (mountsFd_ < 0 || inotifyFd_ < 0 || readyFd_ < 0) return false;
    std::vector<std::string> folders;
    for (const Watched* file : {&db_, &wal_}) {
        if (!addWatch(inotifyFd_, file->fd, kFileEvents, watches_)) return false;
        std::string folder = file->path;
        do {
            folder = folderOf(folder);
            if (std::find(folders.begin(), folders.end(), folder) != folders.end()) break;
            if (!addFolderWatch(inotifyFd_, folder, watches_)) return false;
            folders.push_back(folder);
        } while (folder != "/");
    }
    struct epoll_event reported {};
    reported.events = EPOLLIN;
    struct epoll_event mounted {};
    mounted.events = EPOLLPRI;
    if (::epoll_ctl(readyFd_, EPOLL_CTL_ADD, inotifyFd_, &reported) != 0 ||
        ::epoll_ctl(readyFd_, EPOLL_CTL_ADD, mountsFd_, &mounted) != 0) {
        return false;
    }
    watcher_ = processId();
    return true;
}

void StoreFiles::unwatch() {
    for (int* fd : {&readyFd_, &inotifyFd_, &mountsFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    watches_.clear();
    watcher_ = 0;
}

// The kernel frees a removed watch a few milliseconds later, after a grace
// period; closing the instance frees the watches it still has at once and
// waits for that period (0.5 ms, at times 15 to 25 ms). Watches removed
// while the connection closes are freed by the time forget() closes the
// instance, which then does not wait. Only the process that set the
// watches up removes them: a child after fork() shares the instance, and
// would take them from its parent.
void StoreFiles::stopWatching() {
    mayWatch_ = false;
    if (!watched()) return;
    for (int watch : watches_) ::inotify_rm_watch(inotifyFd_, watch);
    watches_.clear();
    watcher_ = 0;
}

bool StoreFiles::watched() const {
    return inotifyFd_ >= 0 && watcher_ == processId();
}

// One epoll_wait() that waits for nothing and reads nothing: the inotify
// instance is readable once any watch has reported, the mount table has a
// priority event once after each mount or unmount (epoll asks the table
// only after the kernel said it changed; an epoll_wait costs less than a
// poll() of both). After a report the watches are set up afresh before the
// caller looks at the files in full, so that what changes after that look
// is reported again. A child after fork() shares the descriptors with its
// parent, and its look at the mount table would take the parent's event:
// the child leaves them alone.
bool StoreFiles::quiet() {
    if (!watched()) return false;
    struct epoll_event ready[2];
    if (::epoll_wait(readyFd_, ready, 2, 0) == 0) return true;
    unwatch();
    if (!watchFiles()) unwatch();
    return false;
}

// statx of the path asking for the inode only (see identify).
bool StoreFiles::atItsPath(const Watched& file) {
    Identity now;
    return identify(file.path, now) && now == file.id;
}

// statx of the descriptor asking for the link count only: a file deleted,
// or one another file was renamed over, has no link left.
bool StoreFiles::linked(const Watched& file) {
    struct statx st {};
    return file.fd >= 0 && ::statx(file.fd, "", AT_EMPTY_PATH, STATX_NLINK, &st) == 0 &&
           (st.stx_mask & STATX_NLINK) != 0 && st.stx_nlink > 0;
}

// A file found no longer the store's stays so: the watches, set up on the
// files noted at open, would hear nothing more of it, and every look after
// this one is made in full.
StoreFiles::Change StoreFiles::report(bool (*stillOurs)(const Watched&), std::string& error) {
    Change change = compare(stillOurs, error);
    if (change != Change::None) {
        unwatch();
        mayWatch_ = false;
    }
    return change;
}

bool StoreFiles::watchOnceDue() {
    if (!mayWatch_ || !recorded() || ++looks_ < looksBeforeWatching_) return false;
    mayWatch_ = false;
    if (watchFiles()) return true;
    unwatch();
    return false;
}

StoreFiles::Change StoreFiles::compare(bool (*stillOurs)(const Watched&),
                                       std::string& error) const {
    if (!stillOurs(db_)) {
        error = "the store file " + quoted(db_.path) + " was replaced or removed while in use";
        return Change::StoreFile;
    }
    if (!stillOurs(wal_)) {
        error =
            "the write-ahead log " + quoted(wal_.path) + " was removed or replaced while in use";
        return Change::Log;
    }
    return Change::None;
}

StoreFiles::Change StoreFiles::changed(std::string& error) {
    if (!watchOnceDue() && quiet()) return Change::None;
    return report(atItsPath, error);
}

// Once the watches have reported, the paths are looked at: a file deleted
// or renamed over is no longer at its path either.
StoreFiles::Change StoreFiles::unlinked(std::string& error) {
    bool wasWatched = watched();
    if (quiet()) return Change::None;
    return report(wasWatched ? atItsPath : linked, error);
}

// The shared index begins with two copies of its header (48 bytes each):
// the count of valid frames at byte 16, the log's salts at 32, which the
// log's own header holds at 16. The index is read through a descriptor of
// its own, closed by forget() once the connection is closed: closing it
// earlier would drop the locks SQLite holds on that file. The log noted at
// open is read through its watching descriptor, as it may have no path.
bool StoreFiles::indexDescribesOpenLog() {
    constexpr std::size_t kHeaderBytes = 48;
    constexpr std::size_t kFramesAt = 16, kIndexSaltAt = 32, kLogSaltAt = 16, kSaltBytes = 8;
    unsigned char index[2 * kHeaderBytes];
    unsigned char log[32];
    const std::string shm = db_.path + "-shm";
    const std::string walByFd = "/proc/self/fd/" + std::to_string(wal_.fd);
    if (shmFd_ < 0) shmFd_ = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int walFd = ::open(walByFd.c_str(), O_RDONLY | O_CLOEXEC);
    bool read = shmFd_ >= 0 && walFd >= 0 &&
                ::pread(shmFd_, index, sizeof index, 0) == static_cast<ssize_t>(sizeof index) &&
                ::pread(walFd, log, sizeof log, 0) == static_cast<ssize_t>(sizeof log);
    if (walFd >= 0) ::close(walFd);
    if (!read) return false;
    std::uint32_t frames = 0;
    std::memcpy(&frames, index + kFramesAt, sizeof frames);
    return std::memcmp(index, index + kHeaderBytes, kHeaderBytes) == 0 && frames > 0 &&
           std::memcmp(index + kIndexSaltAt, log + kLogSaltAt, kSaltBytes) == 0;
}

bool StoreFiles::logShorterThan(long long bytes) const {
    struct statx st {};
    return ::statx(AT_FDCWD, wal_.path.c_str(), 0, STATX_SIZE, &st) == 0 &&
           (st.stx_mask & STATX_SIZE) != 0 && static_cast<long long>(st.stx_size) < bytes;
}

// A commit that appends past the end of the log has its fdatasync write the
// file's new size and blocks as well as the frames: on ext4 a commit into a
// growing log took about 1.6 times as long as one written over a log already
// that long. Zeros past the last frame are no frames to SQLite, which takes
// a frame only with the log's salts and checksums (the same holds for the
// old frames left past the end after every restart of the log). The caller
// holds the store's write lock, so that no writer appends meanwhile; only
// the log noted at open is written.
bool StoreFiles::extendLog(long long bytes) const {
    int fd = ::open(wal_.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct statx st {};
    Identity opened;
    bool ok = ::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE, &st) == 0 &&
              (st.stx_mask & STATX_SIZE) != 0 && identityOf(st, opened) && opened == wal_.id;
    if (ok && static_cast<long long>(st.stx_size) < bytes) {
        const std::vector<char> zeros(64 * 1024, 0);
        long long at = static_cast<long long>(st.stx_size);
        while (ok && at < bytes) {
            std::size_t n = static_cast<std::size_t>(
                std::min(static_cast<long long>(zeros.size()), bytes - at));
            ssize_t wrote = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(at));
            if (wrote > 0) {
                at += wrote;
            } else if (wrote == 0 || errno != EINTR) {
                ok = false;
            }
        }
        ok = ::fdatasync(fd) == 0 && ok;
    }
    ::close(fd);
    return ok;
}

std::string explainRefusal(const std::string& dbPath) {
    const std::string folder = folderOf(dbPath);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return "the folder " + quoted(folder) + " cannot be reached: " + std::strerror(errno);
    }
    bool companionsMissing = !exists(dbPath);
    for (const char* suffix : kCompanions) {
        if (!exists(dbPath + suffix)) companionsMissing = true;
    }
    if (companionsMissing && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return "the folder " + quoted(folder) +
               " does not let the store make its files (the -wal and -shm beside the store "
               "file): " +
               std::strerror(errno);
    }
    if (exists(dbPath) && ::faccessat(AT_FDCWD, dbPath.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        return "the store file cannot be written: " + std::string(std::strerror(errno));
    }
    for (const char* suffix : kCompanions) {
        std::string path = dbPath + suffix;
        if (exists(path) && ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
            return "the file " + quoted(path) + " cannot be written: " + std::strerror(errno);
        }
    }
    return "";
}

} // namespace qv::db

// sqlite_files.h - the files of a SQLite store on disk: whether the file and
// its write-ahead log are still the ones the connection has open, and why
// the file system refuses them.
#ifndef QV_DATABASE_SQLITE_FILES_H
#define QV_DATABASE_SQLITE_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace qv::db {

// The store file and its -wal file as they were when the store was opened.
// A file renamed over the store, or a -wal deleted, leaves the connection
// writing into files nobody will read again: every commit checks first.
// The -wal can be given its full size ahead of the commits.
class StoreFiles {
  public:
    // Notes the identity (device and inode) of both files; false, with the
    // reason, when either is missing.
    bool record(const std::string& dbPath, const std::string& walPath, std::string& error);

    // False, saying which file changed, when the file now at either path is
    // not the one noted (or there is none).
    bool unchanged(std::string& error) const;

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
    static bool identify(const std::string& path, Identity& id);
    // The identity in st, when st holds the inode.
    static bool identityOf(const struct statx& st, Identity& id);

    std::string dbPath_, walPath_;
    Identity db_, wal_;
};

// Why the file system refuses the store at dbPath: its folder cannot be
// reached, or does not let the -wal and -shm files be made, or one of the
// files cannot be read and written; each with the system's reason (a
// read-only file system, a permission refused). Empty when no refusal is
// found.
std::string explainRefusal(const std::string& dbPath);

} // namespace qv::db

#endif

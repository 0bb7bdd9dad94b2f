// qv_raw_sqlite_run: the raw SQLite baseline as a program of its own, so
// that it can be timed as cmhost is, a whole process from its start to its
// exit (loading its libraries, creating the store, the events, closing).
//
//   qv_raw_sqlite_run PATH EVENTS
//
// Creates a store at PATH laid out as the event store lays out its files
// and commits EVENTS events into it, each durably; exit status 0, or 1
// with a line on standard error when something failed.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "raw_sqlite.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qv_raw_sqlite_run PATH EVENTS\n");
        return 2;
    }
    try {
        qv::bench::RawSqlite raw(argv[1], qv::bench::RawSqlite::Layout::AsTheStore);
        for (long i = std::atol(argv[2]); i > 0; --i) {
            if (!raw.event()) {
                std::fprintf(stderr, "qv_raw_sqlite_run: an event failed\n");
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv_raw_sqlite_run: %s\n", e.what());
        return 1;
    }
    return 0;
}

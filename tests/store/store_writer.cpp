// store_writer - a separate process writing events into the store that
// QV_EVENT_STORE names, for the tests of the event store.
//
//   store_writer COUNT         writes COUNT events; exit 0 when all stored
//   store_writer hold-read     reads an id, prints it, then waits to be killed
//   store_writer hold-advance  reads and advances the id, prints it, waits
//   store_writer hold-open     opens the store, prints "open", waits
//   store_writer report COUNT  writes COUNT events and prints "SEQ stored ID",
//                              "SEQ failed -" or "SEQ unknown -" for each;
//                              after a failure it pauses 50 ms
//
// The credentials come from QV_TEST_PG_USER and QV_TEST_PG_PASSWORD (never
// the command line). Each event's comment is "writer PID SEQ".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database.h"

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

int holdOpen(bool advance) {
    char id[DATABASE_EVENT_ID_SIZE];
    if (!database_getEventId(id)) return 2;
    if (advance && !database_incrementEventId()) return 3;
    std::printf("%s\n", id);
    std::fflush(stdout);
    for (;;) pause();
}

int report(long count) {
    for (long seq = 0; seq < count; ++seq) {
        char id[DATABASE_EVENT_ID_SIZE];
        std::string comment = "writer " + std::to_string(::getpid()) + " " + std::to_string(seq);
        bool ok = database_getEventId(id) && database_incrementEventId() &&
                  database_addEvent(id, "/account", "1", "create", "2", comment.c_str());
        const char* outcome = ok ? "stored" : database_lastOutcomeUnknown() ? "unknown" : "failed";
        std::printf("%ld %s %s\n", seq, outcome, ok ? id : "-");
        std::fflush(stdout);
        if (!ok) usleep(50000);
    }
    database_disconnect();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "report") == 0) {
        database_connect(env("QV_TEST_PG_USER"), env("QV_TEST_PG_PASSWORD"));
        return report(std::strtol(argv[2], nullptr, 10));
    }
    if (argc != 2) {
        std::fprintf(
            stderr,
            "usage: store_writer COUNT | hold-read | hold-advance | hold-open | report N\n");
        return 64;
    }
    database_connect(env("QV_TEST_PG_USER"), env("QV_TEST_PG_PASSWORD"));
    if (std::strcmp(argv[1], "hold-read") == 0) return holdOpen(false);
    if (std::strcmp(argv[1], "hold-advance") == 0) return holdOpen(true);
    if (std::strcmp(argv[1], "hold-open") == 0) {
        std::printf("open\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    long count = std::strtol(argv[1], nullptr, 10);
    int failed = 0;
    for (long seq = 0; seq < count; ++seq) {
        char id[DATABASE_EVENT_ID_SIZE];
        std::string comment = "writer " + std::to_string(::getpid()) + " " + std::to_string(seq);
        bool ok = database_getEventId(id) && database_incrementEventId() &&
                  database_addEvent(id, "/account", "1", "create", "2", comment.c_str());
        if (!ok) ++failed;
    }
    database_disconnect();
    return failed == 0 ? 0 : 1;
}

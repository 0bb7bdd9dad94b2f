// commands.cpp - list, follow, status and prune.
#include "commands.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "progress.h"
#include "store_address.h"
#include "store_health.h"

namespace qvevents {

namespace {

// Events read per query: a list or a catching-up follow holds no more than
// this many in memory.
constexpr std::int64_t kPageSize = 1000;
// How often follow asks for new events once it has caught up.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The least pause between two prune transactions; each pause also lasts as
// long as the transaction before it took, so that a prune holds the write
// lock at most half the time and a writer waits at most one batch.
constexpr auto kMinPrunePause = std::chrono::milliseconds(1);

volatile sig_atomic_t gStopRequested = 0;

void requestStop(int) {
    gStopRequested = 1;
}

// SIGINT and SIGTERM end follow at its next step. No SA_RESTART: a pause
// in progress ends at once.
void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void pauseFor(std::chrono::nanoseconds length) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
    timespec pause{static_cast<time_t>(seconds.count()),
                   static_cast<long>((length - seconds).count())};
    nanosleep(&pause, nullptr);
}

void report(const StoreTarget& target, const char* command, const std::string& why) {
    writeStderrLine("qvevents: " + std::string(command) + ": " +
                    qv::db::scrubMessage(why, target.secrets));
}

std::unique_ptr<StoreReader> openReader(const StoreTarget& target, Access access,
                                        const char* command) {
    std::unique_ptr<StoreReader> reader = target.config.kind == qv::db::StoreKind::Postgres
                                              ? makePostgresReader(target.config, access)
                                              : makeSqliteReader(target.config, access);
    std::string error;
    if (reader->open(error) != Outcome::Ok) {
        report(target, command,
               "cannot open the " + qv::db::describeStore(target.config) + ": " + error);
        return nullptr;
    }
    return reader;
}

void writeEvent(const Event& event, Format format) {
    std::string line = formatEvent(event, format);
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Standard output is flushed and was written whole; says so otherwise.
bool outputWritten(const StoreTarget& target, const char* command) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
    report(target, command, "cannot write the events to standard output");
    return false;
}

} // namespace

bool chooseStore(const char* address, StoreTarget& target) {
    std::string error;
    bool chosen = address != nullptr ? qv::db::parseStoreName(address, target.config, error)
                                     : qv::db::storeConfigFromEnvironment(target.config, error);
    if (target.config.kind == qv::db::StoreKind::Postgres) {
        target.secrets = qv::db::urlSecrets(target.config.target);
    }
    if (const char* password = std::getenv("PGPASSWORD"); password != nullptr && *password) {
        target.secrets.emplace_back(password);
    }
    if (!chosen) report(target, "store", "cannot choose the store: " + error);
    return chosen;
}

int runList(const StoreTarget& target, const ListOptions& options) {
    constexpr const char* kCommand = "list";
    std::unique_ptr<StoreReader> reader = openReader(target, Access::Read, kCommand);
    if (reader == nullptr) return kExitError;
    Progress progress(kCommand);
    std::int64_t remaining = options.limit.value_or(INT64_MAX);
    std::int64_t listed = 0;
    EventId first = 0;
    EventId last = options.after;
    while (remaining > 0) {
        std::vector<Event> events;
        std::string error;
        std::int64_t page = std::min(kPageSize, remaining);
        if (reader->eventsAfter(last, page, events, error) != Outcome::Ok) {
            progress.clear();
            report(target, kCommand, error);
            return kExitError;
        }
        for (const Event& e : events) writeEvent(e, options.format);
        if (events.empty()) break;
        if (listed == 0) first = events.front().id;
        last = events.back().id;
        listed += static_cast<std::int64_t>(events.size());
        remaining -= static_cast<std::int64_t>(events.size());
        progress.update(listed, 0);
        if (static_cast<std::int64_t>(events.size()) < page) break;
    }
    progress.clear();
    if (!outputWritten(target, kCommand)) return kExitError;
    writeStderrLine(listed == 0
                        ? "qvevents: list: no events after id " + std::to_string(options.after)
                        : "qvevents: list: " + std::to_string(listed) + " events, ids " +
                              std::to_string(first) + " to " + std::to_string(last));
    return kExitOk;
}

int runFollow(const StoreTarget& target, const FollowOptions& options) {
    constexpr const char* kCommand = "follow";
    installStopHandlers();
    std::unique_ptr<StoreReader> reader = openReader(target, Access::Read, kCommand);
    if (reader == nullptr) return kExitError;
    EventId last = options.after;
    std::int64_t printed = 0;
    bool reachedUntil = options.until && last >= *options.until;
    while (!reachedUntil && gStopRequested == 0) {
        std::vector<Event> events;
        std::string error;
        Outcome outcome = reader->eventsAfter(last, kPageSize, events, error);
        if (outcome == Outcome::Failed) {
            report(target, kCommand, error);
            return kExitError;
        }
        // A busy store is waited for as long as it takes: the next poll
        // asks again from the same id.
        for (const Event& e : events) {
            if (options.until && e.id > *options.until) {
                reachedUntil = true;
                break;
            }
            writeEvent(e, options.format);
            last = e.id;
            ++printed;
            if (options.until && e.id == *options.until) {
                reachedUntil = true;
                break;
            }
        }
        if (!outputWritten(target, kCommand)) return kExitError;
        if (!reachedUntil && static_cast<std::int64_t>(events.size()) < kPageSize) {
            pauseFor(kPollInterval);
        }
    }
    writeStderrLine("qvevents: follow: " + std::to_string(printed) + " events, last id " +
                    std::to_string(last) + (reachedUntil ? "" : ", stopped by a signal"));
    return kExitOk;
}

int runStatus(const StoreTarget& target) {
    constexpr const char* kCommand = "status";
    std::unique_ptr<StoreReader> reader = openReader(target, Access::Read, kCommand);
    if (reader == nullptr) return kExitError;
    StoreSnapshot snapshot;
    std::string error;
    if (reader->snapshot(snapshot, error) != Outcome::Ok) {
        report(target, kCommand, error);
        return kExitError;
    }
    std::string text = statusReport(snapshot);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!outputWritten(target, kCommand)) return kExitError;
    return firstProblem(snapshot) ? kExitProblem : kExitOk;
}

int runPrune(const StoreTarget& target, const PruneOptions& options) {
    constexpr const char* kCommand = "prune";
    std::unique_ptr<StoreReader> reader = openReader(target, Access::Prune, kCommand);
    if (reader == nullptr) return kExitError;
    Progress progress(kCommand);
    std::int64_t total = 0;
    std::string error;
    if (progress.shown() && reader->countThrough(options.through, total, error) != Outcome::Ok) {
        report(target, kCommand, error);
        return kExitError;
    }
    std::int64_t deleted = 0;
    std::int64_t transactions = 0;
    for (;;) {
        auto start = std::chrono::steady_clock::now();
        std::int64_t batch = 0;
        if (reader->pruneBatch(options.through, options.batch, batch, error) != Outcome::Ok) {
            progress.clear();
            report(target, kCommand,
                   error + "; " + std::to_string(deleted) + " events were deleted before");
            return kExitError;
        }
        deleted += batch;
        ++transactions;
        progress.update(deleted, total);
        if (batch < options.batch) break;
        pauseFor(std::max<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start,
                                                    kMinPrunePause));
    }
    progress.clear();
    writeStderrLine("qvevents: prune: deleted " + std::to_string(deleted) +
                    " events with ids up to " + std::to_string(options.through) + " in " +
                    std::to_string(transactions) + " transactions");
    return kExitOk;
}

} // namespace qvevents

// commands.cpp - list, follow and prune, and what the commands share.
#include "commands.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

#include "command_support.h"
#include "consumers.h"
#include "event_queries.h"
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
// long as the transaction before it held the write lock, so that a prune
// holds it at most half the time and a writer waits at most one batch.
constexpr auto kMinPrunePause = std::chrono::milliseconds(1);
// The pauses between attempts to reach a lost store: doubling from the
// first up to the longest, each a random part of that (from half to all
// of it), so that many followers of one server do not come back at once.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
// Doubling from 100 ms gives 200, 400, 800, 1600 and 3200 ms; the next step would be 6400 ms and
// is cut to this 5000 ms, where the pause then stays.
constexpr auto kLongestRetryPause = std::chrono::milliseconds(5000);

// Written by the signal handler and read by the follow loop and by reconnect. This type is what
// the language allows a handler to store to; volatile makes the loop read it afresh. Nothing here
// sets it back to 0.
volatile sig_atomic_t gStopRequested = 0;

// Does no more than store the flag, because a handler may interrupt code at any point, where
// output or allocation would not be permitted. The summary line is left to runFollow.
void requestStop(int) {
    gStopRequested = 1;
}

// SIGINT and SIGTERM end follow at its next step. No SA_RESTART: a pause
// in progress ends at once.
void installStopHandlers() {
    // The empty braces zero the whole structure, sa_flags included, which is what leaves
    // SA_RESTART off.
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Splits the length because a timespec wants whole seconds and a remainder below one second: 1.5 s
// becomes 1 and 500000000. A signal ends nanosleep early and the rest is not slept, so a caller
// that must react to a stop looks at gStopRequested afterwards.
void pauseFor(std::chrono::nanoseconds length) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
    timespec pause{static_cast<time_t>(seconds.count()),
                   static_cast<long>((length - seconds).count())};
    nanosleep(&pause, nullptr);
}

// The result of fwrite is not looked at here: a failure leaves the stream's error flag set, and
// outputWritten finds it later. Writing by size keeps the line whole whatever bytes it holds.
void writeEvent(const Event& event, Format format) {
    std::string line = formatEvent(event, format);
    std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string secondsText(std::chrono::steady_clock::duration length) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f",
                  std::chrono::duration<double>(length).count());
    return text;
}

// A follow: its position, the store, and the way back to a lost store.
class Follower {
  public:
    // Done means the step's results can be used. Again means they can't and the caller has to
    // repeat the step. After End the reason has already been reported, so the caller only returns
    // its status.
    enum class Step { Done, Again, Stop, End };

    // Keeps references, not copies: target, options and reader must outlive the follower.
    Follower(const StoreTarget& target, const FollowOptions& options, StoreReader& reader)
        : target_(target), options_(options), reader_(reader), random_(std::random_device{}()) {}

    // Runs step until it succeeds; a lost connection is reopened (Again),
    // a signal during that ends the follow (Stop), anything else, or a
    // store lost for longer than retryFor, is reported (End).
    Step run(const std::function<Outcome(std::string&)>& step) {
        // One call runs step once at most. The repeating is done by the caller's loop when it gets
        // Again, so step must be fit to be run anew from the same position.
        std::string error;
        Outcome outcome = step(error);
        if (outcome == Outcome::Ok) return Step::Done;
        // A busy store is neither reported nor counted against retryFor; that limit applies to a
        // lost connection only.
        if (outcome == Outcome::Busy) return Step::Again;
        if (outcome != Outcome::Lost) {
            report(target_, kCommand, error);
            return Step::End;
        }
        return reconnect(error);
    }

    // Id of the last event printed, or the start position before any is. runFollow advances it
    // through a reference, so the messages of reconnect name the current place.
    EventId last = 0;

  private:
    static constexpr const char* kCommand = "follow";

    // Takes error by value because each failed reopen overwrites it: the first message gives the
    // reason for the loss, the closing one the reason of the latest attempt.
    Step reconnect(std::string error) {
        auto limit = options_.retryFor;
        report(target_, kCommand,
               "lost the store after id " + std::to_string(last) + ": " + error +
                   "; trying again for up to " + std::to_string(limit.count()) + " s");
        auto start = std::chrono::steady_clock::now();
        std::chrono::nanoseconds pause = kFirstRetryPause;
        for (;;) {
            auto spent = std::chrono::steady_clock::now() - start;
            // Tested before each pause, so a limit of 0 gives up without an attempt.
            if (spent >= limit) break;
            std::uniform_int_distribution<std::int64_t> part(pause.count() / 2, pause.count());
            // The pause is cut to the time left, and one more attempt follows it. With a limit of
            // 300 s and 298 s spent, a drawn pause of 4 s lasts 2 s, then the store is tried a
            // last time.
            pauseFor(std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(part(random_)),
                                                        limit - spent));
            // A signal cuts the pause short, so the flag is read right after it and before another
            // attempt that could take long.
            if (gStopRequested != 0) return Step::Stop;
            // Any outcome but Ok counts as still lost, whatever its kind, and leads to the next,
            // longer pause.
            if (reader_.reopen(error) == Outcome::Ok) {
                writeStderrLine("qvevents: follow: reconnected after " +
                                secondsText(std::chrono::steady_clock::now() - start) +
                                " s; going on after id " + std::to_string(last));
                return Step::Again;
            }
            pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestRetryPause);
        }
        report(target_, kCommand,
               "the store stayed unreachable for " + std::to_string(limit.count()) +
                   " s: " + error);
        return Step::End;
    }

    const StoreTarget& target_;
    const FollowOptions& options_;
    StoreReader& reader_;
    std::mt19937_64 random_;
};

// Where a consumer starts: its stored position, or (registered now) after.
// Gives kExitOk, or the status to exit with after saying why not.
int startConsumer(StoreReader& reader, const StoreTarget& target, const FollowOptions& options,
                  EventId& start) {
    constexpr const char* kCommand = "follow";
    // Requires options.consumer to be set; runFollow calls this only then.
    const std::string& name = *options.consumer;
    std::string error;
    bool exists = false;
    std::optional<EventId> position;
    Outcome outcome = consumersTable(reader, true, exists, error);
    if (outcome == Outcome::Ok) outcome = findConsumer(reader, name, position, error);
    if (outcome == Outcome::Ok && !position) {
        EventId at = options.after.value_or(0);
        // Checked before registering, so that a refused start leaves no consumer behind. The
        // condition works because kExitOk is 0 and the refusing statuses are not.
        if (int refused = checkIssued(reader, target, kCommand, at, "--after")) return refused;
        // The position is read back afterwards instead of taking at for granted: if another follow
        // registered the name first with a different start, the stored one is what counts and what
        // is printed.
        outcome = registerConsumer(reader, name, at, error);
        // Registered here or, at the same moment, by another follow.
        if (outcome == Outcome::Ok) outcome = findConsumer(reader, name, position, error);
        if (outcome == Outcome::Ok && position) {
            writeStderrLine("qvevents: follow: consumer " + escapedText(name) + " registered, after id " +
                            std::to_string(*position));
        }
    } else if (outcome == Outcome::Ok) {
        // The note appears only when --after differs from the stored position. With 40 stored,
        // --after 10 is mentioned as having no effect, while --after 40 adds nothing.
        std::string ignored = options.after && *options.after != *position
                                  ? " (--after " + std::to_string(*options.after) +
                                        " sets only a new consumer's start)"
                                  : "";
        writeStderrLine("qvevents: follow: consumer " + escapedText(name) + " resumes after id " +
                        std::to_string(*position) + ignored);
    }
    // Two cases meet here: a failed query, which left its reason in error, and queries that
    // succeeded but found no position after registering, where error is empty and the fixed text
    // is used.
    if (outcome != Outcome::Ok || !position) {
        report(target, kCommand, error.empty() ? "the consumer vanished as it registered" : error);
        return kExitError;
    }
    start = *position;
    return kExitOk;
}

} // namespace

void report(const StoreTarget& target, const char* command, const std::string& why) {
    // Only why is scrubbed, since it may carry text from the database or the address; command is
    // printed as given.
    writeStderrLine("qvevents: " + std::string(command) + ": " +
                    qv::db::scrubMessage(why, target.secrets));
}

std::unique_ptr<StoreReader> openReader(const StoreTarget& target, Access access,
                                        const char* command) {
    // Every kind other than Postgres is opened as SQLite.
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

bool outputWritten(const StoreTarget& target, const char* command) {
    // The flush comes first so that buffered bytes reach the system and a failure shows now.
    // ferror then catches an earlier fwrite that failed, which a successful flush of the remainder
    // would not reveal.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
    report(target, command, "cannot write the events to standard output");
    return false;
}

bool readCounter(StoreReader& reader, const StoreTarget& target, const char* command,
                 EventId& counter) {
    StoreReader::IntegerRow row;
    std::string error;
    if (reader.firstRow(sql::kCounter, {}, "cannot read the counter", row, error) !=
        Outcome::Ok) {
        report(target, command, error);
        return false;
    }
    // The size is tested first, which makes the two index accesses valid. The first column has to
    // be 1 and the second, the counter itself, must not be null; a null first column becomes 0 and
    // fails too.
    if (row.size() != 2 || row[0].value_or(0) != 1 || !row[1]) {
        report(target, command,
               "the counter table QUORVANE_CURRENT_EVENT_ID does not hold one integer (see "
               "qvevents status)");
        return false;
    }
    // Set only on success, so after false the caller's value is unchanged.
    counter = *row[1];
    return true;
}

int refusePastIssued(const StoreTarget& target, const char* command, EventId id, EventId counter,
                     const char* option, const std::string& consequence) {
    // The counter is the next id, not the last one: with a counter of 51, id 50 passes, while 51
    // is refused and the message names 50 as the highest issued.
    if (id < counter) return kExitOk;
    report(target, command,
           std::string("refused: ") + option + " " + std::to_string(id) +
               " is past the highest id ever issued (" + std::to_string(counter - 1) + ")" +
               consequence);
    return kExitProblem;
}

int checkIssued(StoreReader& reader, const StoreTarget& target, const char* command, EventId id,
                const char* option) {
    EventId counter = 0;
    // An unreadable counter gives kExitError, an id that is too high gives kExitProblem; callers
    // pass either on as the exit status.
    if (!readCounter(reader, target, command, counter)) return kExitError;
    return refusePastIssued(target, command, id, counter, option,
                            ": the consumer would pass over the events that get those ids");
}


// Only exactly 1 takes the singular, so zero reads "0 events".
std::string counted(std::int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

bool chooseStore(const char* address, StoreTarget& target) {
    std::string error;
    bool chosen = address != nullptr ? qv::db::parseStoreName(address, target.config, error)
                                     : qv::db::storeConfigFromEnvironment(target.config, error);
    // The secrets are gathered even when choosing failed, and before the report below, because
    // report can scrub only what target.secrets holds by then and the error may quote the address.
    if (target.config.kind == qv::db::StoreKind::Postgres) {
        target.secrets = qv::db::urlSecrets(target.config.target);
    }
    // Added whatever the kind of store. An unset or empty variable adds nothing.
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
    // Without a limit the count starts so high that in practice an empty or short page ends the
    // loop.
    std::int64_t remaining = options.limit.value_or(INT64_MAX);
    std::int64_t listed = 0;
    EventId first = 0;
    EventId last = options.after;
    while (remaining > 0) {
        std::vector<Event> events;
        std::string error;
        // A limit of 2500 is read as pages of 1000, 1000 and 500.
        std::int64_t page = std::min(kPageSize, remaining);
        if (reader->eventsAfter(last, page, events, error) != Outcome::Ok) {
            // The progress display is cleared before the message, as both go to standard error.
            progress.clear();
            report(target, kCommand, error);
            return kExitError;
        }
        for (const Event& e : events) writeEvent(e, options.format);
        // Must come before front() and back(), which need a non-empty page. It is reached when the
        // events run out exactly at a page's end: after 2000 events the third query finds none.
        if (events.empty()) break;
        if (listed == 0) first = events.front().id;
        last = events.back().id;
        listed += static_cast<std::int64_t>(events.size());
        remaining -= static_cast<std::int64_t>(events.size());
        progress.update(listed, 0);
        // Fewer events than asked for means the end was reached, which saves a last empty query.
        if (static_cast<std::int64_t>(events.size()) < page) break;
    }
    progress.clear();
    // Comes before the summary, so that a count of listed events is not printed when the output
    // failed.
    if (!outputWritten(target, kCommand)) return kExitError;
    writeStderrLine(listed == 0 ? "qvevents: list: no events after id " +
                                      std::to_string(options.after)
                                : "qvevents: list: " + counted(listed, "event", "events") +
                                      ", ids " + std::to_string(first) + " to " +
                                      std::to_string(last));
    return kExitOk;
}

int runFollow(const StoreTarget& target, const FollowOptions& options) {
    constexpr const char* kCommand = "follow";
    // Installed before the store is opened: a signal during opening or the first reads sets the
    // flag, and the loop below then ends with its usual summary.
    installStopHandlers();
    std::unique_ptr<StoreReader> reader =
        openReader(target, options.consumer ? Access::Consume : Access::Read, kCommand);
    if (reader == nullptr) return kExitError;
    // The store is read once before anything else, so that one without its
    // tables is named even when there is nothing to print.
    StoreSnapshot snapshot;
    std::string error;
    if (reader->snapshot(snapshot, error) != Outcome::Ok) {
        report(target, kCommand, error);
        return kExitError;
    }
    Follower follower(target, options, *reader);
    EventId& last = follower.last;
    last = options.after.value_or(0);
    if (options.consumer) {
        if (int refused = startConsumer(*reader, target, options, last)) return refused;
    }
    // Starts equal to last, so nothing is acknowledged until an event has been printed.
    EventId acknowledged = last;
    std::int64_t printed = 0;
    // A start at or past until, such as a consumer resuming after 80 with until 80, ends the loop
    // on its first pass with nothing printed.
    bool reachedUntil = options.until && last >= *options.until;
    for (;;) {
        // What was written is acknowledged first, also after a reconnect.
        if (options.ackOnWrite && last > acknowledged) {
            Ack ack = Ack::Advanced;
            EventId stored = 0;
            // Needs options.consumer to be set whenever ackOnWrite is. The lambda passes the
            // current last, so one call acknowledges everything printed since the previous one.
            Follower::Step step = follower.run([&](std::string& why) {
                return advanceConsumer(*reader, *options.consumer, last, ack, stored, why);
            });
            if (step == Follower::Step::End) return kExitError;
            // The printed events stay unacknowledged here, so the next follow of this consumer
            // starts from the older stored position and prints them again.
            if (step == Follower::Step::Stop) break;
            if (step == Follower::Step::Again) continue;
            if (ack == Ack::Unknown || ack == Ack::NotOwned) {
                report(target, kCommand,
                       "cannot acknowledge id " + std::to_string(last) + ": consumer " +
                           *options.consumer +
                           (ack == Ack::Unknown ? " was removed"
                                                : " belongs to another role"));
                return kExitError;
            }
            acknowledged = last;
        }
        // Stands after the acknowledgement on purpose: the last events printed before a stop or
        // before until are acknowledged before the loop is left.
        if (reachedUntil || gStopRequested != 0) break;
        std::vector<Event> events;
        Follower::Step step = follower.run([&](std::string& why) {
            events.clear();
            return reader->eventsAfter(last, kPageSize, events, why);
        });
        if (step == Follower::Step::End) return kExitError;
        if (step == Follower::Step::Stop) break;
        if (step == Follower::Step::Again) {
            // A busy store is waited for as long as it takes, a lost one
            // until it is back: the next poll asks again from the same id.
            pauseFor(kPollInterval);
            continue;
        }
        for (const Event& e : events) {
            // Ids can have gaps. With until 50 and the ids 49 and 52, event 52 is not printed, but
            // seeing it proves that 50 will not be met further on.
            if (options.until && e.id > *options.until) {
                reachedUntil = true;
                break;
            }
            writeEvent(e, options.format);
            last = e.id;
            ++printed;
            // Ends at the exact id at once, without waiting for a later event to show that it was
            // passed.
            if (options.until && e.id == *options.until) {
                reachedUntil = true;
                break;
            }
        }
        // Has to succeed before the loop comes round to the acknowledgement: after a failed write
        // follow ends with the stored position still before these events.
        if (!outputWritten(target, kCommand)) return kExitError;
        // Pauses only when caught up. A full page suggests more is waiting, and an open
        // acknowledgement should not wait for the poll. After 3 new events with ackOnWrite the
        // loop goes straight on, acknowledges them, reads an empty page and only then pauses.
        if (!reachedUntil && static_cast<std::int64_t>(events.size()) < kPageSize &&
            !(options.ackOnWrite && last > acknowledged)) {
            pauseFor(kPollInterval);
        }
    }
    // Without reachedUntil, a signal is the only way to get here, as errors have returned above.
    // Both endings give kExitOk.
    writeStderrLine("qvevents: follow: " + counted(printed, "event", "events") + ", last id " +
                    std::to_string(last) + (reachedUntil ? "" : ", stopped by a signal"));
    return kExitOk;
}

int runPrune(const StoreTarget& target, const PruneOptions& options) {
    constexpr const char* kCommand = "prune";
    std::unique_ptr<StoreReader> reader = openReader(target, Access::Prune, kCommand);
    if (reader == nullptr) return kExitError;
    std::string error;
    // A store that status finds inconsistent is not pruned: its ids or its
    // counter are not what the bound is judged by.
    StoreSnapshot snapshot;
    if (reader->snapshot(snapshot, error) != Outcome::Ok) {
        report(target, kCommand, error);
        return kExitError;
    }
    std::vector<std::string> problems = storeProblems(snapshot);
    if (!problems.empty()) {
        std::string all;
        for (const std::string& p : problems) all += (all.empty() ? "" : "; ") + p;
        report(target, kCommand, "refused: the store is not consistent: " + all);
        return kExitProblem;
    }
    // Read only once storeProblems has found nothing; this relies on a missing counter being one
    // of the problems it names.
    EventId counter = *snapshot.counter;
    // The highest possible id stands for no bound. The options below can only lower it; with
    // neither set it covers every id.
    EventId through = options.through.value_or(INT64_MAX);
    if (options.through) {
        if (int refused = refusePastIssued(target, kCommand, *options.through, counter, "--through",
                                           ", likely a mistake; give at most " +
                                               std::to_string(counter - 1))) {
            return refused;
        }
    }
    if (options.consumed) {
        StoreReader::IntegerRow row;
        bool exists = false;
        Outcome outcome = consumersTable(*reader, false, exists, error);
        // Without a consumers table the positions are not queried and row stays empty, which is
        // why the refusal below tests exists before row[0].
        if (outcome == Outcome::Ok && exists) {
            outcome = reader->firstRow(sql::kLowestPosition, {}, "cannot read the positions",
                                       row, error);
        }
        if (outcome != Outcome::Ok) {
            report(target, kCommand, error);
            return kExitError;
        }
        if (!exists || row[0].value_or(0) == 0 || !row[1]) {
            report(target, kCommand,
                   "refused: no consumer is registered, so none has consumed anything");
            return kExitProblem;
        }
        // The lower bound wins: with through at 900 and the slowest consumer at 640, events are
        // deleted up to 640.
        through = std::min(through, *row[1]);
    }
    StoreReader::IntegerRow range;
    if (reader->firstRow(sql::kRangeThrough, {through}, "cannot count the events", range,
                         error) != Outcome::Ok) {
        report(target, kCommand, error);
        return kExitError;
    }
    // The row holds the number of events in range, then their lowest and highest id.
    std::int64_t total = range[0].value_or(0);
    // Division rounded up: 1201 events in batches of 500 need (1201 + 499) / 500 = 3 transactions.
    // The batch size must be above 0.
    std::int64_t needed = (total + options.batch - 1) / options.batch;
    std::string bound = "with ids up to " + std::to_string(through);
    if (options.dryRun) {
        writeStderrLine("qvevents: prune: would delete " + counted(total, "event", "events") +
                        (total > 0 ? " (ids " + std::to_string(*range[1]) + " to " +
                                         std::to_string(*range[2]) + ")"
                                   : "") +
                        " " + bound + " in " +
                        counted(needed, "transaction", "transactions") +
                        "; dry run, nothing deleted");
        return kExitOk;
    }
    Progress progress(kCommand);
    std::int64_t deleted = 0;
    std::int64_t transactions = 0;
    std::int64_t left = total;
    while (left > 0) {
        std::int64_t batch = 0;
        std::chrono::nanoseconds held{};
        // Each batch is a transaction of its own, so a failure does not bring back the earlier
        // ones; the message therefore says how many events are already gone.
        if (reader->pruneBatch(through, options.batch, options.consumed, batch, held, error) !=
            Outcome::Ok) {
            progress.clear();
            report(target, kCommand,
                   error + "; " + counted(deleted, "event was", "events were") +
                       " deleted before");
            return kExitError;
        }
        deleted += batch;
        ++transactions;
        progress.update(deleted, total);
        // A batch that was not filled means nothing more was found within the bound.
        if (batch < options.batch) break;
        // A full batch: whether any is left is a read, not another
        // transaction that deletes nothing.
        if (reader->firstRow(sql::kAnyThrough, {through}, "cannot count the events", range,
                             error) != Outcome::Ok) {
            progress.clear();
            report(target, kCommand, error);
            return kExitError;
        }
        // Used only as a yes or no for another round; the progress goes on measuring against
        // total.
        left = range[0].value_or(0);
        // A batch that held the lock for 40 ms is followed by a 40 ms pause, one that held it for
        // 0.2 ms by 1 ms. After the last batch there is none.
        if (left > 0) pauseFor(std::max<std::chrono::nanoseconds>(held, kMinPrunePause));
    }
    progress.clear();
    // Gives the transactions actually run, which can differ from the number worked out beforehand
    // if the store changed meanwhile.
    writeStderrLine("qvevents: prune: deleted " + counted(deleted, "event", "events") + " " +
                    bound + " in " + counted(transactions, "transaction", "transactions"));
    return kExitOk;
}

} // namespace qvevents

// consumer_commands.cpp - status, ack and consumers: the commands that read
// or move the consumers' positions.
#include <memory>

#include "command_support.h"
#include "consumers.h"
#include "event_output.h"
#include "progress.h"
#include "status_report.h"
#include "store_health.h"

namespace qvevents {

// Carries out the three commands on consumers' positions and turns each store outcome into an exit
// code. Every command opens its own reader with the access its work calls for and stops with
// kExitError when it gets none. A store call that fails is reported and also ends in kExitError,
// while a refused request or a problem found in the store ends in kExitProblem. Requested data
// goes to stdout and is confirmed by outputWritten; confirmations of a change go to stderr.
int runStatus(const StoreTarget& target, const StatusOptions& options) {
    constexpr const char* kCommand = "status";
    std::unique_ptr<StoreReader> reader = openReader(target, Access::Read, kCommand);
    if (reader == nullptr) return kExitError;
    StatusFindings findings;
    std::string error;
    // The second call is skipped when the first fails, so error holds the first failure. The
    // consumers are read after the snapshot by queries of their own, so an event stored in between
    // can count in a lag and not in the snapshot.
    if (reader->snapshot(findings.snapshot, error) != Outcome::Ok ||
        listConsumers(*reader, findings.consumers, error) != Outcome::Ok) {
        report(target, kCommand, error);
        return kExitError;
    }
    findings.problems = storeProblems(findings.snapshot);
    reader->storeWarnings(findings.warnings);
    for (const Consumer& c : findings.consumers) {
        // A lag equal to the limit is still accepted: with maxLag 100, a lag of 100 passes and 101
        // warns.
        if (c.lag <= options.maxLag) continue;
        findings.warnings.push_back("consumer " + c.name + " lags " + std::to_string(c.lag) +
                                    " events behind, more than " +
                                    std::to_string(options.maxLag) + " (--max-lag)");
    }
    std::string text = options.format == StatusFormat::Json          ? statusJson(findings)
                       : options.format == StatusFormat::OpenMetrics ? statusOpenMetrics(findings)
                                                                     : statusText(findings);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!outputWritten(target, kCommand)) return kExitError;
    // Warnings, a consumer's lag among them, are shown but leave the exit code alone; only
    // problems change it.
    return findings.problems.empty() ? kExitOk : kExitProblem;
}

int runAck(const StoreTarget& target, const AckOptions& options) {
    constexpr const char* kCommand = "ack";
    std::unique_ptr<StoreReader> reader = openReader(target, Access::Consume, kCommand);
    if (reader == nullptr) return kExitError;
    // Zero means the id may be used; any other value is already the exit code to return.
    if (int refused = checkIssued(*reader, target, kCommand, options.through, "--through")) {
        return refused;
    }
    std::string error;
    bool exists = false;
    // Starting from Unknown lets an absent table, which skips advanceConsumer, end in the refusal
    // for a name nobody registered instead of an error.
    Ack ack = Ack::Unknown;
    EventId stored = 0;
    Outcome outcome = consumersTable(*reader, false, exists, error);
    if (outcome == Outcome::Ok && exists) {
        outcome = advanceConsumer(*reader, options.consumer, options.through, ack, stored, error);
    }
    if (outcome != Outcome::Ok) {
        report(target, kCommand, error);
        return kExitError;
    }
    const std::string& name = options.consumer;
    switch (ack) {
        case Ack::Advanced:
            writeStderrLine("qvevents: ack: consumer " + escapedText(name) + " is at id " +
                            std::to_string(stored));
            return kExitOk;
        // Acknowledging the same id twice succeeds, so a caller can repeat an ack whose result it
        // did not see.
        case Ack::AlreadyThere:
            writeStderrLine("qvevents: ack: consumer " + escapedText(name) + " is at id " +
                            std::to_string(stored) + " already");
            return kExitOk;
        case Ack::Behind:
            report(target, kCommand,
                   "refused: consumer " + name + " is at id " + std::to_string(stored) +
                       ", above " + std::to_string(options.through) +
                       ": a position only moves forward");
            return kExitProblem;
        case Ack::Unknown:
            report(target, kCommand,
                   "refused: no consumer is named " + name + " (follow --consumer " + name +
                       " or consumers --add " + name + " registers it)");
            return kExitProblem;
        // The one case that leaves the switch: its refusal follows below, and the other cases have
        // returned by then.
        case Ack::NotOwned:
            break;
    }
    report(target, kCommand,
           "refused: consumer " + name + " was registered by another role, and this one may "
                                         "not move it");
    return kExitProblem;
}

int runConsumers(const StoreTarget& target, const ConsumersOptions& options) {
    constexpr const char* kCommand = "consumers";
    // Removing takes precedence over adding, and the branches below test in the same order; the
    // two must agree, or a branch would run with the wrong access.
    Access access = options.remove ? Access::Prune : options.add ? Access::Consume : Access::Read;
    std::unique_ptr<StoreReader> reader = openReader(target, access, kCommand);
    if (reader == nullptr) return kExitError;
    std::string error;
    if (options.remove) {
        bool removed = false;
        if (removeConsumer(*reader, *options.remove, removed, error) != Outcome::Ok) {
            report(target, kCommand, error);
            return kExitError;
        }
        if (!removed) {
            report(target, kCommand, "refused: no consumer is named " + *options.remove);
            return kExitProblem;
        }
        writeStderrLine("qvevents: consumers: removed consumer " + escapedText(*options.remove));
        return kExitOk;
    }
    if (options.add) {
        // Checked before consumersTable may create the table, so a refused id adds nothing to the
        // store.
        if (int refused = checkIssued(*reader, target, kCommand, options.at, "--at")) {
            return refused;
        }
        bool exists = false;
        std::optional<EventId> position;
        Outcome outcome = consumersTable(*reader, true, exists, error);
        if (outcome == Outcome::Ok) {
            // Needs the table from the step above. The lookup comes before registerConsumer
            // because that call returns Ok for an existing name too and leaves its position as it
            // was.
            outcome = findConsumer(*reader, *options.add, position, error);
        }
        if (outcome == Outcome::Ok && position) {
            report(target, kCommand,
                   "refused: consumer " + *options.add + " exists already, at id " +
                       std::to_string(*position));
            return kExitProblem;
        }
        if (outcome == Outcome::Ok) outcome = registerConsumer(*reader, *options.add, options.at, error);
        if (outcome != Outcome::Ok) {
            report(target, kCommand, error);
            return kExitError;
        }
        writeStderrLine("qvevents: consumers: added consumer " + escapedText(*options.add) + " at id " +
                        std::to_string(options.at));
        return kExitOk;
    }
    std::vector<Consumer> consumers;
    if (listConsumers(*reader, consumers, error) != Outcome::Ok) {
        report(target, kCommand, error);
        return kExitError;
    }
    std::string text;
    for (const Consumer& c : consumers) text += consumerLine(c) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!outputWritten(target, kCommand)) return kExitError;
    // The count goes to stderr so that stdout carries consumer lines alone. With no consumers
    // stdout stays empty and the command still succeeds.
    writeStderrLine("qvevents: consumers: " + counted(static_cast<std::int64_t>(consumers.size()),
                                                      "consumer", "consumers"));
    return kExitOk;
}

} // namespace qvevents

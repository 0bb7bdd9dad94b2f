// main.cpp - qvevents: list, follow, check and prune the events that the
// module stores, on the store it uses, and keep named consumers' positions.
#include <cstdint>
#include <optional>
#include <string>

#include "commands.h"
#include "store_address.h"
#include "tool_command_line.h"

namespace {

using qvevents::Format;

// Turns the command line into one call of a run function and returns that call's result as the
// exit status. main first declares the commands with their options, and cli.parse then fills the
// bound variables; after that come the checks that span several options, the choice of the store,
// and the branch of the command given. A value whose absence matters is parsed into a local
// variable and copied into the command's options struct only when its option was counted, so the
// order of these steps must stay.
constexpr const char* kDescription =
    "Reads the event store that the module writes: lists its events, follows new\n"
    "ones as they commit, keeps the positions of named consumers, checks that the\n"
    "store is consistent, and deletes events every reader has processed.";
// main passes the results of the run functions on unchanged, so a change to what they return has
// to be matched in the statuses listed here.
constexpr const char* kFooter =
    "Exit status: 0 done (status: consistent), 1 status found a problem or the\n"
    "store's state refused the request (a prune of an inconsistent store or past\n"
    "the ids ever issued, an acknowledgement below a consumer's position, an\n"
    "unknown consumer), 2 usage errors, a store that cannot be opened or read, or\n"
    "one that follow lost for longer than --retry-for.\n"
    "\n"
    "A store ADDRESS is sqlite:PATH, a bare PATH, postgresql://..., postgres://...\n"
    "or a libpq key=value string. PostgreSQL credentials come from the address,\n"
    "PGUSER and PGPASSWORD, or the password file.\n"
    "\n"
    "Environment: QV_EVENT_STORE, the store when --store is not given.\n";

// Shared by list and follow; status has its own text because it accepts a third format.
constexpr const char* kFormatHelp = "text (default): a line an event; json: JSON Lines";

// Any name but json becomes Format::Text, so a format added to the choice lists would print as
// text until it is handled here.
Format formatOf(const std::string& name) {
    return name == "json" ? Format::Json : Format::Text;
}

} // namespace

// Each command's branch returns, so at most one run function is called per process. A usage error
// or a failed choice of store ends the run before any of them.
int main(int argc, char** argv) {
    qv::tools::ToolCommandLine cli(
        "qvevents",
        {"[--store ADDRESS] list [--after ID] [--limit N] [--format text|json]",
         "[--store ADDRESS] follow [--after ID] [--until ID] [--format text|json] "
         "[--consumer NAME [--ack-on-write]] [--retry-for SECONDS]",
         "[--store ADDRESS] ack --consumer NAME --through ID",
         "[--store ADDRESS] consumers [--add NAME [--at ID] | --remove NAME]",
         "[--store ADDRESS] status [--format text|json|openmetrics] [--max-lag N]",
         "[--store ADDRESS] prune (--through ID | --consumed) [--batch N] [--dry-run]"},
        kDescription, kFooter);
    cli.acceptToolOptionsAfterCommand();
    // Parsing writes into this and the other option variables by reference, so they live in main's
    // own scope and hold only their presets until cli.parse has run.
    std::string address;
    CLI::Option* storeOption =
        cli.value(cli.app(), "--store", address, "ADDRESS",
                  std::string("the event store (default: $") + qv::db::kStoreVariable + ", else " +
                      qv::db::kDefaultStore + ")");

    qvevents::ListOptions list;
    std::string listFormat = "text";
    // The preset 0 is below the option's minimum of 1 and does not serve as a limit: list.limit is
    // written only when --limit was given.
    std::int64_t listLimit = 0;
    CLI::App* listCommand = cli.command("list", "print the stored events in id order");
    cli.number(*listCommand, "--after", list.after, "ID",
               "only events with ids above ID (default 0)", 0);
    CLI::Option* limitOption =
        cli.number(*listCommand, "--limit", listLimit, "N", "at most N events (default: all)", 1);
    cli.choice(*listCommand, "--format", listFormat, {"text", "json"}, kFormatHelp);

    qvevents::FollowOptions follow;
    std::string followFormat = "text";
    // Kept apart from follow.after because 0 is both the preset here and an id the user may give:
    // follow --after 0 sets follow.after to 0, while a plain follow leaves that field as
    // FollowOptions presets it.
    qvevents::EventId followAfter = 0;
    qvevents::EventId followUntil = 0;
    std::string followConsumer;
    std::int64_t retrySeconds = qvevents::kDefaultRetrySeconds;
    CLI::App* followCommand = cli.command(
        "follow", "print new events in id order as they commit, until SIGINT or SIGTERM");
    CLI::Option* afterOption =
        cli.number(*followCommand, "--after", followAfter, "ID",
                   "start after id ID (default 0; with --consumer, only a new consumer's start)",
                   0);
    CLI::Option* untilOption = cli.number(*followCommand, "--until", followUntil, "ID",
                                          "print the events up to id ID, then end", 1);
    cli.choice(*followCommand, "--format", followFormat, {"text", "json"}, kFormatHelp);
    CLI::Option* consumerOption =
        cli.value(*followCommand, "--consumer", followConsumer, "NAME",
                  "start after consumer NAME's stored position (registering it when new)");
    CLI::Option* ackOption =
        cli.flag(*followCommand, "--ack-on-write", follow.ackOnWrite,
                 "advance NAME's position once the events are written and flushed");
    cli.number(*followCommand, "--retry-for", retrySeconds, "SECONDS",
               "how long to try to reach a lost store before ending (default " +
                   std::to_string(qvevents::kDefaultRetrySeconds) + ")",
               1);

    qvevents::AckOptions ack;
    CLI::App* ackCommand =
        cli.command("ack", "advance a consumer's position: it has processed the events up to ID");
    // Both options are marked as required, so ack has no check of its own after parsing and its
    // fields can be bound directly.
    cli.require(cli.value(*ackCommand, "--consumer", ack.consumer, "NAME", "the consumer"));
    cli.require(cli.number(*ackCommand, "--through", ack.through, "ID",
                           "the highest id the consumer has processed", 0));

    qvevents::ConsumersOptions consumers;
    std::string addName, removeName;
    CLI::App* consumersCommand = cli.command(
        "consumers",
        "list the consumers: position, lag in events, age of the oldest event not acknowledged");
    CLI::Option* addOption = cli.value(*consumersCommand, "--add", addName, "NAME",
                                       "register consumer NAME at id --at");
    // Bound straight to the struct: its preset serves when --at is missing, and a check after
    // parsing refuses --at without --add.
    CLI::Option* atOption = cli.number(*consumersCommand, "--at", consumers.at, "ID",
                                       "the position of an added consumer (default 0)", 0);
    CLI::Option* removeOption = cli.value(*consumersCommand, "--remove", removeName, "NAME",
                                          "remove consumer NAME, which then holds no prune back");

    qvevents::StatusOptions status;
    std::string statusFormat = "text";
    CLI::App* statusCommand = cli.command(
        "status", "print the count, the lowest and highest id, the counter and the consumers, "
                  "and check them");
    cli.choice(*statusCommand, "--format", statusFormat, {"text", "json", "openmetrics"},
               "text (default), json: one object, openmetrics: the metrics exposition format");
    cli.number(*statusCommand, "--max-lag", status.maxLag, "N",
               "warn about a consumer more than N events behind (default " +
                   std::to_string(qvevents::kDefaultMaxLag) + ")",
               0);

    qvevents::PruneOptions prune;
    qvevents::EventId pruneThrough = 0;
    CLI::App* pruneCommand =
        cli.command("prune", "delete the events with ids up to ID, in short transactions");
    CLI::Option* throughOption = cli.number(*pruneCommand, "--through", pruneThrough, "ID",
                                            "the highest id to delete", 0);
    cli.flag(*pruneCommand, "--consumed", prune.consumed,
             "delete only up to the lowest consumer's position");
    // The range bounds how much one transaction deletes, and with it how long that transaction
    // holds its locks.
    cli.number(*pruneCommand, "--batch", prune.batch, "N",
               "events deleted per transaction (default " +
                   std::to_string(qvevents::kDefaultPruneBatch) + ", at most " +
                   std::to_string(qvevents::kMaxPruneBatch) + ")",
               1, qvevents::kMaxPruneBatch);
    cli.flag(*pruneCommand, "--dry-run", prune.dryRun, "say what would be deleted, delete nothing");

    // A value here means that the run is over, with that exit status; only an empty result lets
    // the code below read the options.
    if (std::optional<int> exit = cli.parse(argc, argv)) return *exit;

    // The count is tested, not the value, as 0 is a valid id: prune --through 0 passes, while a
    // bare prune is refused.
    if (pruneCommand->parsed() && throughOption->count() == 0 && !prune.consumed) {
        return cli.usageError("prune needs --through ID or --consumed");
    }
    // Without a name there is no stored position to advance.
    if (followCommand->parsed() && ackOption->count() > 0 && consumerOption->count() == 0) {
        return cli.usageError("option --ack-on-write needs --consumer");
    }
    // Giving neither passes, and consumers.add and consumers.remove then keep their presets.
    if (consumersCommand->parsed() && addOption->count() > 0 && removeOption->count() > 0) {
        return cli.usageError("options --add and --remove exclude each other");
    }
    // Catches --at alone and --at with --remove, where the position has nothing to apply to; all
    // three together already ended at the check above.
    if (consumersCommand->parsed() && atOption->count() > 0 && addOption->count() == 0) {
        return cli.usageError("option --at needs --add");
    }

    qvevents::StoreTarget target;
    // A null pointer says that --store was not given, which an empty string could not tell apart
    // from an empty ADDRESS. The usage checks come first, so a wrong command line is reported
    // whatever state the store is in.
    if (!qvevents::chooseStore(storeOption->count() > 0 ? address.c_str() : nullptr, target)) {
        return qvevents::kExitError;
    }
    if (listCommand->parsed()) {
        list.format = formatOf(listFormat);
        if (limitOption->count() > 0) list.limit = listLimit;
        return qvevents::runList(target, list);
    }
    if (followCommand->parsed()) {
        follow.format = formatOf(followFormat);
        // follow --until 50 writes follow.until = 50 and leaves follow.after and follow.consumer
        // alone, so an option left out does not overwrite the struct's preset.
        if (afterOption->count() > 0) follow.after = followAfter;
        if (untilOption->count() > 0) follow.until = followUntil;
        if (consumerOption->count() > 0) follow.consumer = followConsumer;
        // No count is needed here: the preset kDefaultRetrySeconds is itself the value wanted when
        // --retry-for is missing.
        follow.retryFor = std::chrono::seconds(retrySeconds);
        return qvevents::runFollow(target, follow);
    }
    if (ackCommand->parsed()) return qvevents::runAck(target, ack);
    if (consumersCommand->parsed()) {
        if (addOption->count() > 0) consumers.add = addName;
        if (removeOption->count() > 0) consumers.remove = removeName;
        return qvevents::runConsumers(target, consumers);
    }
    if (statusCommand->parsed()) {
        // status has an enum of its own; formatOf would turn openmetrics into text.
        status.format = statusFormat == "json"          ? qvevents::StatusFormat::Json
                        : statusFormat == "openmetrics" ? qvevents::StatusFormat::OpenMetrics
                                                        : qvevents::StatusFormat::Text;
        return qvevents::runStatus(target, status);
    }
    // With --consumed alone pruneThrough still holds 0, which would read as a real id, so it is
    // not copied.
    if (throughOption->count() > 0) prune.through = pruneThrough;
    // Reached when none of the five commands above matched, without asking pruneCommand. A new
    // command needs its branch before this line, or it would run a prune.
    return qvevents::runPrune(target, prune);
}

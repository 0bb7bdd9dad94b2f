// main.cpp - qvevents: list, follow, check and prune the events that the
// module stores, on the store it uses.
#include <cstdint>
#include <optional>
#include <string>

#include "commands.h"
#include "store_address.h"
#include "tool_command_line.h"

namespace {

using qvevents::Format;

constexpr const char* kDescription =
    "Reads the event store that the module writes: lists its events, follows new\n"
    "ones as they commit, checks that it is consistent, and deletes events every\n"
    "reader has processed.";
constexpr const char* kFooter =
    "Exit status: 0 done (status: consistent), 1 status found a problem, 2 usage\n"
    "errors or a store that cannot be opened or read.\n"
    "\n"
    "A store ADDRESS is sqlite:PATH, a bare PATH, postgresql://..., postgres://...\n"
    "or a libpq key=value string. PostgreSQL credentials come from the address,\n"
    "PGUSER and PGPASSWORD, or the password file.\n"
    "\n"
    "Environment: QV_EVENT_STORE, the store when --store is not given.\n";

constexpr const char* kFormatHelp = "text (default): a line an event; json: JSON Lines";

Format formatOf(const std::string& name) {
    return name == "json" ? Format::Json : Format::Text;
}

} // namespace

int main(int argc, char** argv) {
    pcm::ToolCommandLine cli(
        "qvevents",
        {"[--store ADDRESS] list [--after ID] [--limit N] [--format text|json]",
         "[--store ADDRESS] follow [--after ID] [--until ID] [--format "
         "text|json]",
         "[--store ADDRESS] status", "[--store ADDRESS] prune --through ID [--batch N]"},
        kDescription, kFooter);
    cli.acceptToolOptionsAfterCommand();
    std::string address;
    CLI::Option* storeOption =
        cli.value(cli.app(), "--store", address, "ADDRESS",
                  std::string("the event store (default: $") + qv::db::kStoreVariable + ", else " +
                      qv::db::kDefaultStore + ")");

    qvevents::ListOptions list;
    std::string listFormat = "text";
    std::int64_t listLimit = 0;
    CLI::App* listCommand = cli.command("list", "print the stored events in id order");
    cli.number(*listCommand, "--after", list.after, "ID",
               "only events with ids above ID (default 0)", 0);
    CLI::Option* limitOption =
        cli.number(*listCommand, "--limit", listLimit, "N", "at most N events (default: all)", 1);
    cli.choice(*listCommand, "--format", listFormat, {"text", "json"}, kFormatHelp);

    qvevents::FollowOptions follow;
    std::string followFormat = "text";
    qvevents::EventId followUntil = 0;
    CLI::App* followCommand = cli.command(
        "follow", "print new events in id order as they commit, until SIGINT or SIGTERM");
    cli.number(*followCommand, "--after", follow.after, "ID", "start after id ID (default 0)", 0);
    CLI::Option* untilOption = cli.number(*followCommand, "--until", followUntil, "ID",
                                          "print the events up to id ID, then end", 1);
    cli.choice(*followCommand, "--format", followFormat, {"text", "json"}, kFormatHelp);

    CLI::App* statusCommand = cli.command(
        "status", "print the count, the lowest and highest id and the counter, and check them");

    qvevents::PruneOptions prune;
    CLI::App* pruneCommand =
        cli.command("prune", "delete the events with ids up to ID, in short transactions");
    cli.require(
        cli.number(*pruneCommand, "--through", prune.through, "ID", "the highest id to delete", 0));
    cli.number(*pruneCommand, "--batch", prune.batch, "N",
               "events deleted per transaction (default " +
                   std::to_string(qvevents::kDefaultPruneBatch) + ", at most " +
                   std::to_string(qvevents::kMaxPruneBatch) + ")",
               1, qvevents::kMaxPruneBatch);

    if (std::optional<int> status = cli.parse(argc, argv)) return *status;

    qvevents::StoreTarget target;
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
        if (untilOption->count() > 0) follow.until = followUntil;
        return qvevents::runFollow(target, follow);
    }
    if (statusCommand->parsed()) return qvevents::runStatus(target);
    return qvevents::runPrune(target, prune);
}

// main.cpp - qvevents: list, follow, check and prune the events that the
// module stores, on the store it uses.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "commands.h"

#ifndef QV_VERSION
#error "QV_VERSION must be defined by the build"
#endif

namespace {

using qvevents::Format;

constexpr const char* kDescription =
    "qvevents - read the event store that the module writes: list its events, follow new ones\n"
    "as they commit, check that it is consistent, and delete events every reader has\n"
    "processed. Exit status: 0 done (status: consistent), 1 status found a problem, 2 usage\n"
    "errors or a store that cannot be opened or read.";

Format formatOf(const std::string& name) {
    return name == "json" ? Format::Json : Format::Text;
}

CLI::Option* addFormat(CLI::App* command, std::string& format) {
    return command
        ->add_option("--format", format,
                     "text: one line an event; json: JSON Lines, an object an event")
        ->type_name("text|json")
        ->check(CLI::IsMember({"text", "json"}));
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app(kDescription, "qvevents");
    app.set_version_flag("--version", "qvevents " QV_VERSION, "print the version and exit");
    app.set_help_flag("--help,-h", "print this help and exit");
    app.require_subcommand(1);
    app.fallthrough();

    std::string address;
    CLI::Option* storeOption =
        app.add_option(
               "--store", address,
               "the event store: sqlite:PATH, a bare PATH, postgresql://..., postgres://...\n"
               "or a libpq key=value string (default: $QV_EVENT_STORE, else\n"
               "sqlite:quorvane_events.db); PostgreSQL credentials come from the URL,\n"
               "PGUSER and PGPASSWORD, or the password file")
            ->type_name("ADDRESS");

    qvevents::ListOptions list;
    std::string listFormat = "text";
    std::int64_t listLimit = 0;
    CLI::App* listCommand = app.add_subcommand("list", "print the stored events in id order");
    listCommand->add_option("--after", list.after, "only events with ids above ID (default 0)")
        ->type_name("ID")
        ->check(CLI::NonNegativeNumber);
    CLI::Option* limitOption =
        listCommand->add_option("--limit", listLimit, "at most N events (default: all)")
            ->type_name("N")
            ->check(CLI::PositiveNumber);
    addFormat(listCommand, listFormat);

    qvevents::FollowOptions follow;
    std::string followFormat = "text";
    qvevents::EventId followUntil = 0;
    CLI::App* followCommand = app.add_subcommand(
        "follow", "print new events in id order as they commit, until SIGINT or SIGTERM");
    followCommand->add_option("--after", follow.after, "start after id ID (default 0)")
        ->type_name("ID")
        ->check(CLI::NonNegativeNumber);
    CLI::Option* untilOption =
        followCommand
            ->add_option("--until", followUntil, "end once the event with id ID is printed")
            ->type_name("ID")
            ->check(CLI::PositiveNumber);
    addFormat(followCommand, followFormat);

    CLI::App* statusCommand = app.add_subcommand(
        "status",
        "print the event count, lowest and highest id and the counter, and check that "
        "the ids are contiguous and the counter above them");

    qvevents::PruneOptions prune;
    CLI::App* pruneCommand =
        app.add_subcommand("prune", "delete the events with ids up to ID, in short transactions");
    pruneCommand->add_option("--through", prune.through, "the highest id to delete")
        ->type_name("ID")
        ->required()
        ->check(CLI::NonNegativeNumber);
    pruneCommand
        ->add_option("--batch", prune.batch,
                     "events deleted per transaction (default " +
                         std::to_string(qvevents::kDefaultPruneBatch) + ")")
        ->type_name("N")
        ->check(CLI::Range(std::int64_t{1}, qvevents::kMaxPruneBatch));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // The top level lists every command with its options.
        if (app.get_subcommands().empty()) {
            std::cout << app.help("", CLI::AppFormatMode::All);
            return qvevents::kExitOk;
        }
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A misspelt command or option before the command is left over as
        // an extra word: name it.
        if (app.get_subcommands().empty() && !app.remaining().empty()) {
            const std::string word = app.remaining().front();
            bool option = word.rfind('-', 0) == 0;
            std::cerr << "qvevents: unknown " << (option ? "option '" : "command '") << word
                      << (option ? "'" : "' (want list, follow, status or prune)")
                      << "\nRun with --help for more information.\n";
            return qvevents::kExitError;
        }
        int code = app.exit(e);
        return code == 0 ? qvevents::kExitOk : qvevents::kExitError;
    }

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

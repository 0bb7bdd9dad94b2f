// main.cpp - qvrules: check the settings files, or explain events.
#include <optional>
#include <string>
#include <vector>

#include "qvrules.h"
#include "tool_command_line.h"

namespace {

constexpr const char* kDescription =
    "Checks the settings files of the quorvane event module before they are\n"
    "deployed, or explains what the module would do with events.";
// The exit statuses in this text repeat the kExit constants of qvrules.h by hand; a change there
// must be made here too.
constexpr const char* kFooter =
    "check reports every problem as FILE:LINE: error|warning: message (line 0:\n"
    "the file as a whole); its exit status is 0 clean, 1 warnings only, 2\n"
    "errors. explain runs the module's own decision code without the event\n"
    "store and tells, for each flist, what steps 3 to 5 did with each rule row\n"
    "and which record would be reported (--brief: one line an event; --summary:\n"
    "then the counts of every rule row and of every reason not to report). diff\n"
    "decides the same events with the rule sets of OLD_DIR and NEW_DIR and lists\n"
    "each event whose outcome changes, then 'K of N events change'.\n"
    "\n"
    "Exit status:\n"
    "  check    0 clean, 1 warnings only, 2 errors\n"
    "  explain  0 the events were explained, 2 start-up stopped before reading\n"
    "           the rule file\n"
    "  diff     0 no event changes, 1 some events change, 2 a rule set could\n"
    "           not be started\n"
    "  all      2 usage error, or an input that cannot be read\n"
    "\n"
    "Environment: QV_PORTAL_PATH, the ':'-separated directories searched for\n"
    "quorvane.cnf (and event_code.txt beside it) by check without DIR and by\n"
    "explain; diff ignores it. QV_TRACE_FILE, where the module's debug traces\n"
    "go during explain and diff (unset: discarded); check writes none.\n";

} // namespace

// Declares the commands, parses, settles where the events come from, and only then moves standard
// output and runs one command. The variables bound to options must outlive parse, which is given
// just argc and argv and fills them through those bindings.
int main(int argc, char** argv) {
    qv::tools::ToolCommandLine cli("qvrules",
                                   {"check [DIR]",
                                    "explain [--objects PATH] [--log PATH|-] [--brief] [--summary] "
                                    "[--from-log PATH | FILE ...]",
                                    "diff OLD_DIR NEW_DIR [--objects PATH] [--log PATH|-] "
                                    "[--from-log PATH | FILE ...]"},
                                   kDescription, kFooter);
    std::vector<std::string> checkDirs;
    CLI::App* check = cli.command(
        "check", "read quorvane.cnf and event_code.txt and report every problem in them");
    cli.arguments(*check, "DIR", checkDirs,
                  "the settings directory (default: the one found along QV_PORTAL_PATH)", 1);

    qvrules::ExplainOptions explain;
    CLI::App* explainCommand = cli.command(
        "explain", "start the module along QV_PORTAL_PATH and tell what it does with each flist");
    // The options of the commands that decide events.
    auto eventOptions = [&cli](CLI::App& on, std::string& objects, std::string& log,
                               std::string& fromLog) {
        // Shared by explain and diff, so that the options which choose the events, the existing
        // objects and the log stay the same in both. The caller passes in the fields to fill.
        cli.value(on, "--objects", objects, "PATH",
                  "the objects that exist for read-object, as for cmhost (default: none)");
        cli.value(on, "--log", log, "PATH|-",
                  "where the module's platform log goes (default: discarded; '-' standard "
                  "error)");
        cli.value(on, "--from-log", fromLog, "PATH",
                  "take the events from the input flists that the platform log PATH holds (the "
                  "module's input dumps at level 3), instead of FILEs");
    };
    eventOptions(*explainCommand, explain.objects, explain.log, explain.fromLog);
    cli.flag(*explainCommand, "--brief", explain.brief,
             "one line an event: reported by which row, or why not");
    cli.flag(*explainCommand, "--summary", explain.summary,
             "after the events, what each step kept of each row, the rows no event reached "
             "and the events not reported by reason");
    cli.arguments(*explainCommand, "FILE", explain.files,
                  "flist text files; none or '-' is standard input");

    qvrules::DiffOptions diff;
    // diff takes its directories and its files as one list of arguments, which is split by
    // position after parsing.
    std::vector<std::string> diffArgs;
    CLI::App* diffCommand = cli.command(
        "diff", "decide the same events with two rule sets and list the events that change");
    eventOptions(*diffCommand, diff.objects, diff.log, diff.fromLog);
    cli.flag(*diffCommand, "--summary", diff.summary,
             "after the changes, how many changed events each rule row of each side reported");
    cli.arguments(*diffCommand, "OLD_DIR NEW_DIR FILE", diffArgs,
                  "the settings directories of the old and the new rule set, then flist text "
                  "files; no file or '-' is standard input");
    // A status here means the run ends at once, before any input is opened or standard output is
    // moved.
    if (std::optional<int> status = cli.parse(argc, argv)) return *status;

    // Files or --from-log: the events come from one place, standard input
    // when neither is given. A usage error when both are.
    auto oneSource = [&cli](const std::string& fromLog,
                            std::vector<std::string>& files) -> std::optional<int> {
        // The result is a usage status, or nullopt when the run may go on. With neither source,
        // files becomes {"-"}; with --from-log alone it stays empty, and the log is read instead.
        if (!fromLog.empty() && !files.empty())
            return cli.usageError("--from-log takes the events from the log: give no FILE");
        if (fromLog.empty() && files.empty()) files.push_back("-");
        return std::nullopt;
    };
    if (diffCommand->parsed()) {
        // The size is tested before the two elements are read and before begin() + 2, which needs
        // at least two.
        if (diffArgs.size() < 2) return cli.usageError("diff wants OLD_DIR and NEW_DIR");
        diff.oldDir = diffArgs[0];
        diff.newDir = diffArgs[1];
        // With the arguments old new a.txt, files becomes {a.txt}; with old new alone it is empty,
        // and oneSource then makes it standard input unless --from-log is given. That is why the
        // split comes before the call below.
        diff.files.assign(diffArgs.begin() + 2, diffArgs.end());
        if (std::optional<int> status = oneSource(diff.fromLog, diff.files)) return *status;
    }
    // check takes no events, so the rule of one source is not applied to it.
    if (explainCommand->parsed()) {
        if (std::optional<int> status = oneSource(explain.fromLog, explain.files)) return *status;
    }

    // Made as late as this so that the usage errors above are handled with standard output still
    // in place. It lives to the end of main, and its destructor closes the report after the
    // command has returned its status.
    qvrules::ReportStream report;
    if (check->parsed()) return qvrules::runCheck(checkDirs, report.out());
    if (diffCommand->parsed()) return qvrules::runDiff(diff, report.out());
    // Reached whenever neither check nor diff was parsed, so a further command needs its own test
    // above this line.
    return qvrules::runExplain(explain, report.out());
}

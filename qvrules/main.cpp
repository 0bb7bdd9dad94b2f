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
constexpr const char* kFooter =
    "check reports every problem as FILE:LINE: error|warning: message (line 0:\n"
    "the file as a whole); its exit status is 0 clean, 1 warnings only, 2\n"
    "errors. explain runs the module's own decision code without the event\n"
    "store and tells, for each flist, what steps 3 to 5 did with each rule row\n"
    "and which record would be reported.\n"
    "\n"
    "Exit status 2 also stands for a usage or input error.\n"
    "\n"
    "Environment: QV_PORTAL_PATH, the ':'-separated directories searched for\n"
    "quorvane.cnf (and event_code.txt beside it).\n";

} // namespace

int main(int argc, char** argv) {
    pcm::ToolCommandLine cli("qvrules",
                             {"check [DIR]", "explain [--objects PATH] [--log PATH|-] [FILE ...]"},
                             kDescription, kFooter);
    std::vector<std::string> checkDirs;
    CLI::App* check = cli.command(
        "check", "read quorvane.cnf and event_code.txt and report every problem in them");
    cli.arguments(*check, "DIR", checkDirs,
                  "the settings directory (default: the one found along QV_PORTAL_PATH)", 1);

    qvrules::ExplainOptions explain;
    CLI::App* explainCommand = cli.command(
        "explain", "start the module along QV_PORTAL_PATH and tell what it does with each flist");
    cli.value(*explainCommand, "--objects", explain.objects, "PATH",
              "the objects that exist for read-object, as for cmhost (default: none)");
    cli.value(*explainCommand, "--log", explain.log, "PATH|-",
              "where the module's platform log goes (default: discarded; '-' standard error)");
    cli.arguments(*explainCommand, "FILE", explain.files,
                  "flist text files; none or '-' is standard input");
    if (std::optional<int> status = cli.parse(argc, argv)) return *status;

    qvrules::ReportStream report;
    if (check->parsed()) return qvrules::runCheck(checkDirs, report.out());
    if (explain.files.empty()) explain.files.push_back("-");
    return qvrules::runExplain(explain, report.out());
}

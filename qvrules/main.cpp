// main.cpp - qvrules: check the settings files, or explain events.
#include <cstdio>
#include <string>
#include <vector>

#include "qvrules.h"

namespace {

constexpr const char* kUsage =
    "usage: qvrules check [DIR]\n"
    "       qvrules explain [--objects PATH] [--log PATH|-] FILE...\n"
    "\n"
    "check    reads quorvane.cnf and event_code.txt from DIR (default: the\n"
    "         directory the module finds along QV_PORTAL_PATH) and reports\n"
    "         every problem as FILE:LINE: error|warning: message (line 0: the\n"
    "         file as a whole). Exit status 0 clean, 1 warnings only, 2 errors.\n"
    "explain  starts the module along QV_PORTAL_PATH without the event store and\n"
    "         tells, for each flist of the files ('-' standard input), what steps\n"
    "         3 to 5 did with each rule row and which record would be reported.\n"
    "         --objects PATH  the objects that exist for the read-object\n"
    "                         operation, as for cmhost (without it every read\n"
    "                         fails)\n"
    "         --log PATH|-    where the module's platform log goes (default:\n"
    "                         discarded; '-' standard error)\n";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? qvrules::kExitErrors : qvrules::kExitClean;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command != "check" && command != "explain") {
        std::fprintf(stderr, "qvrules: unknown command '%s'\n%s", command.c_str(), kUsage);
        return qvrules::kExitErrors;
    }
    qvrules::ReportStream report;
    int status = command == "check" ? qvrules::runCheck(args, report.out())
                                    : qvrules::runExplain(args, report.out());
    return status;
}

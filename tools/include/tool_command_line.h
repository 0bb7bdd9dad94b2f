// tool_command_line.h - the command line of the host-side tools (cmhost,
// qvrules, qvevents and the ones to come), parsed by CLI11 under one set of
// rules:
//
//  - "--name VALUE" and "--name=VALUE" are the same; a value is never empty.
//  - An option given twice is a usage error, unless it collects a list
//    (the file arguments).
//  - An unknown option, a missing value or an unknown command is a usage
//    error: "TOOL: message (see TOOL --help)" on standard error, status 2.
//  - "--" ends the options: what follows is a file argument, even "-x".
//  - "-h", "--help" and "--version" print to standard output and give 0.
//  - A number, a choice or a required option that is wrong or missing is a
//    usage error too, named in the same words.
//
// The help text is made from the options themselves (one line each, in the
// "Usage:" / "Options:" layout that manual-page generators read).
#ifndef TOOL_COMMAND_LINE_H
#define TOOL_COMMAND_LINE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace qv::tools {

// The exit status of a usage error, the same for every tool.
inline constexpr int kExitUsage = 2;

// The project's version, as every tool's --version prints it.
const char* projectVersion();

class ToolCommandLine {
  public:
    // tool: the name the tool prints; synopsis: the lines of "Usage:" (each
    // without the tool's name); description: what the tool does; footer:
    // the text after the options (exit statuses, environment).
    ToolCommandLine(std::string tool, std::vector<std::string> synopsis, std::string description,
                    std::string footer);

    CLI::App& app() { return app_; }

    // A command of the tool ("qvrules check"); its options are listed
    // under "Options of NAME:".
    CLI::App* command(const std::string& name, const std::string& description);

    // "--name VALUE" on the tool or one of its commands.
    CLI::Option* value(CLI::App& on, const std::string& name, std::string& target,
                       const std::string& valueName, const std::string& description);
    // "--name", no value.
    CLI::Option* flag(CLI::App& on, const std::string& name, bool& target,
                      const std::string& description);
    // "--name N": a whole number from least to most (no upper bound when
    // most is nullopt); target is set only when the option is given.
    CLI::Option* number(CLI::App& on, const std::string& name, std::int64_t& target,
                        const std::string& valueName, const std::string& description,
                        std::int64_t least, std::optional<std::int64_t> most = std::nullopt);
    // "--name WORD", WORD one of choices; shown as "--name A|B".
    CLI::Option* choice(CLI::App& on, const std::string& name, std::string& target,
                        std::vector<std::string> choices, const std::string& description);
    // The option must be given whenever its command is.
    CLI::Option* require(CLI::Option* opt);
    // Options of the tool itself may also stand after the command
    // ("qvevents list --store X" as "qvevents --store X list").
    void acceptToolOptionsAfterCommand() { toolOptionsAfterCommand_ = true; }

    // The file (or directory) arguments, in order; at most `most` of them
    // when most > 0.
    CLI::Option* arguments(CLI::App& on, const std::string& name, std::vector<std::string>& target,
                           const std::string& description, int most = 0);

    // Parses the command line. nullopt: go on and run; else the status to
    // exit with, after the help, the version or a usage error was printed.
    std::optional<int> parse(int argc, const char* const* argv);

    // Reports a usage problem found after parse(); gives kExitUsage.
    int usageError(const std::string& what) const;

    std::string helpText() const;

  private:
    std::optional<std::string> checkBeforeParse(int argc, const char* const* argv) const;
    std::optional<std::string> checkAfterParse() const;
    std::optional<std::string> checkValues();
    const CLI::Option* findOption(const std::string& name) const;
    bool takesArguments() const;
    bool isLimitedToOne(const CLI::Option* opt) const;

    std::string tool_;
    std::vector<std::string> synopsis_;
    std::string footer_;
    CLI::App app_;
    std::vector<std::pair<const CLI::Option*, std::size_t>> argumentLimits_;

    struct NumberOption {
        const CLI::Option* opt;
        const std::string* text; // what was given, in texts_
        std::int64_t* target;
        std::int64_t least;
        std::optional<std::int64_t> most;
    };
    struct ChoiceOption {
        const CLI::Option* opt;
        const std::string* given;
        std::vector<std::string> choices;
    };
    std::list<std::string> texts_; // a list: its elements stay where they are
    std::vector<NumberOption> numbers_;
    std::vector<ChoiceOption> choices_;
    std::vector<const CLI::Option*> required_;
    bool toolOptionsAfterCommand_ = false;
};

} // namespace qv::tools

#endif // TOOL_COMMAND_LINE_H

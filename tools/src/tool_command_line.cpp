// tool_command_line.cpp - one parser and one help layout for every
// host-side tool, on top of CLI11 (see tool_command_line.h for the rules).
// GCC 12 at -O2 sees a null dereference inside CLI11's string splitting
// (a std::vector<std::string> growing in CLI::detail::split) that cannot
// happen; the warning stays on for the rest of the project.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "tool_command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace qv::tools {

namespace {

constexpr std::size_t kHelpColumn = 24; // where descriptions start, at least
constexpr std::size_t kMaxHelpColumn = 32;

// "--name=value" -> "--name"; other words as they are.
std::string optionName(const std::string& word) {
    return word.substr(0, word.find('='));
}

bool isOptionWord(const std::string& word) {
    return word.size() > 1 && word[0] == '-';
}

// A flag expects no value; a value option one; file arguments any number.
bool takesValue(const CLI::Option* opt) {
    return opt->get_items_expected_max() > 0;
}

// The tool and all its commands.
std::vector<const CLI::App*> allApps(const CLI::App& tool) {
    std::vector<const CLI::App*> apps = {&tool};
    for (const CLI::App* sub : tool.get_subcommands({})) apps.push_back(sub);
    return apps;
}

// The tool and the command given, whose options count.
std::vector<const CLI::App*> givenApps(const CLI::App& tool) {
    std::vector<const CLI::App*> apps = {&tool};
    for (const CLI::App* sub : tool.get_subcommands()) apps.push_back(sub);
    return apps;
}

// The option belongs to the tool or to the command given.
bool isGiven(const CLI::App& tool, const CLI::Option* opt) {
    for (const CLI::App* a : givenApps(tool)) {
        std::vector<const CLI::Option*> options = a->get_options();
        if (std::find(options.begin(), options.end(), opt) != options.end()) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& words, const std::string& between) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : between) + w;
    return text;
}

struct HelpEntry {
    std::string names;
    std::string description;
};

std::string entryNames(const CLI::Option* opt, bool list) {
    if (opt->get_positional()) return opt->get_name(true) + (list ? " ..." : "");
    std::string names = opt->get_name(false, true);
    for (std::size_t comma = names.find(','); comma != std::string::npos;
         comma = names.find(',', comma + 2))
        names.replace(comma, 1, ", ");
    if (takesValue(opt) && !opt->get_type_name().empty()) names += " " + opt->get_type_name();
    return names;
}

} // namespace

const char* projectVersion() {
    return QV_PROJECT_VERSION;
}

ToolCommandLine::ToolCommandLine(std::string tool, std::vector<std::string> synopsis,
                                 std::string description, std::string footer)
    : tool_(std::move(tool)),
      synopsis_(std::move(synopsis)),
      footer_(std::move(footer)),
      app_(std::move(description), tool_) {
    // Unknown words are collected, not thrown at, so that the message can
    // name them in the tools' own words.
    app_.allow_extras();
    app_.set_help_flag("-h,--help", "show this text and exit");
    app_.set_version_flag("--version", tool_ + " " + projectVersion(),
                          "show the name and version and exit");
}

CLI::App* ToolCommandLine::command(const std::string& name, const std::string& description) {
    CLI::App* sub = app_.add_subcommand(name, description);
    sub->allow_extras();
    return sub;
}

CLI::Option* ToolCommandLine::value(CLI::App& on, const std::string& name, std::string& target,
                                    const std::string& valueName, const std::string& description) {
    // Every value is kept so that a second one is found and refused after
    // parsing, in the tools' words rather than the library's.
    return on.add_option(name, target, description)
        ->type_name(valueName)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* ToolCommandLine::flag(CLI::App& on, const std::string& name, bool& target,
                                   const std::string& description) {
    return on.add_flag(name, target, description);
}

CLI::Option* ToolCommandLine::number(CLI::App& on, const std::string& name, std::int64_t& target,
                                     const std::string& valueName, const std::string& description,
                                     std::int64_t least, std::optional<std::int64_t> most) {
    // Taken as text, so that a word that is no number, or out of range, is
    // refused in the tools' words after parsing.
    std::string& text = texts_.emplace_back();
    CLI::Option* opt = value(on, name, text, valueName, description);
    numbers_.push_back({opt, &text, &target, least, most});
    return opt;
}

CLI::Option* ToolCommandLine::choice(CLI::App& on, const std::string& name, std::string& target,
                                     std::vector<std::string> choices,
                                     const std::string& description) {
    CLI::Option* opt = value(on, name, target, joined(choices, "|"), description);
    choices_.push_back({opt, &target, std::move(choices)});
    return opt;
}

CLI::Option* ToolCommandLine::require(CLI::Option* opt) {
    required_.push_back(opt);
    return opt;
}

CLI::Option* ToolCommandLine::arguments(CLI::App& on, const std::string& name,
                                        std::vector<std::string>& target,
                                        const std::string& description, int most) {
    CLI::Option* opt = on.add_option(name, target, description)->type_name("");
    // The library takes every word; those beyond the last are refused after
    // parsing, as words left over.
    if (most > 0) argumentLimits_.emplace_back(opt, static_cast<std::size_t>(most));
    return opt;
}

const CLI::Option* ToolCommandLine::findOption(const std::string& name) const {
    for (const CLI::App* a : allApps(app_))
        for (const CLI::Option* opt : a->get_options())
            if (!opt->get_positional() && opt->check_name(name)) return opt;
    return nullptr;
}

bool ToolCommandLine::takesArguments() const {
    for (const CLI::App* a : allApps(app_))
        for (const CLI::Option* opt : a->get_options())
            if (opt->get_positional()) return true;
    return false;
}

// What the library would take otherwise: "--name=" takes the next word as
// its value, and "--flag=WORD" sets a flag from WORD.
std::optional<std::string> ToolCommandLine::checkBeforeParse(int argc,
                                                             const char* const* argv) const {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            // The library would hand the words after "--" back to the tool
            // as options when the command takes no arguments.
            if (i + 1 < argc && !takesArguments())
                return "unexpected argument '" + std::string(argv[i + 1]) + "'";
            break;
        }
        std::size_t eq = word.find('=');
        if (word.rfind("--", 0) != 0 || eq == std::string::npos) continue;
        const CLI::Option* opt = findOption(word.substr(0, eq));
        if (opt == nullptr) continue; // reported as unknown after parsing
        if (!takesValue(opt)) return "option " + opt->get_name() + " takes no value";
        if (eq + 1 == word.size()) return "option " + opt->get_name() + " needs a non-empty value";
    }
    return std::nullopt;
}

std::optional<std::string> ToolCommandLine::checkAfterParse() const {
    for (const std::string& word : app_.remaining(true)) {
        if (word == "--") continue;
        if (isOptionWord(word)) return "unknown option '" + optionName(word) + "'";
        if (!app_.get_subcommands({}).empty() && app_.get_subcommands().empty())
            return "unknown command '" + word + "'";
        return "unexpected argument '" + word + "'";
    }
    for (const auto& [opt, most] : argumentLimits_)
        if (opt->count() > most) return "unexpected argument '" + opt->results()[most] + "'";
    for (const CLI::App* a : givenApps(app_)) {
        for (const CLI::Option* opt : a->get_options()) {
            if (opt->get_positional()) continue;
            if (opt->count() > 1) return "option " + opt->get_name() + " is given more than once";
            if (takesValue(opt) && opt->count() == 1 && opt->results().front().empty())
                return "option " + opt->get_name() + " needs a non-empty value";
        }
    }
    std::vector<const CLI::App*> commands = app_.get_subcommands({});
    if (!commands.empty() && app_.get_subcommands().empty()) {
        std::vector<std::string> names;
        for (const CLI::App* c : commands) names.push_back(c->get_name());
        return "a command is wanted: " + joined(names, " or ");
    }
    return std::nullopt;
}

std::optional<std::string> ToolCommandLine::checkValues() {
    for (const CLI::Option* opt : required_)
        if (isGiven(app_, opt) && opt->count() == 0)
            return "option " + opt->get_name() + " is required";
    for (const NumberOption& n : numbers_) {
        if (n.opt->count() == 0) continue;
        const std::string& text = *n.text;
        std::int64_t number = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size() || number < n.least ||
            (n.most && number > *n.most)) {
            return "option " + n.opt->get_name() + " needs a whole number " +
                   (n.most ? "from " + std::to_string(n.least) + " to " + std::to_string(*n.most)
                           : "of at least " + std::to_string(n.least));
        }
        *n.target = number;
    }
    for (const ChoiceOption& c : choices_) {
        if (c.opt->count() == 0) continue;
        if (std::find(c.choices.begin(), c.choices.end(), *c.given) == c.choices.end())
            return "option " + c.opt->get_name() + " needs " + joined(c.choices, " or ");
    }
    return std::nullopt;
}

std::optional<int> ToolCommandLine::parse(int argc, const char* const* argv) {
    if (std::optional<std::string> why = checkBeforeParse(argc, argv)) return usageError(*why);
    if (toolOptionsAfterCommand_)
        for (CLI::App* sub : app_.get_subcommands({})) sub->fallthrough();
    try {
        app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(helpText().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ArgumentMismatch& e) {
        // The library's message begins with the option's name: "--log: 1
        // required PATH|- missing"; every value option takes one value, so
        // the mismatch left is a value that is not there.
        std::string what = e.what();
        return usageError("option " + what.substr(0, what.find(':')) + " needs a value");
    } catch (const CLI::ParseError& e) {
        return usageError(e.what());
    }
    if (std::optional<std::string> why = checkAfterParse()) return usageError(*why);
    if (std::optional<std::string> why = checkValues()) return usageError(*why);
    return std::nullopt;
}

bool ToolCommandLine::isLimitedToOne(const CLI::Option* opt) const {
    for (const auto& [limited, most] : argumentLimits_)
        if (limited == opt) return most == 1;
    return false;
}

int ToolCommandLine::usageError(const std::string& what) const {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", tool_.c_str(), what.c_str(), tool_.c_str());
    return kExitUsage;
}

std::string ToolCommandLine::helpText() const {
    struct Group {
        std::string title;
        std::vector<HelpEntry> entries;
    };
    std::vector<Group> groups;
    auto addOptions = [this, &groups](const CLI::App& a, const std::string& of) {
        Group options{"Options" + of, {}}, arguments{"Arguments" + of, {}};
        for (const CLI::Option* opt : a.get_options()) {
            // A command's own -h, --help is the tool's, listed once.
            if (&a != &app_ && opt == a.get_help_ptr()) continue;
            (opt->get_positional() ? arguments : options)
                .entries.push_back({entryNames(opt, !isLimitedToOne(opt)), opt->get_description()});
        }
        for (Group* g : {&options, &arguments})
            if (!g->entries.empty()) groups.push_back(std::move(*g));
    };
    addOptions(app_, "");
    std::vector<const CLI::App*> commands = app_.get_subcommands({});
    if (!commands.empty()) {
        Group list{"Commands", {}};
        for (const CLI::App* c : commands)
            list.entries.push_back({c->get_name(), c->get_description()});
        groups.push_back(std::move(list));
        for (const CLI::App* c : commands) addOptions(*c, " of " + c->get_name());
    }

    std::size_t column = kHelpColumn;
    for (const Group& g : groups)
        for (const HelpEntry& e : g.entries)
            column = std::max(column, std::min(kMaxHelpColumn, e.names.size() + 4));

    std::string text;
    for (std::size_t i = 0; i < synopsis_.size(); ++i)
        text += (i == 0 ? "Usage: " : "  or:  ") + tool_ + " " + synopsis_[i] + "\n";
    text += "\n" + app_.get_description() + "\n";
    for (const Group& g : groups) {
        text += "\n" + g.title + ":\n";
        for (const HelpEntry& e : g.entries) {
            std::string line = "  " + e.names;
            line += line.size() + 2 <= column ? std::string(column - line.size(), ' ') : "  ";
            text += line + e.description + "\n";
        }
    }
    if (!footer_.empty()) text += "\n" + footer_;
    return text;
}

} // namespace qv::tools

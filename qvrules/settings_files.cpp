// settings_files.cpp - the two settings files as the module sees them: the
// directory found along QV_PORTAL_PATH, the tables loadFile fills, and the
// physical line of every row.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "FmEvent.h"
#include "pcm.h"
#include "qvrules.h"

namespace qvrules {

ReportStream::ReportStream() {
    std::fflush(stdout);
    int reportFd = ::dup(STDOUT_FILENO);
    if (reportFd >= 0) out_ = ::fdopen(reportFd, "w");
    if (out_ == nullptr) {
        // Without a second descriptor the report shares standard output with
        // the module's lines.
        if (reportFd >= 0) ::close(reportFd);
        out_ = stdout;
        return;
    }
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

ReportStream::~ReportStream() {
    std::fflush(stdout);
    if (out_ != stdout) std::fclose(out_);
}

namespace {

// The records of a platform log written by this process: the message of each
// (its first line; loadFile's refusals are one line).
std::vector<std::string> logMessages(const std::string& text) {
    std::vector<std::string> messages;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '\t') continue;
        // "E TIMESTAMP PID FILE:LINE message"
        std::size_t pos = 0;
        for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
            pos = line.find(' ', pos);
            if (pos != std::string::npos) ++pos;
        }
        if (pos != std::string::npos) messages.push_back(line.substr(pos));
    }
    return messages;
}

// A refusal of loadFile, "PATH:LINE: reason", as a diagnostic of that line.
Diagnostic refusalDiagnostic(const std::string& path, const std::string& message) {
    Diagnostic d{path, 0, true, message};
    const std::string prefix = path + ":";
    if (message.compare(0, prefix.size(), prefix) != 0) return d;
    std::size_t numberEnd = message.find(": ", prefix.size());
    if (numberEnd == std::string::npos) return d;
    d.line = std::atoi(message.c_str() + prefix.size());
    d.message = message.substr(numberEnd + 2);
    return d;
}

// The physical line of each row loadFile stored: the lines it keeps are
// those that are neither blank nor "--" comments once trimmed (the reader's
// own rules, by its own functions) and that it did not refuse.
std::vector<int> physicalRowLines(const std::string& path, const std::vector<Diagnostic>& refused) {
    std::vector<int> lines;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        deleteExtremWhiteChar(text.data());
        if (text[0] == '\0' || isPrefix("--", text.c_str())) continue;
        bool wasRefused = std::any_of(refused.begin(), refused.end(),
                                      [number](const Diagnostic& d) { return d.line == number; });
        if (!wasRefused) lines.push_back(number);
    }
    return lines;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

void loadSettingsFile(LoadedTable& loaded, const std::string& path, int separator) {
    loaded.path = path;
    std::string scratch = (std::filesystem::temp_directory_path() / "qvrules-log-XXXXXX").string();
    int fd = ::mkstemp(scratch.data());
    bool capturing = fd >= 0 && pin_log_open(scratch.c_str());
    if (fd >= 0) ::close(fd);

    int32_t level = pin_err_get_level();
    pin_err_set_level(std::max(level, static_cast<int32_t>(PIN_ERR_LEVEL_ERROR)));
    loaded.opened = loadFile(path.c_str(), loaded.table->ref(), loaded.cellCounts, &loaded.rowCount,
                             separator, '"') != 0;
    pin_err_set_level(level);
    pin_log_close();

    if (capturing) {
        for (const std::string& message : logMessages(readWhole(scratch)))
            loaded.refused.push_back(refusalDiagnostic(path, message));
    }
    if (fd >= 0) ::unlink(scratch.c_str());
    if (loaded.opened) loaded.rowLines = physicalRowLines(path, loaded.refused);
    // Should the mapping and the reader ever disagree, rows without a line
    // are shown at line 0 rather than at a wrong line.
    loaded.rowLines.resize(static_cast<std::size_t>(loaded.rowCount), 0);
}

std::optional<std::string> findSettingsDirectory(std::string& why) {
    const char* value = std::getenv(qv::kPortalPathVariable);
    if (value == nullptr) {
        why = std::string(qv::kPortalPathVariable) + " is not set";
        return std::nullopt;
    }
    // As the module: at most kMaxPortalDirectories items are searched, an
    // item too long for its buffer is skipped, and a path too long for the
    // configuration path buffer is not tried.
    std::string_view rest(value);
    std::size_t searched = 0;
    for (;;) {
        std::size_t cut = rest.find(':');
        std::string dir(rest.substr(0, cut));
        if (searched == qv::kMaxPortalDirectories) break;
        if (dir.size() < qv::kDirectorySize) {
            ++searched;
            if (!dir.empty() && dir.back() == '/') dir.pop_back();
            std::string path = dir + "/" + qv::kConfigFileName;
            if (path.size() < qv::kConfigPathSize) {
                if (std::FILE* f = std::fopen(path.c_str(), "r")) {
                    std::fclose(f);
                    return dir;
                }
            }
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    why = std::string("no directory of ") + qv::kPortalPathVariable + " (" + value + ") holds " +
          qv::kConfigFileName;
    return std::nullopt;
}

} // namespace qvrules

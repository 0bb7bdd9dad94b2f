// settings_files.cpp - the two settings files as the module sees them: the
// directory the module's own search finds along QV_PORTAL_PATH, the tables
// loadFile fills, and the physical line of every row and refusal, as the
// reader reports them.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qvrules.h"
#include "settings_search.h"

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

// The reader's refusal in the checker's words.
std::string refusalText(const qv::RefusedLine& refused) {
    switch (refused.reason) {
        case qv::LineRefusal::HoldsNul:
            return "line holds a NUL byte (is the file plain text?), refused";
        case qv::LineRefusal::TooLong:
            return "line longer than " + std::to_string(refused.limit) + " characters, refused";
        case qv::LineRefusal::TooManyRows:
            return "more than " + std::to_string(refused.limit) + " rows, line refused";
        case qv::LineRefusal::TooManyCells:
            return "more than " + std::to_string(refused.limit) + " cells, line refused";
        case qv::LineRefusal::CellTooLong:
            return "cell " + std::to_string(refused.cell) + " longer than " +
                   std::to_string(refused.limit) + " characters, line refused";
    }
    return "line refused";
}

// Keeps the physical line of each row and each refusal of one read, and the
// system's reason when the file could not be read.
class LoadRecorder : public qv::TableReadListener {
  public:
    explicit LoadRecorder(LoadedTable& loaded) : loaded_(loaded) {}
    void rowRead(int row, int line) override {
        loaded_.rowLines.resize(static_cast<std::size_t>(row) + 1, 0);
        loaded_.rowLines[static_cast<std::size_t>(row)] = line;
    }
    void lineRefused(const qv::RefusedLine& refused) override {
        loaded_.refused.push_back({loaded_.path, refused.line, true, refusalText(refused)});
    }
    void fileUnreadable(int error) override { unreadable = error; }
    int unreadable = 0;

  private:
    LoadedTable& loaded_;
};

// Why the search found nothing, in the checker's words.
class SearchRecorder : public qv::SettingsSearchListener {
  public:
    void portalPathRead(const char* value) override { value_ = value; }
    std::string value_;
};

} // namespace

void loadSettingsFile(LoadedTable& loaded, const std::string& path, int separator) {
    loaded.path = path;
    LoadRecorder recorder(loaded);
    loaded.opened = loadFile(path.c_str(), loaded.table->ref(), loaded.cellCounts, &loaded.rowCount,
                             separator, '"', &recorder) != 0;
    loaded.rowLines.resize(static_cast<std::size_t>(loaded.rowCount), 0);
    // A file that opens but fails at its first read (a directory) gives the
    // module no row, as one that does not open.
    if (recorder.unreadable != 0 && loaded.rowCount == 0) loaded.opened = false;
    if (!loaded.opened) loaded.unreadable = std::strerror(recorder.unreadable);
}

std::optional<std::string> findSettingsDirectory(std::string& why) {
    SearchRecorder recorder;
    qv::SettingsLocation location = qv::findSettings(recorder);
    if (location.found) return std::string(location.directory.c_str());
    if (!location.portalPathSet) {
        why = std::string(qv::kPortalPathVariable) + " is not set";
    } else {
        why = std::string("no directory of ") + qv::kPortalPathVariable + " (" + recorder.value_ +
              ") holds " + qv::kConfigFileName;
    }
    return std::nullopt;
}

} // namespace qvrules

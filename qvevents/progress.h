// progress.h - a progress line on standard error while a long list or
// prune runs, shown only when standard error is a terminal, redrawn at most
// a few times a second and erased before the summary line.
#ifndef QV_QVEVENTS_PROGRESS_H
#define QV_QVEVENTS_PROGRESS_H

#include <cstdint>
#include <string>

#include "progress_line.h"

namespace qvevents {

class Progress {
  public:
    // command names the run in the line ("list", "prune").
    explicit Progress(std::string command);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool shown() const { return enabled_; }
    // done events so far, of total when total is above 0.
    void update(std::int64_t done, std::int64_t total);
    // Erases the line, if one is drawn.
    void clear();

  private:
    std::string command_;
    bool enabled_ = false;
    qv::tools::ProgressLine line_;
};

// Writes one line (text plus '\n') on standard error with one write.
void writeStderrLine(const std::string& text);

} // namespace qvevents

#endif

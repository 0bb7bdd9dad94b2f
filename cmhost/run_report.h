// run_report.h - what cmhost tells the operator on standard error while and
// after it calls the opcode: a line for each event that left an error, a
// progress line while it works (on a terminal, or when asked), and the
// summary at the end.
#ifndef CMHOST_RUN_REPORT_H
#define CMHOST_RUN_REPORT_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "progress_line.h"

namespace cmhost {

class RunReport {
  public:
    // out: where the report goes; progress: show progress while calling,
    // drawn in place when inPlace (a terminal), else as plain lines;
    // summary: end with the summary line.
    RunReport(std::FILE* out, bool progress, bool inPlace, bool summary);

    // The calls ahead: total flists in the inputs, of which the first
    // skipped are passed over; known once the inputs are checked.
    void plan(std::size_t total, std::size_t skipped);
    // A line about event n (from 1), written after the progress line is
    // erased: "cmhost: event N: TEXT".
    void eventLine(std::size_t n, const std::string& text);
    // A line of the run, "cmhost: TEXT", written after the progress line is
    // erased.
    void runLine(const std::string& text);
    // One more event called; clean: it left the error buffer clean.
    void eventDone(bool clean);
    // Erases the progress line and writes the summary line (when asked and
    // when any event was called): "cmhost: N events, C clean, E in error,
    // T s", T the seconds since the report was made.
    void finish();

  private:
    // "N of TOTAL events, E in error, about S s left" for the progress line.
    std::string progressText() const;

    std::FILE* out_;
    bool progress_;
    bool summary_;
    std::size_t total_ = 0;
    std::size_t skipped_ = 0;
    std::size_t events_ = 0;
    std::size_t clean_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point firstCall_{};
    qv::tools::ProgressLine line_;
};

} // namespace cmhost

#endif // CMHOST_RUN_REPORT_H

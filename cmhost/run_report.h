// run_report.h - what cmhost tells the operator on standard error while and
// after it calls the opcode: a line for each event that left an error, a
// progress line while it works (on a terminal, or when asked), and one
// summary line at the end.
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
    // out: where the report goes; progress: show the progress line;
    // summary: end with the summary line.
    RunReport(std::FILE* out, bool progress, bool summary);

    // A line about event n (from 1), written after the progress line is
    // erased: "cmhost: event N: TEXT".
    void eventLine(std::size_t n, const std::string& text);
    // One more event called; clean: it left the error buffer clean.
    void eventDone(bool clean);
    // Erases the progress line and writes the summary line (when asked and
    // when any event was called): "cmhost: N events, C clean, E in error,
    // T s", T the seconds since the report was made.
    void finish();

  private:
    std::FILE* out_;
    bool progress_;
    bool summary_;
    std::size_t events_ = 0;
    std::size_t clean_ = 0;
    std::chrono::steady_clock::time_point start_;
    pcm::ProgressLine line_;
};

} // namespace cmhost

#endif // CMHOST_RUN_REPORT_H

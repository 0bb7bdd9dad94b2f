// run_report.cpp - the per-event lines, the progress line and the summary
// of a cmhost run.
#include "run_report.h"

namespace cmhost {

namespace {

// Progress is redrawn at most four times a second.
constexpr std::chrono::milliseconds kProgressInterval{250};

} // namespace

RunReport::RunReport(std::FILE* out, bool progress, bool summary)
    : out_(out),
      progress_(progress),
      summary_(summary),
      start_(std::chrono::steady_clock::now()),
      line_(out, kProgressInterval) {}

void RunReport::eventLine(std::size_t n, const std::string& text) {
    line_.erase();
    std::fprintf(out_, "cmhost: event %zu: %s\n", n, text.c_str());
}

void RunReport::eventDone(bool clean) {
    ++events_;
    if (clean) ++clean_;
    if (!progress_ || !line_.due()) return;
    line_.draw("cmhost: " + std::to_string(events_) + " events, " +
               std::to_string(events_ - clean_) + " in error so far");
}

void RunReport::finish() {
    line_.erase();
    if (!summary_ || events_ == 0) return;
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start_;
    std::fprintf(out_, "cmhost: %zu events, %zu clean, %zu in error, %.2f s\n", events_, clean_,
                 events_ - clean_, seconds.count());
    std::fflush(out_);
}

} // namespace cmhost

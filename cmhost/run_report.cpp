// run_report.cpp - the per-event lines, the progress line and the summary
// of a cmhost run.
#include "run_report.h"

namespace cmhost {

namespace {

// Progress is redrawn at most this often, so that a fast run spends its
// time on the events rather than on the terminal.
constexpr std::chrono::milliseconds kProgressInterval{250};
// Back to the start of the line, and clear it.
constexpr const char* kEraseLine = "\r\033[K";

} // namespace

RunReport::RunReport(std::FILE* out, bool progress, bool summary)
    : out_(out),
      progress_(progress),
      summary_(summary),
      start_(std::chrono::steady_clock::now()),
      // The first event shows progress at once.
      lastProgress_(start_ - kProgressInterval) {}

void RunReport::eraseProgress() {
    if (!progressShown_) return;
    std::fputs(kEraseLine, out_);
    progressShown_ = false;
}

void RunReport::showProgress() {
    std::fprintf(out_, "%scmhost: %zu events, %zu in error so far", kEraseLine, events_,
                 events_ - clean_);
    std::fflush(out_);
    progressShown_ = true;
}

void RunReport::eventLine(std::size_t n, const std::string& text) {
    eraseProgress();
    std::fprintf(out_, "cmhost: event %zu: %s\n", n, text.c_str());
}

void RunReport::eventDone(bool clean) {
    ++events_;
    if (clean) ++clean_;
    if (!progress_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastProgress_ < kProgressInterval) return;
    lastProgress_ = now;
    showProgress();
}

void RunReport::finish() {
    eraseProgress();
    if (!summary_ || events_ == 0) return;
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start_;
    std::fprintf(out_, "cmhost: %zu events, %zu clean, %zu in error, %.2f s\n", events_, clean_,
                 events_ - clean_, seconds.count());
    std::fflush(out_);
}

} // namespace cmhost

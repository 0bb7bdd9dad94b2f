// run_report.cpp - the per-event lines, the progress line and the summary
// of a cmhost run.
#include "run_report.h"

#include <cmath>

namespace cmhost {

namespace {

// On a terminal progress is redrawn at most four times a second; as plain
// lines (a file, a pipe) one line a second is enough to follow a run.
constexpr std::chrono::milliseconds kRedrawInterval{250};
constexpr std::chrono::milliseconds kLineInterval{1000};

} // namespace

RunReport::RunReport(std::FILE* out, bool progress, bool inPlace, bool summary)
    : out_(out),
      progress_(progress),
      summary_(summary),
      start_(std::chrono::steady_clock::now()),
      line_(out, inPlace ? kRedrawInterval : kLineInterval,
            inPlace ? qv::tools::ProgressLine::Mode::InPlace
                    : qv::tools::ProgressLine::Mode::Lines) {}

void RunReport::plan(std::size_t total, std::size_t skipped) {
    total_ = total;
    skipped_ = skipped < total ? skipped : total;
}

void RunReport::eventLine(std::size_t n, const std::string& text) {
    runLine("event " + std::to_string(n) + ": " + text);
}

void RunReport::runLine(const std::string& text) {
    line_.erase();
    std::fprintf(out_, "cmhost: %s\n", text.c_str());
}

void RunReport::eventDone(bool clean) {
    if (events_ == 0) firstCall_ = std::chrono::steady_clock::now();
    ++events_;
    if (clean) ++clean_;
    if (!progress_ || !line_.due()) return;
    line_.draw(progressText());
}

std::string RunReport::progressText() const {
    const std::size_t done = skipped_ + events_;
    std::string text = "cmhost: " + std::to_string(done) + " of " + std::to_string(total_) +
                       " events, " + std::to_string(events_ - clean_) + " in error";
    // The time left at the pace of the calls so far; the first call, which
    // runs the module's start-up, is left out of the pace.
    std::chrono::duration<double> since = std::chrono::steady_clock::now() - firstCall_;
    if (events_ > 1 && done < total_ && since.count() > 0) {
        double perEvent = since.count() / static_cast<double>(events_ - 1);
        double left = perEvent * static_cast<double>(total_ - done);
        text += ", about " + std::to_string(static_cast<long long>(std::ceil(left))) + " s left";
    }
    return text;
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

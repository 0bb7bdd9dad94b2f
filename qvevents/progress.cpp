// progress.cpp - the terminal progress line and whole-line writes to
// standard error.
#include "progress.h"

#include <unistd.h>

#include "store_address.h"

namespace qvevents {

namespace {

// At most five redraws a second.
constexpr std::chrono::milliseconds kRedrawInterval{200};

} // namespace

Progress::Progress(std::string command)
    : command_(std::move(command)),
      enabled_(::isatty(STDERR_FILENO) == 1),
      line_(stderr, kRedrawInterval) {}

Progress::~Progress() {
    clear();
}

void Progress::update(std::int64_t done, std::int64_t total) {
    if (!enabled_ || !line_.due()) return;
    std::string text = "qvevents: " + command_ + ": " + std::to_string(done);
    if (total > 0) text += " of " + std::to_string(total);
    line_.draw(text + " events");
}

void Progress::clear() {
    line_.erase();
}

void writeStderrLine(const std::string& text) {
    qv::db::writeWhole(STDERR_FILENO, text + "\n");
}

} // namespace qvevents

// progress.cpp - the terminal progress line and whole-line writes to
// standard error.
#include "progress.h"

#include <unistd.h>

#include "store_diagnostics.h"

namespace qvevents {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
// Carriage return, then erase to the end of the line.
constexpr const char* kEraseLine = "\r\033[K";

} // namespace

Progress::Progress(std::string command)
    : command_(std::move(command)), enabled_(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
    clear();
}

void Progress::update(std::int64_t done, std::int64_t total) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    std::string line =
        std::string(kEraseLine) + "qvevents: " + command_ + ": " + std::to_string(done);
    if (total > 0) line += " of " + std::to_string(total);
    line += " events";
    qv::db::writeWhole(STDERR_FILENO, line);
    drawn_ = true;
}

void Progress::clear() {
    if (!drawn_) return;
    qv::db::writeWhole(STDERR_FILENO, kEraseLine);
    drawn_ = false;
}

void writeStderrLine(const std::string& text) {
    qv::db::writeWhole(STDERR_FILENO, text + "\n");
}

} // namespace qvevents

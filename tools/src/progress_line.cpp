// progress_line.cpp - the throttled, erasable progress line of the tools.
#include "progress_line.h"

namespace qv::tools {

namespace {

// Back to the start of the line, and clear it.
constexpr const char* kEraseLine = "\r\033[K";

} // namespace

ProgressLine::ProgressLine(std::FILE* out, std::chrono::milliseconds interval, Mode mode)
    : out_(out), interval_(interval), mode_(mode) {}

bool ProgressLine::due() const {
    return !everDrawn_ || std::chrono::steady_clock::now() - lastDraw_ >= interval_;
}

void ProgressLine::draw(const std::string& text) {
    if (mode_ == Mode::InPlace)
        std::fputs((kEraseLine + text).c_str(), out_);
    else
        std::fputs((text + "\n").c_str(), out_);
    std::fflush(out_);
    lastDraw_ = std::chrono::steady_clock::now();
    everDrawn_ = true;
    shown_ = mode_ == Mode::InPlace;
}

void ProgressLine::erase() {
    if (!shown_) return;
    std::fputs(kEraseLine, out_);
    std::fflush(out_);
    shown_ = false;
}

} // namespace qv::tools

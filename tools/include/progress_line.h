// progress_line.h - the one progress line a host-side tool keeps while a
// long run works: on a terminal drawn in place, redrawn at most once an
// interval so that a fast run spends its time on its work rather than on
// the terminal, and erased before any other line is written; to a file or
// a pipe written as plain lines, one an interval, with no terminal codes.
#ifndef QV_TOOLS_PROGRESS_LINE_H
#define QV_TOOLS_PROGRESS_LINE_H

#include <chrono>
#include <cstdio>
#include <string>

namespace qv::tools {

class ProgressLine {
  public:
    // How the line is shown: redrawn in place (a terminal), or each draw a
    // line of its own (a file or a pipe, where codes that move the cursor
    // would be noise).
    enum class Mode { InPlace, Lines };

    // out: an unbuffered stream (standard error), so that each draw is one
    // write; interval: the least time between two draws.
    ProgressLine(std::FILE* out, std::chrono::milliseconds interval, Mode mode = Mode::InPlace);

    // Whether a draw now would be let through: nothing drawn yet, or the
    // interval has passed since the last draw (erasing does not count).
    bool due() const;
    // Draws text in place of the line shown, without a line break.
    void draw(const std::string& text);
    // Erases the line, if one is shown.
    void erase();

  private:
    std::FILE* out_;
    std::chrono::milliseconds interval_;
    Mode mode_;
    bool shown_ = false;
    bool everDrawn_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

} // namespace qv::tools

#endif // QV_TOOLS_PROGRESS_LINE_H

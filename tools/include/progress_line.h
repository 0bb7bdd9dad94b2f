// progress_line.h - the one progress line a host-side tool keeps on a
// terminal while a long run works: drawn in place, redrawn at most once an
// interval so that a fast run spends its time on its work rather than on
// the terminal, and erased before any other line is written.
#ifndef QV_TOOLS_PROGRESS_LINE_H
#define QV_TOOLS_PROGRESS_LINE_H

#include <chrono>
#include <cstdio>
#include <string>

namespace pcm {

class ProgressLine {
  public:
    // out: an unbuffered stream (standard error), so that each draw is one
    // write; interval: the least time between two draws.
    ProgressLine(std::FILE* out, std::chrono::milliseconds interval);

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
    bool shown_ = false;
    bool everDrawn_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

} // namespace pcm

#endif // QV_TOOLS_PROGRESS_LINE_H

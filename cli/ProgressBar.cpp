/*
 * Draws the bar on one standard-error line using carriage returns. Start resets the last value and
 * draws 0%. Update redraws only when the clamped percent changes. Finish blanks the line once
 * something has been shown, and the destructor calls Finish.
 */
#include "cli/ProgressBar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tessary::cli {

namespace {
constexpr int kWidth = 40;
}

TProgressBar::TProgressBar() : enabled_(isatty(STDERR_FILENO) == 1) {}

TProgressBar::~TProgressBar() {
    Finish();
}

void TProgressBar::Start(const std::string& caption) {
    caption_ = caption;
    last_ = -1;
    Update(0);
}

void TProgressBar::Update(int percent) {
    if (!enabled_) return;
    percent = std::clamp(percent, 0, 100);
    if (percent == last_) return;
    last_ = percent;
    // For example, 37% fills 37 * 40 / 100 = 14 of the 40 cells.
    const int filled = percent * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%", caption_.c_str(), bar.c_str(), percent);
    std::fflush(stderr);
    shown_ = true;
}

void TProgressBar::Finish() {
    if (!enabled_ || !shown_) return;
    // Clear the line: the caption, the bar and the figure.
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(caption_.size()) + kWidth + 8, "");
    std::fflush(stderr);
    shown_ = false;
    last_ = -1;
}

}  // namespace tessary::cli

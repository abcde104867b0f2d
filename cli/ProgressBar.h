#pragma once

#include <string>

namespace tessary::cli {

// A one-line progress bar on standard error. It draws only when standard error is a terminal,
// so that nothing of it reaches a pipe or a log file, and only when the shown value changes.
class TProgressBar {
  public:
    TProgressBar();
    ~TProgressBar();
    TProgressBar(const TProgressBar&) = delete;
    TProgressBar& operator=(const TProgressBar&) = delete;

    bool Enabled() const { return enabled_; }
    // Starts a bar with a caption (shown before the bar).
    void Start(const std::string& caption);
    // Shows percent (clamped to 0..100).
    void Update(int percent);
    // Removes the bar from the line so that messages start on a clean line.
    void Finish();

  private:
    bool enabled_;
    bool shown_ = false;
    int last_ = -1;
    std::string caption_;
};

}  // namespace tessary::cli

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/UiServices.h"

namespace tessary::cli {

// The user interface of the command line. Questions are asked on the terminal; without one
// (standard input is not a terminal) they get the safe answer unless AssumeYes. Passwords are
// read from the terminal without echo, or as one line of standard input when it is not a
// terminal; never from the command line or the environment.
//
// Boxes with only an OK button are notices: written to standard error at once, or kept for the
// command to show once it knows its outcome (CollectNotices).
class TTerminalUiServices : public TUiServices {
  public:
    TTerminalUiServices();

    void ProcessMessages() override {}
    TModalResult ShowMessageBox(const std::string& text, const std::string& caption,
                                TMsgButtons buttons, TMsgIcon icon = TMsgIcon::miNone) override;
    TCursorKind ScreenCursor() const override { return cursor_; }
    void SetScreenCursor(TCursorKind cursor) override { cursor_ = cursor; }
    std::optional<std::string> OpenFileDialog(const TOpenFileRequest& request) override;
    std::optional<std::string> SelectFolderDialog(const TSelectFolderRequest& request) override;
    std::optional<std::string> InputText(const TTextRequest& request) override;

    // True when questions and passwords come from a terminal.
    bool Interactive() const { return interactive_; }
    // Answers every Yes/No question with Yes (the --yes option).
    bool AssumeYes = false;
    // Keeps notices for TakeNotices instead of writing them to standard error at once.
    bool CollectNotices = false;
    // Notices shown since the last TakeNotices.
    std::vector<std::string> TakeNotices();

    // Reads a password: on a terminal with prompt and without echo, otherwise the next line of
    // standard input. Nothing at the end of the input.
    std::optional<std::string> ReadPassword(const std::string& prompt);
    // Asks a Yes/No question; false without a terminal unless AssumeYes.
    bool AskYesNo(const std::string& question);

  private:
    std::optional<std::string> ReadLine(bool hidden, const std::string& prompt);

    bool interactive_;
    TCursorKind cursor_ = TCursorKind::crDefault;
    std::vector<std::string> notices_;
};

}  // namespace tessary::cli

/*
 * Runs the program's user interface on a terminal: prompts go to standard error and answers are
 * read from standard input. ShowMessageBox prints plain notices or collects them for TakeNotices.
 * It answers yes itself under AssumeYes and takes SafeAnswer when input is not a terminal.
 * Otherwise it loops until a line names an offered answer. File and folder dialogs return nothing.
 */
#include "cli/TerminalUiServices.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>

namespace tessary::cli {

namespace {

// Turns terminal echo off for its lifetime.
class TEchoOff {
  public:
    // When tcgetattr fails, as on a file that is not a terminal, active_ stays false and nothing
    // is changed or restored. ECHONL keeps the newline visible after hidden input.
    explicit TEchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
    ~TEchoOff() {
        if (active_) tcsetattr(fd_, TCSANOW, &saved_);
    }
    TEchoOff(const TEchoOff&) = delete;
    TEchoOff& operator=(const TEchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

char AnswerKey(TModalResult answer) {
    switch (answer) {
        case TModalResult::mrYes:
            return 'y';
        case TModalResult::mrNo:
            return 'n';
        case TModalResult::mrYesToAll:
            return 'A';
        case TModalResult::mrNoToAll:
            return 'N';
        case TModalResult::mrOk:
            return 'o';
        case TModalResult::mrCancel:
            return 'c';
        case TModalResult::mrRetry:
            return 'r';
        case TModalResult::mrAbort:
            return 'a';
        case TModalResult::mrIgnore:
            return 'i';
        default:
            return '?';
    }
}

}  // namespace

TTerminalUiServices::TTerminalUiServices() : interactive_(isatty(STDIN_FILENO) == 1) {}

// The swap hands over the collected notices and leaves the list empty in one step.
std::vector<std::string> TTerminalUiServices::TakeNotices() {
    std::vector<std::string> result;
    result.swap(notices_);
    return result;
}

std::optional<std::string> TTerminalUiServices::ReadLine(bool hidden, const std::string& prompt) {
    std::string line;
    if (interactive_) {
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        if (hidden) {
            // Echo is off only for this block; it is restored on leaving it, including by the
            // early return.
            TEchoOff echoOff(STDIN_FILENO);
            if (!std::getline(std::cin, line)) return std::nullopt;
        } else if (!std::getline(std::cin, line)) {
            return std::nullopt;
        }
    } else if (!std::getline(std::cin, line)) {
        return std::nullopt;
    }
    // A trailing carriage return from CRLF input is dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> TTerminalUiServices::ReadPassword(const std::string& prompt) {
    return ReadLine(true, prompt);
}

bool TTerminalUiServices::AskYesNo(const std::string& question) {
    return ShowMessageBox(question, "Notice", TMsgButtons::mbYesNo, TMsgIcon::miQuestion) ==
           TModalResult::mrYes;
}

TModalResult TTerminalUiServices::ShowMessageBox(const std::string& text,
                                                 const std::string& /*caption*/,
                                                 TMsgButtons buttons, TMsgIcon /*icon*/) {
    if (buttons == TMsgButtons::mbOK) {
        if (CollectNotices)
            notices_.push_back(text);
        else
            std::fprintf(stderr, "tessary: %s\n", text.c_str());
        return TModalResult::mrOk;
    }
    const std::vector<TModalResult> answers = AnswersOf(buttons);
    // AssumeYes acts only when yes is among the offered answers.
    if (AssumeYes && Offers(buttons, TModalResult::mrYes)) {
        std::fprintf(stderr, "%s [yes]\n", text.c_str());
        return TModalResult::mrYes;
    }
    // Without a terminal, the question and the answer chosen for it are printed so that a log
    // shows them.
    if (!interactive_) {
        const TModalResult safe = SafeAnswer(buttons);
        std::fprintf(stderr, "%s [%s]\n", text.c_str(), ModalResultText(safe));
        return safe;
    }
    std::string choices;
    for (TModalResult a : answers) {
        if (!choices.empty()) choices += ", ";
        choices += std::string("[") + AnswerKey(a) + "] " + ModalResultText(a);
    }
    for (;;) {
        const std::optional<std::string> line = ReadLine(false, text + " (" + choices + ") ");
        // End of input returns SafeAnswer instead of looping forever; an empty line asks again.
        if (!line) return SafeAnswer(buttons);
        if (line->empty()) continue;
        // An exact key first (A and N differ from a and n), then the answer's name.
        for (TModalResult a : answers)
            if (line->size() == 1 && (*line)[0] == AnswerKey(a)) return a;
        for (TModalResult a : answers) {
            std::string name = ModalResultText(a);
            if (line->size() == name.size()) {
                bool same = true;
                for (size_t i = 0; i < name.size() && same; ++i)
                    same = std::tolower(static_cast<unsigned char>((*line)[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
                if (same) return a;
            }
        }
        // Last, a single letter is lowered and matched. For example, Y reaches mrYes here. With
        // yes-to-all offered, "a" still matches nothing, since that key is the uppercase A and
        // only the input is lowered.
        if (line->size() == 1) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>((*line)[0])));
            for (TModalResult a : answers)
                if (AnswerKey(a) == c) return a;
        }
    }
}

// No terminal counterpart exists, so both dialogs give no answer.
std::optional<std::string> TTerminalUiServices::OpenFileDialog(const TOpenFileRequest& /*r*/) {
    return std::nullopt;
}

std::optional<std::string> TTerminalUiServices::SelectFolderDialog(
    const TSelectFolderRequest& /*r*/) {
    return std::nullopt;
}

std::optional<std::string> TTerminalUiServices::InputText(const TTextRequest& request) {
    // Falls back to the caption when the request has no prompt.
    const std::string prompt = request.prompt.empty() ? request.caption : request.prompt;
    return ReadLine(request.hidden, prompt + ": ");
}

}  // namespace tessary::cli

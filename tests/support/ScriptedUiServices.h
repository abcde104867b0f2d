#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/UiServices.h"

namespace tessary {

// User interface services for tests: they record every message box, dialog, prompt, cursor
// change and pump call, and answer from queues filled beforehand.
//
// - A message box takes the next queued answer. With the queue empty it takes DefaultAnswer when
//   that is set and offered by the box, else the box's SafeAnswer (the same as a headless run).
//   A queued answer that the box does not offer is a mistake in the test: std::logic_error.
// - File dialogs, folder dialogs and text prompts share one queue of texts, taken in order;
//   a queued std::nullopt (QueueCancel) is the user cancelling. With the queue empty they are
//   cancelled.
class TScriptedUiServices : public TUiServices {
  public:
    struct TMessageRecord {
        std::string text;
        std::string caption;
        TMsgButtons buttons = TMsgButtons::mbOK;
        TMsgIcon icon = TMsgIcon::miNone;
        TModalResult answer = TModalResult::mrNone;
        std::thread::id thread;  // the thread the box was shown on
    };

    enum class TPromptKind { pkOpenFile, pkSelectFolder, pkInputText };

    struct TPromptRecord {
        TPromptKind kind = TPromptKind::pkInputText;
        std::string title;    // title or caption
        std::string text;     // filter of a file dialog, prompt of a text prompt
        std::string initial;  // initial folder, or the default text of a text prompt
        bool hidden = false;
        bool allowCreate = false;
        std::optional<std::string> answer;
    };

    void QueueAnswer(TModalResult answer) { answers_.push_back(answer); }
    void QueueAnswers(std::initializer_list<TModalResult> answers);
    void QueueText(const std::string& text) { texts_.emplace_back(text); }
    void QueueCancel() { texts_.emplace_back(std::nullopt); }
    size_t PendingAnswers() const { return answers_.size(); }
    size_t PendingTexts() const { return texts_.size(); }

    // The texts of the recorded message boxes, in order.
    std::vector<std::string> MessageTexts() const;

    void ProcessMessages() override;
    TModalResult ShowMessageBox(const std::string& text, const std::string& caption,
                                TMsgButtons buttons, TMsgIcon icon = TMsgIcon::miNone) override;
    TCursorKind ScreenCursor() const override { return cursor_; }
    void SetScreenCursor(TCursorKind cursor) override;
    std::optional<std::string> OpenFileDialog(const TOpenFileRequest& request) override;
    std::optional<std::string> SelectFolderDialog(const TSelectFolderRequest& request) override;
    std::optional<std::string> InputText(const TTextRequest& request) override;

    // Answer of a message box when the queue is empty (see above).
    std::optional<TModalResult> DefaultAnswer;
    // Called by every ProcessMessages, for example to change state in the middle of an operation.
    std::function<void()> OnProcessMessages;

    std::vector<TMessageRecord> Messages;
    std::vector<TPromptRecord> Prompts;
    std::vector<TCursorKind> CursorChanges;  // every SetScreenCursor, in order
    int ProcessMessagesCalls = 0;

  private:
    std::optional<std::string> NextText(TPromptRecord record);

    std::deque<TModalResult> answers_;
    std::deque<std::optional<std::string>> texts_;
    TCursorKind cursor_ = TCursorKind::crDefault;
};

}  // namespace tessary

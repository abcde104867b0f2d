/*
 * Answers the user-interface calls of code under test from two FIFO queues filled beforehand, and
 * appends a record of each call to public vectors that tests inspect afterwards. Message boxes
 * draw on the queue of modal results. The three dialog kinds each build a TPromptRecord and share
 * one queue of optional texts through NextText.
 */
#include "tests/support/ScriptedUiServices.h"

#include <stdexcept>
#include <utility>

namespace tessary {

void TScriptedUiServices::QueueAnswers(std::initializer_list<TModalResult> answers) {
    // Appended after any answers already queued, in the given order.
    answers_.insert(answers_.end(), answers.begin(), answers.end());
}

std::vector<std::string> TScriptedUiServices::MessageTexts() const {
    std::vector<std::string> texts;
    texts.reserve(Messages.size());
    for (const TMessageRecord& m : Messages)
        texts.push_back(m.text);
    return texts;
}

void TScriptedUiServices::ProcessMessages() {
    ++ProcessMessagesCalls;
    // The count is raised before the hook runs, so the hook sees this call counted.
    if (OnProcessMessages) OnProcessMessages();
}

TModalResult TScriptedUiServices::ShowMessageBox(const std::string& text,
                                                 const std::string& caption, TMsgButtons buttons,
                                                 TMsgIcon icon) {
    TModalResult answer;
    if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
        // The bad answer is already popped, and the throw leaves no record in Messages.
        if (!Offers(buttons, answer)) {
            throw std::logic_error(std::string("scripted answer \"") + ModalResultText(answer) +
                                   "\" is not a button of the message box \"" + text + "\"");
        }
    } else if (DefaultAnswer && Offers(buttons, *DefaultAnswer)) {
        answer = *DefaultAnswer;
    } else {
        answer = SafeAnswer(buttons);
    }
    // The thread id lets a test check which thread showed the box.
    Messages.push_back({text, caption, buttons, icon, answer, std::this_thread::get_id()});
    return answer;
}

void TScriptedUiServices::SetScreenCursor(TCursorKind cursor) {
    cursor_ = cursor;
    CursorChanges.push_back(cursor);
}

// Callers leave record.answer as nullopt, so with the queue empty the prompt is recorded and
// returned as cancelled.
std::optional<std::string> TScriptedUiServices::NextText(TPromptRecord record) {
    if (!texts_.empty()) {
        record.answer = std::move(texts_.front());
        texts_.pop_front();
    }
    Prompts.push_back(std::move(record));
    // Returns a copy of the stored answer, so the record in Prompts keeps its own.
    return Prompts.back().answer;
}

std::optional<std::string> TScriptedUiServices::OpenFileDialog(const TOpenFileRequest& request) {
    TPromptRecord r;
    r.kind = TPromptKind::pkOpenFile;
    r.title = request.title;
    // A file dialog's filter is kept in the shared text field.
    r.text = request.filter;
    r.initial = request.initialFolder;
    return NextText(std::move(r));
}

std::optional<std::string> TScriptedUiServices::SelectFolderDialog(
    const TSelectFolderRequest& request) {
    TPromptRecord r;
    r.kind = TPromptKind::pkSelectFolder;
    r.title = request.title;
    r.initial = request.initialFolder;
    r.allowCreate = request.allowCreate;
    return NextText(std::move(r));
}

std::optional<std::string> TScriptedUiServices::InputText(const TTextRequest& request) {
    TPromptRecord r;
    r.kind = TPromptKind::pkInputText;
    r.title = request.caption;
    r.text = request.prompt;
    r.initial = request.defaultText;
    r.hidden = request.hidden;
    return NextText(std::move(r));
}

}  // namespace tessary

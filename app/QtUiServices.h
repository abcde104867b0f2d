#pragma once

#include <memory>

#include "app/WindowThreadUi.h"
#include "platform/UiServices.h"

namespace tessary {

// The user interface services of the windowed program: Qt message boxes, file and folder
// dialogs, text prompts, the application's event pump and its busy cursor. Made on the window's
// thread; called from another thread, a question is handed over to the window's thread and
// waited for (see TWindowThreadUi), and ProcessMessages does nothing there.
class TQtUiServices : public TUiServices {
  public:
    TQtUiServices();

    void ProcessMessages() override;
    TModalResult ShowMessageBox(const std::string& text, const std::string& caption,
                                TMsgButtons buttons, TMsgIcon icon = TMsgIcon::miNone) override;
    TCursorKind ScreenCursor() const override;
    void SetScreenCursor(TCursorKind cursor) override;
    std::optional<std::string> OpenFileDialog(const TOpenFileRequest& request) override;
    std::optional<std::string> SelectFolderDialog(const TSelectFolderRequest& request) override;
    std::optional<std::string> InputText(const TTextRequest& request) override;

  private:
    TCursorKind cursor_ = TCursorKind::crDefault;
    // These services as seen from a thread that is not the window's.
    std::unique_ptr<TWindowThreadUi> fromOtherThreads_;
};

}  // namespace tessary

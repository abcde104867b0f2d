#pragma once

#include "platform/UiServices.h"

namespace tessary {

// The user interface services of the windowed program: Qt message boxes, file and folder
// dialogs, text prompts, the application's event pump and its busy cursor.
class TQtUiServices : public TUiServices {
  public:
    void ProcessMessages() override;
    TModalResult ShowMessageBox(const std::string& text, const std::string& caption,
                                TMsgButtons buttons, TMsgIcon icon = TMsgIcon::miNone) override;
    TCursorKind ScreenCursor() const override { return cursor_; }
    void SetScreenCursor(TCursorKind cursor) override;
    std::optional<std::string> OpenFileDialog(const TOpenFileRequest& request) override;
    std::optional<std::string> SelectFolderDialog(const TSelectFolderRequest& request) override;
    std::optional<std::string> InputText(const TTextRequest& request) override;

  private:
    TCursorKind cursor_ = TCursorKind::crDefault;
};

}  // namespace tessary

#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/UiServices.h"

class QObject;

namespace tessary {

// User interface services for a job that runs on a thread other than the window's (a lock, an
// unlock). Each question (message box, dialog, prompt) is handed over to the window's thread and
// put there to the target services, while the job's thread waits for the answer: the box is the
// window's own, modal as ever, and the window goes on repainting meanwhile. The cursor is set on
// the window's thread too, in order with the questions. ProcessMessages does nothing: the job
// never runs the window's event loop, which turns by itself.
//
// Called on the window's thread, every call goes straight to the target. The target is the one
// given, or else UiServices() as the window's thread finds it when the question is asked.
//
// Close() (the window going away while a job still runs) answers every question that waits and
// every later one as a box that could not be shown: the buttons' safe answer, or cancelled.
class TWindowThreadUi : public TUiServices {
  public:
    // Made on the window's thread; the target (not owned) must outlive the services.
    explicit TWindowThreadUi(TUiServices* target = nullptr);
    ~TWindowThreadUi() override;
    TWindowThreadUi(const TWindowThreadUi&) = delete;
    TWindowThreadUi& operator=(const TWindowThreadUi&) = delete;

    // True on the thread that made the services (the window's).
    bool OnWindowThread() const;
    void Close();
    // Questions are handed over again after a Close (for the next job).
    void Reopen();

    void ProcessMessages() override;
    TModalResult ShowMessageBox(const std::string& text, const std::string& caption,
                                TMsgButtons buttons, TMsgIcon icon = TMsgIcon::miNone) override;
    TCursorKind ScreenCursor() const override;
    void SetScreenCursor(TCursorKind cursor) override;
    std::optional<std::string> OpenFileDialog(const TOpenFileRequest& request) override;
    std::optional<std::string> SelectFolderDialog(const TSelectFolderRequest& request) override;
    std::optional<std::string> InputText(const TTextRequest& request) override;

  private:
    TUiServices& Target() const;
    // Runs ask with the target on the window's thread and waits for its result (or its
    // exception, raised here); fallback when the services are closed.
    template <class R>
    R Ask(std::function<R(TUiServices&)> ask, R fallback) const;

    TUiServices* target_;
    // Lives on the window's thread: the handed-over calls are queued to it.
    std::unique_ptr<QObject> context_;
    mutable std::mutex mutex_;
    mutable std::condition_variable answered_;
    bool closed_ = false;
};

}  // namespace tessary

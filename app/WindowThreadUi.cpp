#include "app/WindowThreadUi.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <exception>
#include <utility>

namespace tessary {

TWindowThreadUi::TWindowThreadUi(TUiServices* target)
    : target_(target), context_(std::make_unique<QObject>()) {}

TWindowThreadUi::~TWindowThreadUi() {
    Close();
}

bool TWindowThreadUi::OnWindowThread() const {
    return QThread::currentThread() == context_->thread();
}

void TWindowThreadUi::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    answered_.notify_all();
}

void TWindowThreadUi::Reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
}

TUiServices& TWindowThreadUi::Target() const {
    return target_ ? *target_ : UiServices();
}

// The asking call's arguments are copied into ask: a closed wait returns before the window's
// thread may get to them.
template <class R>
R TWindowThreadUi::Ask(std::function<R(TUiServices&)> ask, R fallback) const {
    if (OnWindowThread()) return ask(Target());
    // What the window's thread hands back; shared, since a closed wait leaves before it comes.
    struct TAnswer {
        std::optional<R> value;
        std::exception_ptr error;
        bool abandoned = false;  // the asker left on a Close: the question is not put any more
    };
    const auto answer = std::make_shared<TAnswer>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fallback;
    }
    // Queued to an object of the window's thread: run there by its event loop (or by a modal
    // box's), never if the services are destroyed first.
    QMetaObject::invokeMethod(
        context_.get(),
        [this, answer, ask = std::move(ask)] {
            {
                std::lock_guard lock(mutex_);
                if (answer->abandoned) return;
            }
            std::optional<R> value;
            std::exception_ptr error;
            try {
                value = ask(Target());
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            answer->value = std::move(value);
            answer->error = error;
            answered_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return answer->value || answer->error || closed_; });
    if (answer->error) std::rethrow_exception(answer->error);
    if (answer->value) return std::move(*answer->value);
    answer->abandoned = true;
    return fallback;
}

void TWindowThreadUi::ProcessMessages() {
    // On the window's thread the window's own pump runs; a job's thread never pumps it.
    if (OnWindowThread()) Target().ProcessMessages();
}

TModalResult TWindowThreadUi::ShowMessageBox(const std::string& text, const std::string& caption,
                                             TMsgButtons buttons, TMsgIcon icon) {
    return Ask<TModalResult>(
        [text, caption, buttons, icon](TUiServices& ui) {
            return ui.ShowMessageBox(text, caption, buttons, icon);
        },
        SafeAnswer(buttons));
}

TCursorKind TWindowThreadUi::ScreenCursor() const {
    return Ask<TCursorKind>([](TUiServices& ui) { return ui.ScreenCursor(); },
                            TCursorKind::crDefault);
}

void TWindowThreadUi::SetScreenCursor(TCursorKind cursor) {
    if (OnWindowThread()) {
        Target().SetScreenCursor(cursor);
        return;
    }
    // Nothing to wait for: queued behind the questions asked before it.
    QMetaObject::invokeMethod(
        context_.get(), [this, cursor] { Target().SetScreenCursor(cursor); }, Qt::QueuedConnection);
}

std::optional<std::string> TWindowThreadUi::OpenFileDialog(const TOpenFileRequest& request) {
    return Ask<std::optional<std::string>>(
        [request](TUiServices& ui) { return ui.OpenFileDialog(request); }, std::nullopt);
}

std::optional<std::string> TWindowThreadUi::SelectFolderDialog(
    const TSelectFolderRequest& request) {
    return Ask<std::optional<std::string>>(
        [request](TUiServices& ui) { return ui.SelectFolderDialog(request); }, std::nullopt);
}

std::optional<std::string> TWindowThreadUi::InputText(const TTextRequest& request) {
    return Ask<std::optional<std::string>>(
        [request](TUiServices& ui) { return ui.InputText(request); }, std::nullopt);
}

}  // namespace tessary

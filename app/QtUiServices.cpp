/*
 * Implements the user interface services with Qt widgets. Every public method first asks
 * fromOtherThreads_ whether it runs on the window's thread; if not, it hands the call to that
 * object and returns its answer, otherwise it builds the Qt dialog with DialogParent as its
 * parent. Helpers convert between UTF-8 std::string and QString, map answers and icons onto
 * QMessageBox values, and turn filter strings into Qt name filters. cursor_ records the busy
 * cursor, so that a message box can show an arrow while it waits.
 */
#include "app/QtUiServices.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStringList>

namespace tessary {
namespace {

QString Q(const std::string& s) {
    // The explicit length converts every byte of the string, including embedded NUL characters, as
    // UTF-8.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string S(const QString& s) {
    return s.toUtf8().toStdString();
}

// Any answer that has no case below becomes NoButton.
QMessageBox::StandardButton ButtonOf(TModalResult answer) {
    switch (answer) {
        case TModalResult::mrOk:
            return QMessageBox::Ok;
        case TModalResult::mrCancel:
            return QMessageBox::Cancel;
        case TModalResult::mrAbort:
            return QMessageBox::Abort;
        case TModalResult::mrRetry:
            return QMessageBox::Retry;
        case TModalResult::mrIgnore:
            return QMessageBox::Ignore;
        case TModalResult::mrYes:
            return QMessageBox::Yes;
        case TModalResult::mrNo:
            return QMessageBox::No;
        case TModalResult::mrYesToAll:
            return QMessageBox::YesToAll;
        case TModalResult::mrNoToAll:
            return QMessageBox::NoToAll;
        default:
            return QMessageBox::NoButton;
    }
}

// Any icon kind that has no case below becomes no icon.
QMessageBox::Icon IconOf(TMsgIcon icon) {
    switch (icon) {
        case TMsgIcon::miInformation:
            return QMessageBox::Information;
        case TMsgIcon::miWarning:
            return QMessageBox::Warning;
        case TMsgIcon::miError:
            return QMessageBox::Critical;
        case TMsgIcon::miQuestion:
            return QMessageBox::Question;
        default:
            return QMessageBox::NoIcon;
    }
}

// "Zip Files (*.ZIP)|*.zip;*.ZIP|..." as a Qt name filter list.
QStringList QtFilters(const std::string& filter) {
    // Each entry becomes "description (patterns)" with semicolons turned into spaces. An entry
    // with no patterns gets "*", so that every file shows.
    QStringList result;
    for (const TFileDialogFilter& f : ParseDialogFilter(filter)) {
        QString patterns = Q(f.patterns);
        patterns.replace(';', ' ');
        result << Q(f.description) + " (" + (patterns.isEmpty() ? QString("*") : patterns) + ")";
    }
    return result;
}

// The window a dialog belongs to (and is centred on): the active window, else the program's
// visible main window, else none (the screen).
QWidget* DialogParent() {
    // A modal dialog comes first, so a question asked from within a dialog opens above it.
    if (QWidget* active = QApplication::activeModalWidget()) return active;
    if (QWidget* active = QApplication::activeWindow()) return active;
    // The last fallback is the first visible top-level QMainWindow.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->inherits("QMainWindow")) return w;
    return nullptr;
}

}  // namespace

TQtUiServices::TQtUiServices() : fromOtherThreads_(std::make_unique<TWindowThreadUi>(this)) {}

void TQtUiServices::ProcessMessages() {
    // Only the window's thread runs the window's event loop.
    if (fromOtherThreads_->OnWindowThread()) QCoreApplication::processEvents();
}

TModalResult TQtUiServices::ShowMessageBox(const std::string& text, const std::string& caption,
                                           TMsgButtons buttons, TMsgIcon icon) {
    // The question is handed to the window's thread, and the caller waits there for the answer.
    if (!fromOtherThreads_->OnWindowThread())
        return fromOtherThreads_->ShowMessageBox(text, caption, buttons, icon);
    // The box starts with no buttons; the buttons added below come from AnswersOf.
    QMessageBox box(IconOf(icon), Q(caption), Q(text), QMessageBox::NoButton, DialogParent());
    // Wide enough for the caption in the window's title bar, with room for its buttons.
    const int captionWidth = box.fontMetrics().horizontalAdvance(Q(caption));
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        // A spacer in a new bottom row spanning every column sets the box's minimum width: the
        // caption's width plus 12 average characters plus 4 line heights. For a 100-pixel caption,
        // 7-pixel characters and 16-pixel lines that is 100 + 84 + 64 = 248 pixels. When the
        // layout is not a grid, no spacer is added.
        grid->addItem(new QSpacerItem(captionWidth + 12 * box.fontMetrics().averageCharWidth() +
                                          box.fontMetrics().height() * 4,
                                      0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    const std::vector<TModalResult> answers = AnswersOf(buttons);
    for (TModalResult answer : answers)
        box.addButton(ButtonOf(answer));
    const TModalResult safe = SafeAnswer(buttons);
    // Escape gets the safe answer only when there is a choice; a box with one button keeps Qt's
    // own Escape handling.
    if (answers.size() > 1) box.setEscapeButton(ButtonOf(safe));
    // A question whose answer changes something starts on the safe button.
    box.setDefaultButton(ButtonOf(buttons == TMsgButtons::mbOK ? TModalResult::mrOk : safe));
    // A wait cursor must not hide that an answer is wanted.
    const bool busy = cursor_ != TCursorKind::crDefault;
    // The arrow is pushed over the wait cursor and popped again after the box closes, so the
    // override stack stays balanced.
    if (busy) QApplication::setOverrideCursor(Qt::ArrowCursor);
    box.exec();
    if (busy) QApplication::restoreOverrideCursor();
    // When the box closes without one of the listed buttons, nothing in the loop matches and the
    // safe answer is returned.
    const auto clicked = box.standardButton(box.clickedButton());
    for (TModalResult answer : answers)
        if (ButtonOf(answer) == clicked) return answer;
    return safe;
}

TCursorKind TQtUiServices::ScreenCursor() const {
    if (!fromOtherThreads_->OnWindowThread()) return fromOtherThreads_->ScreenCursor();
    return cursor_;
}

void TQtUiServices::SetScreenCursor(TCursorKind cursor) {
    if (!fromOtherThreads_->OnWindowThread()) return fromOtherThreads_->SetScreenCursor(cursor);
    // Setting the same kind twice does nothing, so these services never have more than one
    // override pushed at a time.
    if (cursor == cursor_) return;
    // Every kind other than the default shows the wait cursor.
    if (cursor_ != TCursorKind::crDefault) QApplication::restoreOverrideCursor();
    if (cursor != TCursorKind::crDefault) QApplication::setOverrideCursor(Qt::WaitCursor);
    cursor_ = cursor;
}

std::optional<std::string> TQtUiServices::OpenFileDialog(const TOpenFileRequest& request) {
    if (!fromOtherThreads_->OnWindowThread()) return fromOtherThreads_->OpenFileDialog(request);
    const QString name =
        QFileDialog::getOpenFileName(DialogParent(), Q(request.title), Q(request.initialFolder),
                                     QtFilters(request.filter).join(";;"));
    // Cancel gives an empty name, which is reported as no choice.
    if (name.isEmpty()) return std::nullopt;
    return S(name);
}

std::optional<std::string> TQtUiServices::SelectFolderDialog(const TSelectFolderRequest& request) {
    if (!fromOtherThreads_->OnWindowThread()) return fromOtherThreads_->SelectFolderDialog(request);
    QFileDialog::Options options = QFileDialog::ShowDirsOnly;
    // Without allowCreate, the dialog's model is read-only.
    if (!request.allowCreate) options |= QFileDialog::ReadOnly;
    const QString name = QFileDialog::getExistingDirectory(DialogParent(), Q(request.title),
                                                           Q(request.initialFolder), options);
    if (name.isEmpty()) return std::nullopt;
    return S(name);
}

std::optional<std::string> TQtUiServices::InputText(const TTextRequest& request) {
    if (!fromOtherThreads_->OnWindowThread()) return fromOtherThreads_->InputText(request);
    bool ok = false;
    const QString text = QInputDialog::getText(
        DialogParent(), Q(request.caption), Q(request.prompt),
        request.hidden ? QLineEdit::Password : QLineEdit::Normal, Q(request.defaultText), &ok);
    // ok is false only when the prompt is cancelled; accepted empty text comes back as an empty
    // string, not as no answer.
    if (!ok) return std::nullopt;
    return S(text);
}

}  // namespace tessary

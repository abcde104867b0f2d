/*
 * The main window of a folder locker: it builds the File, Go and Help menus, the toolbar, an
 * address bar above a shell list, and a status line. It then enables Lock or Unlock to suit the
 * item selected in the list. Lock, unlock and file unlock commands run one at a time on a worker
 * thread through StartJob, and FinishJob ends each one back on the window's thread. The progress,
 * selection and enable methods may be called from that worker, and Defer posts such calls back to
 * the window's thread. While a job runs, the window refuses to close, and after the user agrees to
 * cancel it closes once the job has finished.
 */
#include "app/Unit1.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/Icons.h"
#include "app/ProcessUnit.h"
#include "app/Project1.h"
#include "app/SettingUnit.h"
#include "app/aboutfm.h"
#include "app/inputUnit.h"
#include "app/passwordUnit.h"
#include "locker/LockerSettings.h"
#include "locker/PasswordStore.h"
#include "platform/IniFile.h"
#include "platform/Path.h"
#include "platform/TextUtil.h"
#include "platform/UiServices.h"

namespace tessary {
namespace {

// UTF-8 conversions between Qt strings and the std::string used by the command and settings code;
// Q passes the byte count so the whole string is read.
std::string S(const QString& s) {
    return s.toUtf8().toStdString();
}

QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

// A value with its top byte all ones names a palette colour by its low byte; any other value holds
// red in the low byte, then green, then blue, so 0x00FF8040 gives red 0x40, green 0x80, blue 0xFF.
QColor ColorFromSetting(uint32_t value) {
    if ((value & 0xFF000000u) == 0xFF000000u) {
        const QPalette palette = QApplication::palette();
        switch (value & 0xFF) {
            case 5:
                return palette.color(QPalette::Base);  // window background
            case 15:
                return palette.color(QPalette::Button);  // button face
            default:
                return palette.color(QPalette::ToolTipBase);
        }
    }
    return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), Commands(this, &jobUi_) {
    setObjectName("Form1");
    // The window asks no replace question of its own during an unlock: the archive component's
    // question ("File Exists Alert") is the one the user sees.
    Commands.ZipWriter1.OnPromptForOverwrite = nullptr;
    setWindowTitle("Tessary Folder Locker");
    setWindowIcon(AppIcon(TAppIcon::Program));
    resize(582, 408);
    setMinimumSize(383, 334);
    // Centres the window on the primary screen's free area; the window stays where it is when
    // there is no screen.
    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // Menus.
    Oprate1 = menuBar()->addMenu("&File");
    Lock1 = Oprate1->addAction("Lock");
    Unlock1 = Oprate1->addAction("Unlock");
    Oprate1->addSeparator();
    Settings1 = Oprate1->addAction("Settings");
    Password1 = Oprate1->addAction("Password");
    Oprate1->addSeparator();
    Exit1 = Oprate1->addAction("Quit");
    Go1 = menuBar()->addMenu("&Go");
    Up1 = Go1->addAction("Parent Folder");
    Refresh1 = Go1->addAction("Refresh");
    Help1 = menuBar()->addMenu("&Help");
    Lock1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    Unlock1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
    Exit1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Both Backspace and Alt+Up go to the parent folder, through the same handler as the Up
    // button.
    Up1->setShortcuts({QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::ALT | Qt::Key_Up)});
    Refresh1->setShortcut(QKeySequence(Qt::Key_F5));
    connect(Up1, &QAction::triggered, this, &TForm1::SpeedButton1Click);
    connect(Refresh1, &QAction::triggered, this, &TForm1::RefreshList);
    Abaut1 = Help1->addAction("About");
    Help2 = Help1->addAction("Help");
    connect(Lock1, &QAction::triggered, this, &TForm1::ToolButton1Click);
    connect(Unlock1, &QAction::triggered, this, &TForm1::ToolButton2Click);
    connect(Settings1, &QAction::triggered, this, &TForm1::ToolButton3Click);
    connect(Password1, &QAction::triggered, this, &TForm1::ToolButton5Click);
    connect(Exit1, &QAction::triggered, this, &TForm1::ToolButton4Click);
    connect(Abaut1, &QAction::triggered, this, &TForm1::Abaut1Click);
    connect(Help2, &QAction::triggered, this, &TForm1::Help2Click);

    // Toolbar.
    ToolBar1 = addToolBar("ToolBar1");
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setFixedHeight(59);
    ToolBar1->setIconSize(QSize(35, 35));
    ToolButton1 = MakeButton("LOCK", AppIcon(TAppIcon::Lock));
    ToolButton2 = MakeButton("UNLOCK", AppIcon(TAppIcon::Unlock));
    ToolButton3 = MakeButton("SETTINGS", AppIcon(TAppIcon::Settings));
    ToolButton5 = MakeButton("PASSWORD", AppIcon(TAppIcon::Password));
    ToolButton4 = MakeButton("QUIT", AppIcon(TAppIcon::Quit));
    connect(ToolButton1, &QToolButton::clicked, this, &TForm1::ToolButton1Click);
    connect(ToolButton2, &QToolButton::clicked, this, &TForm1::ToolButton2Click);
    connect(ToolButton3, &QToolButton::clicked, this, &TForm1::ToolButton3Click);
    connect(ToolButton5, &QToolButton::clicked, this, &TForm1::ToolButton5Click);
    connect(ToolButton4, &QToolButton::clicked, this, &TForm1::ToolButton4Click);

    // Address bar and list.
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    Panel1 = new QWidget(central);
    Panel1->setFixedHeight(28);
    auto* row = new QHBoxLayout(Panel1);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    SpeedButton1 = new QToolButton(Panel1);
    SpeedButton1->setFixedSize(30, 28);
    SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    SpeedButton1->setToolTip("Up one level");
    SpeedButton1->setAutoRaise(true);
    ShellComboBox1 = new TShellComboBox(Panel1);
    ShellComboBox1->setFixedHeight(28);
    row->addWidget(SpeedButton1);
    row->addWidget(ShellComboBox1, 1);
    ShellListView1 = new TShellListView(central);
    column->addWidget(Panel1);
    column->addWidget(ShellListView1, 1);
    setCentralWidget(central);
    connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
    connect(ShellListView1, &TShellListView::SelectionChanged, this, &TForm1::ShellListView1Change);
    // A folder change drops the selection and refreshes the address bar, and a folder chosen in
    // the address bar is shown by the list, so the two stay in step in both directions.
    connect(ShellListView1, &TShellListView::FolderChanged, this, &TForm1::DropSelection);
    connect(ShellListView1, &TShellListView::FileOpened, this, &TForm1::ShellListView1FileOpened);
    connect(ShellListView1, &TShellListView::FolderChanged, ShellComboBox1,
            &TShellComboBox::SetFolder);
    connect(ShellComboBox1, &TShellComboBox::FolderChosen, ShellListView1,
            &TShellListView::SetFolder);
    // The list got its first folder before these connections existed, so the address bar is filled
    // here by hand.
    ShellComboBox1->SetFolder(ShellListView1->Folder());
    // The starting colour; FormActivate replaces it with the stored colour setting each time the
    // window is activated.
    const QColor tip = ColorFromSetting(kTooltipColor);
    ShellListView1->SetColor(tip);
    QPalette comboPalette = ShellComboBox1->palette();
    comboPalette.setColor(QPalette::Base, tip);
    comboPalette.setColor(QPalette::Button, tip);
    ShellComboBox1->setPalette(comboPalette);

    StatusBar1 = statusBar();
    StatusPanel = new QLabel(StatusBar1);
    StatusBar1->addWidget(StatusPanel, 1);

    // Neither command is offered until an item is selected.
    SetLockEnabled(false);
    SetUnlockEnabled(false);

    // Tab goes through the toolbar, the address bar and the list, in this order.
    QWidget* chain[] = {ToolButton1, ToolButton2,  ToolButton3,   ToolButton5,
                        ToolButton4, SpeedButton1, ShellComboBox1};
    // Each widget is linked to the one before it, and the list's views follow the address bar.
    for (size_t i = 1; i < std::size(chain); ++i)
        setTabOrder(chain[i - 1], chain[i]);
    QWidget* previous = ShellComboBox1;
    for (QAbstractItemView* view : ShellListView1->Views()) {
        setTabOrder(previous, view);
        previous = view;
    }

    // Every 500 ms; with Timer1Timer this refreshes the list once each time the window becomes
    // active.
    Timer1 = new QTimer(this);
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer1->start();
}

// Joined here so the worker never touches a destroyed window; with no job running there is nothing
// to wait for.
TForm1::~TForm1() {
    if (!job_.joinable()) return;
    // Gone while a job runs (the program ends): the job stops at its next check, its questions
    // are answered as cancelled, and the window waits for it before anything of it goes.
    Commands.RequestCancel();
    jobUi_.Close();
    job_.join();
}

// On the window's thread it returns false and the caller goes on; on any other thread it posts the
// same call to the window's thread and returns true, so the caller returns at once. Posted calls
// keep their order.
bool TForm1::Defer(std::function<void()> call) {
    if (QThread::currentThread() == thread()) return false;
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
    return true;
}

// Only one job at a time: it returns false and runs nothing while another is running. done runs on
// the window's thread after the job has ended, and it may be null.
bool TForm1::StartJob(std::function<void()> work, std::function<void()> done) {
    if (jobRunning_) return false;
    jobRunning_ = true;
    jobDone_ = std::move(done);
    // While a command runs the list renames nothing: the command's item keeps its name.
    ShellListView1->SetReadOnly(true);
    jobCursor_.emplace(TCursorKind::crHourGlass);
    jobUi_.Reopen();
    // Any exception from work becomes a message shown by FinishJob rather than ending the thread.
    job_ = std::jthread([this, work = std::move(work)] {
        std::string failure;
        try {
            work();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "the command failed.";
        }
        // Queued behind every call the job made of the window.
        QMetaObject::invokeMethod(
            this, [this, failure] { FinishJob(failure); }, Qt::QueuedConnection);
    });
    return true;
}

// Runs on the window's thread as the worker's last posted call, so the join waits at most for the
// thread to exit. The running flag is cleared before done runs, so done may start another job.
void TForm1::FinishJob(const std::string& failure) {
    job_.join();
    jobCursor_.reset();
    ShellListView1->SetReadOnly(false);
    jobRunning_ = false;
    if (!failure.empty())
        UiServices().ShowMessageBox(failure, TLockerCommands::kCaption, TMsgButtons::mbOK,
                                    TMsgIcon::miError);
    // jobDone_ is emptied before the call, so a job started from inside done keeps its own
    // callback.
    if (const auto done = std::exchange(jobDone_, nullptr)) done();
    CloseIfAsked();
    emit JobFinished();
}

QToolButton* TForm1::MakeButton(const QString& caption, const QIcon& icon) {
    auto* button = new QToolButton(ToolBar1);
    button->setText(caption);
    button->setIcon(icon);
    button->setIconSize(QSize(35, 35));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // 70 x 55 as designed, wider when the caption needs it in the font in use.
    const int textWidth = button->fontMetrics().horizontalAdvance(caption) + 12;
    button->setFixedSize(std::max(70, textWidth), 55);
    button->setAutoRaise(true);
    ToolBar1->addWidget(button);
    return button;
}

// With no master password stored, the password dialog asks the user to set one. Otherwise a not
// yet verified user is prompted, and the window closes when the prompt leaves PasswordOK false.
// The result is false when either dialog closed the window.
bool TForm1::FormShow() {
    if (!MasterPasswordStored()) {
        PasswordOK = true;
        Tfmpassword dialog(this);
        dialog.CloseMainWindow = [this] { CloseMainWindow(); };
        dialog.exec();
    } else {
        PasswordMode = 1;
        if (!PasswordOK) {
            Tfminput prompt(this);
            prompt.exec();
            if (!PasswordOK) CloseMainWindow();
        }
    }
    return !closedByGate_;
}

// Marks the close as made by the password gate, so closeEvent does not save the shown folder.
void TForm1::CloseMainWindow() {
    closedByGate_ = true;
    close();
}

void TForm1::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Each activation reapplies the view and colour settings, for instance after the settings
    // dialog changed them.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // The archive component is in use: the window stays until the command has finished, and
    // closes then when the user chose to cancel it.
    if (jobRunning_) {
        event->ignore();
        // The user already agreed to cancel; further close requests wait quietly for the job.
        if (closeWhenDone_) return;
        const TModalResult answer =
            UiServices().ShowMessageBox("A lock or unlock is running. Cancel it and quit?",
                                        "Notice", TMsgButtons::mbYesNo, TMsgIcon::miQuestion);
        // jobRunning_ is checked again because the job may have ended while the question was open.
        if (answer == TModalResult::mrYes && jobRunning_) {
            closeWhenDone_ = true;
            if (fmprocess) fmprocess->CancelButton->click();
            Commands.RequestCancel();
        }
        return;
    }
    // The shown folder is saved only on a normal close of a visible window.
    if (!closedByGate_ && isVisible()) {
        try {
            WriteLastFolderSetting(ShownFolder());
        } catch (const std::exception&) {
            // Not remembered (a name the settings file cannot hold, or it can not be written).
        }
    }
    QMainWindow::closeEvent(event);
}

void TForm1::RestoreLastFolder() {
    const QString folder = Q(ReadLastFolderSetting());
    // A stored folder that is empty or no longer a folder is ignored, and the list keeps its
    // folder.
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) ShellListView1->SetFolder(folder);
}

void TForm1::CloseIfAsked() {
    if (!closeWhenDone_) return;
    closeWhenDone_ = false;
    close();
}

void TForm1::FormActivate() {
    FActiveTicks = 0;
    const std::string view = ReadViewSetting("");
    // An unknown or missing view name leaves the current style as it is.
    if (!view.empty()) {
        if (SameText(view, "vsIcon"))
            ShellListView1->SetViewStyle(TViewStyle::vsIcon);
        else if (SameText(view, "vsSmallIcon"))
            ShellListView1->SetViewStyle(TViewStyle::vsSmallIcon);
        else if (SameText(view, "vsList"))
            ShellListView1->SetViewStyle(TViewStyle::vsList);
        else if (SameText(view, "vsReport"))
            ShellListView1->SetViewStyle(TViewStyle::vsReport);
    }
    ShellListView1->SetColor(ColorFromSetting(ReadColorSetting()));
    QPalette palette = ShellComboBox1->palette();
    palette.setColor(QPalette::Base, ShellListView1->Color());
    palette.setColor(QPalette::Button, ShellListView1->Color());
    ShellComboBox1->setPalette(palette);
}

// FormActivate sets the count to 0. The next tick counts 1 and refreshes, and later ticks count
// past 2 and do nothing until the window has been inactive for a tick.
void TForm1::Timer1Timer() {
    if (isActiveWindow()) {
        ++FActiveTicks;
        if (FActiveTicks < 2) RefreshList();
    } else {
        FActiveTicks = 0;
    }
}

// Records the selected path and shows it. A locked folder or file (by its extension) can only be
// unlocked, a root such as "/" or "C:\" can be neither locked nor unlocked, and anything else can
// only be locked.
void TForm1::ShellListView1Click() {
    if (!ShellListView1->HasSelection()) return;
    FSelectedPath = S(ShellListView1->SelectedPath());
    const std::string ext = ExtensionOf(FSelectedPath);
    if (ext == TLockerCommands::kExtFolder || ext == TLockerCommands::kExtFile) {
        SetUnlockEnabled(true);
        SetLockEnabled(false);
    } else if (FSelectedPath == "/" ||
               (FSelectedPath.size() >= 2 &&
                FSelectedPath.compare(FSelectedPath.size() - 2, 2, ":\\") == 0)) {
        SetLockEnabled(false);
        SetUnlockEnabled(false);
    } else {
        SetLockEnabled(true);
        SetUnlockEnabled(false);
    }
    StatusPanel->setText(Q(FSelectedPath));
}

void TForm1::ShellListView1Change() {
    if (ShellListView1->HasSelection())
        ShellListView1Click();
    else
        DropSelection();
}

void TForm1::DropSelection() {
    FSelectedPath.clear();
    SetLockEnabled(false);
    SetUnlockEnabled(false);
    StatusPanel->clear();
}

// FSelectedPath is the path last reported by a selection change. A list selection that is now
// empty or differs from it is dropped rather than acted on.
std::optional<TForm1::TActedItem> TForm1::ActedItem() {
    // A name being edited is committed first: the command must see the name on disk.
    ShellListView1->FinishEditing();
    const std::string path = S(ShellListView1->SelectedPath());
    if (path.empty() || path != FSelectedPath) {
        // Renamed or removed behind the list's back, or the list moved on: nothing to act on.
        ShellListView1->ClearSelection();
        DropSelection();
        return std::nullopt;
    }
    std::string folder = FolderOf(path);
    // An empty folder part means the item is taken to lie in the root.
    if (folder.empty()) folder = "/";
    return TActedItem{path, S(ShellListView1->SelectedDisplayName()), folder};
}

void TForm1::SpeedButton1Click() {
    ShellListView1->Up();
}

std::string TForm1::ShownFolder() const {
    return S(ShellComboBox1->Path());
}

void TForm1::ToolButton1Click() {
    if (jobRunning_) return;
    const std::optional<TActedItem> item = ActedItem();
    // The enabled state is read after ActedItem, because that call may drop the selection and
    // disable both commands.
    if (!item || !ToolButton1->isEnabled()) return;
    // The item is copied into the job, which runs on the worker thread.
    StartJob([this, item = *item] { Commands.Lock(item.path, item.name, item.folder); }, nullptr);
}

void TForm1::ToolButton2Click() {
    if (jobRunning_) return;
    const std::optional<TActedItem> item = ActedItem();
    if (!item || !ToolButton2->isEnabled()) return;
    // The contents come back beside the archive.
    StartJob([this, item = *item] { Commands.Unlock(item.path, item.folder); }, nullptr);
}

// Runs a file unlock as a job and waits in a nested event loop until its done callback runs, so
// the captured locals outlive the job. It returns false at once, running nothing, while another
// job runs.
bool TForm1::UnlockFile(const std::string& path) {
    bool unlocked = false;
    bool ended = false;
    QEventLoop loop;
    const bool started = StartJob([this, path, &unlocked] { unlocked = Commands.UnlockFile(path); },
                                  [&] {
                                      ended = true;
                                      loop.quit();
                                  });
    if (!started) return false;
    if (!ended) loop.exec();
    return unlocked;
}

void TForm1::ToolButton3Click() {
    // The settings dialog may be absent; its hook lets it reapply the settings to this window.
    if (jobRunning_ || !Fmsetting) return;
    Fmsetting->MainFormActivate = [this] { FormActivate(); };
    Fmsetting->exec();
}

void TForm1::ToolButton4Click() {
    if (jobRunning_) return;
    close();
}

void TForm1::ToolButton5Click() {
    if (jobRunning_) return;
    PasswordOK = true;
    Tfmpassword dialog(this);
    dialog.CloseMainWindow = [this] { CloseMainWindow(); };
    dialog.exec();
}

// Only items with the locked folder or file extensions are offered for unlock. ShellListView1Click
// brings FSelectedPath up to date, and the question is asked only when the opened item is the
// selected one and unlocking it is enabled.
void TForm1::ShellListView1FileOpened(const QString& path) {
    const std::string p = S(path);
    const std::string ext = ExtensionOf(p);
    if (jobRunning_ || (ext != TLockerCommands::kExtFolder && ext != TLockerCommands::kExtFile))
        return;
    ShellListView1Click();
    if (FSelectedPath != p || !ToolButton2->isEnabled()) return;
    const TModalResult answer =
        UiServices().ShowMessageBox("Unlock " + S(QFileInfo(path).fileName()) + "?", "Notice",
                                    TMsgButtons::mbYesNo, TMsgIcon::miQuestion);
    if (answer == TModalResult::mrYes) ToolButton2Click();
}

void TForm1::Abaut1Click() {
    if (aboutform) aboutform->exec();
}

void TForm1::Help2Click() {
    const std::string name = FindFileIgnoringCase("", "Help.chm");
    // The name found is resolved against the current folder and opened with the desktop's handler;
    // nothing happens when no such file exists.
    if (QFileInfo(Q(name)).isFile())
        QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::current().absoluteFilePath(Q(name))));
}

void TForm1::ShowProgress(const std::string& caption) {
    if (Defer([this, caption] { ShowProgress(caption); }) || !fmprocess) return;
    fmprocess->setWindowTitle(Q(caption));
    fmprocess->SetPhase("");
    // Cancelling in the progress dialog asks the running command to stop.
    fmprocess->OnCancel = [this] { Commands.RequestCancel(); };
    fmprocess->CentreOnParent();
    fmprocess->show();
    fmprocess->raise();
}

void TForm1::ShowPhase(TLockPhase phase) {
    if (Defer([this, phase] { ShowPhase(phase); })) return;
    if (fmprocess) fmprocess->SetPhase(QString::fromUtf8(PhaseText(phase)));
}

void TForm1::SetProgress(int percent) {
    // On the worker thread, a percent equal to the last one sent is dropped, so repeated values do
    // not flood the event queue.
    if (QThread::currentThread() != thread() && sentPercent_.exchange(percent) == percent) return;
    if (Defer([this, percent] { SetProgress(percent); })) return;
    if (fmprocess) fmprocess->ProgressBar1->setValue(percent);
}

void TForm1::HideProgress() {
    if (Defer([this] { HideProgress(); })) return;
    if (fmprocess) fmprocess->hide();
}

// The refreshed folder may no longer hold the selected item, so the selection is dropped as well.
void TForm1::RefreshList() {
    if (Defer([this] { RefreshList(); })) return;
    ShellListView1->Refresh();
    ClearSelection();
}

void TForm1::ClearSelection() {
    if (Defer([this] { ClearSelection(); })) return;
    ShellListView1->ClearSelection();
    DropSelection();
}

// The toolbar button and its menu action are kept in step, here and in SetUnlockEnabled.
void TForm1::SetLockEnabled(bool enabled) {
    if (Defer([this, enabled] { SetLockEnabled(enabled); })) return;
    ToolButton1->setEnabled(enabled);
    Lock1->setEnabled(enabled);
}

void TForm1::SetUnlockEnabled(bool enabled) {
    if (Defer([this, enabled] { SetUnlockEnabled(enabled); })) return;
    ToolButton2->setEnabled(enabled);
    Unlock1->setEnabled(enabled);
}

}  // namespace tessary

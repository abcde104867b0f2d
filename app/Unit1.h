#pragma once

#include <QMainWindow>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/ShellListView.h"
#include "app/WindowThreadUi.h"
#include "locker/LockerCommands.h"
#include "platform/UiServices.h"

class QAction;
class QLabel;
class QMenu;
class QStatusBar;
class QTimer;
class QToolBar;
class QToolButton;
class QWidget;

namespace tessary {

class Tfmprocess;
class TFmsetting;
class Taboutform;

// The main window: toolbar, address bar, shell list, status bar, menus and the refresh timer.
// LOCK and UNLOCK run TLockerCommands, to which the window is the host, on a thread of their
// own (the job): the window repaints, its progress window moves and its Cancel reaches the job
// meanwhile. The job's calls of the host are carried over to the window's thread in the order
// made; its questions are asked there through the job's services while the job waits. One job
// at a time: the commands are refused while one runs.
class TForm1 : public QMainWindow, private TLockerHost {
    Q_OBJECT
  private:
    // The services the job asks its questions through (made before Commands, which uses them).
    TWindowThreadUi jobUi_;

  public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The password gate, run before the window is first shown. False when it closed the window.
    bool FormShow();
    void FormActivate();
    // Selection handling for the list's selected item; nothing when no item is selected.
    void ShellListView1Click();
    // Any change of the list's selection: the selected item is taken up, or, with none, the
    // selection is dropped.
    void ShellListView1Change();
    void Timer1Timer();
    void SpeedButton1Click();
    void ToolButton1Click();  // LOCK
    void ToolButton2Click();  // UNLOCK
    void ToolButton3Click();  // SETTINGS
    void ToolButton4Click();  // QUIT
    void ToolButton5Click();  // PASSWORD
    void Abaut1Click();
    void Help2Click();
    // Enter or a double click on an item that is not a folder: a locked archive is unlocked
    // after a question.
    void ShellListView1FileOpened(const QString& path);
    // The command-line unlock: runs the job and waits for it with an event loop of its own.
    bool UnlockFile(const std::string& path);
    // True from the moment a lock or unlock is started until its end has reached the window.
    bool JobRunning() const { return jobRunning_; }
    // Closes the window for the password gate and dialog; FormShow then answers false.
    void CloseMainWindow();
    bool ClosedByGate() const { return closedByGate_; }

    // The path of the folder the list shows (the combo box's current item).
    std::string ShownFolder() const;
    // Shows the folder shown when the window was last closed, when it still exists.
    void RestoreLastFolder();

    // Windows made by the entry point.
    Tfmprocess* fmprocess = nullptr;
    TFmsetting* Fmsetting = nullptr;
    Taboutform* aboutform = nullptr;

    QToolBar* ToolBar1;
    QToolButton* ToolButton1;
    QToolButton* ToolButton2;
    QToolButton* ToolButton3;
    QToolButton* ToolButton5;
    QToolButton* ToolButton4;
    QWidget* Panel1;
    QToolButton* SpeedButton1;
    TShellComboBox* ShellComboBox1;
    TShellListView* ShellListView1;
    QStatusBar* StatusBar1;
    QLabel* StatusPanel;
    QMenu* Oprate1;
    QAction* Lock1;
    QAction* Unlock1;
    QAction* Settings1;
    QAction* Password1;
    QAction* Exit1;
    // Go: the parent folder (Backspace, Alt+Up) and a fresh reading of the list (F5).
    QMenu* Go1;
    QAction* Up1;
    QAction* Refresh1;
    QMenu* Help1;
    QAction* Abaut1;
    QAction* Help2;
    QTimer* Timer1;

    std::string FSelectedPath;
    int64_t FActiveTicks = 0;
    TLockerCommands Commands;

  signals:
    // A lock or unlock has ended and the window shows its outcome.
    void JobFinished();

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // The item a command acts on, taken from the list at the moment the command starts.
    struct TActedItem {
        std::string path;
        std::string name;
        std::string folder;  // the folder that holds it
    };

    // The selected item, when it is still the one FSelectedPath names and still exists;
    // otherwise the selection is dropped and there is none.
    std::optional<TActedItem> ActedItem();
    // Forgets the selected item: FSelectedPath empty, LOCK and UNLOCK off, status bar empty.
    void DropSelection();

    // TLockerHost
    void ShowProgress(const std::string& caption) override;
    void ShowPhase(TLockPhase phase) override;
    void SetProgress(int percent) override;
    void HideProgress() override;
    void RefreshList() override;
    void ClearSelection() override;
    void SetLockEnabled(bool enabled) override;
    void SetUnlockEnabled(bool enabled) override;

    // Runs work on the job's thread, the list read-only and the wait cursor shown meanwhile;
    // done runs on the window's thread once the job has ended. False when a job runs.
    bool StartJob(std::function<void()> work, std::function<void()> done);
    void FinishJob(const std::string& failure);
    // Off the window's thread: queues call to it and answers true. On it: false (call it).
    bool Defer(std::function<void()> call);

    QToolButton* MakeButton(const QString& caption, const QIcon& icon);
    bool closedByGate_ = false;
    // The user closed the window during a command and had it cancelled: it closes afterwards.
    bool closeWhenDone_ = false;
    void CloseIfAsked();

    // The last percentage the job sent to the window (it sends each change once).
    std::atomic<int> sentPercent_{-1};
    std::jthread job_;
    bool jobRunning_ = false;
    std::function<void()> jobDone_;
    std::optional<TScreenCursorScope> jobCursor_;
};

// The list colour for a "color" value: 0x00BBGGRR, or a system colour marked by 0xFF in the
// high byte.
QColor ColorFromSetting(uint32_t value);

}  // namespace tessary

// The windows under Qt's offscreen platform: selection rules of the main window, lock and
// unlock on the job's thread, the settings dialog's round trip, the password dialogs' modes and
// tries, the startup gate and the command-line mode. Message boxes go to scripted UI services.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "AppTestEnvironment.h"
#include "app/ProcessUnit.h"
#include "app/Project1.h"
#include "app/QtUiServices.h"
#include "app/SettingUnit.h"
#include "app/Unit1.h"
#include "app/inputUnit.h"
#include "app/passwordUnit.h"
#include "locker/ArchiveKey.h"
#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "locker/PasswordStore.h"
#include "platform/IniFile.h"
#include "platform/KeyStore.h"
#include "tests/support/ScriptedUiServices.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFileText;
using Texts = std::vector<std::string>;

// Converts a filesystem path to the QString that the list view and its model take and compare, so
// the paths built with std::filesystem can be looked up in the model.
QString Q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// Runs action on the next modal dialog once it is shown (from inside its exec()).
void WhenModal(std::function<void(QWidget*)> action) {
    // The zero-delay timer fires from inside the dialog's own event loop once exec() has started,
    // so the caller may call the blocking function right after this. It polls up to 200 times, 5
    // ms apart, for the modal widget to appear. A failed ASSERT_NE returns only from this lambda,
    // so action is skipped but the test goes on and fails later.
    QTimer::singleShot(0, [action] {
        QWidget* w = QApplication::activeModalWidget();
        for (int i = 0; !w && i < 200; ++i) {
            QTest::qWait(5);
            w = QApplication::activeModalWidget();
        }
        ASSERT_NE(w, nullptr);
        action(w);
    });
}

// Pumps events until done() holds; false after timeoutMs.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    // done is checked before any pumping, so a condition that already holds returns at once.
    // Otherwise events are pumped in 10 ms steps. With the 5000 ms default, that gives up after
    // 500 waits.
    for (int waited = 0; !done(); waited += 10) {
        if (waited >= timeoutMs) return false;
        QTest::qWait(10);
    }
    return true;
}

// Waits for the window's lock or unlock to end (its outcome shown); false after timeoutMs.
bool WaitForJob(const TForm1& form, int timeoutMs = 120000) {
    // JobRunning is read on the test's thread, which is the window's thread. Pumping events here
    // lets the job's outcome arrive and clear it. The two-minute default leaves room for the large
    // lock in WindowTurnsWhileALongLockRuns.
    return WaitUntil([&] { return !form.JobRunning(); }, timeoutMs);
}

// Runs action on the window's thread and waits for it: called by the job at one of its steps,
// it looks at or acts on the window while the job stands still.
void OnWindowThread(TForm1& form, const std::function<void()>& action) {
    // BlockingQueuedConnection makes the calling thread wait until the window's thread has run
    // action. So this must be called from another thread, such as the job's; from the window's
    // thread it would wait on itself.
    QMetaObject::invokeMethod(&form, action, Qt::BlockingQueuedConnection);
}

// The main window shown on folder, its list loaded and sorted with the given names first.
void ShowOn(TForm1& form, const fs::path& folder, const std::vector<std::string>& first) {
    form.show();
    // A failed assertion here returns only from this helper, and the test then goes on with a
    // window that may not be shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.ShellListView1->SetFolder(Q(folder));
    const QFileSystemModel* model = form.ShellListView1->Model();
    // The model fills and sorts its rows asynchronously, so this waits until each name in first
    // sits at the row of its position in first. An empty first holds at once.
    ASSERT_TRUE(WaitUntil([&] {
        for (size_t i = 0; i < first.size(); ++i)
            if (model->index(Q(folder / first[i])).row() != static_cast<int>(i)) return false;
        return true;
    }));
    QTest::qWait(50);  // the view lays the rows out
}

// A mouse click on the item at path in the list, in the given column of the details view.
void ClickItem(TForm1& form, const fs::path& path, int column = 0) {
    QAbstractItemView* view = form.ShellListView1->CurrentView();
    // visualRect is empty for an index that is not laid out or is scrolled out of view; the
    // assertion then reports the path. Clicking the centre of the rect selects the item through
    // the viewport, as a user's click does.
    const QRect rect = view->visualRect(form.ShellListView1->Model()->index(Q(path), column));
    ASSERT_FALSE(rect.isEmpty()) << path;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
}

// LOCK, Lock1, UNLOCK, Unlock1.
std::vector<bool> CommandsEnabled(const TForm1& form) {
    // The order matches the vectors the tests compare against: LOCK's toolbar button and menu
    // entry, then UNLOCK's.
    return {form.ToolButton1->isEnabled(), form.Lock1->isEnabled(), form.ToolButton2->isEnabled(),
            form.Unlock1->isEnabled()};
}

void ClearPassword() {
    TKeyStore store;
    // Writing an empty value leaves no master password stored. The first-start gate and the
    // command-line mode's empty entry rely on that state.
    store.OpenKey(kPasswordKey, true);
    store.WriteString(kPasswordValue, "");
}

// Each test gets a fresh temporary folder and scripted UI services installed for its lifetime.
// scope is declared after ui, so it is built after it and destroyed before it, and puts the
// previous services back while ui still exists.
class FormsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings file, the stored password and the globals PasswordOK and PasswordMode are
        // reset, so no test sees what an earlier one left behind.
        fs::remove(SettingsReadFileName());
        fs::remove(SettingsReadFileName());
        ClearPassword();
        PasswordOK = false;
        PasswordMode = 0;
    }

    TempDir dir;
    TScriptedUiServices ui;
    TUiServicesScope scope{ui};
};

TEST_F(FormsTest, SelectionEnablesTheRightCommands) {
    const fs::path shown = dir.Path();
    fs::create_directories(shown / "folder");
    // The cases below expect the names with the suffix spelled in this case, with or without a
    // trailing 1, to count as archives, and the all-lower-case spelling to count as a plain item.
    for (const char* name : {"x.DirectoryOrFileEncrypeName1", "y.DirectoryOrFileEncrypeName",
                             "z.directoryorfileencrypename", "plain.txt"})
        WriteFileText(shown / name, "x");
    // The form is never shown in this test; SetFolder alone is enough for ShownFolder to report
    // the folder.
    TForm1 form;
    form.ShellListView1->SetFolder(Q(shown));
    EXPECT_EQ(form.ShownFolder(), shown.string());

    auto enabled = [&] {
        return std::vector<bool>{form.ToolButton1->isEnabled(), form.Lock1->isEnabled(),
                                 form.ToolButton2->isEnabled(), form.Unlock1->isEnabled()};
    };
    using B = std::vector<bool>;
    // After SetFolder nothing is selected, so all four commands start disabled.
    EXPECT_EQ(enabled(), (B{false, false, false, false}));
    form.ShellListView1Click();  // nothing selected: nothing changes
    EXPECT_EQ(enabled(), (B{false, false, false, false}));
    EXPECT_EQ(form.FSelectedPath, "");

    struct Case {
        const char* name;
        B expected;
    };
    // LOCK and Lock1 are enabled for a folder or a plain file, and UNLOCK and Unlock1 only for an
    // archive. The status panel shows the full path in every case.
    const Case cases[] = {
        {"folder", {true, true, false, false}},
        {"x.DirectoryOrFileEncrypeName1", {false, false, true, true}},
        {"y.DirectoryOrFileEncrypeName", {false, false, true, true}},
        {"z.directoryorfileencrypename", {true, true, false, false}},
        {"plain.txt", {true, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.ShellListView1->SelectPath(Q(shown / c.name));
        // The click handler is called after each SelectPath, as a click does, and must keep the
        // path that was selected.
        form.ShellListView1Click();
        EXPECT_EQ(form.FSelectedPath, (shown / c.name).string());
        EXPECT_EQ(enabled(), c.expected);
        EXPECT_EQ(form.StatusPanel->text(), Q(shown / c.name));
    }
    // A selection cleared drops the item: nothing is acted on that is not highlighted.
    form.ShellListView1->ClearSelection();
    // With the selection cleared, the click handler empties FSelectedPath and the status panel and
    // disables all four commands.
    form.ShellListView1Click();
    EXPECT_EQ(form.FSelectedPath, "");
    EXPECT_EQ(enabled(), (B{false, false, false, false}));
    EXPECT_EQ(form.StatusPanel->text(), "");
    // An item of another folder is not shown, so it is not selected.
    fs::create_directories(shown / "folder" / "inner");
    // inner is a child of folder, not of the shown folder, so SelectPath finds no row for it and
    // the cleared state stays.
    form.ShellListView1->SelectPath(Q(shown / "folder" / "inner"));
    EXPECT_EQ(form.FSelectedPath, "");
    EXPECT_EQ(enabled(), (B{false, false, false, false}));

    // The address bar lists the folder and its ancestors; Back shows the parent.
    EXPECT_EQ(form.ShellComboBox1->itemData(0).toString(), "/");
    // Item 0 of the address bar is the root. SpeedButton1Click is Back, and from the temporary
    // folder it shows that folder's parent.
    form.SpeedButton1Click();
    EXPECT_EQ(form.ShownFolder(), shown.parent_path().string());
}

TEST_F(FormsTest, LockAndUnlockFromTheWindow) {
    const fs::path shown = dir.Path();
    fs::create_directories(shown / "Photos" / "sub");
    WriteFileText(shown / "Photos" / "sub" / "p.jpg", "picture");
    TForm1 form;
    // The progress window is made here and handed to the form through fmprocess, so the test can
    // look at it while the job runs.
    Tfmprocess process;
    form.fmprocess = &process;
    form.ShellListView1->SetFolder(Q(shown));
    form.ShellListView1->SelectPath(Q(shown / "Photos"));
    form.ShellListView1Click();

    // These flags are written on the window's thread inside the hook's blocking call, and read
    // only after WaitForJob.
    bool progressSeen = false;
    bool closeRefused = false;
    std::thread::id jobThread;
    // The hook runs on the job's thread at every step. The test acts only at lpPacking, and
    // records that thread to check it is not the test's own.
    form.Commands.OnPhase = [&](TLockPhase phase) {
        if (phase != TLockPhase::lpPacking) return;
        jobThread = std::this_thread::get_id();
        // While the job waits in OnWindowThread, the window's thread runs this block: the progress
        // window must be up with its LOCKING... title while the commands are tried.
        OnWindowThread(form, [&] {
            progressSeen = process.isVisible() && process.windowTitle() == "LOCKING...";
            // Quitting while the command runs asks first; answered No, the command goes on.
            form.show();
            // close() raises the quit question through the scripted services. The form staying
            // visible afterwards shows the answer kept it open.
            form.close();
            closeRefused = form.isVisible();
            // QUIT, UNLOCK and a second LOCK are refused: nothing happens.
            form.ToolButton4Click();
            form.ToolButton2Click();
            form.ToolButton1Click();
            EXPECT_TRUE(form.isVisible());
        });
    };
    // click() starts the job and returns at once, so JobRunning is already true before the event
    // loop has turned.
    form.ToolButton1->click();
    EXPECT_TRUE(form.JobRunning());
    // WaitForJob pumps the window's events, which is what lets the blocking OnWindowThread calls
    // and the outcome message go through.
    ASSERT_TRUE(WaitForJob(form));
    // The hook captures locals by reference, so it is cleared before they go out of scope.
    form.Commands.OnPhase = nullptr;
    EXPECT_NE(jobThread, std::thread::id());
    EXPECT_NE(jobThread, std::this_thread::get_id());
    EXPECT_TRUE(progressSeen);
    EXPECT_TRUE(closeRefused);
    EXPECT_FALSE(process.isVisible());
    // There are exactly two messages, the quit question and the outcome: the refused QUIT, UNLOCK
    // and second LOCK showed none.
    EXPECT_EQ(ui.MessageTexts(),
              (Texts{"A lock or unlock is running. Cancel it and quit?", "Successfully locked!"}));
    // Messages are cleared so the unlock's outcome can be compared on its own.
    ui.Messages.clear();
    // After a lock the selection is dropped and the folder is gone from disk; the archive is
    // selected next by name.
    EXPECT_FALSE(form.ToolButton1->isEnabled());
    EXPECT_FALSE(form.ShellListView1->HasSelection());
    EXPECT_FALSE(fs::exists(shown / "Photos"));

    form.ShellListView1->SelectPath(Q(shown / "Photos.DirectoryOrFileEncrypeName"));
    form.ShellListView1Click();
    ASSERT_TRUE(form.ToolButton2->isEnabled());
    // The menu action is used here while the lock used the toolbar button, so both ways start a
    // job.
    form.Unlock1->trigger();
    ASSERT_TRUE(WaitForJob(form));
    EXPECT_EQ(ui.MessageTexts(), Texts{"Successfully unlocked."});
    EXPECT_TRUE(fs::exists(shown / "Photos" / "sub" / "p.jpg"));
    EXPECT_FALSE(form.ToolButton2->isEnabled());
    EXPECT_FALSE(form.Unlock1->isEnabled());
}

TEST_F(FormsTest, ProgressWindowShowsTheStepsAndCancels) {
    const fs::path shown = dir.Path();
    fs::create_directories(shown / "Photos" / "sub");
    // Eight files of 90000 bytes each. The last one, p7, is checked after each cancel to show the
    // folder was left whole.
    for (int i = 0; i < 8; ++i)
        WriteFileText(shown / "Photos" / "sub" / ("p" + std::to_string(i)),
                      std::string(90000, 'p'));
    struct Case {
        const char* how;
        std::function<void(TForm1&, Tfmprocess&)> cancel;
    };
    // The job is cancelled in three ways: the progress window's Cancel button, Escape pressed on
    // the progress window, and closing the main window.
    const Case cases[] = {
        {"Cancel button", [](TForm1&, Tfmprocess& p) { p.CancelButton->click(); }},
        {"Escape", [](TForm1&, Tfmprocess& p) { QTest::keyClick(&p, Qt::Key_Escape); }},
        {"closing the main window", [](TForm1& f, Tfmprocess&) { f.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Each case gets a fresh form and progress window. The progress window gets the form as
        // its parent, which the check inside the hook expects.
        TForm1 form;
        Tfmprocess process(&form);
        form.fmprocess = &process;
        form.show();
        form.ShellListView1->SetFolder(Q(shown));
        form.ShellListView1->SelectPath(Q(shown / "Photos"));
        ASSERT_TRUE(form.ToolButton1->isEnabled());
        std::vector<QString> steps;
        bool asked = false;
        ui.Messages.clear();
        // Closing the main window asks before cancelling, so a Yes is queued only in that case.
        // PendingAnswers() at 0 afterwards shows that the answer was used.
        const bool closing = std::string(c.how) == "closing the main window";
        if (closing) ui.QueueAnswer(TModalResult::mrYes);  // the question on closing
        // The user cancels while the window shows "Packing...": the job, about to read the
        // archive back, waits until the window has done so.
        form.Commands.OnPhase = [&](TLockPhase phase) {
            // asked makes the cancel happen only once, at the first proving step. Later proving
            // calls pass straight through.
            if (phase != TLockPhase::lpProving || asked) return;
            asked = true;
            // steps records the label before and after the cancel. Its first entry is the packing
            // text still shown as proving begins, and Cancelling... appears once the cancel is
            // taken.
            OnWindowThread(form, [&] {
                ASSERT_TRUE(process.isVisible());
                EXPECT_EQ(process.parentWidget(), &form);
                steps.push_back(process.PhaseLabel->text());
                c.cancel(form, process);
                steps.push_back(process.PhaseLabel->text());
                EXPECT_FALSE(process.CancelButton->isEnabled());
            });
        };
        // The job runs on its own thread while this thread pumps events in WaitForJob. That
        // pumping is what lets the hook's blocking call reach the window.
        form.ToolButton1->click();
        ASSERT_TRUE(WaitForJob(form));
        ASSERT_TRUE(asked);
        // The label still names packing when the proving step begins, because the window shows a
        // step only after the job has moved past it.
        EXPECT_EQ(steps.front(), PhaseText(TLockPhase::lpPacking));
        // A cancelled lock leaves no archive, and the original folder stays down to its last file.
        EXPECT_EQ(ui.MessageTexts().back(), TLockerCommands::kMsgLockCancelled);
        EXPECT_FALSE(fs::exists(shown / "Photos.DirectoryOrFileEncrypeName"));
        EXPECT_TRUE(fs::exists(shown / "Photos" / "sub" / "p7"));
        EXPECT_FALSE(process.isVisible());
        // The main window ends up hidden only when the cancel came from closing it.
        EXPECT_EQ(form.isVisible(), !closing);
        EXPECT_EQ(ui.PendingAnswers(), 0u);
        EXPECT_NE(std::find(steps.begin(), steps.end(), "Cancelling..."), steps.end());
    }

    // Left alone, the window names each step of the lock and of the unlock in turn.
    TForm1 form;
    // With no cancel, a fresh form and progress window run a lock and then an unlock of the same
    // folder.
    Tfmprocess process(&form);
    form.fmprocess = &process;
    form.ShellListView1->SetFolder(Q(shown));
    form.ShellListView1->SelectPath(Q(shown / "Photos"));
    // As each step begins, the window shows the one before it.
    std::vector<TLockPhase> seen;
    std::vector<QString> shownSteps;
    // Each phase is recorded as it begins, along with what the label reads at that moment on the
    // window's thread.
    form.Commands.OnPhase = [&](TLockPhase phase) {
        seen.push_back(phase);
        OnWindowThread(form, [&] { shownSteps.push_back(process.PhaseLabel->text()); });
    };
    form.ToolButton1->click();
    ASSERT_TRUE(WaitForJob(form));
    form.ShellListView1->SelectPath(Q(shown / "Photos.DirectoryOrFileEncrypeName"));
    form.ToolButton2->click();
    ASSERT_TRUE(WaitForJob(form));
    form.Commands.OnPhase = nullptr;
    // The eight phases cover the lock and the unlock together. The labels seen must include both
    // Packing... and Extracting....
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_NE(std::find(shownSteps.begin(), shownSteps.end(), "Packing..."), shownSteps.end());
    EXPECT_NE(std::find(shownSteps.begin(), shownSteps.end(), "Extracting..."), shownSteps.end());
    EXPECT_TRUE(fs::exists(shown / "Photos" / "sub" / "p7"));
}

// A long lock runs on the job's thread: the window's event loop turns all along (a timer fires
// again and again, the progress bar moves), the job never runs that loop itself, and the
// outcome arrives on the window's thread.
TEST_F(FormsTest, WindowTurnsWhileALongLockRuns) {
    const fs::path shown = dir.Path();
    // 48 files of 1 MiB (1 << 20 bytes) each, each made with its own index as seed, so the lock
    // lasts long enough for many timer ticks.
    constexpr int kFiles = 48;
    fs::create_directories(shown / "Big");
    for (int i = 0; i < kFiles; ++i)
        test::WriteFileBytes(shown / "Big" / ("f" + std::to_string(i)),
                             test::RandomBytes(1 << 20, static_cast<uint32_t>(i)));
    TForm1 form;
    Tfmprocess process(&form);
    form.fmprocess = &process;
    form.show();
    form.ShellListView1->SetFolder(Q(shown));
    form.ShellListView1->SelectPath(Q(shown / "Big"));
    ASSERT_TRUE(form.ToolButton1->isEnabled());

    // A set of thread ids: a single entry means every phase ran on the same thread.
    std::set<std::thread::id> jobThreads;
    form.Commands.OnPhase = [&](TLockPhase) { jobThreads.insert(std::this_thread::get_id()); };
    int ticks = 0;
    std::set<int> percents;
    QTimer timer;
    timer.setInterval(5);
    // The timer fires on the window's thread only while its event loop turns. So ticks counts how
    // often the loop ran during the job, and percents holds each distinct value the progress bar
    // showed while visible.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!form.JobRunning()) return;
        ++ticks;
        if (process.isVisible()) percents.insert(process.ProgressBar1->value());
    });
    timer.start();
    // QSignalSpy::wait runs its own event loop, so the window's events, the timer and the job's
    // updates keep being handled while it waits for JobFinished.
    QSignalSpy finished(&form, &TForm1::JobFinished);
    form.ToolButton1->click();
    EXPECT_TRUE(form.JobRunning());
    ASSERT_TRUE(finished.wait(120000));
    timer.stop();
    form.Commands.OnPhase = nullptr;

    EXPECT_FALSE(form.JobRunning());
    // Both lower bounds are loose: five ticks at a 5 ms interval and three distinct bar values are
    // enough to show the loop turned and the bar moved.
    EXPECT_GE(ticks, 5);
    EXPECT_GE(percents.size(), 3u);  // the bar moved
    // ProcessMessagesCalls at 0 shows the job never pumped events through the UI services.
    EXPECT_EQ(ui.ProcessMessagesCalls, 0);
    ASSERT_EQ(jobThreads.size(), 1u);
    EXPECT_NE(*jobThreads.begin(), std::this_thread::get_id());
    EXPECT_EQ(ui.MessageTexts(), Texts{"Successfully locked!"});
    // The outcome message was shown from the test's thread, which is the window's thread.
    EXPECT_EQ(ui.Messages.front().thread, std::this_thread::get_id());
    EXPECT_FALSE(fs::exists(shown / "Big"));
    EXPECT_TRUE(fs::exists(shown / "Big.DirectoryOrFileEncrypeName"));
    EXPECT_FALSE(process.isVisible());
}

TEST_F(FormsTest, KeyboardReachesEveryCommand) {
    const fs::path shown = dir.Path() / "shown";
    fs::create_directories(shown / "Alpha" / "inner");
    WriteFileText(shown / "Alpha" / "inner" / "f.txt", "f");
    WriteFileText(shown / "beta.txt", "b");
    TForm1 form;
    // ShowOn waits until Alpha and beta.txt sit on rows 0 and 1, so keys act on laid-out rows.
    ShowOn(form, shown, {"Alpha", "beta.txt"});
    // Shortcuts and focus moves reach the window only while it is active, so the test waits for
    // activation.
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QAbstractItemView* view = form.ShellListView1->CurrentView();

    // Shown in the menus.
    EXPECT_EQ(form.Lock1->shortcut(), QKeySequence("Ctrl+L"));
    EXPECT_EQ(form.Unlock1->shortcut(), QKeySequence("Ctrl+U"));
    EXPECT_EQ(form.Exit1->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_EQ(form.Refresh1->shortcut(), QKeySequence("F5"));
    EXPECT_EQ(form.Up1->shortcuts(),
              (QList<QKeySequence>{QKeySequence("Backspace"), QKeySequence("Alt+Up")}));

    // Tab: toolbar, address bar, list.
    form.ToolButton4->setFocus();
    // Starting from ToolButton4, each Tab moves focus one step along: to SpeedButton1, then to the
    // address box, then to the list view.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form.SpeedButton1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form.ShellComboBox1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), view);

    // Enter opens a folder; Backspace and Alt+Up go back up.
    form.ShellListView1->SelectPath(Q(shown / "Alpha"));
    // Return on a selected folder opens it. Backspace then goes back to its parent.
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_EQ(form.ShownFolder(), (shown / "Alpha").string());
    QTest::keyClick(view, Qt::Key_Backspace);
    EXPECT_EQ(form.ShownFolder(), shown.string());
    // The folder is set directly before Alt+Up, so that key is also tried from the child folder.
    form.ShellListView1->SetFolder(Q(shown / "Alpha"));
    QTest::keyClick(view, Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(form.ShownFolder(), shown.string());

    // Ctrl+L locks the selected item; Enter on the archive asks, and unlocks on Yes.
    ASSERT_TRUE(WaitUntil([&] {
        return !view->visualRect(form.ShellListView1->Model()->index(Q(shown / "Alpha"))).isEmpty();
    }));
    // The list reloads after going back up, so the test first waits until Alpha is laid out, then
    // selects it and presses Ctrl+L.
    form.ShellListView1->SelectPath(Q(shown / "Alpha"));
    QTest::keyClick(view, Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(WaitForJob(form));
    EXPECT_EQ(ui.MessageTexts(), Texts{"Successfully locked!"});
    const fs::path archive = shown / "Alpha.DirectoryOrFileEncrypeName";
    ASSERT_TRUE(fs::exists(archive));
    ASSERT_TRUE(WaitUntil([&] {
        return !view->visualRect(form.ShellListView1->Model()->index(Q(archive))).isEmpty();
    }));
    ui.Messages.clear();
    // The first Enter is answered No and starts no job, so WaitForJob returns at once. The second
    // is answered Yes and unlocks, so both questions appear, followed by one outcome.
    for (const TModalResult answer : {TModalResult::mrNo, TModalResult::mrYes}) {
        form.ShellListView1->SelectPath(Q(archive));
        ui.QueueAnswer(answer);
        QTest::keyClick(view, Qt::Key_Return);
        ASSERT_TRUE(WaitForJob(form));
    }
    EXPECT_EQ(ui.MessageTexts(),
              (Texts{"Unlock Alpha.DirectoryOrFileEncrypeName?",
                     "Unlock Alpha.DirectoryOrFileEncrypeName?", "Successfully unlocked."}));
    EXPECT_TRUE(fs::exists(shown / "Alpha" / "inner" / "f.txt"));
    // Enter on a plain file does nothing; Ctrl+U without an archive selected neither.
    form.ShellListView1->SelectPath(Q(shown / "beta.txt"));
    // Neither Return on the plain file nor Ctrl+U without an archive starts a job or shows
    // anything, so the count of messages stays at three.
    QTest::keyClick(view, Qt::Key_Return);
    QTest::keyClick(view, Qt::Key_U, Qt::ControlModifier);
    EXPECT_FALSE(form.JobRunning());
    EXPECT_EQ(ui.MessageTexts().size(), 3u);

    // Ctrl+Q quits.
    QTest::keyClick(view, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(form.isVisible());
}

TEST_F(FormsTest, AddressBoxOffersPlacesTakesTypedPathsAndTheLastFolderComesBack) {
    const fs::path shown = dir.Path() / "shown";
    fs::create_directories(shown / "Alpha" / "inner");
    TForm1 form;
    ShowOn(form, shown, {"Alpha"});
    TShellComboBox* box = form.ShellComboBox1;
    EXPECT_EQ(box->currentText(), Q(shown));
    // The ancestors, then Home (and Desktop and Documents where they exist).
    const int home = box->findText("Home");
    // findText gives -1 when no item is named Home. Requiring more than 0 also needs the ancestors
    // to come before it.
    ASSERT_GT(home, 0);
    EXPECT_EQ(box->itemData(home).toString(), QDir::homePath());
    EXPECT_EQ(box->itemData(0).toString(), "/");
    // setCurrentIndex does not emit activated, so the test emits it itself, as a user's pick
    // would.
    box->setCurrentIndex(home);
    emit box->activated(home);
    EXPECT_EQ(form.ShownFolder(), QDir::homePath().toStdString());
    EXPECT_EQ(box->lineEdit()->text(), QDir::homePath());

    struct Case {
        QString typed;
        fs::path expected;
    };
    // Typed paths are resolved against the folder shown at that moment. After Alpha, inner gives
    // shown/Alpha/inner, and ../.. from there gives shown again. A path that names no folder, or
    // an empty text, leaves shown in place and puts its path back into the box.
    const Case cases[] = {
        {Q(shown / "Alpha"), shown / "Alpha"},  // absolute
        {"inner", shown / "Alpha" / "inner"},   // relative to the shown folder
        {"../..", shown},
        {Q(shown / "nowhere"), shown},  // not a folder: the shown folder stays
        {"", shown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        box->lineEdit()->setText(c.typed);
        QTest::keyClick(box->lineEdit(), Qt::Key_Return);
        EXPECT_EQ(form.ShownFolder(), c.expected.string());
        EXPECT_EQ(box->lineEdit()->text(), Q(c.expected));
    }

    // Closed on a folder, the next window opens there; a folder gone since is not shown.
    form.ShellListView1->SetFolder(Q(shown / "Alpha"));
    // Closing stores the shown folder in the settings, which ReadLastFolderSetting reads back, and
    // a new window's RestoreLastFolder goes there.
    form.close();
    EXPECT_EQ(ReadLastFolderSetting(), (shown / "Alpha").string());
    TForm1 next;
    next.RestoreLastFolder();
    EXPECT_EQ(next.ShownFolder(), (shown / "Alpha").string());
    // A stored folder that does not exist is ignored: the third window keeps the folder it started
    // with.
    WriteLastFolderSetting((shown / "gone").string());
    TForm1 third;
    const std::string start = third.ShownFolder();
    third.RestoreLastFolder();
    EXPECT_EQ(third.ShownFolder(), start);
}

TEST_F(FormsTest, LayoutFollowsTheFontAndTheWindow) {
    const fs::path shown = dir.Path() / "shown";
    fs::create_directories(shown);
    const std::string archiveName = "Photos.DirectoryOrFileEncrypeName";
    WriteFileText(shown / archiveName, "x");
    {
        std::ofstream big(shown / "big.bin", std::ios::binary);  // sparse: 300 MiB for free
        big.seekp(300 * 1024 * 1024 - 1);
        big.put('x');
    }
    TForm1 form;
    form.resize(700, 400);
    // big.bin and the archive come first, so both are in the visible rows whose widths are
    // checked.
    ShowOn(form, shown, {"big.bin", archiveName});
    const QFileSystemModel* model = form.ShellListView1->Model();
    auto* report = qobject_cast<QTreeView*>(form.ShellListView1->CurrentView());
    ASSERT_NE(report, nullptr);
    const QFontMetrics metrics = report->fontMetrics();
    // Name and size are shown whole, and the name column takes what the window gives.
    const QString size =
        model->data(model->index(Q(shown / "big.bin")).siblingAtColumn(1)).toString();
    ASSERT_FALSE(size.isEmpty());
    EXPECT_GE(report->header()->sectionSize(1), metrics.horizontalAdvance(size));
    EXPECT_GE(report->header()->sectionSize(0),
              metrics.horizontalAdvance(QString::fromStdString(archiveName)));
    const int nameWidth = report->header()->sectionSize(0);
    // Widening the window by 300 pixels must give the name column more than 200 of them, and the
    // columns together fill the viewport exactly.
    form.resize(1000, 400);
    ASSERT_TRUE(WaitUntil([&] { return report->header()->sectionSize(0) > nameWidth + 200; }));
    EXPECT_EQ(report->header()->length(), report->viewport()->width());

    // The progress window belongs to the main window and opens centred on it.
    Tfmprocess process(&form);
    // CentreOnParent puts the progress window's centre within 4 pixels, by Manhattan distance, of
    // the main window's frame centre.
    process.CentreOnParent();
    EXPECT_LE((process.geometry().center() - form.frameGeometry().center()).manhattanLength(), 4);

    // A short message is as wide as its caption needs (with the title bar's buttons), and is
    // centred on the window it belongs to.
    TQtUiServices qt;
    // The real Qt services are used here, not the scripted ones, so an actual QMessageBox is
    // shown. WhenModal checks it and presses OK from inside its loop.
    WhenModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->parentWidget(), &form);
        // The lower bound is the caption's width plus four line heights, which leaves room for the
        // title bar's buttons.
        EXPECT_GE(box->width(),
                  box->fontMetrics().horizontalAdvance("Notice") + 4 * box->fontMetrics().height());
        EXPECT_LE((box->geometry().center() - form.geometry().center()).manhattanLength(), 40);
        box->button(QMessageBox::Ok)->click();
    });
    // The form is made active before the box is shown; the check above expects the box's parent to
    // be the form.
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    qt.ShowMessageBox("OK.", "Notice", TMsgButtons::mbOK, TMsgIcon::miInformation);

    // The settings dialog in the usual font and in a large one: every row below its frame's
    // caption, the buttons below the frames, all inside the dialog.
    const QFont usual = QApplication::font();
    // The dialog is tried in the usual point size and in double it. Each dialog is built after
    // setFont, so it is laid out in that font.
    for (const int points : {usual.pointSize(), usual.pointSize() * 2}) {
        SCOPED_TRACE(points);
        QFont font = usual;
        font.setPointSize(points);
        QApplication::setFont(font);
        TFmsetting dialog(&form);
        // caption is one line of text height: each frame's title needs at least that much above
        // its first row.
        const int caption = dialog.fontMetrics().height();
        EXPECT_GE(dialog.Label1->y(), caption);
        EXPECT_GE(dialog.RadioButton1->y(), caption);
        EXPECT_LE(dialog.ComboBox1->geometry().bottom(), dialog.GroupBox2->height());
        EXPECT_GE(dialog.Button2->y(), dialog.GroupBox2->geometry().bottom());
        EXPECT_LE(dialog.Button2->geometry().bottom(), dialog.height());
        // heightForWidth checks that Label1 is tall enough for its wrapped text at its present
        // width.
        EXPECT_GE(dialog.Label1->height(), dialog.Label1->heightForWidth(dialog.Label1->width()));
    }
    // The usual font is put back so the later tests lay out as before.
    QApplication::setFont(usual);
}

TEST_F(FormsTest, CommandsActOnTheItemMovedToWithTheKeyboard) {
    const fs::path shown = dir.Path();
    for (const char* name : {"Alpha", "Beta"}) {
        fs::create_directories(shown / name);
        WriteFileText(shown / name / "f.txt", name);
    }
    WriteFileText(shown / "gamma.txt", "g");
    TForm1 form;
    ShowOn(form, shown, {"Alpha", "Beta", "gamma.txt"});
    QAbstractItemView* view = form.ShellListView1->CurrentView();
    using B = std::vector<bool>;

    ClickItem(form, shown / "Alpha");
    EXPECT_EQ(form.FSelectedPath, (shown / "Alpha").string());
    // A click on empty space takes the highlight away, and with it the item.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->viewport()->rect().bottomLeft());
    // The click at the viewport's bottom-left corner lies below the three rows, so it hits no
    // item.
    EXPECT_FALSE(form.ShellListView1->HasSelection());
    EXPECT_EQ(form.FSelectedPath, "");
    EXPECT_EQ(CommandsEnabled(form), (B{false, false, false, false}));
    // A click in the type column, then Down: the name column's item is the one locked.
    ClickItem(form, shown / "Alpha", 2);
    // Down moves from the Alpha row to the Beta row. The item taken is the name column's path,
    // whichever column was clicked.
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(form.FSelectedPath, (shown / "Beta").string());
    EXPECT_EQ(form.StatusPanel->text(), Q(shown / "Beta"));
    EXPECT_EQ(CommandsEnabled(form), (B{true, true, false, false}));

    // Only Beta, the item moved to, is locked. Alpha stays a plain folder, and the selection and
    // all commands are dropped afterwards.
    form.ToolButton1->click();
    ASSERT_TRUE(WaitForJob(form));
    EXPECT_EQ(ui.MessageTexts(), Texts{"Successfully locked!"});
    EXPECT_FALSE(fs::exists(shown / "Beta"));
    EXPECT_TRUE(fs::exists(shown / "Beta.DirectoryOrFileEncrypeName"));
    EXPECT_TRUE(fs::exists(shown / "Alpha" / "f.txt"));
    EXPECT_FALSE(fs::exists(shown / "Alpha.DirectoryOrFileEncrypeName"));
    EXPECT_EQ(form.FSelectedPath, "");
    EXPECT_EQ(form.StatusPanel->text(), "");
    EXPECT_EQ(CommandsEnabled(form), (B{false, false, false, false}));

    // The keyboard moves UNLOCK's item too: from Alpha to the archive by typing its name; the
    // folder comes back beside the archive.
    const fs::path archive = shown / "Beta.DirectoryOrFileEncrypeName";
    // The list must have dropped the Beta folder and laid out its archive before the typed search
    // can reach it.
    ASSERT_TRUE(WaitUntil([&] {
        const QFileSystemModel* model = form.ShellListView1->Model();
        return !model->index(Q(shown / "Beta")).isValid() &&
               !view->visualRect(model->index(Q(archive))).isEmpty();
    }));
    ClickItem(form, shown / "Alpha");
    // Keyboard search goes from Alpha to the first name starting with Beta, which is now only the
    // archive.
    QTest::keyClicks(view, "Beta");
    ASSERT_EQ(form.FSelectedPath, archive.string());
    EXPECT_EQ(CommandsEnabled(form), (B{false, false, true, true}));
    form.ToolButton2->click();
    ASSERT_TRUE(WaitForJob(form));
    EXPECT_EQ(ui.MessageTexts().back(), "Successfully unlocked.");
    EXPECT_TRUE(fs::exists(shown / "Beta" / "f.txt"));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(fs::exists(shown / "Alpha" / "f.txt"));
    EXPECT_EQ(CommandsEnabled(form), (B{false, false, false, false}));
}

TEST_F(FormsTest, SelectionIsDroppedWhenTheListMovesOn) {
    const fs::path shown = dir.Path() / "shown";
    const std::vector<std::string> names{"Alpha", "Beta", "Delta", "Gamma"};
    for (const std::string& name : names) {
        fs::create_directories(shown / name);
        WriteFileText(shown / name / "f.txt", name);
    }
    TForm1 form;
    // The cases' lambdas hold this view pointer, and all cases run on the same form.
    QAbstractItemView* view = form.ShellListView1->CurrentView();
    struct Case {
        const char* what;
        const char* item;
        std::function<void()> action;
    };
    // Each case selects its item and then does something after which no selection may remain: a
    // new folder shown, a refresh, a rename or a removal.
    const Case cases[] = {
        {"Enter opens the folder", "Alpha", [&] { QTest::keyClick(view, Qt::Key_Return); }},
        {"Back", "Alpha", [&] { form.SpeedButton1->click(); }},
        {"folder box", "Alpha", [&] { QTest::keyClick(form.ShellComboBox1, Qt::Key_Up); }},
        {"periodic refresh", "Alpha",
         [&] {
             // The window is made active and FActiveTicks is reset to 0 before Timer1Timer is
             // called by hand. This case expects the refresh to drop the selection in that state.
             form.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
             form.FActiveTicks = 0;
             form.Timer1Timer();
         }},
        {"renamed in the list", "Delta",
         [&] {
             // F2 opens the list's inline editor. Return commits the new name on disk, which the
             // test waits to see.
             QTest::keyClick(view, Qt::Key_F2);
             auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
             ASSERT_NE(editor, nullptr);
             editor->setText("Delta2");
             QTest::keyClick(editor, Qt::Key_Return);
             EXPECT_TRUE(WaitUntil([&] { return fs::exists(shown / "Delta2"); }));
         }},
        {"removed by another program", "Gamma",
         [&] {
             // The folder is removed from disk behind the list's back. The model notices this on
             // its own, so the test only waits.
             fs::remove_all(shown / "Gamma");
             EXPECT_TRUE(WaitUntil([&] { return form.FSelectedPath.empty(); }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // ShowOn is repeated for every case, bringing the list back to shown after the cases that
        // moved it elsewhere.
        ShowOn(form, shown, {});
        ASSERT_TRUE(WaitUntil([&] {
            return !view->visualRect(form.ShellListView1->Model()->index(Q(shown / c.item)))
                        .isEmpty();
        }));
        ClickItem(form, shown / c.item);
        ASSERT_EQ(form.FSelectedPath, (shown / c.item).string());
        ASSERT_TRUE(form.ToolButton1->isEnabled());
        // Each case's action runs while the selected item is still highlighted and LOCK is
        // enabled.
        c.action();
        EXPECT_EQ(form.FSelectedPath, "");
        EXPECT_EQ(form.StatusPanel->text(), "");
        EXPECT_FALSE(form.ShellListView1->HasSelection());
        EXPECT_EQ(CommandsEnabled(form), (std::vector<bool>{false, false, false, false}));
    }
    // None of these actions shows a message.
    EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(FormsTest, RenamedItemIsNotActedOn) {
    const fs::path shown = dir.Path();
    for (const char* name : {"Alpha", "Beta"}) {
        fs::create_directories(shown / name);
        WriteFileText(shown / name / "f.txt", name);
    }
    TForm1 form;
    ShowOn(form, shown, {"Alpha", "Beta"});
    // Checks that no archive was made under any of the names involved, and that the selection and
    // LOCK were dropped.
    auto nothingLocked = [&] {
        EXPECT_TRUE(ui.Messages.empty());
        for (const char* name : {"Alpha", "Beta", "Other", "Beta2"})
            EXPECT_FALSE(fs::exists(shown / (std::string(name) + ".DirectoryOrFileEncrypeName")));
        EXPECT_EQ(form.FSelectedPath, "");
        EXPECT_FALSE(form.ToolButton1->isEnabled());
    };

    // Another program renames it before the list has heard of it.
    ClickItem(form, shown / "Alpha");
    ASSERT_TRUE(form.ToolButton1->isEnabled());
    // The rename happens on disk right after the click, before the model can report it. LOCK must
    // then start no job and leave the renamed folder untouched.
    fs::rename(shown / "Alpha", shown / "Other");
    form.ToolButton1->click();
    EXPECT_FALSE(form.JobRunning());
    EXPECT_TRUE(fs::exists(shown / "Other" / "f.txt"));
    nothingLocked();

    // LOCK pressed while a new name is still being typed in the list: the rename is made first.
    ClickItem(form, shown / "Beta");
    ASSERT_TRUE(form.ToolButton1->isEnabled());
    QAbstractItemView* view = form.ShellListView1->CurrentView();
    // F2 opens the editor and Beta2 is typed but not committed. The click on LOCK commits it, and
    // nothing is locked.
    QTest::keyClick(view, Qt::Key_F2);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    editor->setText("Beta2");
    form.ToolButton1->click();
    EXPECT_FALSE(form.JobRunning());
    EXPECT_TRUE(fs::exists(shown / "Beta2" / "f.txt"));
    nothingLocked();
}

TEST_F(FormsTest, UnlockAsksTheComponentsReplaceQuestion) {
    const fs::path shown = dir.Path();
    fs::create_directories(shown / "Docs");
    WriteFileText(shown / "Docs" / "d.txt", "doc");
    {
        // A command object of its own locks Docs directly, without the window, and is gone before
        // the form is made.
        TLockerCommands commands;
        ASSERT_EQ(commands.Lock((shown / "Docs").string(), "Docs", shown.string()),
                  TLockResult::lrLocked);
    }
    // A newer Docs/d.txt is put where the archive will unpack, so the unlock meets an existing
    // file.
    fs::create_directories(shown / "Docs");
    WriteFileText(shown / "Docs" / "d.txt", "newer");
    ui.Messages.clear();

    TForm1 form;
    form.ShellListView1->SetFolder(Q(shown));
    form.ShellListView1->SelectPath(Q(shown / "Docs.DirectoryOrFileEncrypeName"));
    ASSERT_TRUE(form.ToolButton2->isEnabled());
    // The queued Yes answers the replace question.
    ui.QueueAnswer(TModalResult::mrYes);
    form.ToolButton2->click();
    ASSERT_TRUE(WaitForJob(form));
    ASSERT_FALSE(ui.Messages.empty());
    const TScriptedUiServices::TMessageRecord& question = ui.Messages.front();
    // Asked on the window's thread while the job waited for the answer.
    EXPECT_EQ(question.thread, std::this_thread::get_id());
    EXPECT_EQ(question.caption, "File Exists Alert");
    EXPECT_EQ(question.text.rfind("Replace existing file ", 0), 0u) << question.text;
    EXPECT_NE(question.text.find("d.txt?"), std::string::npos) << question.text;
    EXPECT_EQ(question.buttons, TMsgButtons::mbYesNo);
    EXPECT_EQ(ui.MessageTexts().back(), "Successfully unlocked.");
    const std::vector<uint8_t> restored = test::ReadFileBytes(shown / "Docs" / "d.txt");
    // Yes replaced the newer text with the archived one.
    EXPECT_EQ(std::string(restored.begin(), restored.end()), "doc");
}

TEST_F(FormsTest, ActivationAppliesViewAndColour) {
    TForm1 form;
    // With no settings file, activation gives the details view and the palette's tooltip base
    // colour.
    form.FormActivate();
    EXPECT_EQ(form.ShellListView1->ViewStyle(), TViewStyle::vsReport);
    EXPECT_EQ(form.ShellListView1->Color(), QApplication::palette().color(QPalette::ToolTipBase));

    TIniFile ini(SettingsWriteFileName());
    ini.WriteString("setting", "view", "vsSmallicon");
    // The stored colour 255 must come out as QColor(255, 0, 0), on both the list and the address
    // box.
    ini.WriteInteger("setting", "color", 255);
    // FActiveTicks is set to 5 so the check below shows that activation resets it to 0.
    form.FActiveTicks = 5;
    form.FormActivate();
    EXPECT_EQ(form.FActiveTicks, 0);
    EXPECT_EQ(form.ShellListView1->ViewStyle(), TViewStyle::vsSmallIcon);
    EXPECT_EQ(form.ShellListView1->Color(), QColor(255, 0, 0));
    EXPECT_EQ(form.ShellComboBox1->palette().color(QPalette::Base), QColor(255, 0, 0));
    EXPECT_TRUE(form.ShellComboBox1->isEditable());  // a typed path is accepted

    // The view name is matched without regard to case, so VSLIST gives the list view. An unknown
    // or empty name keeps the view as it was.
    ini.WriteString("setting", "view", "VSLIST");
    form.FormActivate();
    EXPECT_EQ(form.ShellListView1->ViewStyle(), TViewStyle::vsList);
    ini.WriteString("setting", "view", "nonsense");
    form.FormActivate();
    EXPECT_EQ(form.ShellListView1->ViewStyle(), TViewStyle::vsList);
    ini.WriteString("setting", "view", "");
    form.FormActivate();
    EXPECT_EQ(form.ShellListView1->ViewStyle(), TViewStyle::vsList);
}

TEST_F(FormsTest, SettingsDialogRoundTrip) {
    TForm1 form;
    TFmsetting dialog;
    int activations = 0;
    // The dialog calls MainFormActivate after OK. Here it counts the calls and applies the
    // settings to the form.
    dialog.MainFormActivate = [&] {
        ++activations;
        form.FormActivate();
    };
    auto read = [](const char* key) {
        return TIniFile(SettingsReadFileName()).ReadString("setting", key, "<none>");
    };

    // No file: no view selected, "100MB"; OK writes an empty view and 0.
    dialog.FormActivate();
    // With no file, none of the four view buttons is checked and the message box reads 100MB.
    for (QRadioButton* b :
         {dialog.RadioButton1, dialog.RadioButton2, dialog.RadioButton3, dialog.RadioButton4})
        EXPECT_FALSE(b->isChecked());
    EXPECT_EQ(dialog.ComboBox1->currentText(), "100MB");
    // OK with nothing chosen writes an empty view and message 0, and the form keeps the details
    // view.
    dialog.Button2Click();
    EXPECT_EQ(read("view"), "");
    EXPECT_EQ(read("message"), "0");
    EXPECT_EQ(form.ShellListView1->ViewStyle(), TViewStyle::vsReport);
    EXPECT_EQ(activations, 1);
    // The dialog writes "Setting.ini" only when no file exists in another case.
    const fs::path folder = SettingsFolder();
    EXPECT_TRUE(fs::exists(folder / "Setting.ini") != fs::exists(folder / "setting.ini"));

    // "Icons" and "Skip".
    dialog.FormActivate();
    // Index 3 of ComboBox1 is Skip, which is written as message 3.
    QTest::mouseClick(dialog.RadioButton4, Qt::LeftButton);
    dialog.ComboBox1->setCurrentIndex(3);
    dialog.Button2Click();
    EXPECT_EQ(read("view"), "vsSmallicon");
    EXPECT_EQ(read("message"), "3");
    EXPECT_EQ(form.ShellListView1->ViewStyle(), TViewStyle::vsSmallIcon);

    // Loaded back; Cancel writes nothing.
    TFmsetting fresh;
    // A new dialog reads the file back. RadioButton4 maps to vsSmallicon and message 3 to Skip.
    fresh.FormActivate();
    EXPECT_TRUE(fresh.RadioButton4->isChecked());
    EXPECT_EQ(fresh.FViewName, "vsSmallicon");
    EXPECT_EQ(fresh.ComboBox1->currentText(), "Skip");
    fresh.RadioButton2->setChecked(true);
    // Button3 is Cancel. After the radio button was changed, the stored view is still the same.
    fresh.Button3Click();
    EXPECT_EQ(read("view"), "vsSmallicon");

    // An out-of-range "message" selects nothing, and OK writes -1.
    TIniFile(SettingsReadFileName()).WriteInteger("setting", "message", 9);
    // 9 has no item in the combo box, so ItemIndex is -1, and OK writes that back unchanged.
    fresh.FormActivate();
    EXPECT_EQ(fresh.ItemIndex(), -1);
    fresh.Button2Click();
    EXPECT_EQ(read("message"), "-1");
}

TEST_F(FormsTest, SettingsFileIsOneWhateverTheLetterCase) {
    const fs::path upper = fs::path(SettingsFolder()) / "SETTING.INI";
    // Only an upper-case SETTING.INI exists. The form and the dialog must both read it, and the
    // dialog must write into it rather than make another spelling.
    TIniFile(upper).WriteString("setting", "view", "vsIcon");
    TForm1 form;
    form.FormActivate();
    EXPECT_EQ(form.ShellListView1->ViewStyle(), TViewStyle::vsIcon);
    TFmsetting dialog;
    dialog.FormActivate();
    EXPECT_TRUE(dialog.RadioButton2->isChecked());
    dialog.ComboBox1->setCurrentIndex(1);
    dialog.Button2Click();
    EXPECT_FALSE(fs::exists(upper.parent_path() / "Setting.ini"));
    EXPECT_FALSE(fs::exists(upper.parent_path() / "setting.ini"));
    EXPECT_EQ(TIniFile(upper).ReadInteger("setting", "message", 0), 1);
    // Removed so that later tests find no settings file.
    fs::remove(upper);
}

TEST_F(FormsTest, PasswordDialogSetMode) {
    // Mode 0 sets a first password. PasswordOK is true beforehand so the check after show() can
    // see that showing clears it.
    PasswordMode = 0;
    PasswordOK = true;
    int mainClosed = 0;
    {
        Tfmpassword dialog;
        dialog.CloseMainWindow = [&] { ++mainClosed; };
        dialog.show();
        EXPECT_FALSE(PasswordOK);
        EXPECT_EQ(dialog.Label2->text(), "Confirm Password:");
        EXPECT_FALSE(dialog.Edit3->isVisible());
        EXPECT_LT(dialog.Button1->y() + dialog.Button1->height(), dialog.height());

        // The first OK with both fields empty gives the blank message. OK with two spellings that
        // differ only in case then gives the mismatch, and nothing is stored.
        dialog.Button1Click();
        dialog.Edit1->setText("Secret");
        dialog.Edit2->setText("secret");
        QTest::keyClick(dialog.Edit1, Qt::Key_Return);  // Enter in the first field: nothing
        dialog.Button1Click();
        EXPECT_EQ(ui.MessageTexts(), (Texts{"The password line can not be blank.",
                                            "Your password and the confirm password do not "
                                            "coincide!"}));
        EXPECT_EQ(dialog.Edit2->text(), "secret");  // kept in set mode
        EXPECT_FALSE(MasterPasswordStored());

        // Enter in the second field acts as OK. Storing closes the dialog, sets PasswordOK, and
        // leaves the main window open.
        dialog.Edit2->setText("Secret");
        QTest::keyClick(dialog.Edit2, Qt::Key_Return);  // Enter in the second field: OK
        EXPECT_EQ(ui.MessageTexts().back(), "The password has been successfully set!");
        EXPECT_TRUE(PasswordOK);
        EXPECT_FALSE(dialog.isVisible());
    }
    EXPECT_EQ(mainClosed, 0);
    EXPECT_TRUE(MasterPasswordStored());
    // The check is case-sensitive: only the exact spelling that was set is accepted.
    EXPECT_TRUE(CheckPassWord("Secret"));
    EXPECT_FALSE(CheckPassWord("secret"));

    // Leaving set mode without storing closes the main window.
    Tfmpassword again;
    again.CloseMainWindow = [&] { ++mainClosed; };
    again.show();
    // Button2 is Cancel. Leaving without a stored password calls CloseMainWindow once.
    again.Button2Click();
    EXPECT_EQ(mainClosed, 1);
}

TEST_F(FormsTest, PasswordDialogChangeMode) {
    // Mode 1 changes a stored password: Edit1 takes the old one, and Edit2 and Edit3 the new one
    // twice.
    AddPassWord("old");
    PasswordMode = 1;
    PasswordOK = true;
    int mainClosed = 0;
    Tfmpassword dialog;
    dialog.CloseMainWindow = [&] { ++mainClosed; };
    dialog.show();
    EXPECT_EQ(dialog.Label2->text(), "New Password:");
    EXPECT_TRUE(dialog.Edit3->isVisible());
    EXPECT_LT(dialog.Edit3->geometry().bottom(), dialog.GroupBox1->height());

    // A wrong old password gives one message and keeps the typed text.
    dialog.Edit1->setText("wrong");
    dialog.Button1Click();
    EXPECT_EQ(ui.MessageTexts(), Texts{"The Password is wrong,please input it again."});
    EXPECT_EQ(dialog.Edit1->text(), "wrong");

    dialog.Edit1->setText("old");
    dialog.Edit2->setText("new1");
    dialog.Edit3->setText("new2");
    // On a mismatch the old password stays in Edit1 and both new fields are emptied.
    QTest::keyClick(dialog.Edit3, Qt::Key_Return);
    EXPECT_EQ(ui.MessageTexts().back(), "Your password and the confirm password do not coincide!");
    EXPECT_EQ(dialog.Edit1->text(), "old");
    EXPECT_EQ(dialog.Edit2->text(), "");
    EXPECT_EQ(dialog.Edit3->text(), "");

    // Empty new password: the password is removed.
    dialog.Button1Click();
    // OK with the right old password and both new fields empty reports success, and the main
    // window stays open.
    EXPECT_EQ(ui.MessageTexts().back(), "The password has been successfully set!");
    EXPECT_FALSE(MasterPasswordStored());
    EXPECT_EQ(mainClosed, 0);
}

// Turning AES on says what it means, needs a Yes and the master password, and shows the recovery
// code; the password dialog's change keeps the archive key readable.
TEST_F(FormsTest, SettingsDialogTurnsAesOnAndTheKeyFollowsThePassword) {
    {
        // Any stored archive key is deleted and the session key forgotten, so the test starts with
        // no key.
        TKeyStore store;
        store.OpenKey(kPasswordKey, true);
        store.DeleteValue(kArchiveKeyValue);
    }
    ForgetSessionArchiveKey();
    AddPassWord("old");
    TFmsetting dialog;
    dialog.FormActivate();
    EXPECT_EQ(dialog.ComboBox2->currentText(), "Traditional");

    // No: nothing changes.
    dialog.ComboBox2->setCurrentIndex(1);
    // Index 1 of ComboBox2 is AES-256. A No to the question keeps Traditional and makes no key.
    ui.QueueAnswer(TModalResult::mrNo);
    dialog.Button2Click();
    EXPECT_EQ(ReadEncryptionSetting(), TArchiveEncryption::Traditional);
    EXPECT_EQ(dialog.ComboBox2->currentText(), "Traditional");
    EXPECT_FALSE(ArchiveKeyStored());

    // Yes, then the master password: the key is made and its code shown.
    ui.Messages.clear();
    dialog.ComboBox2->setCurrentIndex(1);
    ui.QueueAnswer(TModalResult::mrYes);
    // QueueText answers the master password prompt that follows the Yes.
    ui.QueueText("old");
    dialog.Button2Click();
    EXPECT_EQ(ReadEncryptionSetting(), TArchiveEncryption::Aes256);
    ASSERT_EQ(ui.Messages.size(), 2u);
    EXPECT_EQ(ui.Messages[0].text, TFmsetting::kMsgAesOn);
    // The recovery code of the key now held for the session must appear in the second message.
    const std::string code = SessionArchiveKey()->RecoveryCode();
    EXPECT_NE(ui.Messages[1].text.find(code), std::string::npos) << ui.Messages[1].text;
    dialog.FormActivate();
    EXPECT_EQ(dialog.ComboBox2->currentText(), "AES-256");

    // The change of the master password wraps the key anew.
    PasswordMode = 1;
    // The password dialog in change mode wraps the key again under the new password.
    // OpenArchiveKey with the new one must give the same key, shown by its recovery code.
    PasswordOK = true;
    {
        Tfmpassword change;
        change.show();
        change.Edit1->setText("old");
        change.Edit2->setText("new");
        change.Edit3->setText("new");
        change.Button1Click();
    }
    EXPECT_TRUE(CheckPassWord("new"));
    EXPECT_EQ(OpenArchiveKey("new")->RecoveryCode(), code);
    // The session key is forgotten so later tests start without it.
    ForgetSessionArchiveKey();
    fs::remove("Setting.ini");
}

TEST_F(FormsTest, PromptGivesThreeTries) {
    AddPassWord("right");
    {
        // A prompt starts with three tries.
        Tfminput prompt;
        prompt.show();
        EXPECT_EQ(prompt.FTriesLeft, 3);
        // Two wrong tries by Enter each empty the field and show one message.
        for (const char* typed : {"a", "b"}) {
            QTest::keyClicks(prompt.Edit1, typed);
            QTest::keyClick(prompt.Edit1, Qt::Key_Return);
            EXPECT_EQ(prompt.Edit1->text(), "");
        }
        EXPECT_EQ(ui.MessageTexts(), Texts(2, "The Password is wrong,please input it again."));
        prompt.Edit1->setText("right");
        prompt.Button1Click();
        EXPECT_TRUE(PasswordOK);
        EXPECT_EQ(prompt.result(), QDialog::Accepted);
    }
    PasswordOK = false;
    ui.Messages.clear();
    Tfminput prompt;
    prompt.show();
    // Three wrong tries by the OK button: the third closes the prompt as rejected with no third
    // message, so the count stays at 2.
    for (const char* typed : {"a", "b", "c"}) {
        prompt.Edit1->setText(typed);
        prompt.Button1Click();
    }
    EXPECT_EQ(ui.MessageTexts().size(), 2u);
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_EQ(prompt.result(), QDialog::Rejected);
    EXPECT_FALSE(PasswordOK);
    // Shown anew, the count starts again.
    prompt.show();
    // show() resets FTriesLeft to 3.
    EXPECT_EQ(prompt.FTriesLeft, 3);
}

TEST_F(FormsTest, LegacyScrambledPasswordIsRehashed) {
    // jiami undoes itself: applied twice it gives back the input. The value written below is the
    // jiami form of legacy.
    EXPECT_EQ(jiami(jiami("any text")), "any text");
    const std::string long300(300, 'q');
    const std::string scrambled = jiami(long300);
    EXPECT_EQ(scrambled[256], scrambled[0]);  // the masks repeat every 256 positions
    {
        TKeyStore store;
        store.OpenKey(kPasswordKey, true);
        store.WriteString(kPasswordValue, jiami("legacy"));
    }
    // The wrong case is refused. The right text is accepted and makes the store keep a hash in
    // place of the jiami form.
    EXPECT_FALSE(CheckPassWord("Legacy"));
    EXPECT_TRUE(CheckPassWord("legacy"));
    TKeyStore store;
    store.OpenKey(kPasswordKey, false);
    // After that rewrite, the stored value passes IsPasswordHash, no longer contains the text, and
    // still checks.
    const std::string now = store.ReadString(kPasswordValue);
    EXPECT_TRUE(IsPasswordHash(now));
    EXPECT_EQ(now.find("legacy"), std::string::npos);
    EXPECT_TRUE(CheckPassWord("legacy"));
}

TEST_F(FormsTest, GateOnFirstStartAndWithStoredPassword) {
    {
        // First start: the set dialog; Cancel ends the program.
        TForm1 form;
        // FormShow runs the gate modally and returns false when the program must end. PasswordMode
        // stays 0, the set mode, while no password is stored.
        WhenModal([](QWidget* w) {
            auto* dialog = qobject_cast<Tfmpassword*>(w);
            ASSERT_NE(dialog, nullptr);
            dialog->Button2->click();
        });
        EXPECT_FALSE(form.FormShow());
        EXPECT_EQ(PasswordMode, 0);
    }
    {
        // Setting pw through the set dialog lets FormShow return true with PasswordOK holding.
        TForm1 form;
        WhenModal([](QWidget* w) {
            auto* dialog = qobject_cast<Tfmpassword*>(w);
            ASSERT_NE(dialog, nullptr);
            dialog->Edit1->setText("pw");
            dialog->Edit2->setText("pw");
            dialog->Button1->click();
        });
        EXPECT_TRUE(form.FormShow());
        EXPECT_TRUE(PasswordOK);
    }
    // Next start: the prompt.
    PasswordOK = false;
    {
        // With a password stored, the gate uses the prompt in mode 1, and the right entry lets the
        // program start.
        TForm1 form;
        WhenModal([](QWidget* w) {
            auto* prompt = qobject_cast<Tfminput*>(w);
            ASSERT_NE(prompt, nullptr);
            prompt->Edit1->setText("pw");
            prompt->Button1->click();
        });
        EXPECT_TRUE(form.FormShow());
        EXPECT_EQ(PasswordMode, 1);
    }
    PasswordOK = false;
    {
        // Cancel on the prompt ends the program.
        TForm1 form;
        WhenModal([](QWidget* w) { qobject_cast<Tfminput*>(w)->Button2->click(); });
        EXPECT_FALSE(form.FormShow());
    }
}

TEST_F(FormsTest, CommandLineModeUnlocksIntoTheArchiveFolder) {
    const fs::path shown = dir.Path();
    fs::create_directories(shown / "Docs");
    WriteFileText(shown / "Docs" / "d.txt", "doc");
    {
        // The command object locks Docs without a window, before any password is stored.
        TLockerCommands commands;
        ASSERT_EQ(commands.Lock((shown / "Docs").string(), "Docs", shown.string()),
                  TLockResult::lrLocked);
    }
    const std::string archive = (shown / "Docs.DirectoryOrFileEncrypeName").string();
    ui.Messages.clear();
    // Unlocking now needs the master password pw entered in the prompt.
    AddPassWord("pw");

    TForm1 form;
    Tfmprocess process;
    // The form is never shown here; the progress window is handed over for the unlock.
    form.fmprocess = &process;
    // A wrong password first, then Cancel: nothing unlocked.
    WhenModal([](QWidget* w) {
        auto* prompt = qobject_cast<Tfminput*>(w);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->Button1->text(), "Unlock");
        // The prompt names the archive, on a line of its own above the Part's frame.
        EXPECT_EQ(prompt->ArchiveLabel->text(),
                  "Unlock Docs.DirectoryOrFileEncrypeName: enter the master password");
        EXPECT_TRUE(prompt->ArchiveLabel->isVisible());
        EXPECT_EQ(prompt->GroupBox1->title(), "Please input the password");
        EXPECT_LE(prompt->ArchiveLabel->geometry().bottom(), prompt->GroupBox1->y());
        EXPECT_LE(prompt->Button2->geometry().bottom(), prompt->height());
        prompt->Edit1->setText("nope");
        prompt->Button1->click();
        prompt->Button2->click();
    });
    // A wrong password, then Cancel: RunCommandLineMode returns 1, and the archive stays with only
    // the wrong-password message shown.
    EXPECT_EQ(RunCommandLineMode(form, archive), 1);
    EXPECT_TRUE(fs::exists(archive));

    // Enter with the right password unlocks: the return value is 0, the form is hidden, and the
    // folder is back beside where the archive was.
    WhenModal([](QWidget* w) {
        auto* prompt = qobject_cast<Tfminput*>(w);
        prompt->Edit1->setText("pw");
        QTest::keyClick(prompt->Edit1, Qt::Key_Return);
    });
    EXPECT_EQ(RunCommandLineMode(form, archive), 0);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(fs::exists(shown / "Docs" / "d.txt"));
    EXPECT_EQ(ui.MessageTexts(), (Texts{"The Password is wrong,please input it again.",
                                        "Files has being successfully unlocked ."}));

    // With no stored password an empty entry unlocks.
    {
        TLockerCommands commands;
        ASSERT_EQ(commands.Lock((shown / "Docs").string(), "Docs", shown.string()),
                  TLockResult::lrLocked);
    }
    // With the stored password cleared, OK on an empty field is enough to unlock the archive
    // locked again above.
    ClearPassword();
    WhenModal([](QWidget* w) { qobject_cast<Tfminput*>(w)->Button1->click(); });
    EXPECT_EQ(RunCommandLineMode(form, archive), 0);
    EXPECT_TRUE(fs::exists(shown / "Docs" / "d.txt"));
}

}  // namespace
}  // namespace tessary

// true runs the tests under a QApplication, which the windows need.
int main(int argc, char** argv) {
    return tessary::test::RunAppTests(argc, argv, true);
}

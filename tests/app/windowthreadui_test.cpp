// The services a job on another thread asks its questions through: each question is asked on
// the window's thread and answered back to the job; the job never runs the window's event loop;
// a closed hand-over answers the waiting question safely instead of leaving the job waiting.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "AppTestEnvironment.h"
#include "app/QtUiServices.h"
#include "app/WindowThreadUi.h"
#include "tests/support/ScriptedUiServices.h"

namespace tessary {
namespace {

// Pumps the window's events until done() holds; false after timeoutMs.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    for (int waited = 0; !done(); waited += 5) {
        if (waited >= timeoutMs) return false;
        QTest::qWait(5);
    }
    return true;
}

class WindowThreadUiTest : public ::testing::Test {
  protected:
    TScriptedUiServices ui;
    TUiServicesScope scope{ui};
};

TEST_F(WindowThreadUiTest, QuestionsOfAJobAreAskedOnTheWindowsThread) {
    TWindowThreadUi handOver;
    ui.QueueAnswer(TModalResult::mrYesToAll);
    ui.QueueText("secret");
    ui.QueueCancel();
    TModalResult answer = TModalResult::mrNone;
    std::optional<std::string> text;
    std::optional<std::string> folder = "not asked";
    std::atomic<bool> done{false};
    std::thread job([&] {
        handOver.ProcessMessages();  // nothing: the job never turns the window's loop
        answer = handOver.ShowMessageBox("Replace?", "File Exists Alert", TMsgButtons::mbYesNoAll);
        TTextRequest request;
        request.prompt = "Password";
        request.hidden = true;
        text = handOver.InputText(request);
        folder = handOver.SelectFolderDialog({});
        handOver.SetScreenCursor(TCursorKind::crHourGlass);
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    job.join();
    EXPECT_EQ(answer, TModalResult::mrYesToAll);
    EXPECT_EQ(text, "secret");
    EXPECT_EQ(folder, std::nullopt);
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].thread, std::this_thread::get_id());
    EXPECT_EQ(ui.Prompts.size(), 2u);
    EXPECT_TRUE(ui.Prompts[0].hidden);
    EXPECT_EQ(ui.ProcessMessagesCalls, 0);
    // The cursor change was queued behind the questions; it reaches the window in its turn.
    ASSERT_TRUE(WaitUntil([&] { return !ui.CursorChanges.empty(); }));
    EXPECT_EQ(ui.CursorChanges, std::vector<TCursorKind>{TCursorKind::crHourGlass});

    // On the window's thread the calls go straight through, the pump included.
    handOver.ProcessMessages();
    EXPECT_EQ(ui.ProcessMessagesCalls, 1);
    EXPECT_EQ(handOver.ShowMessageBox("Done.", "Notice", TMsgButtons::mbOK), TModalResult::mrOk);
}

TEST_F(WindowThreadUiTest, FailureOfTheQuestionReachesTheJob) {
    TWindowThreadUi handOver;
    ui.QueueAnswer(TModalResult::mrRetry);  // not a button of the box: the double raises
    std::atomic<bool> raised{false};
    std::atomic<bool> done{false};
    std::thread job([&] {
        try {
            handOver.ShowMessageBox("Overwrite?", "", TMsgButtons::mbYesNo);
        } catch (const std::logic_error&) {
            raised = true;
        }
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    job.join();
    EXPECT_TRUE(raised);
}

TEST_F(WindowThreadUiTest, ClosedHandOverAnswersSafelyAndLeavesNoJobWaiting) {
    TWindowThreadUi handOver;
    // The window's thread does not turn while the job asks (it is going away): Close answers.
    std::atomic<int> asked{0};
    TModalResult answer = TModalResult::mrNone;
    std::optional<std::string> text = "not asked";
    std::thread job([&] {
        ++asked;
        answer = handOver.ShowMessageBox("Replace?", "", TMsgButtons::mbYesNoCancel);
        text = handOver.InputText({});  // closed already: answered at once
    });
    while (asked.load() == 0)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handOver.Close();
    job.join();
    EXPECT_EQ(answer, TModalResult::mrCancel);
    EXPECT_EQ(text, std::nullopt);
    // The question queued meanwhile reaches the window's thread only now: nobody waits for it,
    // so no box is shown.
    QTest::qWait(20);
    EXPECT_TRUE(ui.Messages.empty());

    // Reopened for the next job, it hands questions over again.
    handOver.Reopen();
    ui.Messages.clear();
    ui.QueueAnswer(TModalResult::mrNo);
    std::atomic<bool> done{false};
    std::thread next([&] {
        answer = handOver.ShowMessageBox("Replace?", "", TMsgButtons::mbYesNo);
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    next.join();
    EXPECT_EQ(answer, TModalResult::mrNo);
}

// The program's own services, used from a job's thread: the box is a real one on the window's
// thread, and the job gets the button the user clicked.
TEST_F(WindowThreadUiTest, QtServicesFromAnotherThreadShowTheBoxOnTheWindowsThread) {
    TQtUiServices qt;
    QTimer clicker;
    clicker.setInterval(10);
    QObject::connect(&clicker, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    clicker.start();
    TModalResult answer = TModalResult::mrNone;
    std::atomic<bool> done{false};
    std::thread job([&] {
        qt.ProcessMessages();  // nothing on this thread
        answer = qt.ShowMessageBox("Replace?", "File Exists Alert", TMsgButtons::mbYesNo);
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    job.join();
    EXPECT_EQ(answer, TModalResult::mrYes);
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
    return tessary::test::RunAppTests(argc, argv, true);
}

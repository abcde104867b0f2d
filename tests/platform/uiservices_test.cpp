/*
 * Tests for the dialog services layer. They cover the answers each button set offers and its safe
 * answer, and the parsing of dialog filter strings. They also cover the headless implementation,
 * which answers safely and logs to a stream, and the process-wide current service with scopes that
 * restore the previous one. Further tests cover the scripted test double, which answers from
 * queues and records every request and cursor change.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "platform/UiServices.h"
#include "tests/support/ScriptedUiServices.h"

namespace tessary {
namespace {

using B = TMsgButtons;
using R = TModalResult;

// The safe answer declines: Cancel when the set offers it, otherwise No, Abort for the
// Abort/Retry/Ignore set, and OK for a lone OK button.
TEST(UiServices, EveryButtonSetHasItsAnswersAndASafeOne) {
    const struct {
        B buttons;
        std::vector<R> answers;
        R safe;
    } cases[] = {
        {B::mbOK, {R::mrOk}, R::mrOk},
        {B::mbOKCancel, {R::mrOk, R::mrCancel}, R::mrCancel},
        {B::mbYesNo, {R::mrYes, R::mrNo}, R::mrNo},
        {B::mbYesNoCancel, {R::mrYes, R::mrNo, R::mrCancel}, R::mrCancel},
        {B::mbYesNoAll, {R::mrYes, R::mrNo, R::mrYesToAll, R::mrNoToAll}, R::mrNo},
        {B::mbRetryCancel, {R::mrRetry, R::mrCancel}, R::mrCancel},
        {B::mbAbortRetryIgnore, {R::mrAbort, R::mrRetry, R::mrIgnore}, R::mrAbort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.buttons));
        EXPECT_EQ(AnswersOf(c.buttons), c.answers);
        EXPECT_EQ(SafeAnswer(c.buttons), c.safe);
        EXPECT_TRUE(Offers(c.buttons, c.safe));
        // No button set offers mrNone.
        EXPECT_FALSE(Offers(c.buttons, R::mrNone));
    }
    EXPECT_STREQ(ModalResultText(R::mrNoToAll), "No to all");
    EXPECT_STREQ(ModalResultText(R::mrNone), "");
}

TEST(UiServices, DialogFiltersSplitIntoDescriptionsAndPatterns) {
    // The filter string alternates description and pattern, separated by "|", with each pair
    // becoming one entry.
    const auto f = ParseDialogFilter(
        "Zip Files (*.ZIP)|*.zip|SFX Files (*.EXE)|*.exe|Jar Files (*.JAR)|*.jar|All Files "
        "(*.*)|*.*");
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].description, "Zip Files (*.ZIP)");
    EXPECT_EQ(f[0].patterns, "*.zip");
    EXPECT_EQ(f[3].description, "All Files (*.*)");
    EXPECT_EQ(f[3].patterns, "*.*");

    // An empty string or a lone separator yields no entries. A trailing description without a
    // pattern still forms an entry with an empty pattern.
    EXPECT_TRUE(ParseDialogFilter("").empty());
    EXPECT_TRUE(ParseDialogFilter("|").empty());
    const auto odd = ParseDialogFilter("Texts|*.txt;*.ini|Lonely");
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].patterns, "*.txt;*.ini");
    EXPECT_EQ(odd[1].description, "Lonely");
    EXPECT_EQ(odd[1].patterns, "");
}

TEST(UiServices, HeadlessAnswersSafelyAndWritesWhatItWasAsked) {
    std::ostringstream out;
    THeadlessUiServices ui(out);
    // Each box is logged as "caption: text", with no prefix when the caption is empty. Boxes with
    // more than one button also show the button list and the answer chosen.
    EXPECT_EQ(ui.ShowMessageBox("Successfully locked!", "Notice", B::mbOK), R::mrOk);
    EXPECT_EQ(ui.ShowMessageBox("Replace existing file a.txt?", "File Exists Alert", B::mbYesNo),
              R::mrNo);
    EXPECT_EQ(ui.ShowMessageBox("Please insert disk 2 of the multi-disk set.", "", B::mbOKCancel),
              R::mrCancel);
    EXPECT_EQ(out.str(),
              "Notice: Successfully locked!\n"
              "File Exists Alert: Replace existing file a.txt? [Yes/No] -> No\n"
              "Please insert disk 2 of the multi-disk set. [OK/Cancel] -> Cancel\n");

    // Clears the captured log so the next checks only see the dialog output.
    out.str("");
    EXPECT_EQ(ui.OpenFileDialog({"Open a Zip File", "Zip Files (*.ZIP)|*.zip", "/tmp"}),
              std::nullopt);
    EXPECT_EQ(ui.SelectFolderDialog({"Folder", "/tmp", true}), std::nullopt);
    // Every dialog and prompt is cancelled. The log shows the title and prompt but not the initial
    // text of a hidden input.
    EXPECT_EQ(ui.InputText({"Input box", "Please input the password", "s3cret", true}),
              std::nullopt);
    EXPECT_NE(out.str().find("Open a Zip File"), std::string::npos);
    EXPECT_NE(out.str().find("Please input the password"), std::string::npos);
    EXPECT_EQ(out.str().find("s3cret"), std::string::npos);

    // The cursor is only stored and returned, and ProcessMessages has no visible effect.
    EXPECT_EQ(ui.ScreenCursor(), TCursorKind::crDefault);
    ui.SetScreenCursor(TCursorKind::crHourGlass);
    EXPECT_EQ(ui.ScreenCursor(), TCursorKind::crHourGlass);
    ui.ProcessMessages();
}

TEST(UiServices, TheDefaultIsHeadlessOnStandardErrorAndScopesRestoreThePrevious) {
    TUiServices& original = UiServices();
    // With no override in place, the current service is a headless one writing to standard error.
    EXPECT_NE(dynamic_cast<THeadlessUiServices*>(&original), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(UiServices().ShowMessageBox("Are you sure?", "Notice", B::mbYesNo), R::mrNo);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Notice: Are you sure? [Yes/No] -> No\n");

    TScriptedUiServices outer;
    TScriptedUiServices inner;
    {
        // Scopes nest, and each one restores the service that was current when it was made.
        TUiServicesScope a(outer);
        EXPECT_EQ(&UiServices(), &outer);
        {
            TUiServicesScope b(inner);
            EXPECT_EQ(&UiServices(), &inner);
        }
        EXPECT_EQ(&UiServices(), &outer);
    }
    EXPECT_EQ(&UiServices(), &original);

    // SetUiServices returns the previous service, and passing nullptr goes back to the default.
    EXPECT_EQ(SetUiServices(&outer), &original);
    EXPECT_EQ(SetUiServices(nullptr), &outer);
    EXPECT_EQ(&UiServices(), &original);
}

TEST(UiServices, ScriptedMessageBoxesAnswerFromTheQueueAndRecordEverything) {
    TScriptedUiServices ui;
    // Queued answers are used in order, one for each message box.
    ui.QueueAnswers({R::mrYes, R::mrNoToAll});
    EXPECT_EQ(ui.ShowMessageBox("big?", "Notice", B::mbYesNo), R::mrYes);
    EXPECT_EQ(
        ui.ShowMessageBox("replace?", "File Exists Alert", B::mbYesNoAll, TMsgIcon::miQuestion),
        R::mrNoToAll);
    EXPECT_EQ(ui.PendingAnswers(), 0u);
    // Empty queue: the safe answer.
    EXPECT_EQ(ui.ShowMessageBox("insert disk", "", B::mbOKCancel), R::mrCancel);
    EXPECT_EQ(ui.ShowMessageBox("done", "Notice", B::mbOK), R::mrOk);
    // Empty queue with a default: the default where the box offers it.
    ui.DefaultAnswer = R::mrYes;
    EXPECT_EQ(ui.ShowMessageBox("again?", "Notice", B::mbYesNo), R::mrYes);
    EXPECT_EQ(ui.ShowMessageBox("fine", "Notice", B::mbOK), R::mrOk);

    // Every box is recorded with its text, caption, buttons, icon and answer.
    ASSERT_EQ(ui.Messages.size(), 6u);
    const auto& m = ui.Messages[1];
    EXPECT_EQ(m.text, "replace?");
    EXPECT_EQ(m.caption, "File Exists Alert");
    EXPECT_EQ(m.buttons, B::mbYesNoAll);
    EXPECT_EQ(m.icon, TMsgIcon::miQuestion);
    EXPECT_EQ(m.answer, R::mrNoToAll);
    EXPECT_EQ(ui.MessageTexts(), (std::vector<std::string>{"big?", "replace?", "insert disk",
                                                           "done", "again?", "fine"}));

    // An answer the box does not offer is a mistake of the test, not a silent answer.
    ui.QueueAnswer(R::mrYes);
    // A queued answer the box does not offer throws std::logic_error, and that box is not
    // recorded.
    EXPECT_THROW(ui.ShowMessageBox("only OK", "Notice", B::mbOK), std::logic_error);
    EXPECT_EQ(ui.Messages.size(), 6u);
}

TEST(UiServices, ScriptedDialogsAndPromptsShareOneQueueOfTexts) {
    TScriptedUiServices ui;
    // Texts and cancels share one first-in, first-out queue across file, folder and text prompts,
    // and each queued cancel makes the next prompt return nullopt.
    ui.QueueText("/data/a.zip");
    ui.QueueCancel();
    ui.QueueText("pass word");
    EXPECT_EQ(ui.OpenFileDialog({"Open a Zip File", "Zip Files (*.ZIP)|*.zip", "/data"}),
              "/data/a.zip");
    EXPECT_EQ(ui.SelectFolderDialog({"Destination", "/tmp", true}), std::nullopt);
    EXPECT_EQ(ui.InputText({"Input box", "Please input the password", "", true}), "pass word");
    EXPECT_EQ(ui.InputText({"Next volume", "Path of volume 2", "/data/a.z02", false}),
              std::nullopt);  // queue empty: cancelled

    using K = TScriptedUiServices::TPromptKind;
    // Each prompt is recorded with its kind, title, text, initial value, flags and answer, and
    // prompts are not added to Messages.
    ASSERT_EQ(ui.Prompts.size(), 4u);
    EXPECT_EQ(ui.Prompts[0].kind, K::pkOpenFile);
    EXPECT_EQ(ui.Prompts[0].title, "Open a Zip File");
    EXPECT_EQ(ui.Prompts[0].text, "Zip Files (*.ZIP)|*.zip");
    EXPECT_EQ(ui.Prompts[0].initial, "/data");
    EXPECT_EQ(ui.Prompts[1].kind, K::pkSelectFolder);
    EXPECT_TRUE(ui.Prompts[1].allowCreate);
    EXPECT_EQ(ui.Prompts[1].answer, std::nullopt);
    EXPECT_EQ(ui.Prompts[2].kind, K::pkInputText);
    EXPECT_TRUE(ui.Prompts[2].hidden);
    EXPECT_EQ(ui.Prompts[2].answer, "pass word");
    EXPECT_EQ(ui.Prompts[3].initial, "/data/a.z02");
    EXPECT_TRUE(ui.Messages.empty());
}

TEST(UiServices, ScriptedPumpAndCursorAreCountedAndRestoredByScopes) {
    TScriptedUiServices ui;
    TUiServicesScope scope(ui);
    int hookCalls = 0;
    // Each ProcessMessages call is counted and also runs the hook.
    ui.OnProcessMessages = [&] { ++hookCalls; };
    for (int i = 0; i < 3; ++i)
        UiServices().ProcessMessages();
    EXPECT_EQ(ui.ProcessMessagesCalls, 3);
    EXPECT_EQ(hookCalls, 3);

    {
        // TScreenCursorScope sets the cursor on the current service and restores the previous one
        // when it ends.
        TScreenCursorScope busy(TCursorKind::crHourGlass);
        EXPECT_EQ(ui.ScreenCursor(), TCursorKind::crHourGlass);
        {
            TScreenCursorScope normal(TCursorKind::crDefault);  // e.g. while asking for a disk
            EXPECT_EQ(ui.ScreenCursor(), TCursorKind::crDefault);
        }
        EXPECT_EQ(ui.ScreenCursor(), TCursorKind::crHourGlass);
    }
    EXPECT_EQ(ui.ScreenCursor(), TCursorKind::crDefault);
    // Restores count as changes too, so two nested scopes record four entries.
    EXPECT_EQ(ui.CursorChanges,
              (std::vector<TCursorKind>{TCursorKind::crHourGlass, TCursorKind::crDefault,
                                        TCursorKind::crHourGlass, TCursorKind::crDefault}));
}

}  // namespace
}  // namespace tessary

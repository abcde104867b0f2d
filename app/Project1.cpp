#include "app/Project1.h"

#include <QApplication>
#include <QPushButton>

#include "app/Icons.h"
#include "app/ProcessUnit.h"
#include "app/QtUiServices.h"
#include "app/SettingUnit.h"
#include "app/Unit1.h"
#include "app/aboutfm.h"
#include "app/inputUnit.h"
#include "locker/LockerSettings.h"
#include "platform/UiServices.h"

namespace tessary {
namespace {

// A settings file left in the current folder by an earlier version becomes the user's.
void ImportSettings() {
    try {
        ImportSettingsFromCurrentFolder();
    } catch (const std::exception& e) {
        UiServices().ShowMessageBox(e.what(), "Notice", TMsgButtons::mbOK, TMsgIcon::miWarning);
    }
}

}  // namespace

bool PasswordOK = false;
int PasswordMode = 0;

int RunCommandLineMode(TForm1& form, const std::string& path) {
    bool unlocked = false;
    Tfminput prompt;
    prompt.Button1->setText("Unlock");
    prompt.CommandLineArgument = path;
    prompt.ShowArchiveName(path);
    prompt.UnlockFile = [&](const std::string& p) { unlocked = form.UnlockFile(p); };
    prompt.exec();
    return unlocked ? 0 : 1;
}

int ProgramMain(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tessary Folder Locker");
    QApplication::setDesktopFileName("tessary-folder-locker");
    QApplication::setStyle("Fusion");
    QApplication::setWindowIcon(AppIcon(TAppIcon::Program));
    TQtUiServices ui;
    TUiServicesScope uiScope(ui);
    ImportSettings();

    TForm1 form;
    // The progress window belongs to the main window: above it, centred on it, never above the
    // questions asked meanwhile.
    Tfmprocess process(&form);
    form.fmprocess = &process;

    const std::string argument = argc > 1 && argv[1] ? argv[1] : "";
    if (!argument.empty()) return RunCommandLineMode(form, argument);

    // The dialogs belong to the main window: they open centred on it.
    TFmsetting settings(&form);
    Taboutform about(&form);
    form.Fmsetting = &settings;
    form.aboutform = &about;
    if (!form.FormShow()) return 0;
    form.RestoreLastFolder();
    form.show();
    return QApplication::exec();
}

}  // namespace tessary

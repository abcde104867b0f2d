// Screenshots of every window of the program, for looking at layout changes: run under an X
// server with a window manager (scripts/screenshots.sh starts both), it opens each window in
// turn and saves what the screen shows of it, frame and caption included, as OUT/<name>.png.
// QT_SCALE_FACTOR gives the scale. The windows show a folder of their own with long names and a
// large file. Exit code 1 when a window could not be shown or saved.
#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/ProcessUnit.h"
#include "app/Project1.h"
#include "app/QtUiServices.h"
#include "app/SettingUnit.h"
#include "app/Unit1.h"
#include "app/aboutfm.h"
#include "app/inputUnit.h"
#include "app/passwordUnit.h"
#include "platform/UiServices.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

// How long a window may take to be placed and drawn (the default 5 s is short on a busy machine).
constexpr int kExposeWaitMs = 30000;

QString gOut;
int gFailures = 0;

// Saves the screen's picture of window (its frame included, and the frame of around when given)
// once the window manager has placed and drawn it.
void Shoot(QWidget* window, const QString& name, const QWidget* around = nullptr) {
    // The window manager may still be starting when the first window shows: wait generously.
    if (!QTest::qWaitForWindowExposed(window, kExposeWaitMs)) {
        std::fprintf(stderr, "%s: not shown\n", qPrintable(name));
        ++gFailures;
        return;
    }
    QTest::qWait(400);
    QRect frame = window->frameGeometry();
    if (around) frame = frame.united(around->frameGeometry());
    const QPixmap picture =
        window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    const QString file = gOut + "/" + name + ".png";
    if (picture.isNull() || !picture.save(file)) {
        std::fprintf(stderr, "%s: not saved\n", qPrintable(file));
        ++gFailures;
    }
}

// Shoots the next modal dialog (with the window around it, when given) once it is up, then
// answers it with its escape (or only) button.
void ShootModal(const QString& name, const QWidget* around = nullptr) {
    QTimer::singleShot(0, [name, around] {
        QWidget* w = nullptr;
        for (int i = 0; !w && i < 400; ++i) {
            QTest::qWait(10);
            w = QApplication::activeModalWidget();
        }
        if (!w) {
            std::fprintf(stderr, "%s: no dialog\n", qPrintable(name));
            ++gFailures;
            return;
        }
        Shoot(w, name, around);
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            if (box->escapeButton())
                box->escapeButton()->click();
            else
                box->button(QMessageBox::Ok)->click();
        } else if (auto* dialog = qobject_cast<QDialog*>(w)) {
            dialog->reject();
        }
    });
}

void MakeFolder(const fs::path& shown) {
    fs::create_directories(shown / "Holiday pictures from the summer");
    fs::create_directories(shown / "Projects");
    std::ofstream(shown / "Photos.DirectoryOrFileEncrypeName") << "x";
    std::ofstream(shown / "Notes.txt.DirectoryOrFileEncrypeName1") << "x";
    std::ofstream big(shown / "Video of the long weekend.mkv", std::ios::binary);
    big.seekp(300 * 1024 * 1024 - 1);  // sparse
    big.put('x');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path base =
        fs::temp_directory_path() / ("tessary-screens-" + std::to_string(::getpid()));
    fs::create_directories(base / "config");
    ::setenv("TESSARY_CONFIG_DIR", (base / "config").c_str(), 1);
    const fs::path shown = base / "Documents";
    MakeFolder(shown);

    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    gOut = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(gOut);
    TQtUiServices ui;
    TUiServicesScope scope(ui);

    TForm1 form;
    Tfmprocess process(&form);
    form.fmprocess = &process;
    form.ShellListView1->SetFolder(QString::fromStdString(shown.string()));
    form.show();
    QTest::qWait(600);  // the list is read
    form.ShellListView1->SelectPath(
        QString::fromStdString((shown / "Photos.DirectoryOrFileEncrypeName").string()));
    Shoot(&form, "main-window");

    TFmsetting settings(&form);
    settings.show();
    Shoot(&settings, "settings");
    settings.hide();

    Taboutform about(&form);
    about.show();
    Shoot(&about, "about");
    about.hide();

    for (const int mode : {0, 1}) {
        PasswordMode = mode;
        Tfmpassword password(&form);
        password.show();
        Shoot(&password, mode == 0 ? "password-set" : "password-change");
        password.hide();
    }
    {
        Tfminput prompt(&form);
        prompt.show();
        Shoot(&prompt, "prompt");
    }
    {
        Tfminput prompt;
        prompt.Button1->setText("Unlock");
        prompt.ShowArchiveName((shown / "Photos.DirectoryOrFileEncrypeName").string());
        prompt.show();
        Shoot(&prompt, "prompt-command-line");
    }

    // The progress window over the main window, then a question asked while it is up.
    process.setWindowTitle("UNLOCKING...");
    process.SetPhase(PhaseText(TLockPhase::lpExtracting));
    process.ProgressBar1->setValue(40);
    process.CentreOnParent();
    process.show();
    Shoot(&process, "progress");
    ShootModal("question-over-progress", &form);
    ui.ShowMessageBox("Replace existing file " + (shown / "Photos" / "a.jpg").string() + "?",
                      "File Exists Alert", TMsgButtons::mbYesNo, TMsgIcon::miQuestion);
    process.hide();

    ShootModal("message");
    ui.ShowMessageBox("Successfully locked!", "Notice", TMsgButtons::mbOK, TMsgIcon::miInformation);
    ShootModal("message-with-reason");
    ui.ShowMessageBox("Fail to lock!\n" + (shown / "Projects" / "report.odt").string() +
                          " changed while it was being locked; nothing was deleted.",
                      "Notice", TMsgButtons::mbOK, TMsgIcon::miInformation);

    std::error_code ec;
    fs::remove_all(base, ec);
    return gFailures == 0 ? 0 : 1;
}

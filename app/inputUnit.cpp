/*
 * Runs the master-password prompt: a fixed-size dialog with a masked line, OK and Cancel. OK
 * checks the typed text against the stored password under a wait cursor. A right password opens
 * the session's archive key, then either runs the command-line unlock or sets PasswordOK, and
 * accepts. Each wrong password costs a try, and the third wrong one rejects the dialog.
 * ShowArchiveName is called before showing; it adds a line naming the archive and pushes the other
 * widgets down.
 */
#include "app/inputUnit.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/Project1.h"
#include "locker/ArchiveKey.h"
#include "locker/PasswordStore.h"
#include "platform/Path.h"
#include "platform/UiServices.h"

namespace tessary {

Tfminput::Tfminput(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("fminput");
    setWindowTitle("Input box");
    setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    setFixedSize(282, 112);

    GroupBox1 = new QGroupBox("Please input the password", this);
    GroupBox1->setGeometry(8, 8, 265, 68);
    Edit1 = new QLineEdit(GroupBox1);
    Edit1->setGeometry(8, 28, 249, 24);
    Edit1->setEchoMode(QLineEdit::Password);
    Button1 = new QPushButton("OK", this);
    Button1->setGeometry(106, 80, 78, 25);
    Button2 = new QPushButton("Cancel", this);
    Button2->setGeometry(190, 80, 78, 25);
    // With no auto-default button, Enter in the line edit runs Button1Click once, through
    // returnPressed, and not a second time through a default button.
    for (QPushButton* b : {Button1, Button2})
        b->setAutoDefault(false);
    ArchiveLabel = new QLabel(this);
    ArchiveLabel->setWordWrap(true);
    ArchiveLabel->hide();
    connect(Button1, &QPushButton::clicked, this, &Tfminput::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &Tfminput::Button2Click);
    connect(Edit1, &QLineEdit::returnPressed, this, &Tfminput::Button1Click);
}

// Example: for a label two lines high (32 pixels) and a font 16 high, shift is 32 + 8 = 40. The
// frame moves from y 8 to 48, the buttons from 80 to 120, and the dialog grows from 112 to 152
// high.
void Tfminput::ShowArchiveName(const std::string& archivePath) {
    const std::string name = NameOf(archivePath);
    ArchiveLabel->setText("Unlock " + QString::fromUtf8(name.data(), qsizetype(name.size())) +
                          ": enter the master password");
    const int width = GroupBox1->width();
    // The label takes the frame's width, and heightForWidth tells how tall the word-wrapped name
    // must be at that width.
    const int height = ArchiveLabel->heightForWidth(width);
    ArchiveLabel->setGeometry(8, 8, width, height);
    ArchiveLabel->show();
    const int shift = height + fontMetrics().height() / 2;
    for (QWidget* w : std::initializer_list<QWidget*>{GroupBox1, Button1, Button2})
        w->move(w->x(), w->y() + shift);
    setFixedSize(282, 112 + shift);
}

void Tfminput::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // FormActivate runs on every show, so each showing starts with the focus in the line and three
    // tries.
    FormActivate();
}

void Tfminput::FormActivate() {
    Edit1->setFocus();
    FTriesLeft = 3;
}

void Tfminput::Button1Click() {
    bool right = false;
    {
        // The cursor scope covers the check and any error box it raises. The block ends before the
        // result is acted on.
        TScreenCursorScope wait(TCursorKind::crHourGlass);
        try {
            right = CheckPassWord(Edit1->text().toUtf8().toStdString());
        } catch (const std::exception& e) {
            UiServices().ShowMessageBox(e.what(), "Notice", TMsgButtons::mbOK, TMsgIcon::miError);
            right = false;
        }
    }
    if (right) {
        // The archive key of AES locks opens with the same password.
        {
            TScreenCursorScope wait(TCursorKind::crHourGlass);
            OpenSessionArchiveKey(Edit1->text().toUtf8().toStdString());
        }
        // A non-empty argument means command-line mode: the unlock runs inside this click, before
        // the dialog is accepted, and PasswordOK is left as it was. When UnlockFile is unset,
        // nothing is unlocked.
        if (!CommandLineArgument.empty()) {
            if (UnlockFile) UnlockFile(CommandLineArgument);
        } else {
            PasswordOK = true;
        }
        accept();
    } else if (FTriesLeft > 1) {
        UiServices().ShowMessageBox("The Password is wrong,please input it again.", "Notice",
                                    TMsgButtons::mbOK, TMsgIcon::miWarning);
        Edit1->setFocus();
        Edit1->clear();
        --FTriesLeft;
    } else {
        reject();
    }
}

void Tfminput::Button2Click() {
    reject();
}

}  // namespace tessary

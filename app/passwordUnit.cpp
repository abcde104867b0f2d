/*
 * Runs the password dialog in one of two modes, chosen by PasswordMode each time the dialog is
 * shown. Set mode (0) shrinks the window to two rows and stores a first master password once both
 * entries match. Change mode checks the old password, then requires the new one twice and changes
 * it through the store. SetClientHeight keeps the frame and buttons placed for either height.
 * done() runs FormClose on every close, and FormClose closes the main window while PasswordOK is
 * false.
 */
#include "app/passwordUnit.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/Project1.h"
#include "locker/ArchiveKey.h"
#include "locker/PasswordStore.h"
#include "platform/UiServices.h"

namespace tessary {
namespace {

// The design's client height; set mode is 34 pixels lower, which cuts off the third row.
constexpr int kChangeHeight = 157;
// The difference is 157 − 123 = 34, so in set mode the frame shrinks from 114 to 80 high and the
// buttons rise from y 125 to 91.
constexpr int kSetHeight = 123;

// Every message of this dialog goes through the shared message box as an information notice.
void Notice(const char* text) {
    UiServices().ShowMessageBox(text, "Notice", TMsgButtons::mbOK, TMsgIcon::miInformation);
}

// Returns the line's text as UTF-8, the form the password store and key functions take.
std::string Text(const QLineEdit* edit) {
    return edit->text().toUtf8().toStdString();
}

}  // namespace

Tfmpassword::Tfmpassword(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName("fmpassword");
    setWindowTitle("Password");
    setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    // The dialog starts at change-mode size; FormActivate picks the real mode and size each time
    // it is shown.
    setFixedSize(408, kChangeHeight);

    GroupBox1 = new QGroupBox("SET PASSWORD", this);
    GroupBox1->setGeometry(4, 8, 397, 114);
    Label1 = new QLabel("Password:", GroupBox1);
    Label2 = new QLabel("Confirm Password:", GroupBox1);
    Label3 = new QLabel("Confirm Password:", GroupBox1);
    Edit1 = new QLineEdit(GroupBox1);
    Edit2 = new QLineEdit(GroupBox1);
    Edit3 = new QLineEdit(GroupBox1);
    Edit1->setGeometry(130, 20, 249, 22);
    Edit2->setGeometry(131, 52, 249, 22);
    Edit3->setGeometry(131, 82, 249, 22);
    for (QLineEdit* e : {Edit1, Edit2, Edit3})
        e->setEchoMode(QLineEdit::Password);
    Label1->move(14, 24);
    Label2->move(14, 56);
    Label3->move(14, 86);
    // The labels are sized to their text here. FormActivate sizes them again after setting their
    // text and right-aligns them against the edits.
    for (QLabel* l : {Label1, Label2, Label3})
        l->adjustSize();

    Button1 = new QPushButton("OK", this);
    Button2 = new QPushButton("Cancel", this);
    for (QPushButton* b : {Button1, Button2})
        b->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &Tfmpassword::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &Tfmpassword::Button2Click);
    // Enter in either confirm line submits. Enter in Edit1 does nothing, since it is not connected
    // and no button is auto-default.
    connect(Edit2, &QLineEdit::returnPressed, this, &Tfmpassword::Button1Click);
    connect(Edit3, &QLineEdit::returnPressed, this, &Tfmpassword::Button1Click);
    SetClientHeight(kChangeHeight);
}

void Tfmpassword::SetClientHeight(int height) {
    // The frame grows and shrinks with the window; the buttons keep their distance from the
    // bottom edge.
    setFixedSize(408, height);
    // Worked for set mode: 114 − (157 − 123) = 80 for the frame, and 123 − 32 = 91 for the
    // buttons' top.
    GroupBox1->setGeometry(4, 8, 397, 114 - (kChangeHeight - height));
    Button1->setGeometry(220, height - 32, 75, 26);
    Button2->setGeometry(308, height - 32, 75, 26);
}

void Tfmpassword::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormActivate();
}

void Tfmpassword::FormActivate() {
    // Set mode resets PasswordOK to false, so closing without setting a password makes FormClose
    // close the main window.
    if (PasswordMode == 0) {
        PasswordOK = false;
        Label1->setText("Password:");
        Label2->setText("Confirm Password:");
        SetClientHeight(kSetHeight);
        Label3->hide();
        Edit3->hide();
    } else {
        Label1->setText("Password:");
        Label2->setText("New Password:");
        SetClientHeight(kChangeHeight);
        Edit3->clear();
        Label3->show();
        Edit3->show();
    }
    for (QLabel* l : {Label1, Label2, Label3})
        l->adjustSize();
    // Each label is right-aligned 7 pixels left of its edit. For example, with Edit2 at x 131 and
    // a label 110 wide, the label goes to 131 − 110 − 7 = 14.
    Label2->move(Edit2->x() - Label2->width() - 7, Label2->y());
    Label1->move(Edit1->x() - Label1->width() - 7, Label1->y());
    Label3->move(Edit3->x() - Label3->width() - 7, Label3->y());
    Edit1->setFocus();
}

void Tfmpassword::Button1Click() {
    // A key store that cannot be written is reported; the dialog stays open.
    try {
        Apply();
    } catch (const std::exception& e) {
        UiServices().ShowMessageBox(e.what(), "Notice", TMsgButtons::mbOK, TMsgIcon::miError);
    }
}

void Tfmpassword::Apply() {
    if (PasswordMode == 0) {
        // Set mode refuses a blank first line before the match test, so two blank lines are never
        // stored.
        if (Edit1->text().isEmpty()) {
            Notice("The password line can not be blank.");
        } else if (Edit1->text() != Edit2->text()) {
            Notice("Your password and the confirm password do not coincide!");
        } else {
            // The password is stored first, then the session key is opened with the same text.
            // PasswordOK turns true only after both succeed, so an exception from either leaves it
            // false and the dialog open through Button1Click's catch.
            SetMasterPassword(Text(Edit1));
            OpenSessionArchiveKey(Text(Edit1));
            Notice("The password has been successfully set!");
            PasswordOK = true;
            accept();
        }
        return;
    }
    bool right = false;
    {
        TScreenCursorScope wait(TCursorKind::crHourGlass);
        // In change mode, the old password in Edit1 must pass first. A wrong one keeps every line
        // and returns the focus, and this dialog counts no tries.
        right = CheckPassWord(Text(Edit1));
    }
    if (!right) {
        Notice("The Password is wrong,please input it again.");
        Edit1->setFocus();
    } else if (Edit2->text() != Edit3->text()) {
        Notice("Your password and the confirm password do not coincide!");
        Edit2->clear();
        Edit3->clear();
    } else {
        // The archive key is wrapped anew: every archive locked with AES stays readable.
        {
            TScreenCursorScope wait(TCursorKind::crHourGlass);
            // An exception here skips the notice and accept; Button1Click reports it and the
            // dialog stays open.
            ChangeMasterPassword(Text(Edit1), Text(Edit2));
        }
        Notice("The password has been successfully set!");
        accept();
    }
}

void Tfmpassword::Button2Click() {
    reject();
}

void Tfmpassword::FormClose() {
    // When CloseMainWindow is unset, a close without a password only closes the dialog.
    if (!PasswordOK && CloseMainWindow) CloseMainWindow();
}

// Every way the dialog ends passes through done: accept, reject, Escape and the title bar's close
// button. So FormClose runs on every close, before the base class finishes it.
void Tfmpassword::done(int result) {
    FormClose();
    QDialog::done(result);
}

}  // namespace tessary

/*
 * Builds the about box: a fixed-size dialog with the program's icon, its name in bold, a read-only
 * text pane holding the product information, and an OK button that accepts the dialog. Every
 * widget is placed at a fixed pixel position in the constructor, and nothing moves or changes
 * afterwards.
 */
#include "app/aboutfm.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/Icons.h"

namespace tessary {
namespace {

// The version macro is joined to the neighbouring literals at compile time, so it must expand to a
// string literal. The embedded newlines split the text into the paragraphs the pane shows.
const char* const kProductInformation =
    "Tessary Folder Locker " TESSARY_VERSION
    "\n"
    "\n"
    "Tessary Folder Locker locks a folder or a single file: it packs the item into one "
    "encrypted archive in the folder that holds it and then removes the original. Unlocking "
    "brings the item back and removes the archive.\n"
    "\n"
    "How to use it:\n"
    "- Select a folder or a file in the list and press LOCK. A locked folder becomes "
    "NAME.DirectoryOrFileEncrypeName, a locked file NAME.DirectoryOrFileEncrypeName1.\n"
    "- Select such an archive and press UNLOCK.\n"
    "- Double-clicking a locked archive in the file manager unlocks it after asking for the "
    "master password.\n"
    "\n"
    "The original is removed only after the archive has been read back and found to hold all "
    "of it. Empty folders, links, special files, system folders and selections above 300 MB "
    "are not locked.\n"
    "\n"
    "The master password, asked for at start, guards this program. It is kept only as a "
    "one-way hash in the user's configuration folder. Change it with PASSWORD.\n"
    "\n"
    "Locked archives use the traditional ZIP encryption with the archive password of the "
    "settings file. They keep items out of sight; they are no protection against a "
    "determined reader.\n"
    "\n"
    "SETTINGS chooses the list's view style and the size above which LOCK asks first. The "
    "settings are kept in setting.ini in the user's configuration folder, beside the "
    "master password.";

}  // namespace

// With only the title hint kept, the title bar has no close button. OK accepts the box, and Escape
// still rejects it as in any QDialog.
Taboutform::Taboutform(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("aboutform");
    setWindowTitle("About");
    // The size is fixed because every child geometry below is absolute and assumes this 394 by 372
    // client area.
    setFixedSize(394, 372);

    Image1 = new QLabel(this);
    Image1->setGeometry(16, 16, 41, 41);
    // The icon is drawn at the label's 41-pixel size, and scaled contents stretch it if the pixmap
    // comes back smaller.
    Image1->setPixmap(AppIcon(TAppIcon::Program).pixmap(41, 41));
    Image1->setScaledContents(true);

    Label1 = new QLabel("Tessary Folder Locker", this);
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    Label1->move(72, 32);
    // The label is sized after the bold font is set, so its width fits the bold text.
    Label1->adjustSize();

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(16, 64, 361, 297);
    Memo1->setReadOnly(true);
    // With the scroll bar always present, the text wraps at the same width whether or not it
    // overflows.
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setPlainText(kProductInformation);

    Button1 = new QPushButton("OK", this);
    Button1->setGeometry(280, 31, 97, 25);
    // OK closes the modal box with QDialog::Accepted.
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace tessary

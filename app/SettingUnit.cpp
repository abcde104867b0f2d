/*
 * The settings dialog. The constructor lays out three group boxes plus OK and Cancel, starting
 * from design sizes and growing them to fit the font. Each time it is shown, FormActivate loads
 * the stored view, message threshold and encryption into the controls, and a radio toggle records
 * the chosen view name in FViewName. OK writes the encryption, then the view and threshold, runs
 * MainFormActivate and accepts. AES-256 is only switched on after a Yes answer and a successful
 * display of the recovery code.
 */
#include "app/SettingUnit.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

#include "locker/ArchiveKey.h"
#include "locker/LockerSettings.h"
#include "platform/UiServices.h"

namespace tessary {
namespace {

const char* ViewNameOf(int button) {
    static const char* const kNames[] = {"vsReport", "vsIcon", "vsList", "vsSmallicon"};
    // button is the radio button's position, 0 to 3, in the order Details, Tiles, List, Icons.
    return kNames[button];
}

}  // namespace

TFmsetting::TFmsetting(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName("Fmsetting");
    setWindowTitle("Settings");

    // The design's places (341 x 176), moved down where the font needs more room: every row
    // starts below its frame's caption, with half a line between rows.
    const int line = fontMetrics().height();
    const int gap = line / 2;
    GroupBox1 = new QGroupBox("View Style", this);
    const char* const captions[] = {"Details", "Tiles", "List", "Icons"};
    QRadioButton** buttons[] = {&RadioButton1, &RadioButton2, &RadioButton3, &RadioButton4};
    // The design values are minimums. With a 16-pixel line the gap is 8, radioTop is max(27, 24) =
    // 27 and radioHeight is 20; with a 20-pixel line they become 30 and 24.
    const int radioTop = std::max(27, line + gap);
    const int radioHeight = std::max(20, line + 4);
    for (int i = 0; i < 4; ++i) {
        QRadioButton* b = new QRadioButton(captions[i], GroupBox1);
        // The buttons sit 76 pixels apart and are 72 wide each.
        b->setGeometry(16 + 76 * i, radioTop, 72, radioHeight);
        *buttons[i] = b;
        connect(b, &QRadioButton::toggled, this, [this, b](bool) { RadioButtonClick(b); });
    }
    // With a 16-pixel line, 27 + 20 + 8 = 55, so the design's 59 is kept.
    const int group1Height = std::max(59, radioTop + radioHeight + gap);
    GroupBox1->setGeometry(5, 6, 330, group1Height);

    GroupBox2 = new QGroupBox("Show Message", this);
    Label1 = new QLabel("Show message when the size of the being locked folder is bigger than",
                        GroupBox2);
    Label1->setWordWrap(true);
    const int labelTop = std::max(18, line + gap / 2);
    // The height comes from heightForWidth at 312 pixels, so wrapped text taller than the design's
    // 26 pixels grows the box.
    Label1->setGeometry(10, labelTop, 312, std::max(26, Label1->heightForWidth(312)));
    ComboBox1 = new QComboBox(GroupBox2);
    ComboBox1->setEditable(true);
    // Text the user types is not added as a new item, so typed text that matches no item gives
    // ItemIndex -1.
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->addItems({"100MB", "500MB", "1GB", "Skip"});
    const int comboHeight = std::max(22, ComboBox1->sizeHint().height());
    // The combo box sits below the label's bottom edge, half a gap down.
    ComboBox1->setGeometry(74, Label1->geometry().bottom() + 1 + gap / 2, 76, comboHeight);
    ComboBox1->setEditText("100MB");
    // The second box starts directly under the first, whatever height the first one grew to.
    const int group2Top = 6 + group1Height;
    const int group2Height = std::max(73, ComboBox1->geometry().bottom() + 1 + gap);
    GroupBox2->setGeometry(4, group2Top, 332, group2Height);

    const int group3Top = group2Top + group2Height + 5;
    const int comboRow = std::max(22, line + gap);
    GroupBox3 = new QGroupBox("Encryption", this);
    ComboBox2 = new QComboBox(GroupBox3);
    ComboBox2->addItems({"Traditional", "AES-256"});
    const int combo2Height = std::max(24, ComboBox2->sizeHint().height());
    ComboBox2->setGeometry(10, comboRow, 120, combo2Height);
    Button4 = new QPushButton("Recovery code...", GroupBox3);
    const int button4Height = std::max(26, Button4->sizeHint().height());
    // The button is placed one pixel higher than the combo box.
    Button4->setGeometry(180, comboRow - 1, 130, button4Height);
    const int group3Height = std::max(56, comboRow + std::max(combo2Height, button4Height) + gap);
    GroupBox3->setGeometry(4, group3Top, 332, group3Height);

    const int buttonTop = group3Top + group3Height + 5;
    Button2 = new QPushButton("OK", this);
    const int buttonHeight = std::max(25, Button2->sizeHint().height());
    Button2->setGeometry(153, buttonTop, 70, buttonHeight);
    Button3 = new QPushButton("Cancel", this);
    Button3->setGeometry(240, buttonTop, 70, buttonHeight);
    // The dialog is at least 236 pixels high and grows when the rows above need more room.
    setFixedSize(341, std::max(236, buttonTop + buttonHeight + gap));
    for (QPushButton* b : {Button2, Button3, Button4})
        b->setAutoDefault(false);
    connect(Button2, &QPushButton::clicked, this, &TFmsetting::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TFmsetting::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TFmsetting::Button4Click);
}

void TFmsetting::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The controls are loaded after the base show, and again every time the dialog is shown.
    FormActivate();
}

void TFmsetting::FormActivate() {
    const std::string view = ReadViewSetting("vsreport");
    QRadioButton* buttons[] = {RadioButton1, RadioButton2, RadioButton3, RadioButton4};
    for (int i = 0; i < 4; ++i)
        if (view == ViewNameOf(i)) buttons[i]->setChecked(true);
    const int32_t message = ReadMessageSetting();
    // A stored value from 0 to 3 selects that item; any other value selects nothing.
    ComboBox1->setCurrentIndex(message >= 0 && message <= 3 ? message : -1);
    ComboBox2->setCurrentIndex(ReadEncryptionSetting() == TArchiveEncryption::Aes256 ? 1 : 0);
}

void TFmsetting::RadioButtonClick(QRadioButton* button) {
    // toggled fires for both the button turned off and the one turned on; only the one now checked
    // sets the name.
    if (!button->isChecked()) return;
    const QRadioButton* buttons[] = {RadioButton1, RadioButton2, RadioButton3, RadioButton4};
    for (int i = 0; i < 4; ++i)
        if (buttons[i] == button) FViewName = ViewNameOf(i);
}

int TFmsetting::ItemIndex() const {
    // The match is exact and case sensitive: "1gb" gives -1 and "1GB" gives 2.
    return ComboBox1->findText(ComboBox1->currentText(),
                               Qt::MatchFixedString | Qt::MatchCaseSensitive);
}

void TFmsetting::Button2Click() {
    try {
        const TArchiveEncryption was = ReadEncryptionSetting();
        TArchiveEncryption chosen = ComboBox2->currentIndex() == 1
                                        ? TArchiveEncryption::Aes256
                                        : TArchiveEncryption::Traditional;
        // AES goes on only once the user agreed and the recovery code was shown.
        if (chosen == TArchiveEncryption::Aes256 && was != TArchiveEncryption::Aes256 &&
            (UiServices().ShowMessageBox(kMsgAesOn, "Notice", TMsgButtons::mbYesNo,
                                         TMsgIcon::miWarning) != TModalResult::mrYes ||
             !ShowRecoveryCode())) {
            chosen = TArchiveEncryption::Traditional;
            ComboBox2->setCurrentIndex(0);
        }
        // The encryption setting is written only when it changed.
        if (chosen != was) WriteEncryptionSetting(chosen);
        WriteViewAndMessage(FViewName, ItemIndex());
    } catch (const std::exception& e) {
        // The folder or the file cannot be written: say so instead of losing the choice silently.
        UiServices().ShowMessageBox(e.what(), "Notice", TMsgButtons::mbOK, TMsgIcon::miError);
    }
    // These steps also run after a failed write, so the dialog always closes on OK.
    if (MainFormActivate) MainFormActivate();
    accept();
}

void TFmsetting::Button3Click() {
    reject();
}

void TFmsetting::Button4Click() {
    ShowRecoveryCode();
}

bool TFmsetting::ShowRecoveryCode() {
    std::string reason;
    // On failure the key is empty and reason holds the cause, which the message box below shows.
    const std::optional<TArchiveKey> key = ArchiveKeyForCommand(true, reason);
    if (!key) {
        UiServices().ShowMessageBox("The archive key can not be opened: " + reason, "Notice",
                                    TMsgButtons::mbOK, TMsgIcon::miError);
        return false;
    }
    UiServices().ShowMessageBox(
        "Recovery code of your archive key:\n\n" + key->RecoveryCode() +
            "\n\nIt is the password of the folders locked with AES-256: typed with its dashes "
            "in any archiver that reads AES archives, it opens them on any machine. Keep it "
            "secret and safe.",
        "Notice", TMsgButtons::mbOK, TMsgIcon::miInformation);
    return true;
}

}  // namespace tessary

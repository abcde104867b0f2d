#include "app/SettingUnit.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "locker/ArchiveKey.h"
#include "locker/LockerSettings.h"
#include "platform/UiServices.h"

namespace tessary {
namespace {

const char* ViewNameOf(int button) {
    static const char* const kNames[] = {"vsReport", "vsIcon", "vsList", "vsSmallicon"};
    return kNames[button];
}

}  // namespace

TFmsetting::TFmsetting(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName("Fmsetting");
    setWindowTitle("Settings");
    setFixedSize(341, 236);

    GroupBox1 = new QGroupBox("View Style", this);
    GroupBox1->setGeometry(5, 6, 330, 59);
    const char* const captions[] = {"Details", "Tiles", "List", "Icons"};
    QRadioButton** buttons[] = {&RadioButton1, &RadioButton2, &RadioButton3, &RadioButton4};
    for (int i = 0; i < 4; ++i) {
        QRadioButton* b = new QRadioButton(captions[i], GroupBox1);
        b->setGeometry(16 + 76 * i, 27, 72, 20);
        *buttons[i] = b;
        connect(b, &QRadioButton::toggled, this, [this, b](bool) { RadioButtonClick(b); });
    }

    GroupBox2 = new QGroupBox("Show Message", this);
    GroupBox2->setGeometry(4, 65, 332, 73);
    Label1 = new QLabel("Show message when the size of the being locked folder is bigger than",
                        GroupBox2);
    Label1->setWordWrap(true);
    Label1->setGeometry(10, 18, 312, 26);
    ComboBox1 = new QComboBox(GroupBox2);
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->addItems({"100MB", "500MB", "1GB", "Skip"});
    ComboBox1->setGeometry(74, 44, 76, 22);
    ComboBox1->setEditText("100MB");

    GroupBox3 = new QGroupBox("Encryption", this);
    GroupBox3->setGeometry(4, 138, 332, 56);
    ComboBox2 = new QComboBox(GroupBox3);
    ComboBox2->addItems({"Traditional", "AES-256"});
    ComboBox2->setGeometry(10, 22, 120, 24);
    Button4 = new QPushButton("Recovery code...", GroupBox3);
    Button4->setGeometry(180, 21, 130, 26);

    Button2 = new QPushButton("OK", this);
    Button2->setGeometry(153, 203, 70, 25);
    Button3 = new QPushButton("Cancel", this);
    Button3->setGeometry(240, 203, 70, 25);
    for (QPushButton* b : {Button2, Button3, Button4})
        b->setAutoDefault(false);
    connect(Button2, &QPushButton::clicked, this, &TFmsetting::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TFmsetting::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TFmsetting::Button4Click);
}

void TFmsetting::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormActivate();
}

void TFmsetting::FormActivate() {
    const std::string view = ReadViewSetting("vsreport");
    QRadioButton* buttons[] = {RadioButton1, RadioButton2, RadioButton3, RadioButton4};
    for (int i = 0; i < 4; ++i)
        if (view == ViewNameOf(i)) buttons[i]->setChecked(true);
    const int32_t message = ReadMessageSetting();
    ComboBox1->setCurrentIndex(message >= 0 && message <= 3 ? message : -1);
    ComboBox2->setCurrentIndex(ReadEncryptionSetting() == TArchiveEncryption::Aes256 ? 1 : 0);
}

void TFmsetting::RadioButtonClick(QRadioButton* button) {
    if (!button->isChecked()) return;
    const QRadioButton* buttons[] = {RadioButton1, RadioButton2, RadioButton3, RadioButton4};
    for (int i = 0; i < 4; ++i)
        if (buttons[i] == button) FViewName = ViewNameOf(i);
}

int TFmsetting::ItemIndex() const {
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
        if (chosen != was) WriteEncryptionSetting(chosen);
        WriteViewAndMessage(FViewName, ItemIndex());
    } catch (const std::exception& e) {
        // The folder or the file cannot be written: say so instead of losing the choice silently.
        UiServices().ShowMessageBox(e.what(), "Notice", TMsgButtons::mbOK, TMsgIcon::miError);
    }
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

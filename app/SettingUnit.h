#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace tessary {

// The settings dialog: the main list's view style and the size above which LOCK asks first,
// loaded from and saved to setting.ini. It lives for the whole run and keeps what the user last
// chose, also after Cancel.
class TFmsetting : public QDialog {
    Q_OBJECT
  public:
    explicit TFmsetting(QWidget* parent = nullptr);

    void FormActivate();
    void RadioButtonClick(QRadioButton* button);
    void Button2Click();  // OK
    void Button3Click();  // Cancel
    void Button4Click();  // the recovery code

    // What turning AES on says before it is done.
    static constexpr const char* kMsgAesOn =
        "With AES-256, folders locked from now on open only with your master password on this "
        "machine, or with the recovery code shown next (on any machine, in any archiver that "
        "reads AES archives). Write the recovery code down and keep it safe: without your "
        "master password and without the code, those folders can never be opened again.\n\n"
        "Folders locked before keep opening as they do now.\n\nTurn AES-256 on?";

    // The main window's activation handler, run after a save.
    std::function<void()> MainFormActivate;

    QGroupBox* GroupBox1;
    QRadioButton* RadioButton1;
    QRadioButton* RadioButton2;
    QRadioButton* RadioButton3;
    QRadioButton* RadioButton4;
    QGroupBox* GroupBox2;
    QLabel* Label1;
    QComboBox* ComboBox1;
    // How locks encrypt: "Traditional" or "AES-256", and the archive key's recovery code.
    QGroupBox* GroupBox3;
    QComboBox* ComboBox2;
    QPushButton* Button4;
    QPushButton* Button2;
    QPushButton* Button3;
    std::string FViewName;

    // The combo box's item index: the item whose text the box shows, -1 for none.
    int ItemIndex() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // Shows the archive key's recovery code, the key opened (or made) with the master password;
    // false when it can not be opened (and says why).
    bool ShowRecoveryCode();
};

}  // namespace tessary

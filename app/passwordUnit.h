#pragma once

#include <QDialog>
#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tessary {

// The password dialog: sets the first master password (set mode, PasswordMode 0) or changes
// it (change mode, PasswordMode 1). The store itself is app/PasswordStore.h.
class Tfmpassword : public QDialog {
    Q_OBJECT
  public:
    explicit Tfmpassword(QWidget* parent = nullptr);

    void FormActivate();
    void Button1Click();  // OK, also Enter in Edit2 or Edit3
    void Button2Click();  // Cancel
    void FormClose();

    // Closes the main window: run when the dialog closes while PasswordOK is false.
    std::function<void()> CloseMainWindow;

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLineEdit* Edit1;
    QLineEdit* Edit2;
    QLineEdit* Edit3;
    QPushButton* Button1;
    QPushButton* Button2;

    void done(int result) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void Apply();
    void SetClientHeight(int height);
};

}  // namespace tessary

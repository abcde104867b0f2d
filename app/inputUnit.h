#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tessary {

// The password prompt: asks for the master password at start or, on the command line, before a
// locked archive is unlocked. Three tries.
class Tfminput : public QDialog {
    Q_OBJECT
  public:
    explicit Tfminput(QWidget* parent = nullptr);

    void FormActivate();
    void Button1Click();  // OK or "Unlock", also Enter in Edit1
    void Button2Click();  // Cancel

    // Command-line mode: a line above the frame names the archive that the right password
    // unlocks ("Unlock NAME: enter the master password"); the prompt grows to hold it.
    void ShowArchiveName(const std::string& archivePath);

    // The program's first command-line argument ("" in normal mode) and the unlock it runs.
    std::string CommandLineArgument;
    std::function<void(const std::string&)> UnlockFile;

    QLabel* ArchiveLabel;
    QGroupBox* GroupBox1;
    QLineEdit* Edit1;
    QPushButton* Button1;
    QPushButton* Button2;
    int FTriesLeft = 3;

  protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace tessary

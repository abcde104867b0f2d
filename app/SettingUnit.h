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
    QPushButton* Button2;
    QPushButton* Button3;
    std::string FViewName;

    // The combo box's item index: the item whose text the box shows, -1 for none.
    int ItemIndex() const;

  protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace tessary

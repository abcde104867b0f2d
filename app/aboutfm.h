#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tessary {

// The about box: the program's icon and name, product information and OK.
class Taboutform : public QDialog {
    Q_OBJECT
  public:
    explicit Taboutform(QWidget* parent = nullptr);

    QLabel* Image1;
    QLabel* Label1;
    QPlainTextEdit* Memo1;
    QPushButton* Button1;
};

}  // namespace tessary

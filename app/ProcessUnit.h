#pragma once

#include <QWidget>
#include <functional>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;

namespace tessary {

// The progress window shown while a lock or unlock runs: a small window without border icons
// with one smooth bar from 0 to 100. Its caption names the command. Below the bar, a line names
// the step the command is at, beside a Cancel button (Escape does the same). With a parent it
// is that window's dialog: it stays above it (not above every window) and opens centred on it.
class Tfmprocess : public QWidget {
    Q_OBJECT
  public:
    explicit Tfmprocess(QWidget* parent = nullptr);

    // Shows the step the command is at; the Cancel button is offered again.
    void SetPhase(const QString& text);
    // Places the window centred on its parent (on the screen without one).
    void CentreOnParent();

    // Cancel or Escape, once per step shown.
    std::function<void()> OnCancel;

    QFrame* Panel1;
    QProgressBar* ProgressBar1;
    QLabel* PhaseLabel;
    QPushButton* CancelButton;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void CancelClick();
};

}  // namespace tessary

/*
 * A small progress window. The constructor lays out a fixed-size panel holding a 0 to 100 bar, a
 * step label and a Cancel button. SetPhase shows a step and enables Cancel again. CancelClick,
 * reached from the button, from Escape or from closing the window, disables Cancel and calls
 * OnCancel, at most once for each step shown. closeEvent always ignores the close, so the user can
 * never close the window this way.
 */
#include "app/ProcessUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

namespace tessary {

Tfmprocess::Tfmprocess(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          (parent ? Qt::WindowFlags() : Qt::WindowStaysOnTopHint)) {
    setObjectName("fmprocess");
    QPalette palette = this->palette();
    // The window is painted in the palette's tooltip background colour.
    palette.setColor(QPalette::Window, palette.color(QPalette::ToolTipBase));
    setPalette(palette);
    setAutoFillBackground(true);

    // The bar as designed (410 x 36 with the bar at 5, 9), and a line below it for the step and
    // the Cancel button, spaced by the font in use.
    const int gap = fontMetrics().height() / 2;
    Panel1 = new QFrame(this);
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Raised);
    ProgressBar1 = new QProgressBar(Panel1);
    ProgressBar1->setGeometry(5, 9, 400, 15);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    CancelButton = new QPushButton("Cancel", Panel1);
    CancelButton->setAutoDefault(false);
    // The button is at least 75 by 25 and its right edge sits at x 405, in line with the end of
    // the bar (5 + 400).
    const QSize button = CancelButton->sizeHint().expandedTo(QSize(75, 25));
    CancelButton->setGeometry(405 - button.width(), 36, button.width(), button.height());
    PhaseLabel = new QLabel(Panel1);
    // The label takes the width left of the button, minus the gap: with an 80-wide button and a
    // gap of 8 it is 312 wide.
    PhaseLabel->setGeometry(5, 36, 400 - button.width() - gap, button.height());
    const int height = 36 + button.height() + gap;
    Panel1->setGeometry(0, 0, 410, height);
    setFixedSize(410, height);
    // A fixed starting place; CentreOnParent moves the window.
    move(335, 296);
    connect(CancelButton, &QPushButton::clicked, this, &Tfmprocess::CancelClick);
}

void Tfmprocess::SetPhase(const QString& text) {
    PhaseLabel->setText(text);
    CancelButton->setEnabled(true);
}

void Tfmprocess::CentreOnParent() {
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    QRect area;
    // A hidden owner's frame says nothing about where it is shown, so the screen is used instead;
    // with no screen either, the window stays where it is.
    if (owner && owner->isVisible()) {
        area = owner->frameGeometry();
    } else if (const QScreen* screen = QApplication::primaryScreen()) {
        area = screen->availableGeometry();
    } else {
        return;
    }
    move(area.center() - QPoint(width() / 2, height() / 2));
}

void Tfmprocess::CancelClick() {
    // A disabled button means a cancel was already sent for this step, so repeated clicks, Escape
    // presses or close requests do nothing more.
    if (!CancelButton->isEnabled()) return;
    CancelButton->setEnabled(false);
    PhaseLabel->setText("Cancelling...");
    if (OnCancel) OnCancel();
}

void Tfmprocess::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        CancelClick();
        return;
    }
    QWidget::keyPressEvent(event);
}

void Tfmprocess::closeEvent(QCloseEvent* event) {
    // The window goes when the command has finished; closing it asks for a cancel instead.
    if (isVisible() && CancelButton->isEnabled()) CancelClick();
    // Ignored in every case, including when no cancel was sent.
    event->ignore();
}

}  // namespace tessary

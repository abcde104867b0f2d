#include "app/ProcessUnit.h"

#include <QFrame>
#include <QProgressBar>

namespace tessary {

Tfmprocess::Tfmprocess(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint) {
    setObjectName("fmprocess");
    setFixedSize(410, 36);
    move(335, 296);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::ToolTipBase));
    setPalette(palette);
    setAutoFillBackground(true);

    Panel1 = new QFrame(this);
    Panel1->setGeometry(0, 0, 410, 36);
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Raised);
    ProgressBar1 = new QProgressBar(Panel1);
    ProgressBar1->setGeometry(5, 9, 400, 15);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
}

}  // namespace tessary

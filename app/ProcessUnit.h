#pragma once

#include <QWidget>

class QFrame;
class QProgressBar;

namespace tessary {

// The progress window shown while a lock or unlock runs: a small window without border icons,
// always on top, with one smooth bar from 0 to 100. Its caption names the command.
class Tfmprocess : public QWidget {
    Q_OBJECT
  public:
    explicit Tfmprocess(QWidget* parent = nullptr);

    QFrame* Panel1;
    QProgressBar* ProgressBar1;
};

}  // namespace tessary

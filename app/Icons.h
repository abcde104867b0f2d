#pragma once

#include <QFileIconProvider>
#include <QIcon>

namespace tessary {

// The program's own icons, drawn in code so that they show on any display, with or without an
// icon theme.
enum class TAppIcon { Lock, Unlock, Settings, Password, Quit, Program };
QIcon AppIcon(TAppIcon which);

// File and folder icons from the widget style (a file-system model's own icons come from the
// desktop's icon theme and are blank without one); locked archives get the lock.
class TShellIconProvider : public QFileIconProvider {
  public:
    QIcon icon(IconType type) const override;
    QIcon icon(const QFileInfo& info) const override;
};

}  // namespace tessary

/*
 * Draws the program's icons with QPainter in a 64 by 64 design space and packs them into QIcons
 * that hold several pixel sizes. Render scales the painter so each drawing function paints one
 * design at any size, and AppIcon calls it once for every size in a fixed list. TShellIconProvider
 * takes file and folder icons from the current widget style and gives the rendered lock icon to
 * files whose last suffix matches one of two fixed names.
 */
#include "app/Icons.h"

#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>

namespace tessary {
namespace {

// Shared colours for all drawings: outlines, fills, and the padlock's shackle.
const QColor kInk(40, 52, 72);
const QColor kGold(222, 170, 40);
const QColor kSteel(120, 130, 145);

// A padlock in a 64 x 64 box, its shackle closed or swung open.
void DrawPadlock(QPainter& p, bool open) {
    // The shackle is stroked first so that the body drawn after it covers the ends of its legs.
    p.setPen(QPen(kSteel, 7, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Closed: both legs reach into the body. Open: lifted, the right leg free.
    const qreal lift = open ? 10 : 0;
    QPainterPath shackle;
    shackle.moveTo(20, 30);
    shackle.lineTo(20, 20 - lift);
    // Starting at 180 degrees with a sweep of -180 runs over the top of the 24-wide circle from x
    // 20 to x 44. The circle's centre is at y 20 - lift, so the arc joins the left leg exactly.
    shackle.arcTo(QRectF(20, 8 - lift, 24, 24), 180, -180);
    // Open, the right leg ends at 24 - 10 = 14, above the body's top edge at 28, so it hangs free;
    // closed, it ends at 30, inside the body.
    shackle.lineTo(44, open ? 24 - lift : 30);
    p.drawPath(shackle);
    p.setPen(QPen(kInk, 2));
    p.setBrush(kGold);
    p.drawRoundedRect(QRectF(10, 28, 44, 30), 5, 5);
    p.setBrush(kInk);
    p.setPen(Qt::NoPen);
    // The keyhole is a circle with a slot below it, filled in ink without an outline.
    p.drawEllipse(QPointF(32, 40), 4.5, 4.5);
    p.drawRect(QRectF(30, 40, 4, 10));
}

// Three horizontal tracks, each with a round knob, at x 24, 42 and 30 on rows 16, 32 and 48.
void DrawSettings(QPainter& p) {
    p.setPen(QPen(kInk, 4, Qt::SolidLine, Qt::RoundCap));
    const int ys[] = {16, 32, 48};
    const int knobs[] = {24, 42, 30};
    for (int i = 0; i < 3; ++i)
        p.drawLine(10, ys[i], 54, ys[i]);
    p.setPen(QPen(kInk, 2));
    p.setBrush(kGold);
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(knobs[i], ys[i]), 7, 7);
}

void DrawKey(QPainter& p) {
    p.setPen(QPen(kInk, 2));
    p.setBrush(kGold);
    // The bow is a gold circle with a white hole set left of its centre.
    p.drawEllipse(QPointF(20, 32), 13, 13);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(16, 32), 4, 4);
    p.setBrush(kGold);
    QPainterPath blade;
    blade.addRect(QRectF(32, 28, 26, 8));
    blade.addRect(QRectF(46, 36, 5, 9));
    blade.addRect(QRectF(54, 36, 4, 7));
    // simplified() merges the blade and its two teeth into one outline, so no seams are drawn
    // where the rectangles overlap.
    p.drawPath(blade.simplified());
}

void DrawQuit(QPainter& p) {
    // Qt takes arc angles in sixteenths of a degree: the arc starts at 120 degrees and sweeps 300,
    // leaving a 60-degree gap at the top that the vertical line passes through.
    p.setPen(QPen(QColor(190, 40, 40), 6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(12, 14, 40, 40), 120 * 16, 300 * 16);
    p.drawLine(32, 8, 32, 32);
}

QPixmap Render(TAppIcon which, int size) {
    QPixmap pixmap(size, size);
    // A transparent start, so only the drawn shapes are opaque.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 64-unit design onto the pixmap: for size 16 the factor is 0.25.
    p.scale(size / 64.0, size / 64.0);
    switch (which) {
        case TAppIcon::Lock:
            DrawPadlock(p, false);
            break;
        case TAppIcon::Unlock:
            DrawPadlock(p, true);
            break;
        case TAppIcon::Settings:
            DrawSettings(p);
            break;
        case TAppIcon::Password:
            DrawKey(p);
            break;
        case TAppIcon::Quit:
            DrawQuit(p);
            break;
        case TAppIcon::Program:
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(60, 110, 170));
            p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
            // The padlock is shrunk to 0.88, so its 64-unit box becomes 56.32 units, and is
            // shifted by 4, 2 to sit on the rounded backdrop that spans 2 to 62.
            p.translate(4, 2);
            p.scale(0.88, 0.88);
            DrawPadlock(p, false);
            break;
    }
    return pixmap;
}

}  // namespace

QIcon AppIcon(TAppIcon which) {
    QIcon icon;
    // One pixmap per listed size; QIcon picks among them when it is asked for a given size.
    for (int size : {16, 24, 32, 35, 48, 64, 128})
        icon.addPixmap(Render(which, size));
    return icon;
}

QIcon TShellIconProvider::icon(IconType type) const {
    // Every icon comes from the widget style, so it shows without an icon theme; any type not
    // listed gets the plain file icon.
    QStyle* style = QApplication::style();
    switch (type) {
        case Computer:
            return style->standardIcon(QStyle::SP_ComputerIcon);
        case Desktop:
            return style->standardIcon(QStyle::SP_DesktopIcon);
        case Trashcan:
            return style->standardIcon(QStyle::SP_TrashIcon);
        case Drive:
            return style->standardIcon(QStyle::SP_DriveHDIcon);
        case Folder:
            return style->standardIcon(QStyle::SP_DirIcon);
        default:
            return style->standardIcon(QStyle::SP_FileIcon);
    }
}

QIcon TShellIconProvider::icon(const QFileInfo& info) const {
    // Rendered on the first call only and reused afterwards.
    static const QIcon lockIcon = AppIcon(TAppIcon::Lock);
    QStyle* style = QApplication::style();
    // Links are checked first, so a link to a folder shows the link icon and not the folder icon.
    if (info.isSymLink()) return style->standardIcon(QStyle::SP_FileLinkIcon);
    if (info.isDir()) return style->standardIcon(QStyle::SP_DirIcon);
    // section('.', -1) is the text after the last dot, or the whole name when there is none. The
    // contains check keeps a dotless name that equals a suffix from getting the lock.
    const QString suffix = info.fileName().section('.', -1);
    if (info.fileName().contains('.') &&
        (suffix == "DirectoryOrFileEncrypeName" || suffix == "DirectoryOrFileEncrypeName1"))
        return lockIcon;
    return style->standardIcon(QStyle::SP_FileIcon);
}

}  // namespace tessary

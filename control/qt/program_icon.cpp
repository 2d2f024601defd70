/*
 * Paints the icon in three sizes, a white letter on a rounded blue square, instead of loading an
 * image. QPixmap needs the GUI application object to exist first.
 */
#include "control/qt/program_icon.h"

#include <QPainter>
#include <QPixmap>

namespace control {

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) {
    QPixmap pixmap(size, size);
    // A new pixmap has undefined content, so the corners outside the rounded square must be
    // cleared.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
    QFont font = painter.font();
    font.setBold(true);
    // Three quarters of the edge: 12, 24 and 36 pixels.
    font.setPixelSize(size * 3 / 4);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, "Z");
    // Painting must be finished before the icon takes the pixmap.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace control

#include "app/desktop/ProgramIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace velmaro {
namespace {

// A rounded square with two arrows passing each other: bytes going both ways.
QPixmap DrawIcon(int side) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(side / 32.0, side / 32.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1F, 0x6F, 0xB2));
    painter.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
    painter.setBrush(Qt::white);
    QPainterPath right;
    right.addRect(QRectF(6, 9, 14, 4));
    right.moveTo(19, 5);
    right.lineTo(27, 11);
    right.lineTo(19, 17);
    right.closeSubpath();
    QPainterPath left;
    left.addRect(QRectF(12, 19, 14, 4));
    left.moveTo(13, 15);
    left.lineTo(5, 21);
    left.lineTo(13, 27);
    left.closeSubpath();
    painter.drawPath(right.simplified());
    painter.drawPath(left.simplified());
    return pixmap;
}

}  // namespace

QPixmap DrawProgramIcon(int side) { return DrawIcon(side); }

QIcon ProgramIcon() {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(DrawIcon(side));
    return icon;
}

}  // namespace velmaro

#include "app/desktop/ProgramIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QPolygonF>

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
    // Each arrow is one outline, its bar running into its head. Drawn as a bar
    // and a head that overlap, the overlap cancels out under the odd-even fill
    // of a path and a stripe of blue cuts through the arrow.
    const QPolygonF right({{6, 9}, {19, 9}, {19, 5}, {27, 11}, {19, 17}, {19, 13}, {6, 13}});
    const QPolygonF left({{26, 19}, {13, 19}, {13, 15}, {5, 21}, {13, 27}, {13, 23}, {26, 23}});
    painter.drawPolygon(right);
    painter.drawPolygon(left);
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

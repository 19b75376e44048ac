#pragma once
// The form is laid out in dialog units. Their base is the classic dialog font's
// average character cell, 6 x 13 pixels per 4 x 8 units at 96 DPI (1.5 pixels
// across and 1.625 down per unit), scaled by the screen's logical DPI, so the
// layout keeps its proportions whatever font draws the captions.
#include <QRect>
#include <QSize>

namespace velmaro {

class DialogUnits {
public:
    explicit DialogUnits(qreal logicalDpiX = 96, qreal logicalDpiY = 96);

    int X(int units) const;
    int Y(int units) const;
    // Each edge is rounded on its own, so controls that meet in dialog units
    // meet in pixels too.
    QRect Rect(int x, int y, int width, int height) const;
    QSize Size(int width, int height) const;

private:
    qreal m_pixelsPerUnitX;
    qreal m_pixelsPerUnitY;
};

}  // namespace velmaro

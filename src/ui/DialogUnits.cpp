/*
 * Turns dialog units into pixels with a factor per axis, fixed at construction; Rect rounds each
 * edge on its own and takes width and height from the rounded edges.
 */
#include "ui/DialogUnits.h"

#include <QtMath>

namespace velmaro {

DialogUnits::DialogUnits(qreal logicalDpiX, qreal logicalDpiY)
    : m_pixelsPerUnitX(6.0 / 4.0 * logicalDpiX / 96.0),
      m_pixelsPerUnitY(13.0 / 8.0 * logicalDpiY / 96.0) {}

int DialogUnits::X(int units) const { return qRound(units * m_pixelsPerUnitX); }

int DialogUnits::Y(int units) const { return qRound(units * m_pixelsPerUnitY); }

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    const int left = X(x);
    const int top = Y(y);
    // At 96 DPI, x=1 and width=1 give left X(1)=2, right X(2)=3, so width 1.
    return QRect(left, top, X(x + width) - left, Y(y + height) - top);
}

QSize DialogUnits::Size(int width, int height) const { return QSize(X(width), Y(height)); }

}  // namespace velmaro

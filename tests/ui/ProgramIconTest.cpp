// The program's icon: two white arrows on a blue rounded square, at every size
// the window, the notification area and the package's icon files use.
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QtTest>

#include "app/desktop/ProgramIcon.h"

using namespace velmaro;

class ProgramIconTest : public QObject {
    Q_OBJECT
private slots:
    void arrowsAreWholeFromTailToTip_data();
    void arrowsAreWholeFromTailToTip();
};

void ProgramIconTest::arrowsAreWholeFromTailToTip_data() {
    QTest::addColumn<int>("side");
    for (const int side : {16, 32, 64, 256}) QTest::addRow("%d px", side) << side;
}

// Along each arrow's middle line, on the drawing's 32-unit grid: the bar runs
// into the head, so every point from tail to tip is white. Where the bar and
// the head overlap, a fill that cancels the overlap shows the blue through.
void ProgramIconTest::arrowsAreWholeFromTailToTip() {
    QFETCH(int, side);
    const QImage image = DrawProgramIcon(side).toImage();
    QCOMPARE(image.width(), side);
    const double scale = side / 32.0;
    auto at = [&](double x, double y) {
        return image.pixelColor(qFloor(x * scale), qFloor(y * scale));
    };
    auto isWhite = [](const QColor& c) {
        return c.red() > 230 && c.green() > 230 && c.blue() > 230 && c.alpha() > 230;
    };
    for (double x = 8; x <= 23; x += 0.5) {
        QVERIFY2(isWhite(at(x, 11)), qPrintable(QStringLiteral("right arrow at x=%1").arg(x)));
        QVERIFY2(isWhite(at(x, 21)), qPrintable(QStringLiteral("left arrow at x=%1").arg(x)));
    }
    // Between the arrows and around them, the blue square (to a rounding step:
    // pixmaps keep premultiplied colours).
    auto isBlue = [](const QColor& c) {
        return qAbs(c.red() - 0x1F) <= 2 && qAbs(c.green() - 0x6F) <= 2 &&
               qAbs(c.blue() - 0xB2) <= 2 && c.alpha() > 250;
    };
    QVERIFY2(isBlue(at(16, 16)), qPrintable(at(16, 16).name(QColor::HexArgb)));
    QVERIFY2(isBlue(at(4, 27)), qPrintable(at(4, 27).name(QColor::HexArgb)));
}

QTEST_MAIN(ProgramIconTest)
#include "ProgramIconTest.moc"

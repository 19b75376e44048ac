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
    // Between the arrows and around them, the blue square.
    const QColor between = at(16, 16), corner = at(3, 28);
    QCOMPARE(between.name(), QStringLiteral("#1f6fb2"));
    QCOMPARE(corner.name(), QStringLiteral("#1f6fb2"));
}

QTEST_MAIN(ProgramIconTest)
#include "ProgramIconTest.moc"

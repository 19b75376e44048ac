// The notification-area icon on a real X server (Xvfb, started around this
// test): first without a notification area, then with trayer's, which this
// test starts itself. The icon's clicks go to Qt's own icon window.
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "UiTestSupport.h"
#include "app/desktop/MainFrame.h"
#include "app/desktop/VelmaroApp.h"

using namespace velmaro;
using namespace velmaro::test;

namespace {

// Qt's window for the icon inside the notification area, while it is shown.
QWidget* IconWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QSystemTrayIconSys") && widget->isVisible()) return widget;
    }
    return nullptr;
}

int IconWindowCount() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        count += widget->inherits("QSystemTrayIconSys") && widget->isVisible();
    }
    return count;
}

// The texts of the balloon shown beside the icon, if one is up.
QStringList BalloonTexts() {
    QStringList texts;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->inherits("QBalloonTip") || !widget->isVisible()) continue;
        for (const QLabel* label : widget->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) texts << label->text();
        }
    }
    return texts;
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT
private slots:
    void withoutANotificationAreaMinimizeMinimizes();
    void startNotificationArea();
    void minimizeHidesBehindTheIconWhileRelayingGoesOn();
    void closingTheWindowRemovesTheIcon();
    void exitFromTheIconMenu();
    void cleanupTestCase();

private:
    std::unique_ptr<CVelmaroApp> StartProgram();
    bool Minimize(CMainFrame* frame);

    int m_argc = 1;
    char m_name[8] = "velmaro";
    char* m_argv[2] = {m_name, nullptr};
    QProcess m_trayer;
};

std::unique_ptr<CVelmaroApp> TrayTest::StartProgram() {
    auto app = std::make_unique<CVelmaroApp>(m_argc, m_argv);
    const int32_t started = StartOnLoopback(*app);
    if (started != 1 || !QTest::qWaitForWindowExposed(app->MainFrame())) return nullptr;
    return app;
}

bool TrayTest::Minimize(CMainFrame* frame) {
    frame->showMinimized();
    return QTest::qWaitFor([frame] { return !frame->isVisible(); }, kWaitMs);
}

void TrayTest::withoutANotificationAreaMinimizeMinimizes() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    MessageRecorder messages;
    auto app = StartProgram();
    QVERIFY(app != nullptr);
    CMainFrame* frame = app->MainFrame();
    frame->showMinimized();
    QTRY_VERIFY_WITH_TIMEOUT(frame->isMinimized(), kWaitMs);
    QCoreApplication::processEvents();
    // Still a window of the desktop, only minimized: hidden without an icon,
    // it could never come back.
    QVERIFY(frame->isVisible());
    QVERIFY(frame->TrayIcon() == nullptr);
    QCOMPARE(IconWindowCount(), 0);
}

void TrayTest::startNotificationArea() {
    m_trayer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                              "--height", "24", "--transparent", "false", "--SetDockType", "true"});
    QVERIFY2(m_trayer.waitForStarted(kWaitMs), qPrintable(m_trayer.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), kWaitMs);
}

void TrayTest::minimizeHidesBehindTheIconWhileRelayingGoesOn() {
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    MessageRecorder messages;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    auto app = StartProgram();
    QVERIFY(app != nullptr);
    CMainFrame* frame = app->MainFrame();
    CVelmaroView& view = *app->View();
    OpenBothSides(view, terminal, peer);
    QCOMPARE(app->Document()->m_netOpen.load(), uint8_t{1});

    QVERIFY(Minimize(frame));
    QVERIFY(!frame->isMinimized());
    QVERIFY(frame->TrayIcon() != nullptr);
    QCOMPARE(frame->TrayIcon()->toolTip(), QString("Velmaro"));
    QTRY_VERIFY_WITH_TIMEOUT(IconWindow() != nullptr, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(
        BalloonTexts(), QStringList({"Korvessa", QString::fromUtf8("串口网络数据透明传输工具")}),
        kWaitMs);

    // Hidden, the program relays both ways and keeps its panes up to date.
    QVERIFY(terminal.Type("to the network"));
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += peer.Receive(0)) == "to the network", kWaitMs);
    QVERIFY(peer.SendTo(view.GetLocalPort(), "to the port"));
    QCOMPARE(terminal.Read(11), QByteArray("to the port"));
    QTRY_COMPARE_WITH_TIMEOUT(view.ControlAs<QLineEdit>(1046)->text(), QString("11"), kWaitMs);
    QVERIFY(!frame->isVisible());

    // A left click on the icon brings the window back, as it was; the icon stays.
    QTest::mouseClick(IconWindow(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(frame->isVisible(), kWaitMs);
    QVERIFY(!frame->isMinimized());
    QVERIFY(QTest::qWaitForWindowActive(frame));
    QCOMPARE(frame->size(), view.sizeHint());
    QCOMPARE(IconWindowCount(), 1);
    // Minimized again: hidden again, still one icon.
    QVERIFY(Minimize(frame));
    QCOMPARE(IconWindowCount(), 1);
    QVERIFY(messages.Texts().isEmpty());
}

void TrayTest::closingTheWindowRemovesTheIcon() {
    auto app = StartProgram();
    QVERIFY(app != nullptr);
    CMainFrame* frame = app->MainFrame();
    QVERIFY(Minimize(frame));
    QTRY_VERIFY_WITH_TIMEOUT(IconWindow() != nullptr, kWaitMs);
    QTest::mouseClick(IconWindow(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(frame->isVisible(), kWaitMs);
    frame->close();
    QCOMPARE(IconWindowCount(), 0);
    QVERIFY(!frame->TrayIcon()->isVisible());
}

void TrayTest::exitFromTheIconMenu() {
    auto app = StartProgram();
    QVERIFY(app != nullptr);
    CMainFrame* frame = app->MainFrame();
    QVERIFY(Minimize(frame));
    QTRY_VERIFY_WITH_TIMEOUT(IconWindow() != nullptr, kWaitMs);
    // While the program runs: a right click pops up the icon's menu, and a
    // click on "退出" ends the program.
    QString chosen;
    QTimer user;
    user.setSingleShot(true);
    connect(&user, &QTimer::timeout, [&] {
        QTest::mouseClick(IconWindow(), Qt::RightButton);
        QMenu* menu = frame->TrayMenu();
        if (!QTest::qWaitFor([menu] { return menu->isVisible(); }, kWaitMs)) return;
        QAction* exit = menu->actions().back();
        chosen = exit->text();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(exit).center());
    });
    user.start(0);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(2 * kWaitMs);
    QCOMPARE(app->Run(), 0);
    QCOMPARE(chosen, QString::fromUtf8("退出"));
    QCOMPARE(IconWindowCount(), 0);
    QVERIFY(!frame->isVisible());
}

void TrayTest::cleanupTestCase() {
    if (m_trayer.state() == QProcess::NotRunning) return;
    m_trayer.terminate();
    if (!m_trayer.waitForFinished(kWaitMs)) {
        m_trayer.kill();
        m_trayer.waitForFinished(kWaitMs);
    }
}

QTEST_MAIN(TrayTest)
#include "TrayTest.moc"

// The notification-area icon on a real X server (Xvfb, started around this
// test), once without a window manager and once under openbox: first without
// a notification area, then with trayer's, which this test starts itself.
// What the user sees is read from the X server itself (map state, stacking,
// input focus, the window's pixels), not from Qt's flags. The left click on
// the icon is a real pointer click (xdotool); the right one goes to Qt's own
// icon window.
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>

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

xcb_connection_t* XConnection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_window_t RootWindow() {
    return xcb_setup_roots_iterator(xcb_get_setup(XConnection())).data->root;
}

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> Owned(Reply* reply) {
    return {reply, &std::free};
}

// XCB_MAP_STATE_UNMAPPED, _UNVIEWABLE (mapped, in an unmapped parent) or
// _VIEWABLE, as the X server has the window now; -1 when it is gone.
int MapState(WId window) {
    auto reply = Owned(xcb_get_window_attributes_reply(
        XConnection(), xcb_get_window_attributes(XConnection(), window), nullptr));
    return reply ? reply->map_state : -1;
}

xcb_atom_t Atom(const char* name) {
    auto reply = Owned(xcb_intern_atom_reply(
        XConnection(), xcb_intern_atom(XConnection(), 0, std::strlen(name), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The window that a window manager set up on the root as its own, if one runs.
bool WindowManagerRuns() {
    auto reply = Owned(xcb_get_property_reply(
        XConnection(),
        xcb_get_property(XConnection(), 0, RootWindow(), Atom("_NET_SUPPORTING_WM_CHECK"),
                         XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    return reply && xcb_get_property_value_length(reply.get()) == 4;
}

// The root's child that holds the window: the window manager's frame around
// it, or the window itself without one.
xcb_window_t TopLevelOf(WId window) {
    xcb_window_t current = static_cast<xcb_window_t>(window);
    for (int depth = 0; depth < 16; ++depth) {
        auto tree = Owned(
            xcb_query_tree_reply(XConnection(), xcb_query_tree(XConnection(), current), nullptr));
        if (!tree || tree->parent == tree->root) break;
        current = tree->parent;
    }
    return current;
}

// Where the window lies among the root's children, bottom first; -1: not there.
int StackingIndex(WId window) {
    const xcb_window_t top = TopLevelOf(window);
    auto tree = Owned(
        xcb_query_tree_reply(XConnection(), xcb_query_tree(XConnection(), RootWindow()), nullptr));
    if (!tree) return -1;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (children[i] == top) return i;
    }
    return -1;
}

WId InputFocus() {
    auto reply = Owned(
        xcb_get_input_focus_reply(XConnection(), xcb_get_input_focus(XConnection()), nullptr));
    return reply ? reply->focus : 0;
}

// The share of the window's pixels, as the X server shows them, that have the
// colour given: an unpainted window shows none of the form's background.
double ShareOfColour(QWidget* widget, QColor colour) {
    const auto window = static_cast<xcb_window_t>(widget->winId());
    auto geometry = Owned(
        xcb_get_geometry_reply(XConnection(), xcb_get_geometry(XConnection(), window), nullptr));
    if (!geometry || geometry->depth != 24) return 0;
    auto image =
        Owned(xcb_get_image_reply(XConnection(),
                                  xcb_get_image(XConnection(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0,
                                                0, geometry->width, geometry->height, ~0u),
                                  nullptr));
    if (!image) return 0;
    // Depth 24 comes as 32 bits a pixel, in the server's (little-endian) order.
    const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get()));
    const int count = xcb_get_image_data_length(image.get()) / 4;
    const uint32_t wanted = colour.rgb() & 0xFFFFFF;
    int same = 0;
    for (int i = 0; i < count; ++i) same += (pixels[i] & 0xFFFFFF) == wanted;
    return count > 0 ? double(same) / count : 0;
}

// A real left click of the pointer in the middle of the widget's X window.
bool ClickWithThePointer(QWidget* widget) {
    const auto window = static_cast<xcb_window_t>(widget->winId());
    auto geometry = Owned(
        xcb_get_geometry_reply(XConnection(), xcb_get_geometry(XConnection(), window), nullptr));
    if (!geometry) return false;
    auto onRoot = Owned(xcb_translate_coordinates_reply(
        XConnection(),
        xcb_translate_coordinates(XConnection(), window, RootWindow(), geometry->width / 2,
                                  geometry->height / 2),
        nullptr));
    if (!onRoot) return false;
    return QProcess::execute("xdotool", {"mousemove", "--sync", QString::number(onRoot->dst_x),
                                         QString::number(onRoot->dst_y), "click", "1"}) == 0;
}

// The actions the window manager offers for the window (_NET_WM_ALLOWED_ACTIONS).
QList<xcb_atom_t> AllowedActions(WId window) {
    auto reply = Owned(xcb_get_property_reply(
        XConnection(),
        xcb_get_property(XConnection(), 0, static_cast<xcb_window_t>(window),
                         Atom("_NET_WM_ALLOWED_ACTIONS"), XCB_ATOM_ATOM, 0, 64),
        nullptr));
    QList<xcb_atom_t> actions;
    if (!reply) return actions;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i) actions << atoms[i];
    return actions;
}

// Where the window's contents lie on the screen, as the X server has them.
QPoint PlaceOnScreen(WId window) {
    auto onRoot = Owned(xcb_translate_coordinates_reply(
        XConnection(),
        xcb_translate_coordinates(XConnection(), static_cast<xcb_window_t>(window), RootWindow(), 0,
                                  0),
        nullptr));
    return onRoot ? QPoint(onRoot->dst_x, onRoot->dst_y) : QPoint(-1, -1);
}

// What the user sees of the window while it is behind the icon: nothing.
bool StaysUnmapped(CMainFrame* frame) {
    // The window manager maps a window asked for only after a while: give it time.
    QTest::qWait(300);
    return !frame->isVisible() && MapState(frame->winId()) == XCB_MAP_STATE_UNMAPPED;
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void withoutANotificationAreaMinimizeMinimizes();
    void startNotificationArea();
    void minimizeHidesBehindTheIconWhileRelayingGoesOn();
    void fixedSizeOffersNoMaximize();
    void comesBackFromTheIconWhereItWas();
    void closingTheWindowRemovesTheIcon();
    void traceFromTheIconMenu();
    void exitFromTheIconMenu();
    void cleanupTestCase();

private:
    std::unique_ptr<CVelmaroApp> StartProgram();
    bool Minimize(CMainFrame* frame);
    // Pops up the icon's menu with a right click and clicks its entry named
    // `caption`; false when the menu or the entry does not come.
    bool ChooseFromTheIconMenu(CMainFrame* frame, const QString& caption);

    int m_argc = 1;
    char m_name[8] = "velmaro";
    char* m_argv[2] = {m_name, nullptr};
    QProcess m_trayer;
    bool m_windowManager = false;
};

void TrayTest::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    // scripts/with-xvfb.sh names the window manager it started: one must run then.
    m_windowManager = !qEnvironmentVariableIsEmpty("VELMARO_WINDOW_MANAGER");
    QCOMPARE(WindowManagerRuns(), m_windowManager);
    qInfo("window manager: %s",
          m_windowManager ? qPrintable(qEnvironmentVariable("VELMARO_WINDOW_MANAGER")) : "none");
}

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
    // A window manager iconifies it (without one, nobody does).
    if (m_windowManager) {
        QTRY_COMPARE_WITH_TIMEOUT(MapState(frame->winId()), int(XCB_MAP_STATE_UNMAPPED), kWaitMs);
    }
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
    QVERIFY(StaysUnmapped(frame));
    QVERIFY(frame->TrayIcon() != nullptr);
    QCOMPARE(frame->TrayIcon()->toolTip(), QString("Velmaro"));
    QTRY_VERIFY_WITH_TIMEOUT(IconWindow() != nullptr, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(
        BalloonTexts(), QStringList({"Korvessa", QString::fromUtf8("串口网络数据透明传输工具")}),
        kWaitMs);

    // Hidden, the program relays both ways and keeps its panes up to date.
    QVERIFY(Type(terminal, "to the network"));
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += peer.Receive(0)) == "to the network", kWaitMs);
    QVERIFY(peer.SendTo(app->Document()->m_net.GetLocalPort(), "to the port"));
    QCOMPARE(ReadPort(terminal, 11), QByteArray("to the port"));
    QTRY_COMPARE_WITH_TIMEOUT(view.ControlAs<QLineEdit>(control::kNetRxCounter)->text(),
                              QString("11"), kWaitMs);
    QVERIFY(StaysUnmapped(frame));

    // Another window takes the place meanwhile.
    QWidget other;
    other.setGeometry(frame->geometry());
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));

    // A left click on the icon brings the window back as it was: mapped,
    // painted, above the other window and active. The icon stays.
    QVERIFY(ClickWithThePointer(IconWindow()));
    QTRY_VERIFY_WITH_TIMEOUT(frame->isVisible(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(MapState(frame->winId()), int(XCB_MAP_STATE_VIEWABLE), kWaitMs);
    QVERIFY(!frame->isMinimized());
    const QColor background = view.palette().color(QPalette::Window);
    QTRY_VERIFY_WITH_TIMEOUT(ShareOfColour(frame, background) > 0.3, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(StackingIndex(frame->winId()) > StackingIndex(other.winId()), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(InputFocus(), frame->winId(), kWaitMs);
    QVERIFY(QTest::qWaitForWindowActive(frame));
    QCOMPARE(frame->size(), view.sizeHint());
    QCOMPARE(IconWindowCount(), 1);
    // Minimized again: hidden again, still one icon.
    QVERIFY(Minimize(frame));
    QVERIFY(StaysUnmapped(frame));
    QCOMPARE(IconWindowCount(), 1);
    QVERIFY(QTest::qWaitFor([] { return IconWindow() != nullptr; }, kWaitMs));
    QVERIFY(ClickWithThePointer(IconWindow()));
    QTRY_COMPARE_WITH_TIMEOUT(MapState(frame->winId()), int(XCB_MAP_STATE_VIEWABLE), kWaitMs);
    QVERIFY(messages.Texts().isEmpty());
}

void TrayTest::fixedSizeOffersNoMaximize() {
    if (!m_windowManager) QSKIP("only a window manager offers or refuses a maximize");
    auto app = StartProgram();
    QVERIFY(app != nullptr);
    CMainFrame* frame = app->MainFrame();
    const WId window = frame->winId();
    QTRY_VERIFY_WITH_TIMEOUT(AllowedActions(window).contains(Atom("_NET_WM_ACTION_CLOSE")),
                             kWaitMs);
    const QList<xcb_atom_t> actions = AllowedActions(window);
    QVERIFY(actions.contains(Atom("_NET_WM_ACTION_MINIMIZE")));
    for (const char* refused : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT",
                                "_NET_WM_ACTION_RESIZE"}) {
        QVERIFY2(!actions.contains(Atom(refused)), refused);
    }
}

void TrayTest::comesBackFromTheIconWhereItWas() {
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    MessageRecorder messages;
    auto app = StartProgram();
    QVERIFY(app != nullptr);
    CMainFrame* frame = app->MainFrame();
    // The window manager may still be placing the new window: wait until it
    // stays put.
    QPoint before = PlaceOnScreen(frame->winId());
    QVERIFY(QTest::qWaitFor(
        [&] {
            QTest::qWait(200);
            const QPoint now = PlaceOnScreen(frame->winId());
            const bool settled = now == before;
            before = now;
            return settled;
        },
        kWaitMs));
    // Twice: the first return from the icon is the one that used to move it.
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(Minimize(frame));
        QVERIFY(StaysUnmapped(frame));
        QTRY_VERIFY_WITH_TIMEOUT(IconWindow() != nullptr, kWaitMs);
        // Away first: xdotool's --sync waits for a move, and the pointer
        // still rests on the icon from the round before.
        QCOMPARE(QProcess::execute("xdotool", {"mousemove", "0", "0"}), 0);
        QVERIFY(ClickWithThePointer(IconWindow()));
        QTRY_COMPARE_WITH_TIMEOUT(MapState(frame->winId()), int(XCB_MAP_STATE_VIEWABLE), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(InputFocus(), frame->winId(), kWaitMs);
        // Give a late move by the window manager its chance to show.
        QTest::qWait(300);
        QVERIFY2(PlaceOnScreen(frame->winId()) == before,
                 qPrintable(QStringLiteral("round %1: at %2,%3, was at %4,%5")
                                .arg(round)
                                .arg(PlaceOnScreen(frame->winId()).x())
                                .arg(PlaceOnScreen(frame->winId()).y())
                                .arg(before.x())
                                .arg(before.y())));
    }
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

bool TrayTest::ChooseFromTheIconMenu(CMainFrame* frame, const QString& caption) {
    QWidget* icon = IconWindow();
    if (icon == nullptr) return false;
    QTest::mouseClick(icon, Qt::RightButton);
    QMenu* menu = frame->TrayMenu();
    if (!QTest::qWaitFor([menu] { return menu->isVisible(); }, kWaitMs)) return false;
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == caption) chosen = action;
    }
    if (chosen == nullptr) {
        menu->hide();
        return false;
    }
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
    return QTest::qWaitFor([menu] { return !menu->isVisible(); }, kWaitMs);
}

void TrayTest::traceFromTheIconMenu() {
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    MessageRecorder messages;
    QTemporaryDir folder;
    const QString file = folder.filePath("tray.trace");
    FileChooserRecorder chooser({file});
    auto app = StartProgram();
    QVERIFY(app != nullptr);
    CMainFrame* frame = app->MainFrame();
    QVERIFY(Minimize(frame));
    QTRY_VERIFY_WITH_TIMEOUT(IconWindow() != nullptr, kWaitMs);

    // Hidden in the tray, the window's trace starts and stops from the icon.
    QVERIFY(ChooseFromTheIconMenu(frame, QString::fromUtf8("保存收发记录…")));
    QCOMPARE(chooser.Questions().size(), size_t{1});
    QVERIFY(app->Document()->m_trace.IsRunning());
    QVERIFY(ChooseFromTheIconMenu(frame, QString::fromUtf8("停止收发记录")));
    QVERIFY(!app->Document()->m_trace.IsRunning());
    const QByteArray traced = FileBytes(file);
    QVERIFY2(traced.contains(" trace started\n") && traced.endsWith(" trace stopped\n"),
             traced.constData());
    QVERIFY(StaysUnmapped(frame));
    QVERIFY(messages.Texts().isEmpty());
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
        // Found by its caption: the packing entries follow it in the menu.
        QAction* exit = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->text() == QString::fromUtf8("退出")) exit = action;
        }
        if (exit == nullptr) return;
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

// What the window says while a side is not working, and the TCP client's
// first connect, which runs in the background: a server that goes away and
// comes back, an adapter pulled and plugged back, a connect that is never
// answered while the window goes on working, and its cancelling.
#include <QLabel>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include "MainWindowFixture.h"
#include "SilentListener.h"
#include "UiTestSupport.h"
#include "app/desktop/MainFrame.h"
#include "ui/StateLine.h"

using namespace velmaro;
using namespace velmaro::test;
using namespace velmaro::control;

namespace {

const QString kDescription = QString::fromUtf8(text::kDescription);
const QString kSerialGone = QString::fromUtf8(text::kSerialGoneLine);
const QRegularExpression kLinkDown(
    QString::fromUtf8("^连接已断开，(\\d+ 秒后重连|正在重新连接…)$"));

// A TCP socket on 127.0.0.1:`port` (0: any) with SO_REUSEADDR, so a server
// can come back on the port it had; listening, or only holding the port
// while the server is away (connects are refused, and no other test that
// runs meanwhile can take it).
int BindTo(int port, bool listening) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = LoopbackSocket::Address(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        (listening && listen(fd, 4) < 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int ListenOn(int port) { return BindTo(port, true); }

int PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Accepts one connection, bounded; -1 when none came.
int AcceptOne(int listener) {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, kWaitMs) <= 0) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The main window, with what the link-state tests read and do.
struct Frame : MainWindowFixture {
    QString StateLine() const { return Get<QLabel>(kStateLine)->text(); }
    QString LinkCaption() const { return Get<QAbstractButton>(kLinkButton)->text(); }
    // A TCP client from a port the system picks to 127.0.0.1:`port`.
    void StartClient(int port) const {
        auto* protocols = Get<QComboBox>(kProtocolList);
        protocols->setCurrentIndex(protocols->findText(QStringLiteral("TCP Client")));
        emit protocols->activated(protocols->currentIndex());
        Get<QLineEdit>(kLocalPortBox)->setText(QStringLiteral("0"));
        Get<QLineEdit>(kTargetPortBox)->setText(QString::number(port));
        Get<QAbstractButton>(kLinkButton)->click();
    }
};

}  // namespace

class LinkStateTest : public QObject {
    Q_OBJECT
private slots:
    void stateLineWording_data();
    void stateLineWording();
    void stripSaysWhatTheLinkDoes_data();
    void stripSaysWhatTheLinkDoes();
    void reconnectNowCutsTheWaitShort();
    void sidesThatGoAndComeBackShowInTheStripAndTheTooltip();
    void connectNeverAnsweredLeavesTheWindowWorkingAndCanBeCancelled();
};

void LinkStateTest::stateLineWording_data() {
    QTest::addColumn<bool>("serialGone");
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("retryInMs");
    QTest::addColumn<QString>("expected");
    const auto phase = [](LinkPhase p) { return static_cast<int>(p); };
    const QString down3 = QString::fromUtf8("连接已断开，3 秒后重连");
    QTest::newRow("all well") << false << phase(LinkPhase::Connected) << 0 << QString();
    QTest::newRow("no link started") << false << phase(LinkPhase::Stopped) << 0 << QString();
    QTest::newRow("serial gone") << true << phase(LinkPhase::Connected) << 0 << kSerialGone;
    QTest::newRow("countdown rounds up")
        << false << phase(LinkPhase::Reconnecting) << 2100 << down3;
    QTest::newRow("last second reads 1") << false << phase(LinkPhase::Reconnecting) << 0
                                         << QString::fromUtf8("连接已断开，1 秒后重连");
    QTest::newRow("connecting again") << false << phase(LinkPhase::Connecting) << 0
                                      << QString::fromUtf8("连接已断开，正在重新连接…");
    QTest::newRow("both sides") << true << phase(LinkPhase::Reconnecting) << 3000
                                << kSerialGone + QString::fromUtf8("；") + down3;
}

void LinkStateTest::stateLineWording() {
    QFETCH(bool, serialGone);
    QFETCH(int, phase);
    QFETCH(int, retryInMs);
    QFETCH(QString, expected);
    const Deadline now = std::chrono::steady_clock::now();
    NetLinkState link;
    link.phase = static_cast<LinkPhase>(phase);
    link.retryAt = now + std::chrono::milliseconds(retryInMs);
    QCOMPARE(StateLineText(serialGone, link, now), expected);
}

void LinkStateTest::stripSaysWhatTheLinkDoes_data() {
    QTest::addColumn<bool>("serialGone");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("clients");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("down");
    QTest::addColumn<bool>("reconnectNow");
    const auto phase = [](LinkPhase p) { return static_cast<int>(p); };
    const int connected = phase(LinkPhase::Connected);
    const QString gone = kSerialGone + QString::fromUtf8("；");
    QTest::newRow("nothing runs") << false << 0 << phase(LinkPhase::Stopped) << 0 << QString()
                                  << false << false;
    QTest::newRow("server listening")
        << false << int(ProtocolTcpServer) << connected << 0
        << QString::fromUtf8("正在监听 0.0.0.0:3000") << false << false;
    QTest::newRow("server with its client")
        << false << int(ProtocolTcpServer) << connected << 1
        << QString::fromUtf8("客户端 192.0.2.7:48430 已连接") << false << false;
    QTest::newRow("server with three clients")
        << false << int(ProtocolTcpServer) << connected << 3
        << QString::fromUtf8("3 个客户端已连接（监听 0.0.0.0:3000）") << false << false;
    QTest::newRow("RFC 2217 server listening")
        << false << int(ProtocolRfc2217Server) << connected << 0
        << QString::fromUtf8("正在监听 0.0.0.0:3000") << false << false;
    QTest::newRow("client connected")
        << false << int(ProtocolTcpClient) << connected << 0
        << QString::fromUtf8("已连接到 192.0.2.7:48430") << false << false;
    QTest::newRow("client reconnecting")
        << false << int(ProtocolTcpClient) << phase(LinkPhase::Reconnecting) << 0
        << QString::fromUtf8("连接已断开，2 秒后重连") << true << true;
    QTest::newRow("client connecting again")
        << false << int(ProtocolTcpClient) << phase(LinkPhase::Connecting) << 0
        << QString::fromUtf8("连接已断开，正在重新连接…") << true << false;
    QTest::newRow("udp") << false << int(ProtocolUdp) << connected << 0
                         << QString::fromUtf8("UDP 0.0.0.0:3000 ⇄ 192.0.2.7:48430") << false
                         << false;
    QTest::newRow("port gone, link working")
        << true << int(ProtocolTcpClient) << connected << 0
        << gone + QString::fromUtf8("已连接到 192.0.2.7:48430") << true << false;
    QTest::newRow("port gone, no link")
        << true << 0 << phase(LinkPhase::Stopped) << 0 << kSerialGone << true << false;
}

void LinkStateTest::stripSaysWhatTheLinkDoes() {
    QFETCH(bool, serialGone);
    QFETCH(int, protocol);
    QFETCH(int, phase);
    QFETCH(int, clients);
    QFETCH(QString, expected);
    QFETCH(bool, down);
    QFETCH(bool, reconnectNow);
    const Deadline now = std::chrono::steady_clock::now();
    LinkActivity link;
    link.protocol = protocol;
    link.state.phase = static_cast<LinkPhase>(phase);
    link.state.retryAt = now + std::chrono::milliseconds(1500);
    link.local = "0.0.0.0:3000";
    link.peer = "192.0.2.7:48430";
    link.clients = clients;
    const StateStrip strip = StateStripText(serialGone, link, now);
    QCOMPARE(strip.text, expected);
    QCOMPARE(strip.sideDown, down);
    QCOMPARE(strip.canReconnectNow, reconnectNow);
}

void LinkStateTest::sidesThatGoAndComeBackShowInTheStripAndTheTooltip() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString link = folder.filePath(QStringLiteral("usb-adapter"));
    auto terminal = std::make_unique<PseudoTerminal>();
    QVERIFY(QFile::link(PortPath(*terminal), link));
    int listener = ListenOn(0);
    QVERIFY(listener >= 0);
    const int serverPort = PortOf(listener);

    Frame window;
    window.frame->show();
    // The icon exists once the window went into the notification area.
    window.frame->MinimizeToTray();
    QSystemTrayIcon* icon = window.frame->TrayIcon();
    QVERIFY(icon != nullptr);
    const QString title = icon->toolTip();
    window.Get<QComboBox>(kPortList)->setEditText(link);
    window.Get<QAbstractButton>(kSerialButton)->click();
    window.StartClient(serverPort);
    int peer = AcceptOne(listener);
    QVERIFY(peer >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(window.LinkCaption(), QString::fromUtf8(text::kStopLink), kWaitMs);
    const QString connected = QString::fromUtf8("已连接到 127.0.0.1:%1").arg(serverPort);
    QTRY_COMPARE_WITH_TIMEOUT(window.StateLine(), connected, kWaitMs);
    QVERIFY(!window.frame->View().IsStripShowingSideDown());

    // The server goes away: a countdown, in the strip and on the icon.
    close(peer);
    close(listener);
    const int held = BindTo(serverPort, false);
    QVERIFY(held >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(kLinkDown.match(window.StateLine()).hasMatch(), kWaitMs);
    QVERIFY2(kLinkDown.match(icon->toolTip()).hasMatch(), qPrintable(icon->toolTip()));
    QVERIFY(window.frame->View().IsStripShowingSideDown());

    // The adapter is pulled too: both sides are named, the port first.
    QVERIFY(QFile::remove(link));
    const std::string pulledPath = terminal->SlavePath();
    terminal.reset();
    QTRY_VERIFY_WITH_TIMEOUT(window.StateLine().startsWith(kSerialGone + QString::fromUtf8("；")),
                             kWaitMs);
    QVERIFY(icon->toolTip().startsWith(kSerialGone));

    // The server comes back on its port; the adapter is plugged back.
    close(held);
    listener = ListenOn(serverPort);
    QVERIFY(listener >= 0);
    peer = AcceptOne(listener);
    QVERIFY(peer >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(window.StateLine(), kSerialGone + QString::fromUtf8("；") + connected,
                              kWaitMs);
    QCOMPARE(icon->toolTip(), kSerialGone);
    // The same adapter: for a pseudo-terminal, the same number (the port
    // takes back no other device).
    std::vector<std::unique_ptr<PseudoTerminal>> others;
    terminal = SameNumberAgain(pulledPath, others);
    if (!terminal) QSKIP("another program took the pseudo-terminal's number");
    QVERIFY(QFile::link(PortPath(*terminal), link));
    QTRY_COMPARE_WITH_TIMEOUT(window.StateLine(), connected, kWaitMs);
    QVERIFY(!window.frame->View().IsStripShowingSideDown());
    QCOMPARE(icon->toolTip(), title);
    QVERIFY(window.frame->View().StateLine().isEmpty());

    // Relaying again, on the refresh ticks of the running window.
    QVERIFY(Type(*terminal, "back"));
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            char chunk[16];
            const ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) got.append(chunk, n);
            return got.size() >= 4;
        }(),
        kWaitMs);
    QCOMPARE(got, QByteArray("back"));
    close(peer);
    close(listener);
}

void LinkStateTest::reconnectNowCutsTheWaitShort() {
    int listener = ListenOn(0);
    QVERIFY(listener >= 0);
    const int serverPort = PortOf(listener);
    MessageRecorder messages;
    Frame window;
    // Pauses far longer than any wait of this test: only the button can
    // bring the link back in time.
    window.doc->m_net.SetReconnectDelays(
        ReconnectDelays{std::chrono::minutes(10), std::chrono::minutes(10), {}});
    window.frame->show();
    auto* reconnect = window.Get<QAbstractButton>(kReconnectNowButton);
    window.StartClient(serverPort);
    int peer = AcceptOne(listener);
    QVERIFY(peer >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(window.LinkCaption(), QString::fromUtf8(text::kStopLink), kWaitMs);
    QVERIFY(!reconnect->isVisible());

    // The server goes away and comes back at once: the link would wait ten
    // minutes. The strip offers to connect now.
    close(peer);
    close(listener);
    listener = ListenOn(serverPort);
    QVERIFY(listener >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(reconnect->isVisible(), kWaitMs);
    QCOMPARE(reconnect->text(), QString::fromUtf8("立即重连"));
    // Minutes away (the pause has some jitter).
    const QRegularExpressionMatch countdown =
        QRegularExpression(QString::fromUtf8("^连接已断开，(\\d+) 秒后重连$"))
            .match(window.StateLine());
    QVERIFY2(countdown.hasMatch(), qPrintable(window.StateLine()));
    QVERIFY2(countdown.captured(1).toInt() > 60, qPrintable(window.StateLine()));
    reconnect->click();
    peer = AcceptOne(listener);
    QVERIFY(peer >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(window.StateLine(),
                              QString::fromUtf8("已连接到 127.0.0.1:%1").arg(serverPort), kWaitMs);
    QVERIFY(!reconnect->isVisible());
    // Relaying again: the new connection carries what the window sends.
    QVERIFY(window.doc->m_net.Write("again", 5) == 1);
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            char chunk[16];
            const ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) got.append(chunk, n);
            return got.size() >= 5;
        }(),
        kWaitMs);
    QCOMPARE(got, QByteArray("again"));
    QVERIFY(messages.Texts().isEmpty());
    close(peer);
    close(listener);
}

void LinkStateTest::connectNeverAnsweredLeavesTheWindowWorkingAndCanBeCancelled() {
    nettest::SilentListener silent;
    QVERIFY(silent.Port() != 0);
    QVERIFY(silent.IgnoresConnects());
    MessageRecorder messages;
    Frame window;
    window.frame->show();
    window.StartClient(silent.Port());
    // The press returned at once; the button offers to give the connect up.
    QCOMPARE(window.LinkCaption(), QString::fromUtf8(text::kCancelConnect));
    QVERIFY(!window.Get<QWidget>(kProtocolList)->isEnabled());
    // The window goes on handling events while the connect waits.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(20);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 10, kWaitMs);
    QCOMPARE(window.LinkCaption(), QString::fromUtf8(text::kCancelConnect));
    QCOMPARE(window.doc->m_net.GetLinkState().phase, LinkPhase::Connecting);
    // The strip names no broken link: none was ever up.
    QCOMPARE(window.StateLine(), kDescription);

    window.Get<QAbstractButton>(kLinkButton)->click();
    QCOMPARE(window.LinkCaption(), QString::fromUtf8(text::kStartLink));
    QCOMPARE(window.doc->m_net.GetLinkState().phase, LinkPhase::Stopped);
    QCOMPARE(window.doc->m_netOpen.load(), uint8_t{0});
    QVERIFY(!window.frame->View().IsTimerRunning(kNetworkRefreshTimer));
    for (int field : {kProtocolList, kLocalPortBox, kLocalAddressField, kTargetPortBox})
        QVERIFY(window.Get<QWidget>(field)->isEnabled());
    QVERIFY(messages.Texts().isEmpty());
}

QTEST_MAIN(LinkStateTest)
#include "LinkStateTest.moc"

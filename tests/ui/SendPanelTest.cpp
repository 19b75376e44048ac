// The send panel: a typed line or a file sent to the port (a pseudo-terminal)
// or over the link (UDP and TCP peers on 127.0.0.1), counted and shown as
// relayed bytes are; hex lines, CRC and line endings; repeats that end with
// their side; refusals told in the form's words.
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTemporaryDir>

#include "MainWindowFixture.h"
#include "UiTestSupport.h"
#include "ui/SendBytes.h"
#include "ui/SendPanel.h"

using namespace velmaro;
using namespace velmaro::test;
using namespace velmaro::control;

namespace {

struct Window : MainWindowFixture {
    SendPanel& Panel() {
        frame->ShowSendPanel();
        return *frame->ExistingSendPanel();
    }
    // The line, sent with the panel's button.
    bool Send(const QString& line, SendPanel::Target target, bool hex = false, int ending = 0,
              bool crc = false) {
        SendPanel& panel = Panel();
        panel.SetTarget(target);
        panel.HexBox()->setChecked(hex);
        panel.EndingList()->setCurrentIndex(ending);
        panel.CrcBox()->setChecked(crc);
        panel.Line()->setText(line);
        return panel.SendLine();
    }
    QString Pane(int number) const { return Get<QPlainTextEdit>(number)->toPlainText(); }
    QString Counter(int number) const { return Get<QLineEdit>(number)->text(); }
};

QByteArray Hex(const char* text) { return QByteArray::fromHex(text); }

// What the port got, read while the window's timers run (the repeat and a
// file's pieces go from them), until `count` bytes came; bounded.
QByteArray ReadWhileRunning(PseudoTerminal& terminal, qsizetype count) {
    QByteArray got;
    QDeadlineTimer deadline(kWaitMs);
    while (got.size() < count && !deadline.hasExpired()) {
        QTest::qWait(5);
        got += ReadPort(terminal, count - got.size(), 1);
    }
    return got;
}

}  // namespace

class SendPanelTest : public QObject {
    Q_OBJECT
private slots:
    void hexLines_data();
    void hexLines();
    void crcAndLineEndings_data();
    void crcAndLineEndings();
    void opensFromTheKeyAndTheGroupMenus();
    void sentBytesGoAsRelayedBytesGo();
    void tcpServerSendsToItsClientOnly();
    void tcpClientSendsAndItsRepeatEndsWithTheLink();
    void closedSidesRefuseInTheFormsWords();
    void repeatEndsWithThePort();
    void aPortThatTakesNothingNeverHoldsTheWindow();
    void fileGoesWholeToEitherSide();
    void historyWalksTheLastLines();
};

void SendPanelTest::hexLines_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("bytes");  // empty with an error
    QTest::addColumn<QString>("error");     // a part of the message
    QTest::newRow("spaced") << "01 03 00 00 00 0A" << Hex("01030000000A") << "";
    QTest::newRow("joined") << "01030000000A" << Hex("01030000000A") << "";
    QTest::newRow("mixed groups, tabs, lower case")
        << " 0103\t00 00000a " << Hex("01030000000A") << "";
    QTest::newRow("blank") << "   " << QByteArray() << "";
    QTest::newRow("stray digit") << "01 03 0" << QByteArray() << QString::fromUtf8("“0”少了一位");
    QTest::newRow("odd joined") << "010" << QByteArray() << QString::fromUtf8("“010”少了一位");
    QTest::newRow("not hex") << "01 0G" << QByteArray()
                             << QString::fromUtf8("“0G”中的“G”不是十六进制数字");
    QTest::newRow("prefix") << "0x01" << QByteArray() << QString::fromUtf8("“x”");
    QTest::newRow("full-width digit") << "０1" << QByteArray() << QString::fromUtf8("不是");
}

void SendPanelTest::hexLines() {
    QFETCH(QString, line);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QByteArray got("left over");
    QString told;
    QCOMPARE(ParseHexBytes(line, got, told), error.isEmpty());
    QCOMPARE(got, bytes);
    if (!error.isEmpty()) QVERIFY2(told.contains(error), qPrintable(told));
}

void SendPanelTest::crcAndLineEndings_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("crc");
    QTest::addColumn<int>("ending");
    QTest::addColumn<QByteArray>("block");
    // The read of ten holding registers every Modbus guide shows, C5 CD.
    QTest::newRow("modbus read") << Hex("01030000000A") << true << int(LineEnding::None)
                                 << Hex("01030000000AC5CD");
    QTest::newRow("write single register")
        << Hex("010600010003") << true << int(LineEnding::None) << Hex("010600010003980B");
    QTest::newRow("none") << QByteArray("AT") << false << int(LineEnding::None) << QByteArray("AT");
    QTest::newRow("CR") << QByteArray("AT") << false << int(LineEnding::Cr) << QByteArray("AT\r");
    QTest::newRow("LF") << QByteArray("AT") << false << int(LineEnding::Lf) << QByteArray("AT\n");
    QTest::newRow("CR LF") << QByteArray("AT") << false << int(LineEnding::CrLf)
                           << QByteArray("AT\r\n");
    QTest::newRow("CRC before the ending")
        << Hex("01030000000A") << true << int(LineEnding::CrLf) << Hex("01030000000AC5CD0D0A");
}

void SendPanelTest::crcAndLineEndings() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, crc);
    QFETCH(int, ending);
    QFETCH(QByteArray, block);
    QCOMPARE(FinishBlock(bytes, crc, static_cast<LineEnding>(ending)).toHex(' '), block.toHex(' '));
}

void SendPanelTest::opensFromTheKeyAndTheGroupMenus() {
    Window window;
    window.frame->show();
    QVERIFY(QTest::qWaitForWindowActive(window.frame.get()));
    QVERIFY(window.frame->ExistingSendPanel() == nullptr);
    QTest::keyClick(window.frame.get(), Qt::Key_T, Qt::ControlModifier);
    SendPanel* panel = window.frame->ExistingSendPanel();
    QVERIFY(panel != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), kWaitMs);
    // A tool window of its own beside the form, which keeps its layout.
    QVERIFY(panel->isWindow());
    QVERIFY(!panel->isModal());
    QCOMPARE(window.frame->size(), window.frame->View().sizeHint());
    // Beside the window where the screen has room, else at its edge, never
    // off it.
    const QRect room = panel->screen()->availableGeometry();
    const QRect placed = panel->frameGeometry();
    QVERIFY2(placed.left() >= room.left() && placed.right() <= room.right(),
             qPrintable(QString("%1,%2 %3x%4 in %5x%6")
                            .arg(placed.x())
                            .arg(placed.y())
                            .arg(placed.width())
                            .arg(placed.height())
                            .arg(room.width())
                            .arg(room.height())));
    if (window.frame->frameGeometry().right() + placed.width() < room.right()) {
        QVERIFY(!window.frame->frameGeometry().intersects(placed));
    }
    panel->hide();

    // Each parameter group's menu aims the panel at its own side.
    for (const auto& [title, target] :
         {std::pair{"网络参数配置", 1}, std::pair{"串口参数配置", 0}}) {
        QMenu* menu = nullptr;
        for (QGroupBox* group : window.frame->findChildren<QGroupBox*>()) {
            if (group->title() == QString::fromUtf8(title)) menu = group->findChild<QMenu*>();
        }
        QVERIFY2(menu != nullptr, title);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().front()->text(), QString::fromUtf8("发送数据…"));
        menu->actions().front()->trigger();
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->TargetList()->currentIndex(), target);
    }
}

void SendPanelTest::sentBytesGoAsRelayedBytesGo() {
    MessageRecorder messages;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    QTemporaryDir folder;
    Window window;
    window.frame->show();
    // The serial send stream captured, as relayed bytes would be.
    const QString capture = folder.filePath("serial-tx.dat");
    FileChooserRecorder chooser({capture});
    window.Get<QCheckBox>(kSerialTxSaveBox)->click();
    QVERIFY(window.doc->Stream(StreamId::SerialTx).captureFlag.load() == 1);
    OpenBothSides(window.frame->View(), terminal, peer);
    QCOMPARE(window.doc->m_netOpen.load(), uint8_t{1});
    // The network send pane in hex, as a user reading Modbus would have it.
    window.Get<QCheckBox>(kNetTxHexBox)->click();

    QVERIFY(window.Send(QString::fromUtf8("温度?"), SendPanel::Target::Serial, false,
                        int(LineEnding::CrLf)));
    const QByteArray line = QString::fromUtf8("温度?\r\n").toUtf8();
    QCOMPARE(ReadPort(terminal, line.size()), line);
    QVERIFY(window.Send("01 03 00 00 00 0A", SendPanel::Target::Network, true, 0, true));
    QCOMPARE(peer.Receive(), Hex("01030000000AC5CD"));

    // Counted and shown on the next ticks, and captured raw (a captured
    // stream's pane shows its file, and its counter box stands still).
    QTRY_COMPARE_WITH_TIMEOUT(window.Counter(kNetTxCounter), QString("8"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(window.Pane(kNetTxPane).toLatin1(),
                              Hex("01030000000AC5CD").toHex(' ').toUpper() + ' ', kWaitMs);
    // Written by the panel's sender: counted and captured just after the
    // port took the bytes.
    QTRY_COMPARE_WITH_TIMEOUT(window.doc->Stream(StreamId::SerialTx).GetByteCount(),
                              uint32_t(line.size()), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(FileBytes(capture), line, kWaitMs);
    QCOMPARE(window.Pane(kSerialTxPane), capture);
    // Nothing came back the other way.
    QCOMPARE(window.Counter(kSerialRxCounter), QString("0"));
    QCOMPARE(window.Counter(kNetRxCounter), QString("0"));
    QVERIFY(messages.Texts().isEmpty());
}

void SendPanelTest::tcpServerSendsToItsClientOnly() {
    MessageRecorder messages;
    Window window;
    auto* protocols = window.Get<QComboBox>(kProtocolList);
    protocols->setCurrentIndex(protocols->findText("TCP Server"));
    emit protocols->activated(protocols->currentIndex());
    window.Get<QLineEdit>(kLocalPortBox)->setText("0");
    window.Get<QAbstractButton>(kLinkButton)->click();
    QCOMPARE(window.doc->m_netOpen.load(), uint8_t{1});

    // No client yet: nobody to send to, and it says so.
    QVERIFY(!window.Send("ping", SendPanel::Target::Network));
    QCOMPARE(messages.Texts(), QStringList{QString::fromUtf8("网络对方未连接，数据未发送！")});
    QCOMPARE(window.doc->Stream(StreamId::NetTx).GetByteCount(), 0u);

    LoopbackSocket client(SOCK_STREAM);
    const sockaddr_in server = LoopbackSocket::Address(window.doc->m_net.GetLocalPort());
    QCOMPARE(
        ::connect(client.Descriptor(), reinterpret_cast<const sockaddr*>(&server), sizeof server),
        0);
    QTRY_COMPARE_WITH_TIMEOUT(window.doc->m_net.GetClientCount(), 1, kWaitMs);
    QVERIFY(window.Send("ping", SendPanel::Target::Network, false, int(LineEnding::Lf)));
    QCOMPARE(client.Receive(), QByteArray("ping\n"));
    QTRY_COMPARE_WITH_TIMEOUT(window.doc->Stream(StreamId::NetTx).GetByteCount(), 5u, kWaitMs);
    QCOMPARE(messages.Texts().size(), 1);
}

void SendPanelTest::tcpClientSendsAndItsRepeatEndsWithTheLink() {
    MessageRecorder messages;
    LoopbackSocket listener(SOCK_STREAM);
    QCOMPARE(listen(listener.Descriptor(), 1), 0);
    Window window;
    auto* protocols = window.Get<QComboBox>(kProtocolList);
    protocols->setCurrentIndex(protocols->findText("TCP Client"));
    emit protocols->activated(protocols->currentIndex());
    window.Get<QLineEdit>(kLocalPortBox)->setText("0");
    window.Get<QLineEdit>(kTargetPortBox)->setText(QString::number(listener.Port()));
    window.Get<QAbstractButton>(kLinkButton)->click();
    pollfd ready{listener.Descriptor(), POLLIN, 0};
    QCOMPARE(poll(&ready, 1, kWaitMs), 1);
    const int peer = accept4(listener.Descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
    QVERIFY(peer >= 0);
    const auto received = [peer](qsizetype count) {
        QByteArray got;
        QDeadlineTimer deadline(kWaitMs);
        while (got.size() < count && !deadline.hasExpired()) {
            QTest::qWait(5);
            char buffer[256];
            const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, n);
        }
        return got;
    };
    QTRY_VERIFY_WITH_TIMEOUT(window.doc->m_net.GetLinkState().phase == LinkPhase::Connected,
                             kWaitMs);

    QVERIFY(window.Send("01 06 00 01 00 03", SendPanel::Target::Network, true, 0, true));
    QCOMPARE(received(8), Hex("010600010003980B"));
    // Repeated to the server until the link is stopped: the repeat ends with
    // it, and stopping it was no error.
    SendPanel& panel = window.Panel();
    panel.HexBox()->setChecked(false);
    panel.CrcBox()->setChecked(false);
    panel.Line()->setText("go");
    panel.PeriodBox()->setValue(20);
    panel.RepeatBox()->click();
    QCOMPARE(received(6), QByteArray("gogogo"));
    window.Get<QAbstractButton>(kLinkButton)->click();
    QCOMPARE(window.doc->m_netOpen.load(), uint8_t{0});
    QTRY_VERIFY_WITH_TIMEOUT(!panel.RepeatBox()->isChecked(), kWaitMs);
    QVERIFY2(messages.Texts().isEmpty(), qPrintable(messages.Texts().join('\n')));
    close(peer);
}

void SendPanelTest::closedSidesRefuseInTheFormsWords() {
    MessageRecorder messages;
    Window window;
    QVERIFY(!window.Send("x", SendPanel::Target::Serial));
    QVERIFY(!window.Send("x", SendPanel::Target::Network));
    QVERIFY(!window.Send("01 0", SendPanel::Target::Serial, true));
    QVERIFY(!window.Send("", SendPanel::Target::Serial));
    QCOMPARE(messages.Texts(),
             QStringList({QString::fromUtf8("串口未打开，请先打开串口！"),
                          QString::fromUtf8("网络未启动，请先启动通信！"),
                          QString::fromUtf8("十六进制数据有误：“0”少了一位，每个字节要两位数字！"),
                          QString::fromUtf8("没有要发送的数据！")}));
    // A refused line is not kept in the history.
    QVERIFY(window.Panel().History().isEmpty());
}

void SendPanelTest::repeatEndsWithThePort() {
    MessageRecorder messages;
    PseudoTerminal terminal;
    Window window;
    window.Get<QComboBox>(kPortList)->setEditText(PortPath(terminal));
    window.Get<QAbstractButton>(kSerialButton)->click();
    QCOMPARE(window.doc->m_serialOpen.load(), uint8_t{1});
    SendPanel& panel = window.Panel();
    panel.SetTarget(SendPanel::Target::Serial);
    panel.Line()->setText("tick");
    // The period keeps to its bounds.
    panel.PeriodBox()->setValue(1);
    QCOMPARE(panel.PeriodBox()->value(), SendPanel::kShortestRepeatMs);
    panel.PeriodBox()->setValue(100000);
    QCOMPARE(panel.PeriodBox()->value(), SendPanel::kLongestRepeatMs);
    panel.PeriodBox()->setValue(20);
    panel.RepeatBox()->click();
    QVERIFY(panel.RepeatBox()->isChecked());
    // Several copies, each whole.
    QCOMPARE(ReadWhileRunning(terminal, 12), QByteArray("tickticktick"));

    window.Get<QAbstractButton>(kSerialButton)->click();
    QCOMPARE(window.doc->m_serialOpen.load(), uint8_t{0});
    QTRY_VERIFY_WITH_TIMEOUT(!panel.RepeatBox()->isChecked(), kWaitMs);
    // Stopped with the port: nothing more goes, and closing it was no error.
    QTest::qWait(100);
    QVERIFY(messages.Texts().isEmpty());
    (void)ReadPort(terminal, 4096, 50);
    window.Get<QAbstractButton>(kSerialButton)->click();
    QCOMPARE(window.doc->m_serialOpen.load(), uint8_t{1});
    QTest::qWait(100);
    QCOMPARE(ReadPort(terminal, 1, 50), QByteArray());
}

void SendPanelTest::aPortThatTakesNothingNeverHoldsTheWindow() {
    MessageRecorder messages;
    PseudoTerminal terminal;
    auto window = std::make_unique<Window>();
    window->Get<QComboBox>(kPortList)->setEditText(PortPath(terminal));
    window->Get<QAbstractButton>(kSerialButton)->click();
    QCOMPARE(window->doc->m_serialOpen.load(), uint8_t{1});
    SendPanel& panel = window->Panel();
    panel.SetTarget(SendPanel::Target::Serial);
    // Nobody reads the other end: past what the terminal holds (some 64 KiB)
    // the port takes nothing more, as behind a device's flow control.
    const QString block(30000, QChar('x'));
    const auto fill = [&] {
        for (int i = 0; i < 4; ++i) {
            panel.Line()->setText(block + QString::number(i));
            QVERIFY(panel.SendLine());
        }
    };
    fill();
    // The window goes on: its timers fire while the port holds the writes.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(5);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 10, kWaitMs);
    QVERIFY(!panel.IsSerialIdle());

    // Read at last, every line arrives whole and in order, and is counted.
    QByteArray expected;
    for (int i = 0; i < 4; ++i) expected += (block + QString::number(i)).toLatin1();
    QCOMPARE(ReadWhileRunning(terminal, expected.size()), expected);
    QTRY_VERIFY_WITH_TIMEOUT(panel.IsSerialIdle(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(window->doc->Stream(StreamId::SerialTx).GetByteCount(),
                              uint32_t(expected.size()), kWaitMs);

    // Held again, then the port closed: the close ends the held write at
    // once, and that is no error of the line's.
    fill();
    QTest::qWait(50);
    QVERIFY(!panel.IsSerialIdle());
    window->Get<QAbstractButton>(kSerialButton)->click();
    QCOMPARE(window->doc->m_serialOpen.load(), uint8_t{0});
    QTRY_VERIFY_WITH_TIMEOUT(panel.IsSerialIdle(), kWaitMs);
    QTest::qWait(50);
    QVERIFY2(messages.Texts().isEmpty(), qPrintable(messages.Texts().join('\n')));

    // Held once more, then the window closed with the port still open (the
    // program quitting): the sender's held write is ended, not waited for.
    (void)ReadPort(terminal, 1 << 20, 100);
    window->Get<QAbstractButton>(kSerialButton)->click();
    QCOMPARE(window->doc->m_serialOpen.load(), uint8_t{1});
    fill();
    QTest::qWait(50);
    QVERIFY(!panel.IsSerialIdle());
    window.reset();
    QVERIFY(messages.Texts().isEmpty());
}

void SendPanelTest::fileGoesWholeToEitherSide() {
    MessageRecorder messages;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    QTemporaryDir folder;
    QByteArray content;
    for (int i = 0; i < 3000; ++i) content += static_cast<char>((i * 7 + i / 256) & 0xFF);
    const QString file = folder.filePath("frames.bin");
    QVERIFY(WriteFileBytes(file, content));
    Window window;
    OpenBothSides(window.frame->View(), terminal, peer);
    SendPanel& panel = window.Panel();
    FileChooserRecorder chooser({file, file, folder.filePath("missing.bin")});

    // To the port: in pieces at the line's pace (115200 baud: 230 bytes a
    // tick), every byte once, in order.
    panel.SetTarget(SendPanel::Target::Serial);
    panel.FileButton()->click();
    QVERIFY(panel.IsSendingFile());
    QCOMPARE(ReadWhileRunning(terminal, content.size()), content);
    QTRY_VERIFY_WITH_TIMEOUT(!panel.IsSendingFile(), kWaitMs);
    QCOMPARE(window.doc->Stream(StreamId::SerialTx).GetByteCount(), uint32_t(content.size()));

    // Over the link: the same bytes, in datagrams of at most 1024.
    panel.SetTarget(SendPanel::Target::Network);
    panel.FileButton()->click();
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += peer.Receive(0)).size() >= content.size(), kWaitMs);
    QCOMPARE(received, content);
    QTRY_COMPARE_WITH_TIMEOUT(window.doc->Stream(StreamId::NetTx).GetByteCount(),
                              uint32_t(content.size()), kWaitMs);

    // A file that cannot be read says which and why; nothing goes.
    panel.FileButton()->click();
    QCOMPARE(messages.Texts().size(), 1);
    QVERIFY2(messages.Texts().front().startsWith(QString::fromUtf8("发送文件失败：") +
                                                 folder.filePath("missing.bin")),
             qPrintable(messages.Texts().front()));
    QVERIFY(!panel.IsSendingFile());
}

void SendPanelTest::historyWalksTheLastLines() {
    PseudoTerminal terminal;
    Window window;
    window.Get<QComboBox>(kPortList)->setEditText(PortPath(terminal));
    window.Get<QAbstractButton>(kSerialButton)->click();
    SendPanel& panel = window.Panel();
    panel.SetTarget(SendPanel::Target::Serial);
    for (int i = 1; i <= SendPanel::kHistoryLength + 2; ++i) {
        panel.Line()->setText(QString("line %1").arg(i));
        QTest::keyClick(panel.Line(), Qt::Key_Return);
    }
    (void)ReadPort(terminal, 4096, 100);
    QCOMPARE(panel.History().size(), SendPanel::kHistoryLength);
    QCOMPARE(panel.History().front(), QString("line 3"));
    panel.Line()->clear();
    QTest::keyClick(panel.Line(), Qt::Key_Up);
    QCOMPARE(panel.Line()->text(), QString("line 22"));
    QTest::keyClick(panel.Line(), Qt::Key_Up);
    QCOMPARE(panel.Line()->text(), QString("line 21"));
    QTest::keyClick(panel.Line(), Qt::Key_Down);
    QCOMPARE(panel.Line()->text(), QString("line 22"));
    QTest::keyClick(panel.Line(), Qt::Key_Down);
    QCOMPARE(panel.Line()->text(), QString());
    for (int i = 0; i < 30; ++i) QTest::keyClick(panel.Line(), Qt::Key_Up);
    QCOMPARE(panel.Line()->text(), QString("line 3"));
}

QTEST_MAIN(SendPanelTest)
#include "SendPanelTest.moc"

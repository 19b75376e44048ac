// The serial button, the link button and the protocol list, on real
// pseudo-terminals and loopback sockets: what reaches the document, the
// devices, the peers and the panes, and what the controls show.
#include <QCheckBox>
#include <QTemporaryDir>

#include "FileAccessAs.h"
#include "UiTestSupport.h"
#include "ui/IpAddressField.h"

using namespace velmaro;
using namespace velmaro::test;

namespace {

// Captions for the two buttons, built once from the shared text constants so that each check
// compares a button's caption with those constants and not with a literal.
const QString kOpenSerial = QString::fromUtf8(text::kOpenSerial);
const QString kCloseSerial = QString::fromUtf8(text::kCloseSerial);
const QString kStartLink = QString::fromUtf8(text::kStartLink);
const QString kStopLink = QString::fromUtf8(text::kStopLink);
// The local address handed to IpAddressField::SetAddress in linkThatCannotStartSaysWhy, for each
// row except the one that must fail to bind, and again when that test mends the link.
constexpr quint32 kLoopback = 0x7F000001u;
// The six serial-setting lists. The serial button disables them while a port is open and enables
// them again on close or on a failed open, and SerialListsEnabled walks them in this order.
constexpr int kSerialLists[] = {control::kPortList,     control::kBaudRateList,
                                control::kDataBitsList, control::kStopBitsList,
                                control::kParityList,   control::kFlowControlList};

// Gives true only when every list in kSerialLists has the asked state. A single list out of step
// returns false at once, so one check covers all six.
bool SerialListsEnabled(const Form& form, bool enabled) {
    for (int list : kSerialLists) {
        if (form.view->Control(list)->isEnabled() != enabled) return false;
    }
    return true;
}

// A UDP link from the form's own free port to the peer's.
void StartUdpLink(const Form& form, const LoopbackSocket& peer) {
    // Port 0 lets the system choose a free local port, so the link never meets a port already in
    // use. The port actually bound is read later through m_net.GetLocalPort().
    form.SetText(control::kLocalPortBox, QString("0"));
    form.SetText(control::kTargetPortBox, QString::number(peer.Port()));
    // The protocol list is left at its first item, UDP, so this click starts a UDP link aimed at
    // the peer's port. Callers confirm the start through the link button's caption.
    form.Click(control::kLinkButton);
}

}  // namespace

// Each slot builds its own Form, pseudo-terminals and loopback sockets as locals. Each _data slot
// supplies the rows for the slot of the same name.
class CommandTest : public QObject {
    Q_OBJECT
private slots:
    void failedSerialOpenLeavesEverythingAsItWas_data();
    void failedSerialOpenLeavesEverythingAsItWas();
    void serialChoicesReachTheDevice_data();
    void serialChoicesReachTheDevice();
    void typedBytesReachPaneCounterAndPeer();
    void hexBoxSwitchedMidStream();
    void datagramFromTargetReachesTheTerminal();
    void closingSerialSendsWhatTheBufferHolds();
    void reopeningSerialEmptiesPendingTexts();
    void tcpServerKeepsTargetFieldsDisabled();
    void linkThatCannotStartSaysWhy_data();
    void linkThatCannotStartSaysWhy();
    void refusedPortBoxStartsNoLink_data();
    void refusedPortBoxStartsNoLink();
};

// Each row names a port that cannot be opened. asNobody says whether file access is switched for
// the click, and reason is the text the second message line must contain.
void CommandTest::failedSerialOpenLeavesEverythingAsItWas_data() {
    QTest::addColumn<QString>("port");  // "{pty}", "{file}" and "{folder}" are filled in
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such port") << "/dev/velmaro-no-such-port" << false << "ENOENT";
    QTest::newRow("a plain file") << "{file}" << false << "ENOTTY";
    QTest::newRow("a folder") << "{folder}" << false << "EISDIR";
    QTest::newRow("not a terminal") << "/dev/null" << false << "ENOTTY";
    // Only this row switches file access to kNobody around the click, so the pseudo-terminal
    // exists but opening it is refused.
    QTest::newRow("no permission") << "{pty}" << true << "EACCES";
    // COM0 lies outside the COM1 to COM32 names the port list offers. Its reason is plain wording,
    // not an errno name like the other rows.
    QTest::newRow("no port name") << "COM0" << false << "no port name";
}

void CommandTest::failedSerialOpenLeavesEverythingAsItWas() {
    QFETCH(QString, port);
    QFETCH(bool, asNobody);
    QFETCH(QString, reason);
    // The folder and the file in it are made for every row, even though only the {file} and
    // {folder} rows use them, so those placeholders always have a real path to take.
    QTemporaryDir folder;
    QFile plain(folder.filePath("not-a-port"));
    // The open and the write are both checked, so the row starts from a file that surely exists
    // and holds data.
    QVERIFY(plain.open(QIODevice::WriteOnly) && plain.write("plain file") > 0);
    plain.close();
    // A pseudo-terminal is made for every row so that {pty} can always be replaced, whichever row
    // runs.
    PseudoTerminal terminal;
    // Each replace does nothing when its placeholder is absent, so one chain serves all rows. For
    // example, "/dev/null" passes through unchanged.
    port.replace("{pty}", PortPath(terminal))
        .replace("{file}", plain.fileName())
        .replace("{folder}", folder.path());
    MessageRecorder messages;
    Form form;
    form.SetPort(port);
    // The parity choice is changed before the click so the test can show that a failed open keeps
    // the user's choices. Index 2 of None, Odd, Even is "Even", which is checked below.
    form.Get<QComboBox>(control::kParityList)->setCurrentIndex(2);
    {
        // The switch is scoped to this block, which holds the click alone. Switched() is verified
        // even when the id is 0, so the rows that keep their access go through the same step.
        FileAccessAs user(asNobody ? kNobody : 0);
        QVERIFY(user.Switched());
        form.Click(control::kSerialButton);
    }
    // The fixed sentence, then the system's reason naming the port.
    QCOMPARE(messages.Texts().size(), 1);
    // Splitting on the newline and requiring exactly two parts fails the test if the reason is run
    // onto the first line or spread over several.
    const QStringList lines = messages.Texts().front().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QString::fromUtf8("串口打开失败，请检查！"));
    // The line must hold both the port path, after placeholder replacement, and the error name.
    // QVERIFY2 prints the actual line when the check fails.
    QVERIFY2(lines[1].contains(port) && lines[1].contains(reason), qPrintable(lines[1]));
    // After the failure the form must look as it did before the click: open caption, lists
    // enabled, typed port and chosen parity kept, no refresh timer, and the open flag still 0.
    QCOMPARE(form.Caption(control::kSerialButton), kOpenSerial);
    QVERIFY(SerialListsEnabled(form, true));
    QCOMPARE(form.Text(control::kPortList), port);
    QCOMPARE(form.Text(control::kParityList), QString("Even"));
    QVERIFY(!form.view->IsTimerRunning(control::kSerialRefreshTimer));
    QCOMPARE(form.doc->m_serialOpen.load(), uint8_t{0});
    // Nothing was left half-open: the next port opens.
    messages.Clear();
    // A fresh pseudo-terminal opened with normal access shows that the failed attempt left nothing
    // that blocks the next open.
    PseudoTerminal next;
    form.SetPort(PortPath(next));
    form.Click(control::kSerialButton);
    QVERIFY(messages.Texts().isEmpty());
    QCOMPARE(form.Caption(control::kSerialButton), kCloseSerial);
    // The second click closes the port, so the slot does not end with a port open.
    form.Click(control::kSerialButton);
}

// parityName is the wording the form hands to the serial device for each parity item; it differs
// from the text shown in the list.
void CommandTest::serialChoicesReachTheDevice_data() {
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QString>("dataBits");
    QTest::addColumn<QString>("stopBits");
    QTest::addColumn<QString>("parityName");
    QTest::newRow("None") << "115200"
                          << "None"
                          << "8"
                          << "1"
                          << "无";
    QTest::newRow("Odd") << "9600"
                         << "Odd"
                         << "7"
                         << "1"
                         << "奇校验";
    QTest::newRow("Even") << "204800"
                          << "Even"
                          << "7"
                          << "2"
                          << "偶校验";
    QTest::newRow("Mark") << "1200"
                          << "Mark"
                          << "8"
                          << "2"
                          << "标记";
    QTest::newRow("Space") << "921600"
                           << "Space"
                           << "5"
                           << "1.5"
                           << "空格";
}

void CommandTest::serialChoicesReachTheDevice() {
    QFETCH(QString, baud);
    QFETCH(QString, parity);
    QFETCH(QString, dataBits);
    QFETCH(QString, stopBits);
    QFETCH(QString, parityName);
    MessageRecorder messages;
    PseudoTerminal terminal;
    QVERIFY(terminal.IsOpen());
    Form form;
    form.SetPort(PortPath(terminal));
    // Every row also sets flow control to Hardware, while the other four lists take the row's
    // values.
    for (auto [list, item] : {std::pair{control::kBaudRateList, baud},
                              {control::kParityList, parity},
                              {control::kDataBitsList, dataBits},
                              {control::kStopBitsList, stopBits},
                              {control::kFlowControlList, QString("Hardware")}}) {
        auto* box = form.Get<QComboBox>(list);
        // findText gives -1 for a missing item, and setCurrentIndex(-1) leaves the box empty. The
        // compare right after therefore fails the row when an item is not in its list.
        box->setCurrentIndex(box->findText(item));
        QCOMPARE(box->currentText(), item);
    }
    form.Click(control::kSerialButton);
    // No message may appear at all. If any does, joining them with | shows every one in the
    // failure output.
    QVERIFY2(messages.Texts().isEmpty(), qPrintable(messages.Texts().join('|')));
    // A pseudo-terminal forces 8 data bits and no parity, so the texts handed
    // to the serial device are what can be checked.
    const SerialSettingsRecord& settings = form.doc->m_serialSettings;
    QCOMPARE(QString::fromStdString(settings.portName), PortPath(terminal));
    QCOMPARE(QString::fromStdString(settings.line.baudRate), baud);
    QCOMPARE(QString::fromStdString(settings.line.parity), parityName);
    QCOMPARE(QString::fromStdString(settings.line.dataBits), dataBits);
    QCOMPARE(QString::fromStdString(settings.line.stopBits), stopBits);
    QCOMPARE(form.Caption(control::kSerialButton), kCloseSerial);
    QVERIFY(SerialListsEnabled(form, false));
    // While the port is open, the serial refresh timer runs and m_serialOpen is 1.
    QVERIFY(form.view->IsTimerRunning(control::kSerialRefreshTimer));
    QCOMPARE(form.doc->m_serialOpen.load(), uint8_t{1});

    // The second click closes the port and must undo each of the open-state checks above, still
    // with no message.
    form.Click(control::kSerialButton);
    QCOMPARE(form.Caption(control::kSerialButton), kOpenSerial);
    QVERIFY(SerialListsEnabled(form, true));
    QVERIFY(!form.view->IsTimerRunning(control::kSerialRefreshTimer));
    QCOMPARE(form.doc->m_serialOpen.load(), uint8_t{0});
    QVERIFY(messages.Texts().isEmpty());
}

// Serial bytes go from the pseudo-terminal into the document's buffer and on to the UDP peer,
// while panes and counters follow. The link starts first so the first flush already has a peer to
// reach.
void CommandTest::typedBytesReachPaneCounterAndPeer() {
    MessageRecorder messages;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    Form form;
    StartUdpLink(form, peer);
    QCOMPARE(form.Caption(control::kLinkButton), kStopLink);
    form.SetPort(PortPath(terminal));
    form.Click(control::kSerialButton);
    QCOMPARE(form.Caption(control::kSerialButton), kCloseSerial);

    // sent gathers all bytes typed so far. The panes and counters show running totals, while each
    // datagram carries only one round.
    QByteArray sent;
    // "hello" is 5 bytes and "world, again\n" is 13, so the receive counter must read "5" after
    // the first round and "18" after the second.
    for (const QByteArray& typed : {QByteArray("hello"), QByteArray("world, again\n")}) {
        sent += typed;
        QVERIFY(Type(terminal, typed));
        // Every byte is in the buffer before the next tick may run...
        QVERIFY(WaitWithoutEvents(
            [&] { return form.doc->GetSerialBufferFill() == static_cast<int32_t>(typed.size()); }));
        QTRY_COMPARE_WITH_TIMEOUT(form.Text(control::kSerialRxCounter),
                                  QString::number(sent.size()), kWaitMs);
        // ...so that tick sends them as one block.
        QCOMPARE(peer.Receive(), typed);
        QCOMPARE(form.Text(control::kSerialRxPane), QString::fromUtf8(sent));
    }
    // A short receive that yields nothing shows that no extra or repeated datagram followed the
    // two blocks.
    QCOMPARE(peer.Receive(200), QByteArray());
    // The network send pane and counter are filled from the same bytes, so once the ticks have run
    // they must equal the serial totals.
    QTRY_COMPARE_WITH_TIMEOUT(form.Text(control::kNetTxPane), QString::fromUtf8(sent), kWaitMs);
    QCOMPARE(form.Text(control::kNetTxCounter), QString::number(sent.size()));
    QVERIFY(messages.Texts().isEmpty());
}

void CommandTest::hexBoxSwitchedMidStream() {
    PseudoTerminal terminal;
    Form form;
    form.SetPort(PortPath(terminal));
    form.Click(control::kSerialButton);
    // "AB\r\n" is 4 bytes, so a counter of 4 means all of it was taken in before hex display is
    // switched on.
    QVERIFY(Type(terminal, "AB\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(form.Text(control::kSerialRxCounter), QString("4"), kWaitMs);
    form.Click(control::kSerialRxHexBox);
    // Ticking the box writes straight into the stream's hexFlag, which must read 1 while the box
    // is checked.
    QCOMPARE(form.doc->Stream(StreamId::SerialRx).hexFlag.load(), uint8_t{1});
    QVERIFY(Type(terminal, "\r\n"));
    // Two more bytes raise the counter from 4 to 6, so the second pair has been shown under the
    // hex setting.
    QTRY_COMPARE_WITH_TIMEOUT(form.Text(control::kSerialRxCounter), QString("6"), kWaitMs);
    // What was shown stays as characters; later bytes come as hex.
    QCOMPARE(form.Text(control::kSerialRxPane), QString("AB\n0D 0A "));
    // Unticking sets the flag back to 0, so the box toggles the flag rather than only setting it.
    form.Click(control::kSerialRxHexBox);
    QCOMPARE(form.doc->Stream(StreamId::SerialRx).hexFlag.load(), uint8_t{0});
}

void CommandTest::datagramFromTargetReachesTheTerminal() {
    MessageRecorder messages;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    Form form;
    form.SetPort(PortPath(terminal));
    form.Click(control::kSerialButton);
    StartUdpLink(form, peer);
    QCOMPARE(form.Caption(control::kLinkButton), kStopLink);
    QVERIFY(form.view->IsTimerRunning(control::kNetworkRefreshTimer));
    // The length 10 is passed explicitly because the embedded 0 byte would otherwise end the
    // literal after "ping".
    const QByteArray datagram("ping\0pong\xFF", 10);
    // The peer sends to whatever port the system gave the form, which is read back from m_net
    // because the box held 0.
    QVERIFY(peer.SendTo(form.doc->m_net.GetLocalPort(), datagram));
    // The terminal must receive exactly the datagram's bytes, the 0 and 0xFF included, so
    // forwarding changes nothing.
    QCOMPARE(ReadPort(terminal, datagram.size()), datagram);
    QTRY_COMPARE_WITH_TIMEOUT(form.Text(control::kNetRxCounter), QString("10"), kWaitMs);
    // A 0 byte shows nothing in character form, but counts.
    const QString shown = QString("pingpong") + QChar(0xFFFD);
    QCOMPARE(form.Text(control::kNetRxPane), shown);
    // The serial send side mirrors the network receive side, with the same count and the same
    // shown text.
    QTRY_COMPARE_WITH_TIMEOUT(form.Text(control::kSerialTxCounter), QString("10"), kWaitMs);
    QCOMPARE(form.Text(control::kSerialTxPane), shown);

    // Stopping the link must halt its timer, clear m_netOpen, and make all five network fields
    // editable again.
    form.Click(control::kLinkButton);
    QCOMPARE(form.Caption(control::kLinkButton), kStartLink);
    QVERIFY(!form.view->IsTimerRunning(control::kNetworkRefreshTimer));
    QCOMPARE(form.doc->m_netOpen.load(), uint8_t{0});
    for (int field : {control::kProtocolList, control::kLocalPortBox, control::kLocalAddressField,
                      control::kTargetPortBox, control::kTargetAddressField})
        QVERIFY(form.view->Control(field)->isEnabled());
    QVERIFY(messages.Texts().isEmpty());
}

void CommandTest::closingSerialSendsWhatTheBufferHolds() {
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    Form form;
    StartUdpLink(form, peer);
    form.SetPort(PortPath(terminal));
    form.Click(control::kSerialButton);
    QVERIFY(Type(terminal, "last words"));
    // "last words" is 10 bytes. The wait runs no events, so no tick can flush the buffer before
    // the close below.
    QVERIFY(WaitWithoutEvents([&] { return form.doc->GetSerialBufferFill() == 10; }));
    // Closed before any tick flushed them: the bytes counted as received
    // still reach the network.
    form.Click(control::kSerialButton);
    QCOMPARE(form.Caption(control::kSerialButton), kOpenSerial);
    QCOMPARE(peer.Receive(), QByteArray("last words"));
    QCOMPARE(form.doc->m_serialOpen.load(), uint8_t{0});
    // A fill of 0 after the close shows that the close drained the buffer and did not only copy
    // it.
    QCOMPARE(form.doc->GetSerialBufferFill(), 0);
}

void CommandTest::reopeningSerialEmptiesPendingTexts() {
    PseudoTerminal terminal;
    Form form;
    form.SetPort(PortPath(terminal));
    // Opening and closing once makes the next open a reopen, which is the case under test.
    form.Click(control::kSerialButton);
    form.Click(control::kSerialButton);
    // Record gives every stream 3 bytes of pending text, which the reopen must discard.
    for (int i = 0; i < kStreamCount; ++i) form.Record(static_cast<StreamId>(i), "old");
    // Text already placed in a pane is not pending, so the reopen must leave it alone, as checked
    // at the end.
    form.Get<QPlainTextEdit>(control::kNetRxPane)->setPlainText("kept");
    form.Click(control::kSerialButton);
    QCOMPARE(form.Caption(control::kSerialButton), kCloseSerial);
    for (int i = 0; i < kStreamCount; ++i) {
        MonitorStream& stream = form.doc->Stream(static_cast<StreamId>(i));
        QVERIFY(stream.TakeText().empty());
        QCOMPARE(stream.GetPaneCount(), 0u);
        // The byte counts stay at 3. A reopen drops the text still waiting to be shown and the
        // pane count, but keeps the counters.
        QCOMPARE(stream.GetByteCount(), 3u);
    }
    QCOMPARE(form.Text(control::kNetRxPane), QString("kept"));
}

void CommandTest::tcpServerKeepsTargetFieldsDisabled() {
    MessageRecorder messages;
    Form form;
    form.Choose(control::kProtocolList, "TCP Server");
    // TCP Server is the third protocol item, so the view reports index 2.
    QCOMPARE(form.view->GetProtocolIndex(), int16_t{2});
    // A server has no target, so both target fields are disabled as soon as the protocol is
    // chosen, before any start.
    QVERIFY(!form.view->Control(control::kTargetPortBox)->isEnabled());
    QVERIFY(!form.view->Control(control::kTargetAddressField)->isEnabled());
    // Port 0: the system picks a free one, which the link then reports.
    form.SetText(control::kLocalPortBox, "0");
    form.Click(control::kLinkButton);
    QCOMPARE(form.Caption(control::kLinkButton), kStopLink);
    QCOMPARE(form.doc->m_netProtocol, int32_t{ProtocolTcpServer});
    // The document keeps the 0 that was typed. The port actually bound is known only through
    // m_net.GetLocalPort().
    QCOMPARE(form.doc->m_netLocalPort, uint16_t(0));
    const int port = form.doc->m_net.GetLocalPort();
    QVERIFY(port > 0);
    // While the server runs, all five network fields are locked, the target ones included.
    for (int field : {control::kProtocolList, control::kLocalPortBox, control::kLocalAddressField,
                      control::kTargetPortBox, control::kTargetAddressField}) {
        QVERIFY(!form.view->Control(field)->isEnabled());
    }
    // It serves: a client's bytes show in the network receive pane.
    LoopbackSocket client(SOCK_STREAM);
    // A real client connecting and sending shows that the server accepts connections and that
    // their bytes reach the pane.
    const sockaddr_in server = LoopbackSocket::Address(port);
    QCOMPARE(
        ::connect(client.Descriptor(), reinterpret_cast<const sockaddr*>(&server), sizeof server),
        0);
    // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE, which would end the test
    // process.
    QCOMPARE(send(client.Descriptor(), "tcp", 3, MSG_NOSIGNAL), ssize_t{3});
    QTRY_COMPARE_WITH_TIMEOUT(form.Text(control::kNetRxPane), QString("tcp"), kWaitMs);
    client.Close();

    // After the stop, only the local fields come back. The target fields stay disabled while TCP
    // Server is still chosen and return once UDP is picked.
    form.Click(control::kLinkButton);
    QCOMPARE(form.Caption(control::kLinkButton), kStartLink);
    for (int field : {control::kProtocolList, control::kLocalPortBox, control::kLocalAddressField})
        QVERIFY(form.view->Control(field)->isEnabled());
    QVERIFY(!form.view->Control(control::kTargetPortBox)->isEnabled());
    QVERIFY(!form.view->Control(control::kTargetAddressField)->isEnabled());
    form.Choose(control::kProtocolList, "UDP");
    QVERIFY(form.view->Control(control::kTargetPortBox)->isEnabled());
    QVERIFY(form.view->Control(control::kTargetAddressField)->isEnabled());
    QVERIFY(messages.Texts().isEmpty());
}

void CommandTest::linkThatCannotStartSaysWhy_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<quint32>("localAddress");
    QTest::addColumn<bool>("localPortBusy");  // else a free one
    QTest::addColumn<QString>("reason");
    // 192.0.2.1 is set aside for documentation: no interface here has it, so
    // the bind fails before any packet could leave.
    constexpr quint32 elsewhere = 0xC0000201u;
    // In the TCP client row the target is the closed socket's port, where nothing listens, so the
    // connect is refused.
    QTest::newRow("TCP client, nothing listens")
        << "TCP Client" << kLoopback << false << "ECONNREFUSED";
    // In rows with localPortBusy, the form's local port is the one the busy socket already holds.
    QTest::newRow("UDP, local port in use") << "UDP" << kLoopback << true << "EADDRINUSE";
    QTest::newRow("TCP server, local port in use")
        << "TCP Server" << kLoopback << true << "EADDRINUSE";
    QTest::newRow("UDP, address of no interface here")
        << "UDP" << elsewhere << false << "EADDRNOTAVAIL";
}

void CommandTest::linkThatCannotStartSaysWhy() {
    QFETCH(QString, protocol);
    QFETCH(quint32, localAddress);
    QFETCH(bool, localPortBusy);
    QFETCH(QString, reason);
    // busy is made for every row with the row's socket type and listens in the TCP rows, but only
    // rows with localPortBusy use its port.
    const int type = protocol == "UDP" ? SOCK_DGRAM : SOCK_STREAM;
    LoopbackSocket busy(type);
    if (type == SOCK_STREAM) QCOMPARE(listen(busy.Descriptor(), 1), 0);
    MessageRecorder messages;
    Form form;
    form.Choose(control::kProtocolList, protocol);
    // The address is set before the ports. Only the EADDRNOTAVAIL row uses an address this host
    // does not have.
    form.Get<IpAddressField>(control::kLocalAddressField)->SetAddress(localAddress);
    // Bound and never listening: the target holds its port, and a connection
    // to it is refused.
    LoopbackSocket closed(type);
    // Rows that are not busy pass 0, so only the address or the refused peer can make the start
    // fail.
    form.SetText(control::kLocalPortBox,
                 localPortBusy ? QString::number(busy.Port()) : QString("0"));
    form.SetText(control::kTargetPortBox, QString::number(closed.Port()));
    form.Click(control::kLinkButton);
    // A TCP client connects in the background: its failure is told from a tick.
    QTRY_COMPARE_WITH_TIMEOUT(messages.Texts().size(), 1, kWaitMs);
    const QString message = messages.Texts().front();
    // The message must begin with the shared failure text and name the row's errno. QVERIFY2
    // prints it in full when the check fails.
    QVERIFY2(
        message.startsWith(QString::fromUtf8(text::kLinkStartFailed)) && message.contains(reason),
        qPrintable(message));
    // A failed start leaves the link stopped: start caption, no network timer, m_netOpen 0, and
    // the local fields editable.
    QCOMPARE(form.Caption(control::kLinkButton), kStartLink);
    QVERIFY(!form.view->IsTimerRunning(control::kNetworkRefreshTimer));
    QCOMPARE(form.doc->m_netOpen.load(), uint8_t{0});
    for (int field : {control::kProtocolList, control::kLocalPortBox, control::kLocalAddressField})
        QVERIFY(form.view->Control(field)->isEnabled());
    // Mended, the same button starts the link.
    messages.Clear();
    // Closing busy frees its port. The mended start goes to a fresh UDP peer from port 0 on the
    // loopback address.
    busy.Close();
    LoopbackSocket peer(SOCK_DGRAM);
    form.Choose(control::kProtocolList, "UDP");
    form.Get<IpAddressField>(control::kLocalAddressField)->SetAddress(kLoopback);
    form.SetText(control::kLocalPortBox, QString("0"));
    form.SetText(control::kTargetPortBox, QString::number(peer.Port()));
    form.Click(control::kLinkButton);
    QVERIFY(messages.Texts().isEmpty());
    QCOMPARE(form.Caption(control::kLinkButton), kStopLink);
    form.Click(control::kLinkButton);
}

// message is the shared text that the local port box's refusal must produce for the typed value.
void CommandTest::refusedPortBoxStartsNoLink_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("letters") << "abc" << text::kEnterInteger;
    QTest::newRow("70000") << "70000" << text::kEnterPort;
}

void CommandTest::refusedPortBoxStartsNoLink() {
    QFETCH(QString, typed);
    QFETCH(QString, message);
    MessageRecorder messages;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    Form form;
    form.SetText(control::kLocalPortBox, typed);
    form.SetText(control::kTargetPortBox, QString::number(peer.Port()));
    form.Click(control::kLinkButton);
    // Exactly one message appears, and the link does not start.
    QCOMPARE(messages.Texts(), QStringList{message});
    QCOMPARE(form.Caption(control::kLinkButton), kStartLink);
    QCOMPARE(form.doc->m_netOpen.load(), uint8_t{0});
    // The view's local port keeps its default of 3000, so the refused text never reached the
    // stored value.
    QCOMPARE(form.view->GetLocalPort(), 3000);
    // The other commands go on after the message.
    messages.Clear();
    form.SetPort(PortPath(terminal));
    form.Click(control::kSerialButton);
    // The serial command reads the form too, so the still-refused local port box repeats its
    // message, yet the port opens regardless.
    QCOMPARE(messages.Texts(), QStringList{message});
    QCOMPARE(form.Caption(control::kSerialButton), kCloseSerial);
    // Mended, the link starts on the port typed.
    messages.Clear();
    // With 0 in the box, the same link button starts the link and no message appears.
    form.SetText(control::kLocalPortBox, "0");
    form.Click(control::kLinkButton);
    QVERIFY(messages.Texts().isEmpty());
    QCOMPARE(form.Caption(control::kLinkButton), kStopLink);
    // The document keeps the typed 0, the loopback local address, the peer's port and UDP, while
    // the bound port comes from the system.
    QCOMPARE(form.doc->m_netLocalPort, uint16_t(0));
    QVERIFY(form.doc->m_net.GetLocalPort() > 0);
    QCOMPARE(QString::fromStdString(form.doc->m_netLocalAddress), QString("127.0.0.1"));
    QCOMPARE(form.doc->m_netRemotePort, uint16_t(peer.Port()));
    QCOMPARE(form.doc->m_netProtocol, int32_t{ProtocolUdp});
}

QTEST_MAIN(CommandTest)
#include "CommandTest.moc"

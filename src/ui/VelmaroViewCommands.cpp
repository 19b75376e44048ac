// The serial button, the link button and the protocol list: copy the user's
// choices into the document, open or close one side, and lock the parameter
// controls while it is open.
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QTimer>

#include "support/DottedAddress.h"
#include "transport/NetProtocol.h"
#include "transport/SerialLineSettings.h"
#include "ui/FormTexts.h"
#include "ui/IpAddressField.h"
#include "ui/MessageBox.h"
#include "ui/StateLine.h"
#include "ui/VelmaroView.h"

namespace velmaro {
namespace {

using namespace control;

constexpr int kSerialLists[] = {kPortList,     kBaudRateList, kDataBitsList,
                                kStopBitsList, kParityList,   kFlowControlList};

constexpr int kTcpServerIndex = ProtocolTcpServer - ProtocolUdp;

}  // namespace

void CVelmaroView::OnSerialCommand() {
    ReadFormValues();
    CopySerialSettings();
    auto* button = ControlAs<QPushButton>(kSerialButton);
    if (button->text() == QString::fromUtf8(text::kOpenSerial)) {
        // A failure has already been told by the document.
        if (m_doc.OpenSerialSide() != 1) return;
        // What arrived while the port was being opened, and what the streams
        // held from before, is not shown: the panes start afresh from here.
        m_doc.ResetSerialBufferFill();
        for (int i = 0; i < kStreamCount; ++i) {
            const auto stream = static_cast<StreamId>(i);
            MonitorStream& monitored = m_doc.Stream(stream);
            {
                CCriticalSectionFuncation hold(&monitored.lock);
                monitored.text.clear();
                monitored.paneCount = 0;
            }
            View(stream).decoder.Reset();
        }
        m_serialTimer->start();
        button->setText(QString::fromUtf8(text::kCloseSerial));
        SetSerialListsEnabled(false);
        TraceSerialEvent("opened");
    } else {
        m_serialTimer->stop();
        // Ends a network send that the watch thread is blocked in, closes the
        // port, then sends what the buffer still holds: those bytes were
        // already counted and shown as received.
        m_doc.CloseSerialSide();
        // After the close: the bytes it still sent come before the event.
        TraceSerialEvent("closed");
        button->setText(QString::fromUtf8(text::kOpenSerial));
        SetSerialListsEnabled(true);
        UpdateStateLine();
    }
}

SerialLineTexts CVelmaroView::FormLine() const {
    SerialLineTexts line;
    line.baudRate = ControlAs<QComboBox>(kBaudRateList)->currentText().toStdString();
    const int parity = ControlAs<QComboBox>(kParityList)->currentIndex();
    line.parity = kParityNames[parity >= 0 && static_cast<size_t>(parity) < kParityNames.size()
                                   ? static_cast<size_t>(parity)
                                   : kParityNone];
    line.dataBits = ControlAs<QComboBox>(kDataBitsList)->currentText().toStdString();
    line.stopBits = ControlAs<QComboBox>(kStopBitsList)->currentText().toStdString();
    return line;
}

void CVelmaroView::CopySerialSettings() {
    m_doc.m_serialSettings = {
        ControlAs<QComboBox>(kPortList)->currentText().trimmed().toStdString(), FormLine()};
}

void CVelmaroView::SetSerialListsEnabled(bool enabled) {
    for (int list : kSerialLists) Control(list)->setEnabled(enabled);
}

void CVelmaroView::OnLinkCommand() {
    const int refused = ReadFormValues();
    auto* button = ControlAs<QPushButton>(kLinkButton);
    const bool starting = button->text() == QString::fromUtf8(text::kStartLink);
    // A refused port box still holds the port from before, which the user did
    // not ask for: start nothing until the box is mended.
    if (starting && (refused == kLocalPortBox || refused == kTargetPortBox)) return;
    CopyNetworkSettings();
    if (!starting) {
        // Stops a running link, or gives up a connect under way.
        StopLink();
        return;
    }
    // A press that starts nothing says why (a port in use, an address
    // not of this machine, a refused connection), so it can be mended;
    // every field stays as it was.
    if (m_doc.OpenNetworkSide() != 1) {
        ShowMessageBox(this, QString::fromUtf8(text::kLinkStartFailed) +
                                 QString::fromStdString(m_doc.m_net.GetLastOpenError()));
        return;
    }
    TraceLinkEvent("started");
    m_networkTimer->start();
    SetNetworkFieldsEnabled(false);
    // A TCP client connects in the background (the window never waits on the
    // network): until it is connected the button offers to give it up. Its
    // connect may already have ended either way; that is looked at now.
    const bool connected = m_doc.m_net.GetLinkState().phase == LinkPhase::Connected;
    button->setText(QString::fromUtf8(connected ? text::kStopLink : text::kCancelConnect));
    FollowLinkStart();
    UpdateStateLine();
}

void CVelmaroView::StopLink() {
    m_networkTimer->stop();
    // Clears the open flag first, so the serial relay stops handing
    // blocks to the link, and ends a serial write that the receive thread
    // is blocked in before the link waits for that thread. A connect under
    // way is ended by the stop at once.
    m_doc.CloseNetworkSide();
    TraceLinkEvent("stopped");
    ControlAs<QPushButton>(kLinkButton)->setText(QString::fromUtf8(text::kStartLink));
    SetNetworkFieldsEnabled(true);
    UpdateStateLine();
}

void CVelmaroView::FollowLinkStart() {
    auto* button = ControlAs<QPushButton>(kLinkButton);
    if (button->text() != QString::fromUtf8(text::kCancelConnect)) return;
    const NetLinkState state = m_doc.m_net.GetLinkState();
    if (state.phase == LinkPhase::Connecting) return;
    if (state.phase == LinkPhase::Failed) {
        // Told as a start on this thread would be, with the link stopped.
        TraceLinkEvent("failed to connect: " + state.failure);
        StopLink();
        ShowMessageBox(this, QString::fromUtf8(text::kLinkStartFailed) +
                                 QString::fromStdString(state.failure));
        return;
    }
    // Connected (and perhaps already gone again): a running link from here on.
    button->setText(QString::fromUtf8(text::kStopLink));
}

void CVelmaroView::UpdateStateLine() {
    const bool serialGone = m_doc.m_serialOpen.load() == 1 && m_doc.m_serial.IsPortGone();
    // A link still making its first connect shows that on its button.
    const bool linkRunning =
        ControlAs<QPushButton>(kLinkButton)->text() == QString::fromUtf8(text::kStopLink);
    LinkActivity link;
    if (linkRunning) {
        link.protocol = m_doc.m_netProtocol;
        link.state = m_doc.m_net.GetLinkState();
        link.local = m_doc.m_netLocalAddress + ":" + std::to_string(m_doc.m_net.GetLocalPort());
        link.clients = m_doc.m_net.GetClientCount();
        link.peer = link.protocol == ProtocolTcpClient || link.protocol == ProtocolUdp
                        ? m_doc.m_netRemoteAddress + ":" + std::to_string(m_doc.m_netRemotePort)
                        : m_doc.m_net.GetRemoteAddress() + ":" +
                              std::to_string(m_doc.m_net.GetRemotePort());
    }
    const Deadline now = std::chrono::steady_clock::now();
    const StateStrip strip = StateStripText(serialGone, link, now);
    if (strip.text != m_strip.text || strip.sideDown != m_strip.sideDown) {
        auto* label = ControlAs<QLabel>(kStateLine);
        label->setText(strip.text.isEmpty() ? QString::fromUtf8(text::kDescription) : strip.text);
        if (strip.sideDown) {
            // Dark text on a pale amber, set as a pair: readable whatever the
            // desktop's theme; the words say what is down besides.
            QPalette down = label->palette();
            down.setColor(QPalette::Window, QColor(0xFF, 0xE2, 0xA8));
            down.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
            label->setPalette(down);
        } else {
            label->setPalette(QPalette());
        }
        label->setAutoFillBackground(strip.sideDown);
    }
    Control(kReconnectNowButton)->setVisible(strip.canReconnectNow);
    m_strip = strip;
    const QString line = StateLineText(serialGone, link.state, now);
    if (line == m_stateLine) return;
    m_stateLine = line;
    emit StateLineChanged(line);
}

void CVelmaroView::OnReconnectNow() {
    m_doc.m_net.ReconnectNow();
    // The button goes with the countdown; the next tick shows the connect.
    Control(kReconnectNowButton)->hide();
}

void CVelmaroView::CopyNetworkSettings() {
    m_doc.m_netLocalAddress =
        FormatDottedAddress(ControlAs<IpAddressField>(kLocalAddressField)->GetAddress());
    m_doc.m_netLocalPort = static_cast<uint16_t>(m_localPort);
    m_doc.m_netRemoteAddress =
        FormatDottedAddress(ControlAs<IpAddressField>(kTargetAddressField)->GetAddress());
    m_doc.m_netRemotePort = static_cast<uint16_t>(m_targetPort);
    // The list holds the protocols in the order of their codes.
    m_doc.m_netProtocol = ProtocolUdp + ControlAs<QComboBox>(kProtocolList)->currentIndex();
}

void CVelmaroView::SetNetworkFieldsEnabled(bool enabled) {
    for (int field : {kProtocolList, kLocalPortBox, kAutoLocalAddressBox, kLocalAddressField}) {
        Control(field)->setEnabled(enabled);
    }
    // A server has no target: its fields stay disabled whatever the link does.
    if (m_protocolIndex != kTcpServerIndex) {
        Control(kTargetAddressField)->setEnabled(enabled);
        Control(kTargetPortBox)->setEnabled(enabled);
    }
}

void CVelmaroView::OnProtocolChange() {
    ReadFormValues();
    m_protocolIndex = static_cast<int16_t>(ControlAs<QComboBox>(kProtocolList)->currentIndex());
    const bool hasTarget = m_protocolIndex != kTcpServerIndex;
    Control(kTargetAddressField)->setEnabled(hasTarget);
    Control(kTargetPortBox)->setEnabled(hasTarget);
}

}  // namespace velmaro

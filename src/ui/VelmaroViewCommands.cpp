// The serial button, the link button and the protocol list: copy the user's
// choices into the document, open or close one side, and lock the parameter
// controls while it is open.
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include "support/DottedAddress.h"
#include "ui/FormTexts.h"
#include "ui/IpAddressField.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"
#include "transport/NetProtocol.h"
#include "transport/SerialLineSettings.h"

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
    } else {
        m_serialTimer->stop();
        // Ends a network send that the watch thread is blocked in, closes the
        // port, then sends what the buffer still holds: those bytes were
        // already counted and shown as received.
        m_doc.CloseSerialSide();
        button->setText(QString::fromUtf8(text::kOpenSerial));
        SetSerialListsEnabled(true);
    }
}

void CVelmaroView::CopySerialSettings() {
    SerialSettingsRecord& settings = m_doc.m_serialSettings;
    settings[0] = ControlAs<QComboBox>(kPortList)->currentText().trimmed().toStdString();
    settings[1] = ControlAs<QComboBox>(kBaudRateList)->currentText().toStdString();
    const int parity = ControlAs<QComboBox>(kParityList)->currentIndex();
    settings[2] = kParityNames[parity >= 0 && static_cast<size_t>(parity) < kParityNames.size()
                                    ? static_cast<size_t>(parity)
                                    : kParityNone];
    settings[3] = ControlAs<QComboBox>(kDataBitsList)->currentText().toStdString();
    settings[4] = ControlAs<QComboBox>(kStopBitsList)->currentText().toStdString();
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
    if (starting) {
        // A press that starts nothing says why (a port in use, an address
        // not of this machine, a refused connection), so it can be mended;
        // every field stays as it was.
        if (m_doc.OpenNetworkSide() != 1) {
            ShowMessageBox(this, QString::fromUtf8(text::kLinkStartFailed) +
                                     QString::fromStdString(m_doc.m_net.GetLastOpenError()));
            return;
        }
        m_networkTimer->start();
        button->setText(QString::fromUtf8(text::kStopLink));
        SetNetworkFieldsEnabled(false);
    } else {
        m_networkTimer->stop();
        // Clears the open flag first, so the serial relay stops handing
        // blocks to the link, and ends a serial write that the receive thread
        // is blocked in before the link waits for that thread.
        m_doc.CloseNetworkSide();
        button->setText(QString::fromUtf8(text::kStartLink));
        SetNetworkFieldsEnabled(true);
    }
}

void CVelmaroView::CopyNetworkSettings() {
    m_doc.m_netLocalAddress =
        FormatDottedAddress(ControlAs<CIpAddressField>(kLocalAddressField)->GetAddress());
    m_doc.m_netLocalPort = static_cast<uint16_t>(m_localPort);
    m_doc.m_netRemoteAddress =
        FormatDottedAddress(ControlAs<CIpAddressField>(kTargetAddressField)->GetAddress());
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

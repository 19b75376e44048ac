#include "bridge/VelmaroDoc.h"

#include <algorithm>

#include "support/Notifier.h"

namespace velmaro {

CVelmaroDoc::CVelmaroDoc() { m_net.SetLinkObserver(this); }

CVelmaroDoc::~CVelmaroDoc() {
    // The devices may still be open after a renewal cleared the flags: close
    // them whatever the flags say, before any member goes.
    CloseBothSides();
}

int32_t CVelmaroDoc::OnNewDocument() {
    m_serialSettings = {"COM1", {"115200", "N", "8", kStopBitsNames[kStopBitsOne]}};
    m_netLocalPort = 0;
    m_netRemotePort = 0;
    m_serialOpen = 0;
    m_netOpen = 0;
    // The fixed tick stays the desktop's default; a renewal ends a run's
    // choice of the idle gap.
    m_packingMode = PackingMode::FixedTick;
    for (MonitorStream& stream : m_streams) {
        stream.hexFlag = 0;
        stream.captureFlag = 0;
        stream.frameFlag = 0;
        stream.SetCapturePath(Text());
        stream.SetByteCount(0);
    }
    return 1;
}

void CVelmaroDoc::RecordBytes(StreamId stream, const uint8_t* data, int32_t length) {
    Stream(stream).RecordBytes(data, length);
    // Serial bytes arrive a read at a time; their block is the one that
    // leaves for the network, and it ends when it is sent.
    if (stream != StreamId::SerialRx) Stream(stream).EndBlock();
}

void CVelmaroDoc::SetFrameView(bool on) {
    for (MonitorStream& stream : m_streams) stream.frameFlag = on ? 1 : 0;
}

void CVelmaroDoc::ResetDoubleBuffer() {
    std::lock_guard hold(m_serialBufferLock);
    std::fill(m_serialBuffer1.begin(), m_serialBuffer1.end(), 0);
    std::fill(m_serialBuffer2.begin(), m_serialBuffer2.end(), 0);
    m_serialBufferIndex = 1;
    m_serialBufferActive = m_serialBuffer1.data();
    m_serialBufferFill = 0;
}

void CVelmaroDoc::ResetSerialBufferFill() {
    std::lock_guard hold(m_serialBufferLock);
    m_serialBufferFill = 0;
}

int32_t CVelmaroDoc::OpenSerialSide() {
    if (m_serial.CanClose() == 1) {
        m_serial.ClearReceiver();
        m_serial.Close(0);
        m_serialOpen = 0;
    }
    m_serial.SetPortSettings(m_serialSettings, 0);
    if (m_serial.Open(0) != 1) {
        // The fixed sentence alone does not tell a missing port from a busy or
        // forbidden one: the system's reason follows on a line of its own.
        Text message = "串口打开失败，请检查！";
        const Text reason = m_serial.GetLastOpenError();
        if (!reason.empty()) message += "\n" + reason;
        NotifyUser(message);
        return 0;
    }
    // No receiver is registered, so no byte can reach the buffer meanwhile.
    ResetDoubleBuffer();
    m_openedGapCharacters = m_packGapCharacters;
    m_openedLongestMs = m_packLongestMs;
    TimePackingFor(m_serialSettings.line);
    m_tickAt = 0;
    m_serial.SetBlockReceiver(&CVelmaroDoc::OnSerialBlock, this);
    m_serial.SetWaitReceiver(&CVelmaroDoc::OnSerialWait, this);
    m_serialOpen = 1;
    return 1;
}

int32_t CVelmaroDoc::OpenNetworkSide() {
    // What the port sent before the link was up (a service waiting for its
    // link) is not for the first peer: counted and captured as received,
    // never sent late. A TCP client's connect and a server's accept drop what
    // comes meanwhile in the same way.
    DropSerialBuffer();
    // Registered before the link starts: a peer may send the moment it is
    // connected (a server's greeting), and the receive thread delivers at once.
    m_net.SetBlockReceiver(&CVelmaroDoc::OnNetworkBlock, this);
    const bool comPort = m_netProtocol == ProtocolRfc2217Server;
    m_comPort.SetActive(comPort, m_serialSettings.line);
    m_net.SetPeerListener(comPort ? &m_comPort : nullptr);
    // Counted open before the link starts: a client may connect and
    // negotiate the moment the listener exists, and the link's answers, like
    // every block, are dropped while the link is not counted open.
    m_netOpen = 1;
    const int32_t result = m_net.OpenNetwork(m_netProtocol, m_netLocalAddress, m_netLocalPort,
                                             m_netRemoteAddress, m_netRemotePort);
    if (result == 0) m_netOpen = 0;
    return m_netOpen == 1 ? 1 : 0;
}

void CVelmaroDoc::TimePackingFor(const SerialLineTexts& line) {
    const PackingTimes times =
        PackingTimesFor(line, m_openedGapCharacters.load(), m_openedLongestMs.load());
    m_packGap = times.gap.count();
    m_packLongest = times.longest.count();
}

void CVelmaroDoc::FollowSerialLine(const SerialLineTexts& line) {
    // A port that goes away and comes back during the session is reopened
    // as the client set it, and its bytes are packed for its new rate.
    TimePackingFor(line);
    m_serial.SetReopenLine(line);
}

void CVelmaroDoc::CloseSerialSide() {
    if (m_serial.CanClose() != 1) return;
    // The link gives the port back its start settings when its client
    // leaves, which comes after this close when the run ends with a client
    // connected: a client's rate must not outlive the run, so it is done now.
    // Its port calls wait behind a write, and a write the port no longer
    // takes would hold them for ever.
    const bool restore = m_comPort.IsActive();
    if (restore) {
        m_serial.LetMovingWriteFinish(m_closeGrace, m_stuckWrite);
        m_serial.InterruptWrites();
        m_comPort.RestoreStartSettings();
    }
    // The watch thread may be blocked sending a full buffer while it holds
    // the serial device's lock, which ClearReceiver needs: end that send.
    m_net.InterruptWrites();
    m_serial.ClearReceiver();
    m_serial.Close(0);
    m_net.ResumeWrites();
    if (restore) m_serial.ResumeWrites();
    // Bytes already shown and counted in SerialRx still go out and into the
    // capture, rather than being dropped with the buffer.
    FlushSerialBuffer();
    m_serialOpen = 0;
}

void CVelmaroDoc::CloseNetworkSide() {
    m_netOpen = 0;
    // The receive thread may be blocked writing to the serial port, and
    // stopping the link waits for that thread. A block that is moving may
    // finish first; one the port no longer takes is ended at once.
    m_serial.LetMovingWriteFinish(m_closeGrace, m_stuckWrite);
    m_serial.InterruptWrites();
    m_net.Close();
    m_serial.ResumeWrites();
}

void CVelmaroDoc::CloseBothSides() {
    m_serial.InterruptWrites();
    m_net.InterruptWrites();
    // The serial side closes first, so the link's own restore at the end of
    // its connection would find no port: the port gets its start settings now.
    if (m_comPort.IsActive()) m_comPort.RestoreStartSettings();
    m_serialOpen = 0;
    m_netOpen = 0;
    m_serial.ClearReceiver();
    m_serial.Close(0);
    m_net.Close();
    m_serial.ResumeWrites();
    m_net.ResumeWrites();
}

}  // namespace velmaro

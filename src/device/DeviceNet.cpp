#include "device/DeviceNet.h"

#include <limits>
#include <utility>

namespace velmaro {
namespace {

bool IsRunning(const CNetSocket& socket) {
    return socket.m_running.GetFlag() != 0 && socket.m_connected.GetFlag() != 0;
}

}  // namespace

CDeviceNet::CDeviceNet() {
    SetTypeName("TCP设备");
    ResetSocket();
}

CDeviceNet::~CDeviceNet() {
    // Without m_lock: a delivery may be waiting for it, and Stop waits for the
    // delivering thread. Once Stop has returned no delivery can start.
    if (const std::shared_ptr<MqttLink> mqtt = CurrentMqtt()) mqtt->Stop();
    CurrentSocket()->Stop();
    WaitForDeliveryToEnd();
}

int32_t CDeviceNet::IsOpen() {
    if (const std::shared_ptr<MqttLink> mqtt = CurrentMqtt()) return mqtt->IsRunning() ? 1 : 0;
    return IsRunning(*CurrentSocket()) ? 1 : 0;
}

int32_t CDeviceNet::Close() {
    // Stop before taking m_lock (a delivery on the receive thread may be
    // waiting for it); stopping also makes a write in flight on it return.
    if (const std::shared_ptr<MqttLink> mqtt = CurrentMqtt()) mqtt->Stop();
    CurrentSocket()->Stop();
    CCriticalSectionFuncation hold(&m_lock);
    ResetSocket();
    return 1;
}

int32_t CDeviceNet::OpenNetwork(int32_t protocol, Text localAddress, int32_t localPort,
                                Text remoteAddress, int32_t remotePort) {
    // Meant for a closed link; one still running is stopped here, outside
    // m_lock, rather than dropped under it while its thread may need the lock.
    if (const std::shared_ptr<MqttLink> mqtt = CurrentMqtt()) mqtt->Stop();
    CurrentSocket()->Stop();
    if (protocol == ProtocolMqtt) {
        {
            CCriticalSectionFuncation hold(&m_lock);
            ResetSocket();
        }
        // Without m_lock: the library's calls take its own locks, which its
        // callbacks hold while they deliver to us under m_lock.
        return OpenMqtt(remoteAddress, remotePort);
    }
    CCriticalSectionFuncation hold(&m_lock);
    ResetSocket();
    const std::shared_ptr<CNetSocket> socket = CurrentSocket();
    socket->SetProtocol(protocol);
    socket->SetLocalEndpoint(std::move(localAddress), localPort);
    socket->SetRemoteEndpoint(std::move(remoteAddress), remotePort);
    const bool started = socket->Start() != 0;
    {
        std::lock_guard guard(m_socketLock);
        m_lastOpenError = started ? Text() : socket->GetLastError();
    }
    if (started) return 1;
    ResetSocket();
    return 0;
}

int32_t CDeviceNet::OpenMqtt(const Text& address, int32_t port) {
    MqttSettings settings;
    ReconnectDelays delays;
    {
        std::lock_guard guard(m_socketLock);
        settings = m_mqttSettings;
        delays = m_reconnectDelays;
    }
    auto link = std::make_shared<MqttLink>(*this, settings, delays);
    const bool started = link->Start(address, port) != 0;
    std::lock_guard guard(m_socketLock);
    m_lastOpenError = started ? Text() : link->GetLastError();
    if (!started) return 0;
    m_mqtt = std::move(link);
    return 1;
}

std::shared_ptr<MqttLink> CDeviceNet::CurrentMqtt() const {
    std::lock_guard guard(m_socketLock);
    return m_mqtt;
}

void CDeviceNet::SetMqtt(const MqttSettings& settings) {
    std::lock_guard guard(m_socketLock);
    m_mqttSettings = settings;
}

void CDeviceNet::ResetSocket() {
    auto fresh = std::make_shared<CNetSocket>();
    fresh->m_owner = this;
    std::shared_ptr<CNetSocket> replaced;
    {
        std::lock_guard guard(m_socketLock);
        fresh->SetSendLimits(m_sendLimits);
        fresh->SetReconnectDelays(m_reconnectDelays);
        fresh->SetConnectInBackground(m_connectInBackground);
        fresh->SetClientLimits(m_clientLimits);
        fresh->SetAllowList(m_allow);
        fresh->SetTls(m_tls, m_tlsPeerName);
        if (m_writesInterrupted) fresh->InterruptSends();
        replaced = std::exchange(m_socket, std::move(fresh));
        // Stopped by the caller before; the last holder destroys it.
        m_mqtt.reset();
    }
    m_received.SetCount(0);
    m_receivedBlocks.SetCount(0);
    m_sent.SetCount(0);
    m_sentWrites.SetCount(0);
    m_delivered.SetCount(0);
    // `replaced` was stopped or never started; a write that still holds it
    // gets 0 from it and lets it go.
}

std::shared_ptr<CNetSocket> CDeviceNet::CurrentSocket() const {
    std::lock_guard guard(m_socketLock);
    return m_socket;
}

int32_t CDeviceNet::Write(const void* data, int32_t length) {
    if (CanWrite() == 0 || length < 0) return 0;
    if (const std::shared_ptr<MqttLink> mqtt = CurrentMqtt()) {
        // Counted whether or not the frame was kept, as a socket's send is.
        const int32_t result = mqtt->Send(data, length);
        m_sent.AddCount(length);
        m_sentWrites.AddCount(1);
        return result;
    }
    const std::shared_ptr<CNetSocket> socket = CurrentSocket();
    if (!IsRunning(*socket)) return 0;
    const int32_t result = socket->Send(data, length);
    // Counted whether or not the send went through.
    m_sent.AddCount(length);
    m_sentWrites.AddCount(1);
    return result;
}

int32_t CDeviceNet::Write(const Text& text) {
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
    return Write(text.data(), static_cast<int32_t>(text.size()));
}

int32_t CDeviceNet::Write(const ByteArray& bytes) {
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
    return Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void CDeviceNet::OnReceive(const uint8_t* data, int32_t length) {
    if (GetReceiverMode() == ReceiveByte) {
        for (int32_t i = 0; i < length; ++i) DeliverByte(data[i]);
    } else {
        DeliverBlock(data, length);
    }
    m_receivedBlocks.AddCount(1);
    m_received.AddCount(length);
}

void CDeviceNet::OnSent(const uint8_t* data, int32_t length) {
    if (NetLinkObserver* observer = m_observer.load()) observer->OnNetworkSent(data, length);
}

void CDeviceNet::OnPeerAccepted(const std::function<void()>& openSends, bool othersListening) {
    if (NetLinkObserver* observer = m_observer.load())
        observer->OnNetworkPeerAccepted(openSends, othersListening);
}

void CDeviceNet::SetSendLimits(const SendLimits& limits) {
    std::lock_guard guard(m_socketLock);
    // The running transport keeps its own: its send thread reads them.
    m_sendLimits = limits;
}

void CDeviceNet::SetReconnectDelays(const ReconnectDelays& delays) {
    std::lock_guard guard(m_socketLock);
    m_reconnectDelays = delays;
}

void CDeviceNet::SetConnectInBackground(bool background) {
    std::lock_guard guard(m_socketLock);
    m_connectInBackground = background;
}

void CDeviceNet::SetClientLimits(const ClientLimits& limits) {
    std::lock_guard guard(m_socketLock);
    m_clientLimits = limits;
}

void CDeviceNet::SetAllowList(const AllowList& allow) {
    std::lock_guard guard(m_socketLock);
    m_allow = allow;
}

void CDeviceNet::SetTls(std::shared_ptr<const TlsContext> context, Text peerName) {
    std::lock_guard guard(m_socketLock);
    m_tls = std::move(context);
    m_tlsPeerName = std::move(peerName);
}

void CDeviceNet::OnLinkStateChanged(const NetLinkState& state) {
    if (NetLinkObserver* observer = m_observer.load()) observer->OnNetworkLinkState(state);
}

NetLinkState CDeviceNet::GetLinkState() const {
    if (const std::shared_ptr<MqttLink> mqtt = CurrentMqtt()) return mqtt->GetLinkState();
    return CurrentSocket()->GetLinkState();
}

void CDeviceNet::OnPeerConnected() {
    if (NetPeerListener* listener = m_peerListener.load()) listener->OnPeerConnected();
}

void CDeviceNet::OnPeerDisconnected() {
    if (NetPeerListener* listener = m_peerListener.load()) listener->OnPeerDisconnected();
}

void CDeviceNet::DeliverByte(uint8_t byte) {
    DeliveryScope delivery(*this);
    // The mode was read without the lock; a registration since then may have
    // put a block receiver in place, which must not be called as a byte one.
    if (GetReceiverMode() == ReceiveByte) {
        if (ByteReceiver receiver = GetByteReceiver()) {
            m_delivered.AddCount(1);
            receiver(byte, GetDeliveryContext());
        }
    }
}

void CDeviceNet::DeliverBlock(const uint8_t* data, int32_t length) {
    DeliveryScope delivery(*this);
    if (GetReceiverMode() != ReceiveByte) {
        if (BlockReceiver receiver = GetBlockReceiver()) {
            m_delivered.AddCount(length);
            receiver(data, length, GetDeliveryContext());
        }
    }
}

void CDeviceNet::InterruptWrites() {
    std::lock_guard guard(m_socketLock);
    m_writesInterrupted = true;
    m_socket->InterruptSends();
}

void CDeviceNet::ResumeWrites() {
    std::lock_guard guard(m_socketLock);
    m_writesInterrupted = false;
    m_socket->ResumeSends();
}

Text CDeviceNet::GetLastOpenError() const {
    std::lock_guard guard(m_socketLock);
    return m_lastOpenError;
}

Text CDeviceNet::GetRemoteAddress() const {
    if (const std::shared_ptr<MqttLink> mqtt = CurrentMqtt()) return mqtt->GetBrokerAddress();
    return CurrentSocket()->GetRemoteAddress();
}

int32_t CDeviceNet::GetRemotePort() const {
    if (const std::shared_ptr<MqttLink> mqtt = CurrentMqtt()) return mqtt->GetBrokerPort();
    return CurrentSocket()->GetRemotePort();
}

int32_t CDeviceNet::GetLocalPort() const { return CurrentSocket()->GetLocalPort(); }

}  // namespace velmaro

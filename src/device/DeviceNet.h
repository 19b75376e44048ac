#pragma once
// The network side of the bridge: owns one CNetSocket at a time (a fresh one
// at construction, at every opening, after a failed opening and at every
// closing), hands every received block to the registered receiver under the
// device lock, writes to the link (a TCP write is queued and returns at once)
// and counts what passes; what actually went out is reported to the observer.
// Thread contract: OpenNetwork and Close from the UI thread; deliveries on the
// socket's receive thread; writes from any thread, without the device lock,
// and never on a transport that a Close has destroyed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "device/DeviceBase.h"
#include "support/RankedMutex.h"
#include "transport/MqttLink.h"
#include "transport/MqttSettings.h"
#include "transport/NetSocket.h"

namespace velmaro {

// What the bridge learns from the link besides received data. Called on the
// socket's threads, never under the device lock.
class NetLinkObserver {
public:
    virtual ~NetLinkObserver() = default;
    // Bytes that went out to the peer, in order, exactly as sent.
    virtual void OnNetworkSent(const uint8_t* data, int32_t length) = 0;
    // The TCP server took a new client, or the TCP client connected again;
    // nothing has been sent on that connection yet. `openSends` opens it to
    // writes (see NetSocketOwner::OnPeerAccepted); it opens on return anyway.
    // `othersListening`: other clients of the server are connected.
    virtual void OnNetworkPeerAccepted(const std::function<void()>& openSends,
                                       bool othersListening) = 0;
    // The link's phase changed (TCP client: connected, reconnecting...).
    virtual void OnNetworkLinkState(const NetLinkState&) {}
};

// Told when a TCP server's client comes and goes, on the receive thread,
// without the device lock (a listener may write to either device).
class NetPeerListener {
public:
    virtual ~NetPeerListener() = default;
    virtual void OnPeerConnected() = 0;
    virtual void OnPeerDisconnected() = 0;
};

class CDeviceNet : public CDeviceBase, public NetSocketOwner {
public:
    CDeviceNet();
    ~CDeviceNet() override;

    int32_t IsOpen() override;
    int32_t Close() override;
    using CDeviceBase::Write;
    int32_t Write(const void* data, int32_t length) override;
    int32_t Write(const Text& text) override;
    int32_t Write(const ByteArray& bytes) override;

    // 1: the link is up; 0: the opening failed (GetLastOpenError says why).
    int32_t OpenNetwork(int32_t protocol, Text localAddress, int32_t localPort, Text remoteAddress,
                        int32_t remotePort);
    void OnReceive(const uint8_t* data, int32_t length) override;
    void OnSent(const uint8_t* data, int32_t length) override;
    void OnPeerAccepted(const std::function<void()>& openSends, bool othersListening) override;
    // While the link is closed; the observer must outlive every opening.
    void SetLinkObserver(NetLinkObserver* observer) { m_observer.store(observer); }
    // The observer set last, so that another can be put in front of it.
    NetLinkObserver* GetLinkObserver() const { return m_observer.load(); }
    // For the links opened from now on (tests shorten the bounds).
    void SetSendLimits(const SendLimits& limits);
    void SetReconnectDelays(const ReconnectDelays& delays);
    // For the links opened from now on: a TCP client's first connect is made
    // on the receive thread, and OpenNetwork returns at once (the UI thread
    // must never wait on the network); GetLinkState tells how it went.
    void SetConnectInBackground(bool background);
    // For the links opened from now on: how many clients a TCP server serves
    // at once, and its monitor port.
    void SetClientLimits(const ClientLimits& limits);
    // For the links opened from now on: who may reach the serial port.
    void SetAllowList(const AllowList& allow);
    // For the links opened from now on: TLS on every TCP connection (see
    // CNetSocket::SetTls); null: plain.
    void SetTls(std::shared_ptr<const TlsContext> context, Text peerName);
    // For the links opened from now on: what an MQTT link is (ProtocolMqtt).
    void SetMqtt(const MqttSettings& settings);
    // What the open link's allow list, or its TLS, turned away.
    uint64_t GetRefusedCount() const { return CurrentSocket()->GetRefusedCount(); }
    // The open server's clients and monitors now, and its monitor port.
    int32_t GetClientCount() const { return CurrentSocket()->GetClientCount(); }
    int32_t GetMonitorCount() const { return CurrentSocket()->GetMonitorCount(); }
    int32_t GetMonitorPort() const { return CurrentSocket()->GetMonitorPort(); }
    // A server serving several, on the receive thread while it delivers or
    // tells of a client: which client (0 otherwise) and its address:port.
    uint64_t DeliveringClient() const { return CurrentSocket()->DeliveringClient(); }
    Text DeliveringClientName() const { return CurrentSocket()->DeliveringClientName(); }
    // Queues a block for one client alone (an answer to it): not NetTx.
    int32_t WriteToClient(uint64_t client, const uint8_t* data, int32_t length) {
        return CurrentSocket()->SendToClient(client, data, length);
    }
    void OnLinkStateChanged(const NetLinkState& state) override;
    // Any thread: where the open link stands (Stopped when none is open).
    NetLinkState GetLinkState() const;
    // A TCP client waiting to connect again connects now (see CNetSocket).
    void ReconnectNow() { CurrentSocket()->ReconnectNow(); }
    void OnPeerConnected() override;
    void OnPeerDisconnected() override;
    // nullptr: nobody. Set while the link is closed; the listener must
    // outlive every opening after that.
    void SetPeerListener(NetPeerListener* listener) { m_peerListener.store(listener); }
    void DeliverByte(uint8_t byte);
    void DeliverBlock(const uint8_t* data, int32_t length);

    // Latched over socket replacements: a send in flight, and every send until
    // ResumeWrites, returns 0. Lets the serial side close while its watch
    // thread is blocked sending here.
    void InterruptWrites();
    void ResumeWrites();
    Text GetLastOpenError() const;
    // The current peer (the TCP server's accepted client).
    Text GetRemoteAddress() const;
    int32_t GetRemotePort() const;
    // The local port the open link is bound to (the system's choice for 0).
    int32_t GetLocalPort() const;

    int32_t GetReceivedCount() const { return m_received.GetCount(); }
    int32_t GetReceivedBlocks() const { return m_receivedBlocks.GetCount(); }
    int32_t GetDeliveredCount() const { return m_delivered.GetCount(); }
    int32_t GetSentCount() const { return m_sent.GetCount(); }
    int32_t GetSentWrites() const { return m_sentWrites.GetCount(); }

private:
    void ResetSocket();
    std::shared_ptr<CNetSocket> CurrentSocket() const;
    // The open MQTT link; null while the link is of another kind.
    std::shared_ptr<MqttLink> CurrentMqtt() const;
    int32_t OpenMqtt(const Text& address, int32_t port);

    InterlockedValue m_received;
    InterlockedValue m_receivedBlocks;
    InterlockedValue m_delivered;
    InterlockedValue m_sent;
    InterlockedValue m_sentWrites;
    // A write holds its own reference while it sends, so a Close or a failed
    // opening that replaces the socket never destroys one in use. The small
    // lock guards only the pointer, the latch and the last reason; it is never
    // held around Stop, Start or a send.
    mutable RankedMutex m_socketLock{kNetDeviceSocketLock};
    std::shared_ptr<CNetSocket> m_socket;
    // Beside the socket, which then stays fresh: an MQTT link is no socket
    // of ours, but is started, written to and stopped as one.
    std::shared_ptr<MqttLink> m_mqtt;
    MqttSettings m_mqttSettings;
    bool m_writesInterrupted = false;
    SendLimits m_sendLimits;
    ReconnectDelays m_reconnectDelays;
    bool m_connectInBackground = false;
    ClientLimits m_clientLimits;
    AllowList m_allow;
    std::shared_ptr<const TlsContext> m_tls;
    Text m_tlsPeerName;
    std::atomic<NetLinkObserver*> m_observer{nullptr};
    Text m_lastOpenError;
    std::atomic<NetPeerListener*> m_peerListener{nullptr};
};

}  // namespace velmaro

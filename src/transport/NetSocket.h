#pragma once
// Carries the network side over UDP (1), TCP client (2) or TCP server (3).
// After a successful Start a receive thread hands every received block, as one
// receive call returned it, to the owner; sends run on the caller's thread.
// A transport is started at most once: the owner discards it after Stop.
// Thread contract: setters, Start, Stop and GetLastError from the owning
// thread; Send, SendBytes, InterruptSends, ResumeSends and the Get...Port and
// GetRemoteAddress queries from any thread; OnReceive runs on the receive thread.
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <thread>

#include "support/InterlockedValue.h"
#include "support/Types.h"
#include "support/WakeEvent.h"
#include "transport/SocketCalls.h"

namespace velmaro {

enum NetProtocol : int32_t {
    ProtocolUdp = 1,
    ProtocolTcpClient = 2,
    ProtocolTcpServer = 3,
    // A TCP server whose stream speaks Telnet with the COM-PORT option: the
    // socket is the TCP server's; the bridge reads and writes the Telnet.
    ProtocolRfc2217Server = 4,
};

// What the receive thread hands blocks to (the network device).
class CNetSocketOwner {
public:
    virtual ~CNetSocketOwner() = default;
    // The bytes are valid only during the call; length > 0.
    virtual void OnReceive(const uint8_t* data, int32_t length) = 0;
    // TCP server only, on the receive thread: a client was accepted (sends
    // reach it from this call on), and its connection has ended (the peer
    // closed it, or Stop came); nothing more is received from it.
    virtual void OnPeerConnected() {}
    virtual void OnPeerDisconnected() {}
};

class CNetSocket {
public:
    static constexpr int32_t kReceiveBufferSize = 1048576;

    CNetSocket();
    // Stops a started transport first: its thread and descriptors never outlive it.
    virtual ~CNetSocket();
    CNetSocket(const CNetSocket&) = delete;
    CNetSocket& operator=(const CNetSocket&) = delete;

    void SetProtocol(int32_t protocol);
    // Dotted IPv4 text; an empty local address means any. Ports use their low 16 bits.
    void SetLocalEndpoint(Text address, int32_t port);
    void SetRemoteEndpoint(Text address, int32_t port);

    // 1: started, receive thread running; 0: failed, nothing left open.
    int32_t Start();
    // 1 when the whole block was sent; 0 if not started, failed or interrupted.
    int32_t Send(const void* data, int32_t length);
    int32_t SendBytes(const ByteArray& bytes);
    // Returns when the receive thread has ended; nothing on a transport that
    // never started. Safe to call more than once.
    void Stop();

    // Latched: a send in flight, and every send until ResumeSends, returns 0 at once.
    void InterruptSends();
    void ResumeSends();

    // Why the last Start failed, naming the endpoint and the system's reason.
    // Owning thread only.
    Text GetLastError() const;
    // The TCP server's current (last accepted) peer; the configured remote otherwise.
    Text GetRemoteAddress() const;
    int32_t GetRemotePort() const;
    // The local port actually bound (the system's choice when 0 was asked);
    // 0 before a successful Start.
    int32_t GetLocalPort() const;

    CNetSocketOwner* m_owner = nullptr;
    // Flag words set to 1 by the receive thread when it has started; never cleared.
    InterlockedValue m_running;
    InterlockedValue m_connected;

protected:
    // Starts the receive thread; throws std::system_error when the system has
    // no thread to give (a test stands in for that here).
    virtual std::thread CreateReceiveThread();

private:
    enum class ConnectionEnd { Closed, Stopped };

    int32_t StartUdp();
    int32_t StartTcpClient();
    int32_t StartTcpServer();
    int32_t StartReceiveThread();
    bool ResolveEndpoint(const char* role, const Text& address, int32_t port, bool emptyMeansAny,
                         sockaddr_in* endpoint);
    int32_t Fail(const Text& what, int error);
    Text Describe(const Text& address, int32_t port) const;
    const char* ProtocolName() const;

    void ReceiveThreadProc();
    void ReceiveUdp(uint8_t* buffer);
    void ReceiveTcpClient(uint8_t* buffer);
    void ReceiveTcpServer(uint8_t* buffer);
    ConnectionEnd ReceiveConnection(int fd, uint8_t* buffer);
    void EndConnection(int fd);
    void RecordPeer(const sockaddr_in& peer);
    bool AcceptsSender(const sockaddr_in& sender) const;
    void Deliver(const uint8_t* data, ssize_t length);
    // Waits for the stop request for a short while; true when it came.
    bool PauseUntilStopped();
    void Park();

    bool SendsHalted() const;
    int32_t SendStream(int fd, const uint8_t* data, size_t length, Deadline deadline);
    int32_t SendDatagrams(int fd, const uint8_t* data, size_t length, Deadline deadline);
    bool WaitWritable(int fd, Deadline deadline);

    int32_t m_protocol = ProtocolUdp;
    Text m_localAddress;
    int32_t m_localPort = 0;
    // The TCP server overwrites both with each accepted peer: m_peerLock.
    Text m_remoteAddress;
    int32_t m_remotePort = 0;
    mutable std::mutex m_peerLock;

    // Count word: the stop request, set by Stop and read by the receive
    // thread and by senders.
    InterlockedValue m_stopState;
    WakeEvent m_stopEvent;
    WakeEvent m_interruptEvent;
    std::atomic<bool> m_sendsInterrupted{false};
    std::mutex m_interruptLock;

    // The descriptors are written by Start, by the receive thread (the
    // server's accepted client, a connection that ended) and by Stop after
    // the join, always under m_sendLock, so a sender never sees a closed number.
    std::mutex m_sendLock;
    SocketDescriptor m_localSocket;
    SocketDescriptor m_connSocket;
    int m_dataSocket = -1;
    sockaddr_in m_remoteSockaddr{};
    // UDP: the only sender address whose datagrams are delivered, unless any is.
    in_addr_t m_acceptedSender = 0;
    bool m_acceptsAnySender = false;
    std::atomic<int32_t> m_boundPort{0};

    std::thread m_receiveThread;
    std::binary_semaphore m_threadStarted{0};
    Text m_lastError;
};

}  // namespace velmaro

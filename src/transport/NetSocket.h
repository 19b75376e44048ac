#pragma once
// Carries the network side over UDP, TCP client or TCP server (NetProtocol).
// After a successful Start a receive thread hands every received block, as one
// receive call returned it, to the owner. A datagram is sent on the caller's
// thread; a TCP block is queued and a send thread puts it on the connection,
// so no caller (the UI thread's timed flush) ever waits on a peer.
// A transport is started at most once: the owner discards it after Stop.
// A TCP client whose connection ends connects again from the same local
// port, after a pause that grows, until it is stopped.
// Thread contract: setters, Start, Stop and GetLastError from the owning
// thread; Send, SendBytes, InterruptSends, ResumeSends, GetLinkState and the
// Get...Port and GetRemoteAddress queries from any thread; OnReceive,
// OnPeerAccepted and OnLinkStateChanged run on the receive thread, OnSent on
// the thread that put the bytes on the wire, with m_sendLock held (a server
// serving several: on the thread that queued the block, under the lock of its
// clients' list).
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "support/Backoff.h"
#include "support/InterlockedValue.h"
#include "support/RankedMutex.h"
#include "support/Types.h"
#include "support/WakeEvent.h"
#include "transport/AllowList.h"
#include "transport/ClientLimits.h"
#include "transport/ConnectionStream.h"
#include "transport/NetProtocol.h"
#include "transport/RefusalLog.h"
#include "transport/SocketCalls.h"
#include "transport/TcpSendQueue.h"
#include "transport/TlsContext.h"

namespace velmaro {

class TcpServerClients;

// Where a link stands. UDP and the TCP server are Connected from Start to
// Stop; only the TCP client goes through the other phases.
enum class LinkPhase : int32_t {
    Stopped,       // never started, or stopped
    Connecting,    // a connect is under way (the first one, or once more)
    Connected,     // relaying
    Reconnecting,  // the connection ended; the next connect starts at retryAt
    Failed,        // the first connect, made in the background, failed: nothing is retried
};

struct NetLinkState {
    LinkPhase phase = LinkPhase::Stopped;
    Deadline retryAt{};
    // Failed: why, naming the endpoint and the system's reason.
    Text failure;
};

// Where every transport writes the two lines it prints when it is made
// (standard output unless changed): a program whose standard output is read
// by scripts sends them elsewhere. Before the first transport is made.
void SetStartLineDescriptor(int descriptor);

// Whole seconds from `now` until the state's next connect, rounded up (a
// countdown shows 1 until the attempt starts); 0 when none is waiting.
int32_t SecondsUntilRetry(const NetLinkState& state, Deadline now);

// What the receive thread hands blocks to (the network device).
class NetSocketOwner {
public:
    virtual ~NetSocketOwner() = default;
    // The bytes are valid only during the call; length > 0.
    virtual void OnReceive(const uint8_t* data, int32_t length) = 0;
    // Bytes the kernel took for the peer, in order: exactly what went out
    // (a TCP block the peer stopped taking goes out only in part); a server
    // serving several tells each block once, as it is queued for its
    // clients. Called with the transport's send lock held (the clients'
    // lock there): record, never call the transport.
    virtual void OnSent(const uint8_t*, int32_t) {}
    // A new TCP connection (a server's client, or a client's connection made
    // again); nothing has been queued for it yet. `openSends` opens its send
    // queue: an owner that drops what it collected for nobody calls it while
    // no block of its can be handed over (under the lock its flushes take),
    // so that nothing from before the drop is queued and nothing after it is
    // refused. The queue opens on return if the owner did not open it.
    // `othersListening`: a server serving several has other clients, for
    // whom what the owner collected still is.
    virtual void OnPeerAccepted(const std::function<void()>& openSends, bool /*othersListening*/) {
        openSends();
    }
    // TCP server only, on the receive thread: a client was accepted (sends
    // reach it from this call on), and its connection has ended (the peer
    // closed it, or Stop came); nothing more is received from it. A server
    // serving several tells which one through DeliveringClient; its monitors
    // are not told.
    virtual void OnPeerConnected() {}
    virtual void OnPeerDisconnected() {}
    // The link's phase changed (TCP client), on the receive thread.
    virtual void OnLinkStateChanged(const NetLinkState&) {}
};

// The pauses of a TCP client between its connects once its connection
// ended: the first step, doubling up to the longest (jittered). The pauses
// start again from the first step only after a connection that carried data
// or lasted `lasting`: a server that accepts and closes at once must not be
// knocked at every second for ever.
struct ReconnectDelays {
    std::chrono::milliseconds first = Backoff::kFirst;
    std::chrono::milliseconds longest = Backoff::kLongest;
    std::chrono::milliseconds lasting{5000};
};

// How long a TCP client waits for its connection to be answered (what a
// Windows peer waits before it gives up; Linux alone retries the SYN for
// about 127 s, far too long for a caller on the UI thread), and how keepalive
// finds a peer gone from an idle connection. A server's client that shut
// only its write side (`printf 'cmd\r' | nc -N host port`) still reads the
// answer: its connection ends once nothing was queued or sent to it for
// `halfClosedQuiet`, or at once when it closes its reading side too.
//
// A TLS handshake gets `handshakeBound`: a peer that connects and says
// nothing must not hold the one-client server's place for long.
struct PeerTimers {
    std::chrono::milliseconds connectBound{21000};
    std::chrono::milliseconds handshakeBound{10000};
    KeepAlive keepAlive;
    std::chrono::milliseconds halfClosedQuiet{2000};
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
    // Before Start; tests shorten the bounds so that they need not wait seconds.
    void SetSendLimits(const SendLimits& limits);
    // Before Start, likewise.
    void SetPeerTimers(const PeerTimers& timers);
    // Before Start; tests shorten the first step so that rows need not wait seconds.
    void SetReconnectDelays(const ReconnectDelays& delays) { m_reconnect = delays; }
    // Before Start. TCP client: Start returns once the threads run, and the
    // first connect is made on the receive thread, so a caller that must not
    // wait (the UI thread) does not; GetLinkState tells how it went. A
    // connect refused then is not retried: the link is Failed until stopped.
    void SetConnectInBackground(bool background) { m_connectInBackground = background; }
    // Before Start. A TCP server serves that many clients at once, each with
    // its own send queue, and the monitor port beside it.
    void SetClientLimits(const ClientLimits& limits) { m_clientLimits = limits; }
    // Before Start. Only these sources reach the owner: a TCP connection
    // from elsewhere is closed as soon as it is accepted, with nothing read
    // or written, and a datagram from elsewhere is dropped. Empty: any.
    void SetAllowList(const AllowList& allow) { m_allow = allow; }
    // Connections and datagrams the allow list turned away, and connections
    // whose TLS handshake failed; any thread.
    uint64_t GetRefusedCount() const { return m_refusals.Count(); }
    // Before Start. A TCP link speaks TLS on every connection (a server's
    // monitors too): a server's client whose handshake fails is refused
    // before a byte of it is delivered or a byte is queued for it; a
    // client's connection whose server is not proven counts as a connect
    // that failed. `peerName`: the name a client checks the server's
    // certificate against (empty: the remote address). Null: plain TCP.
    void SetTls(std::shared_ptr<const TlsContext> context, Text peerName) {
        m_tls = std::move(context);
        m_tlsPeerName = std::move(peerName);
    }

    // 1: started, receive thread running; 0: failed, nothing left open.
    int32_t Start();
    // UDP: 1 when every datagram of the block was sent. TCP: 1 when the block
    // was queued for the current connection (OnSent reports what went out);
    // 0 if not started, no connection, failed, a datagram interrupted or the
    // peer is too slow.
    int32_t Send(const void* data, int32_t length);
    int32_t SendBytes(const ByteArray& bytes);
    // TCP client, any thread: a pause before the next connect (Reconnecting)
    // ends now and the connect starts at once; a request made while no pause
    // runs is dropped when the next pause begins.
    void ReconnectNow() { m_reconnectNowEvent.Signal(); }
    // Returns when both threads have ended; nothing on a transport that never
    // started. Queued TCP data still goes out while the peer takes it, within
    // the close grace. Safe to call more than once.
    void Stop();

    // Latched: a datagram send in flight, and every datagram send until
    // ResumeSends, returns 0 at once. TCP blocks are still queued: queueing
    // never waits, and dropping one would leave a gap in the stream.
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
    NetLinkState GetLinkState() const;
    // A server serving several: its clients and monitors connected now, the
    // monitor port bound (0: none).
    int32_t GetClientCount() const;
    int32_t GetMonitorCount() const;
    int32_t GetMonitorPort() const;
    // Receive thread, during OnReceive and the peer calls of a server serving
    // several: which client it is (0 otherwise). SendToClient queues a block
    // for that one client alone (an answer), not recorded through OnSent.
    uint64_t DeliveringClient() const;
    Text DeliveringClientName() const;
    int32_t SendToClient(uint64_t client, const uint8_t* data, int32_t length);

    NetSocketOwner* m_owner = nullptr;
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
    // A fresh socket bound to the client's local endpoint and connected to
    // the remote one (its TLS handshake made, when TLS is on); false with
    // `why` saying which step failed and the reason. A stop ends a connect
    // under way.
    bool ConnectClient(Text* why);
    // Receive thread: pauses and connects until a connect succeeds (true)
    // or the stop request comes (false).
    bool ConnectAgain(Backoff& backoff);
    // True when the stop request came; false when the pause ran out or a
    // ReconnectNow cut it short.
    bool StopComesWithin(std::chrono::milliseconds pause);
    void SetLinkState(const NetLinkState& state);
    int32_t StartTcpServer();
    int32_t StartReceiveThread();
    bool ResolveEndpoint(const char* role, const Text& address, int32_t port, bool emptyMeansAny,
                         sockaddr_in* endpoint);
    int32_t Fail(const Text& what, int error);
    int32_t FailBecause(const Text& why);
    // Gives the descriptors back after a thread could not start.
    int32_t FailToStart(const Text& what, int error);
    Text Describe(const Text& address, int32_t port) const;
    const char* ProtocolName() const;

    void ReceiveThreadProc();
    void ReceiveUdp(uint8_t* buffer);
    void ReceiveTcpClient(uint8_t* buffer);
    void ReceiveTcpServer(uint8_t* buffer);
    ConnectionEnd ReceiveConnection(ConnectionStream& stream, uint8_t* buffer);
    // The stream for a new connection: TLS's session on it when TLS is on.
    std::unique_ptr<ConnectionStream> MakeStream(SocketDescriptor connection, const Text& peerName,
                                                 Text* why) const;
    // After the peer's end of data: waits while it may still read.
    ConnectionEnd ServeHalfClosedPeer(int fd);
    // Hands a new connection to the owner, which opens its send queue.
    void OpenQueueForNewPeer();
    void EndConnection();
    void RecordPeer(const sockaddr_in& peer);
    bool AcceptsSender(const sockaddr_in& sender) const;
    void Deliver(const uint8_t* data, ssize_t length);
    // Waits for the stop request for a short while; true when it came.
    bool PauseUntilStopped();
    void Park();

    bool SendsHalted() const;
    int32_t SendDatagrams(int fd, const uint8_t* data, size_t length, Deadline deadline);
    bool WaitWritable(int fd, Deadline deadline);
    int32_t StartSendThread();
    void SendThreadProc();
    enum class BlockEnd { Sent, Dropped, Finished };
    // Under m_sendLock, which keeps the descriptor from being closed while
    // the block goes out; OnSent is called under it too (see m_sendLock).
    BlockEnd SendQueuedBlock(const ByteArray& block, uint64_t connection);
    bool NextBlock(TcpSendQueue::Block* block, uint64_t* connection);
    // Send thread: sets the user timeout while sent data waits for its
    // acknowledgement, and clears it once everything was acknowledged.
    void ArmUnacknowledgedTimeout(int fd, uint64_t connection);
    void DisarmWhenAcknowledged();
    // Lets the send thread send what is queued until `finishBy`, then joins it.
    void FinishSending(Deadline finishBy);
    void EndSlowPeer(size_t unsent, const char* why);

    int32_t m_protocol = ProtocolUdp;
    Text m_localAddress;
    int32_t m_localPort = 0;
    // The TCP server overwrites both with each accepted peer: m_peerLock.
    Text m_remoteAddress;
    int32_t m_remotePort = 0;
    mutable RankedMutex m_peerLock{kTransportPeerLock};

    // Count word: the stop request, set by Stop and read by the receive
    // thread and by senders.
    InterlockedValue m_stopState;
    WakeEvent m_stopEvent;
    WakeEvent m_interruptEvent;
    WakeEvent m_reconnectNowEvent;
    std::atomic<bool> m_sendsInterrupted{false};
    RankedMutex m_interruptLock{kTransportInterruptLock};

    // The descriptors are written by Start, by the receive thread (the
    // server's accepted client, a connection that ended) and by Stop after
    // the join, always under m_sendLock, so a sender never sees a closed number.
    // OnSent is called with it held, the one exception to "no transport lock
    // while calling back up", kept as the smaller, safe choice: let go around
    // the call, the number could be closed and reused by the next connection
    // in the middle of a block, and two callers' datagrams could be recorded
    // in another order than they left. The owner only records there (a
    // monitor stream's capture path lock, then its lock), and never holds
    // those while calling the transport. A slow peer's ending is told to the
    // user under it too (EndSlowPeer).
    RankedMutex m_sendLock{kTransportSendLock};
    SocketDescriptor m_localSocket;
    // The TCP connection, plain or TLS; m_dataSocket is its descriptor (or
    // UDP's socket).
    std::unique_ptr<ConnectionStream> m_stream;
    int m_dataSocket = -1;
    sockaddr_in m_remoteSockaddr{};
    // UDP: the only sender address whose datagrams are delivered, unless any is.
    in_addr_t m_acceptedSender = 0;
    bool m_acceptsAnySender = false;
    std::atomic<int32_t> m_boundPort{0};

    // The TCP send queue of the current connection, with the slow-peer rule
    // and its limits; its lock is taken inside m_sendLock, never around it.
    TcpSendQueue m_sendQueue;
    PeerTimers m_peerTimers;
    // Bytes received and sent on TCP connections, to tell whether one carried data.
    std::atomic<uint64_t> m_bytesCarried{0};
    // Send thread: the connection whose user timeout is set (data waiting); 0: none.
    uint64_t m_timeoutArmedFor = 0;
    std::thread m_sendThread;

    std::thread m_receiveThread;
    std::binary_semaphore m_threadStarted{0};
    Text m_lastError;

    AllowList m_allow;
    RefusalLog m_refusals;
    std::shared_ptr<const TlsContext> m_tls;
    Text m_tlsPeerName;
    // A server serving several: the clients' set, made at Start.
    ClientLimits m_clientLimits;
    std::unique_ptr<TcpServerClients> m_clients;
    // A server of one client at a time: 1 while it has one.
    std::atomic<int32_t> m_servedClients{0};

    ReconnectDelays m_reconnect;
    bool m_connectInBackground = false;
    // TCP client: where every connection leaves from (the port the first one
    // got, once it was connected) and where it goes; receive thread after Start.
    sockaddr_in m_clientLocal{};
    mutable RankedMutex m_stateLock{kTransportStateLock};
    NetLinkState m_linkState;
};

}  // namespace velmaro

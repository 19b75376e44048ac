// Set-up, start and stop of the socket transport.
#include "transport/NetSocket.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "support/SystemError.h"
#include "transport/TcpServerClients.h"

namespace velmaro {
namespace {

constexpr int kListenBacklog = 20;

std::atomic<int> g_startLineDescriptor{STDOUT_FILENO};

void WriteLine(const char* line) {
    // One write per line: lines of transports made on two threads stay whole.
    // The descriptor may be closed; the lines are only informative.
    const ssize_t written =
        write(g_startLineDescriptor.load(), line, std::char_traits<char>::length(line));
    static_cast<void>(written);
}

}  // namespace

void SetStartLineDescriptor(int descriptor) { g_startLineDescriptor.store(descriptor); }

CNetSocket::CNetSocket() {
    WriteLine("This is a Server side application!\n");
    // There is no socket library to start on Linux, so this always succeeds.
    WriteLine("WSAStartup() called successful!\n");
}

// A std::thread must not be destroyed while it runs, so a transport that is
// dropped while started is stopped here rather than left to terminate.
CNetSocket::~CNetSocket() { Stop(); }

void CNetSocket::SetProtocol(int32_t protocol) { m_protocol = protocol; }

void CNetSocket::SetLocalEndpoint(Text address, int32_t port) {
    m_localAddress = std::move(address);
    m_localPort = port;
}

void CNetSocket::SetRemoteEndpoint(Text address, int32_t port) {
    std::lock_guard hold(m_peerLock);
    m_remoteAddress = std::move(address);
    m_remotePort = port;
}

int32_t CNetSocket::Start() {
    m_lastError.clear();
    if (m_receiveThread.joinable() || m_running.GetFlag() == 1) {
        m_lastError = Text(ProtocolName()) + ": this transport was started before";
        return 0;
    }
    if (!m_stopEvent.IsValid() || !m_interruptEvent.IsValid()) {
        m_lastError = Text(ProtocolName()) + ": no descriptor left for the wake events";
        return 0;
    }
    switch (m_protocol) {
        case ProtocolUdp:
            return StartUdp();
        case ProtocolTcpClient:
            return StartTcpClient();
        case ProtocolTcpServer:
        case ProtocolRfc2217Server:
            return StartTcpServer();
        default:
            m_lastError = "unknown protocol code " + std::to_string(m_protocol);
            return 0;
    }
}

int32_t CNetSocket::StartUdp() {
    sockaddr_in local{};
    sockaddr_in remote{};
    if (!ResolveEndpoint("local", m_localAddress, m_localPort, true, &local) ||
        !ResolveEndpoint("remote", m_remoteAddress, m_remotePort, false, &remote)) {
        return 0;
    }
    SocketDescriptor udp;
    if (const int error = OpenSocket(SOCK_DGRAM, &udp))
        return Fail("cannot create a socket", error);
    const bool broadcast = IsBroadcastAddress(remote.sin_addr);
    const bool multicast = IN_MULTICAST(ntohl(remote.sin_addr.s_addr));
    // Linux refuses (EACCES) a datagram to a broadcast address without it.
    if (broadcast) {
        if (const int error = EnableOption(udp.Get(), SOL_SOCKET, SO_BROADCAST)) {
            return Fail("cannot allow broadcast", error);
        }
    }
    if (const int error = BindSocket(udp.Get(), local)) {
        return Fail("cannot bind " + Describe(m_localAddress, m_localPort), error);
    }
    // Only the named peer may write to the serial port. A target of "any", a
    // broadcast or a multicast group names no single peer: answers come from
    // the devices' own addresses, so then every sender is heard.
    m_acceptsAnySender = broadcast || multicast || remote.sin_addr.s_addr == htonl(INADDR_ANY);
    m_acceptedSender = remote.sin_addr.s_addr;
    m_remoteSockaddr = remote;
    m_boundPort.store(BoundPort(udp.Get()));
    {
        std::lock_guard hold(m_sendLock);
        m_localSocket = std::move(udp);
        m_dataSocket = m_localSocket.Get();
    }
    return StartReceiveThread();
}

int32_t CNetSocket::StartTcpClient() {
    sockaddr_in local{};
    sockaddr_in remote{};
    if (!ResolveEndpoint("local", m_localAddress, m_localPort, true, &local) ||
        !ResolveEndpoint("remote", m_remoteAddress, m_remotePort, false, &remote)) {
        return 0;
    }
    m_clientLocal = local;
    m_remoteSockaddr = remote;
    // The server's certificate must carry the address connected to, unless
    // another name was given.
    if (m_tls && m_tlsPeerName.empty()) m_tlsPeerName = m_remoteAddress;
    // In the background the receive thread makes the first connect.
    if (m_connectInBackground) return StartReceiveThread();
    Text why;
    if (!ConnectClient(&why)) return FailBecause(why);
    // The first connection, like every later one, gets only what comes
    // after it is made: bytes held while the connect took its time are not
    // for it.
    OpenQueueForNewPeer();
    return StartReceiveThread();
}

bool CNetSocket::ConnectClient(Text* why) {
    const auto failed = [why](const Text& what, int error) {
        *why = what + ": " + DescribeErrno(error);
        return false;
    };
    SocketDescriptor connection;
    if (const int error = OpenSocket(SOCK_STREAM, &connection)) {
        return failed("cannot create a socket", error);
    }
    // A fixed local port sits in TIME_WAIT for a minute after this side closes;
    // without SO_REUSEADDR every start (or reconnect) within that minute would fail.
    if (const int error = EnableOption(connection.Get(), SOL_SOCKET, SO_REUSEADDR)) {
        return failed("cannot set SO_REUSEADDR", error);
    }
    if (const int error = BindSocket(connection.Get(), m_clientLocal)) {
        return failed("cannot bind " + Describe(m_localAddress, PortOf(m_clientLocal)), error);
    }
    const Text peer = Describe(m_remoteAddress, m_remotePort);
    if (const int error = ConnectWithin(connection.Get(), m_remoteSockaddr,
                                        m_peerTimers.connectBound, &m_stopEvent)) {
        return failed("cannot connect to " + peer, error);
    }
    // Serial data comes in small pieces that must not wait for Nagle's timer.
    if (const int error = EnableOption(connection.Get(), IPPROTO_TCP, TCP_NODELAY)) {
        return failed("cannot set TCP_NODELAY", error);
    }
    if (const int error = WatchForDeadPeer(connection.Get(), m_peerTimers.keepAlive)) {
        return failed("cannot set the keepalive and user timeout", error);
    }
    const int32_t bound = BoundPort(connection.Get());
    std::unique_ptr<ConnectionStream> stream =
        MakeStream(std::move(connection), m_tlsPeerName, why);
    if (!stream) return false;
    // The server proves who it is before a byte of the device goes to it.
    const Text refusal = stream->ShakeHands(m_stopEvent, m_peerTimers.handshakeBound);
    if (!refusal.empty()) {
        *why = "no TLS with " + peer + ": " + refusal;
        return false;
    }
    m_boundPort.store(bound);
    // Every later connection leaves from this same port: a peer may know the
    // bridge by it (a firewall rule, a device that only answers one port).
    m_clientLocal.sin_port = htons(static_cast<uint16_t>(bound));
    std::lock_guard hold(m_sendLock);
    m_stream = std::move(stream);
    m_dataSocket = m_stream->Descriptor();
    return true;
}

std::unique_ptr<ConnectionStream> CNetSocket::MakeStream(SocketDescriptor connection,
                                                         const Text& peerName, Text* why) const {
    if (!m_tls) return std::make_unique<ConnectionStream>(std::move(connection));
    ssl_st* session = m_tls->NewSession(peerName);
    if (session == nullptr) {
        *why = "no TLS session for \"" + peerName +
               "\" (no memory, or not a name a certificate carries)";
        return nullptr;
    }
    return std::make_unique<ConnectionStream>(std::move(connection), session);
}

int32_t CNetSocket::StartTcpServer() {
    sockaddr_in local{};
    if (!ResolveEndpoint("local", m_localAddress, m_localPort, true, &local)) return 0;
    SocketDescriptor listener;
    if (const int error = OpenSocket(SOCK_STREAM, &listener)) {
        return Fail("cannot create a socket", error);
    }
    // The served client's connection leaves the port in TIME_WAIT when we
    // close first; the link must be able to listen again at once.
    if (const int error = EnableOption(listener.Get(), SOL_SOCKET, SO_REUSEADDR)) {
        return Fail("cannot set SO_REUSEADDR", error);
    }
    if (const int error = BindSocket(listener.Get(), local)) {
        return Fail("cannot bind " + Describe(m_localAddress, m_localPort), error);
    }
    if (const int error = ListenOn(listener.Get(), kListenBacklog)) {
        return Fail("cannot listen on " + Describe(m_localAddress, m_localPort), error);
    }
    m_boundPort.store(BoundPort(listener.Get()));
    if (m_clientLimits.ServesSeveral()) {
        m_clients = std::make_unique<TcpServerClients>(ProtocolName(), m_clientLimits,
                                                       m_sendQueue.Limits(), m_peerTimers, m_owner);
        m_clients->SetAllowList(&m_allow, &m_refusals);
        m_clients->SetTls(m_tls.get());
        if (!m_clients->IsValid()) {
            m_clients.reset();
            return Fail("no descriptor left for the clients' wake event", EMFILE);
        }
        if (m_clientLimits.monitorPort >= 0) {
            Text what;
            if (const int error = m_clients->OpenMonitor(local, kListenBacklog, &what)) {
                m_clients.reset();
                return Fail(what, error);
            }
        }
    }
    {
        // No client yet: sends find no data socket and return 0.
        std::lock_guard hold(m_sendLock);
        m_localSocket = std::move(listener);
    }
    return StartReceiveThread();
}

std::thread CNetSocket::CreateReceiveThread() {
    return std::thread(&CNetSocket::ReceiveThreadProc, this);
}

int32_t CNetSocket::StartReceiveThread() {
    {
        std::lock_guard hold(m_stateLock);
        const bool connecting = m_protocol == ProtocolTcpClient && m_connectInBackground;
        m_linkState =
            NetLinkState{connecting ? LinkPhase::Connecting : LinkPhase::Connected, {}, {}};
    }
    // The send thread first: it only waits for blocks, so if the receive
    // thread cannot start it is simply ended again.
    if (StartSendThread() != 1) {
        return FailToStart(
            "cannot start the send thread for " + Describe(m_localAddress, m_localPort), EAGAIN);
    }
    try {
        m_receiveThread = CreateReceiveThread();
    } catch (const std::system_error& failure) {
        FinishSending(std::chrono::steady_clock::now());
        return FailToStart(
            "cannot start the receive thread for " + Describe(m_localAddress, m_localPort),
            failure.code().value());
    }
    // The thread has set m_running and m_connected when it lets us go on.
    m_threadStarted.acquire();
    return 1;
}

int32_t CNetSocket::FailToStart(const Text& what, int error) {
    m_clients.reset();
    {
        std::lock_guard hold(m_sendLock);
        m_dataSocket = -1;
        m_stream.reset();
        m_localSocket.Close();
        m_boundPort.store(0);
    }
    {
        std::lock_guard hold(m_stateLock);
        m_linkState = NetLinkState{};
    }
    return Fail(what, error);
}

void CNetSocket::FinishSending(Deadline finishBy) {
    if (!m_sendThread.joinable()) return;
    if (m_clients) {
        m_clients->Finish(finishBy);
    } else {
        m_sendQueue.Finish(finishBy);
    }
    m_sendThread.join();
}

void CNetSocket::Stop() {
    if (!m_receiveThread.joinable()) return;
    // What is queued still goes out while the peer takes it, within the grace;
    // the receive thread keeps the connection meanwhile.
    FinishSending(std::chrono::steady_clock::now() + m_sendQueue.Limits().closeGrace);
    m_stopState.SetCount(1);
    m_stopEvent.Signal();
    m_receiveThread.join();
    // Only now may the numbers go back to the kernel: the thread is gone, and
    // a sender in flight has been woken by the stop event and holds no lock
    // we wait for longer than its wake-up.
    {
        std::lock_guard hold(m_sendLock);
        // A TLS peer is told the stream ended here, not cut off.
        if (m_stream) m_stream->Shutdown(true);
        m_dataSocket = -1;
        m_stream.reset();
        m_localSocket.Close();
    }
    if (m_clients) m_clients->CloseAll();
    std::lock_guard hold(m_stateLock);
    m_linkState = NetLinkState{};
}

bool CNetSocket::ResolveEndpoint(const char* role, const Text& address, int32_t port,
                                 bool emptyMeansAny, sockaddr_in* endpoint) {
    if (MakeEndpoint(address, port, emptyMeansAny, endpoint)) return true;
    m_lastError = Text(ProtocolName()) + ": the " + role + " address \"" + address +
                  "\" is not a dotted IPv4 address";
    return false;
}

int32_t CNetSocket::Fail(const Text& what, int error) {
    return FailBecause(what + ": " + DescribeErrno(error));
}

int32_t CNetSocket::FailBecause(const Text& why) {
    m_lastError = Text(ProtocolName()) + ": " + why;
    return 0;
}

Text CNetSocket::Describe(const Text& address, int32_t port) const {
    return (address.empty() ? Text("*") : address) + ":" +
           std::to_string(static_cast<uint16_t>(port));
}

const char* CNetSocket::ProtocolName() const { return NetProtocolName(m_protocol); }

Text CNetSocket::GetLastError() const { return m_lastError; }

Text CNetSocket::GetRemoteAddress() const {
    std::lock_guard hold(m_peerLock);
    return m_remoteAddress;
}

int32_t CNetSocket::GetRemotePort() const {
    std::lock_guard hold(m_peerLock);
    return m_remotePort;
}

int32_t CNetSocket::GetLocalPort() const { return m_boundPort.load(); }

// m_clients is made before the threads start and kept until the transport
// goes, so any thread may ask it once Start has returned.
int32_t CNetSocket::GetClientCount() const {
    return m_clients ? m_clients->Clients() : m_servedClients.load();
}

int32_t CNetSocket::GetMonitorCount() const { return m_clients ? m_clients->Monitors() : 0; }

int32_t CNetSocket::GetMonitorPort() const { return m_clients ? m_clients->MonitorPort() : 0; }

uint64_t CNetSocket::DeliveringClient() const {
    return m_clients ? m_clients->DeliveringClient() : 0;
}

Text CNetSocket::DeliveringClientName() const {
    return m_clients ? m_clients->DeliveringClientName() : Text();
}

int32_t CNetSocket::SendToClient(uint64_t client, const uint8_t* data, int32_t length) {
    if (!m_clients || length < 0 || m_stopState.GetCount() == 1) return 0;
    return m_clients->SendTo(client, data, static_cast<size_t>(length)) ? 1 : 0;
}

NetLinkState CNetSocket::GetLinkState() const {
    std::lock_guard hold(m_stateLock);
    return m_linkState;
}

void CNetSocket::SetLinkState(const NetLinkState& state) {
    {
        std::lock_guard hold(m_stateLock);
        m_linkState = state;
    }
    if (m_owner != nullptr) m_owner->OnLinkStateChanged(state);
}

int32_t SecondsUntilRetry(const NetLinkState& state, Deadline now) {
    if (state.phase != LinkPhase::Reconnecting || state.retryAt <= now) return 0;
    return static_cast<int32_t>(
        std::chrono::ceil<std::chrono::seconds>(state.retryAt - now).count());
}

}  // namespace velmaro

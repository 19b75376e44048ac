/*
 * Builds blocking IPv4 sockets for the tests' far ends and the helpers that drive them. It also
 * provides BlockRecorder, which a transport reports its received and sent bytes to, and the
 * UdpLink and TcpLink set-ups that wire a transport to such a peer. Socket helpers return an empty
 * SocketDescriptor on failure, so callers check IsOpen. Receives wait in poll with a bound and
 * then read with MSG_DONTWAIT, so they never block past that bound.
 */
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <iterator>

namespace velmaro::nettest {
namespace {

// Binds a socket of `type` to address:port, where port 0 lets the system choose. The receive
// buffer is sized before bind, and only when receiveBuffer is positive. A failed address or bind
// yields an empty descriptor.
SocketDescriptor OpenBlocking(int type, const char* address, int32_t port, int receiveBuffer) {
    SocketDescriptor socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) return socket;
    if (receiveBuffer > 0) {
        setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in endpoint{};
    if (!MakeEndpoint(address, port, false, &endpoint) ||
        bind(socket.Get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) < 0) {
        return SocketDescriptor();
    }
    return socket;
}

SocketDescriptor ListenerOn(const char* address, int receiveBuffer) {
    SocketDescriptor listener = OpenBlocking(SOCK_STREAM, address, 0, receiveBuffer);
    // The listener allows a backlog of 20 pending connections.
    if (listener.IsOpen() && listen(listener.Get(), 20) < 0) return SocketDescriptor();
    return listener;
}

int CountEntries(const char* folder) {
    const std::filesystem::directory_iterator entries(folder);
    return static_cast<int>(std::distance(begin(entries), end(entries)));
}

bool WaitReadable(int fd, std::chrono::milliseconds bound) {
    pollfd entry{fd, POLLIN, 0};
    // Returns true when the descriptor is readable or reports a hang-up or error; a timeout or a
    // poll failure gives false.
    return poll(&entry, 1, static_cast<int>(bound.count())) > 0;
}

}  // namespace

// Each call is kept as its own block, so Blocks shows how the data was split while Joined flattens
// it. The call also wakes WaitForBytes.
void BlockRecorder::OnReceive(const uint8_t* data, int32_t length) {
    std::lock_guard hold(m_lock);
    m_blocks.emplace_back(data, data + length);
    m_total += static_cast<size_t>(length);
    m_arrived.notify_all();
}

// Sent bytes are appended to one flat array, without block boundaries.
void BlockRecorder::OnSent(const uint8_t* data, int32_t length) {
    std::lock_guard hold(m_lock);
    m_sent.insert(m_sent.end(), data, data + length);
}

ByteArray BlockRecorder::Sent() const {
    std::lock_guard hold(m_lock);
    return m_sent;
}

bool BlockRecorder::WaitForBytes(size_t bytes, std::chrono::milliseconds bound) {
    std::unique_lock hold(m_lock);
    // The wait compares the running total across blocks, so three blocks of 10 bytes satisfy a
    // wait for 25.
    return m_arrived.wait_for(hold, bound, [&] { return m_total >= bytes; });
}

std::vector<ByteArray> BlockRecorder::Blocks() const {
    std::lock_guard hold(m_lock);
    return m_blocks;
}

ByteArray BlockRecorder::Joined() const {
    std::lock_guard hold(m_lock);
    ByteArray joined;
    for (const ByteArray& block : m_blocks) joined.insert(joined.end(), block.begin(), block.end());
    return joined;
}

size_t BlockRecorder::Total() const {
    std::lock_guard hold(m_lock);
    return m_total;
}

// The terminating zero is left out: Bytes("ab") holds 2 bytes.
ByteArray Bytes(const char* text) {
    return ByteArray(text, text + std::char_traits<char>::length(text));
}

SocketDescriptor OpenUdp(const char* address, int receiveBuffer) {
    return OpenBlocking(SOCK_DGRAM, address, 0, receiveBuffer);
}

SocketDescriptor OpenListener(int receiveBuffer) { return ListenerOn("127.0.0.1", receiveBuffer); }

SocketDescriptor OpenListenerAt(const char* address) { return ListenerOn(address, 0); }

SocketDescriptor ConnectTo(int32_t port, int receiveBuffer) {
    return ConnectFrom("127.0.0.1", "127.0.0.1", port, receiveBuffer);
}

// The socket is bound to `local` on a system-chosen port before connecting, so the far end sees
// that source address. connect blocks until the handshake succeeds or fails.
SocketDescriptor ConnectFrom(const char* local, const char* address, int32_t port,
                             int receiveBuffer) {
    SocketDescriptor socket = OpenBlocking(SOCK_STREAM, local, 0, receiveBuffer);
    sockaddr_in endpoint{};
    MakeEndpoint(address, port, false, &endpoint);
    if (!socket.IsOpen() ||
        connect(socket.Get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) < 0) {
        return SocketDescriptor();
    }
    return socket;
}

// SO_REUSEADDR lets the bind succeed while an earlier socket on the port lingers in TIME_WAIT. The
// socket is bound but not listening, so it keeps the port taken while connections to it are
// refused.
SocketDescriptor HoldPort(int32_t port) {
    SocketDescriptor held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in endpoint{};
    MakeEndpoint("127.0.0.1", port, false, &endpoint);
    if (!held.IsOpen() || setsockopt(held.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(held.Get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) < 0) {
        return SocketDescriptor();
    }
    return held;
}

SocketDescriptor OpenListenerOnPort(int32_t port) {
    // The same bound socket HoldPort keeps, now taking connections.
    SocketDescriptor listener = HoldPort(port);
    if (!listener.IsOpen() || listen(listener.Get(), 20) < 0) return SocketDescriptor();
    return listener;
}

int32_t PeerPortOf(int fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // Returns 0 when the socket has no peer or the call fails.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) < 0) return 0;
    return PortOf(peer);
}

SocketDescriptor AcceptWithin(int listener, std::chrono::milliseconds bound) {
    // accept4 runs only after the listener turned readable, so it does not block; on timeout the
    // result is empty.
    if (!WaitReadable(listener, bound)) return SocketDescriptor();
    return SocketDescriptor(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// The socket is bound to a free loopback port but never listens, so a connection to that port is
// refused.
SocketDescriptor OpenRefusingPort() { return OpenBlocking(SOCK_STREAM, "127.0.0.1", 0, 0); }

bool SendDatagramTo(int fd, const char* address, int32_t port, const ByteArray& bytes) {
    sockaddr_in endpoint{};
    MakeEndpoint(address, port, false, &endpoint);
    // Returns true only when the whole datagram went out in one sendto.
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&endpoint),
                  sizeof endpoint) == static_cast<ssize_t>(bytes.size());
}

std::optional<ByteArray> ReceiveDatagram(int fd, std::chrono::milliseconds bound) {
    if (!WaitReadable(fd, bound)) return std::nullopt;
    // 65 536 bytes hold any IPv4 UDP datagram, so none is truncated; the buffer then shrinks to
    // the size recv returned.
    ByteArray datagram(65536);
    const ssize_t count = recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (count < 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(count));
    return datagram;
}

bool NothingQueued(int fd) {
    int queued = 0;
    // A failed ioctl counts as not empty; only a successful call reporting zero waiting bytes
    // gives true.
    return ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
}

bool SendAll(int fd, const ByteArray& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. Any
        // error or zero return gives false, possibly after part of the bytes went out.
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

ByteArray ReadUpTo(int fd, size_t size, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    ByteArray bytes(size);
    size_t done = 0;
    while (done < size) {
        // The remaining time is recomputed on each pass, so the total wait stays within `bound`
        // however many partial reads happen.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReadable(fd, left)) break;
        const ssize_t count = recv(fd, bytes.data() + done, size - done, MSG_DONTWAIT);
        // EAGAIN after poll reported readable, or an interrupted call, goes back to poll with the
        // time that is left.
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // End of stream or an error ends the read early. The result keeps what came, so fewer than
        // `size` bytes means a timeout, a close or an error.
        if (count <= 0) break;
        done += static_cast<size_t>(count);
    }
    bytes.resize(done);
    return bytes;
}

int CountOpenDescriptors() { return CountEntries("/proc/self/fd"); }

int CountThreads() { return CountEntries("/proc/self/task"); }

// Turns the protocol's display name into a test-row name by dropping spaces and uppercasing the
// first letter of each word: a name such as "one two" gives "OneTwo".
std::string ProtocolRowName(int32_t protocol) {
    std::string row;
    bool wordStarts = true;
    for (const char* c = NetProtocolName(protocol); *c != '\0'; ++c) {
        if (*c == ' ') {
            wordStarts = true;
            continue;
        }
        row += wordStarts ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        wordStarts = false;
    }
    return row;
}

// The transport reports to this link's recorder and targets the port the test socket `target` is
// bound to; its own local port is left to the system. Start is not attempted when `target` failed
// to open.
bool UdpLink::Start(const char* localAddress, const char* targetAddress) {
    transport.m_owner = &recorder;
    transport.SetProtocol(ProtocolUdp);
    transport.SetLocalEndpoint(localAddress, 0);
    transport.SetRemoteEndpoint(targetAddress, BoundPort(target.Get()));
    return target.IsOpen() && transport.Start() == 1;
}

// In the client role the test listens, the transport connects, and the accepted socket becomes
// `peer`. In the server role the transport listens on a system-chosen port and the test connects.
// Either way peerReceiveBuffer sizes the test side's receive buffer; in the client role it is set
// on the listener, and the accepted socket inherits it.
bool TcpLink::Open(Role role, int peerReceiveBuffer, const SendLimits& limits) {
    transport.m_owner = &recorder;
    transport.SetSendLimits(limits);
    transport.SetLocalEndpoint("127.0.0.1", 0);
    if (role == Role::Client) {
        listener = OpenListener(peerReceiveBuffer);
        transport.SetProtocol(ProtocolTcpClient);
        transport.SetRemoteEndpoint("127.0.0.1", BoundPort(listener.Get()));
        if (transport.Start() != 1) return false;
        peer = AcceptWithin(listener.Get());
        return peer.IsOpen();
    }
    transport.SetProtocol(ProtocolTcpServer);
    if (transport.Start() != 1) return false;
    peer = ConnectTo(transport.GetLocalPort(), peerReceiveBuffer);
    if (!peer.IsOpen()) return false;
    // Sends reach the peer only once the server has accepted it.
    const int32_t peerPort = BoundPort(peer.Get());
    // The transport's remote port equals peerPort only once it has accepted this very connection,
    // so the wait confirms the match and not just any connection.
    return WaitUntil([&] { return transport.GetRemotePort() == peerPort; });
}

}  // namespace velmaro::nettest

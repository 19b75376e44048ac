/*
 * Stands in for the relay's network peer over UDP, or over TCP with the relay as client or as
 * server. RelayArguments must come first: it opens the UDP socket or the listener and returns the
 * matching relay options. Join, given the relay's port, then takes or makes the data socket. Send
 * and Receive never block: they return a count, 0 when nothing moved, and -1 once the data socket
 * is closed. Leave, Rejoin and the Server methods stage disconnects and restarts. UdpStrangers
 * sends datagrams from other loopback addresses.
 */
#include "SoakPeer.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "NetTestSupport.h"

namespace velmaro::soak {
namespace {

using namespace std::chrono_literals;
using namespace velmaro::nettest;

// Room for several full serial buffers (921,600 bytes each) on their way.
constexpr int kUdpReceiveBuffer = 8 << 20;

// Skips a closed descriptor, so callers can pass a failed accept or connect straight through.
void SetNonBlocking(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in Loopback(int32_t port) {
    sockaddr_in endpoint{};
    MakeEndpoint("127.0.0.1", port, false, &endpoint);
    return endpoint;
}

}  // namespace

SoakPeer::SoakPeer(int32_t protocol) : m_protocol(protocol) {}

std::vector<std::string> SoakPeer::RelayArguments() {
    switch (m_protocol) {
        case ProtocolUdp: {
            // The peer binds first on a free port, and the relay is told to send there.
            if (!OpenUdpAt(0)) return {};
            return {"--protocol", "udp",           "--local-port",
                    "0",          "--remote-port", std::to_string(m_ownPort)};
        }
        case ProtocolTcpClient:
            // With SO_REUSEADDR, as servers are: after a restart the port is
            // bound again while the last connection lingers in TIME_WAIT.
            m_listener = OpenListenerOnPort(0);
            if (!m_listener.IsOpen()) return {};
            return {"--protocol", "tcp-client",    "--local-port",
                    "0",          "--remote-port", std::to_string(BoundPort(m_listener.Get()))};
        default:
            // The relay listens on a free port; Join connects to it once the port is known.
            return {"--protocol", "tcp-server", "--local-port", "0"};
    }
}

bool SoakPeer::Join(int32_t relayPort) {
    // Kept as the UDP destination for Send and as the target for later reconnects.
    m_relayPort = relayPort;
    switch (m_protocol) {
        case ProtocolUdp:
            return m_data.IsOpen();
        case ProtocolTcpClient:
            // Waits up to 20 seconds for the relay to connect.
            m_data = AcceptWithin(m_listener.Get(), 20s);
            SetNonBlocking(m_data.Get());
            return m_data.IsOpen();
        default:
            return ConnectToRelay();
    }
}

void SoakPeer::Leave(Leaving how) {
    // A reset has no meaning for datagrams, so UDP always just closes.
    if (how == Leaving::Reset && !Datagrams()) {
        // A zero linger turns the close into a reset.
        const linger abortive{1, 0};
        setsockopt(m_data.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    m_data.Close();
}

bool SoakPeer::Rejoin() {
    // Rebinding the same port keeps the relay's --remote-port valid.
    if (Datagrams()) return OpenUdpAt(m_ownPort);
    return ConnectToRelay();
}

void SoakPeer::ServerGoesAway(Leaving how) {
    Leave(how);
    m_listener.Close();
}

void SoakPeer::ServerStops(Leaving how) {
    // Read before the close, because the listener's port is gone afterwards.
    const int32_t port = BoundPort(m_listener.Get());
    ServerGoesAway(how);
    m_listener = HoldPort(port);
}

bool SoakPeer::ServerBack() {
    // Non-blocking, so TakeConnection's accept4 fails at once when no connection is pending.
    SetNonBlocking(m_listener.Get());
    return m_listener.IsOpen() && listen(m_listener.Get(), 20) == 0;
}

bool SoakPeer::TakeConnection() {
    m_data = SocketDescriptor(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    SetNonBlocking(m_data.Get());
    return m_data.IsOpen();
}

// A datagram that cannot be sent counts as 0, not -1, so the UDP socket stays open.
ssize_t SoakPeer::Send(const uint8_t* data, size_t length) {
    if (!m_data.IsOpen()) return -1;
    if (Datagrams()) {
        const sockaddr_in relay = Loopback(m_relayPort);
        const ssize_t sent = sendto(m_data.Get(), data, length, MSG_DONTWAIT,
                                    reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
        // ECONNREFUSED reports an earlier datagram that found no listener.
        return sent < 0 ? 0 : sent;
    }
    // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE in the test process.
    const ssize_t sent = send(m_data.Get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    const int error = errno;
    // Any other error means the connection is gone.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    m_data.Close();
    return -1;
}

ssize_t SoakPeer::Receive(uint8_t* buffer, size_t capacity) {
    if (!m_data.IsOpen()) return -1;
    const ssize_t count = recv(m_data.Get(), buffer, capacity, MSG_DONTWAIT);
    if (count > 0) return count;
    const int error = errno;
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return 0;
    if (count < 0 && Datagrams()) return 0;  // ECONNREFUSED: see Send
    // The relay closed or reset the connection.
    m_data.Close();
    return -1;
}

bool SoakPeer::OpenUdpAt(int32_t port) {
    SocketDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.IsOpen()) return false;
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN. Its result is ignored, so without that capability the
    // default buffer stays.
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &kUdpReceiveBuffer,
               sizeof kUdpReceiveBuffer);
    const sockaddr_in own = Loopback(port);
    // On failure m_data and m_ownPort keep their earlier values.
    if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) < 0) return false;
    // With port 0 the kernel picks a port, and this records it.
    m_ownPort = BoundPort(socket.Get());
    m_data = std::move(socket);
    return true;
}

bool SoakPeer::ConnectToRelay() {
    m_data = ConnectTo(m_relayPort);
    SetNonBlocking(m_data.Get());
    return m_data.IsOpen();
}

UdpStrangers::UdpStrangers(int32_t ownPort) {
    // The first shares the target's port number and differs only by address.
    const std::pair<const char*, int32_t> strangers[] = {{"127.0.0.2", ownPort}, {"127.0.0.3", 0}};
    for (const auto& [address, port] : strangers) {
        SocketDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in endpoint{};
        MakeEndpoint(address, port, false, &endpoint);
        // A socket that fails to open or bind is left out, and Ready then reports false.
        if (socket.IsOpen() && bind(socket.Get(), reinterpret_cast<const sockaddr*>(&endpoint),
                                    sizeof endpoint) == 0) {
            m_sockets.push_back(std::move(socket));
        }
    }
}

bool UdpStrangers::Ready() const { return m_sockets.size() == 2; }

bool UdpStrangers::Send(int32_t relayPort, const std::vector<uint8_t>& bytes) {
    const sockaddr_in relay = Loopback(relayPort);
    bool all = true;
    for (const SocketDescriptor& socket : m_sockets) {
        // sendto comes before `&& all`, so every socket still sends after an earlier one failed.
        all = sendto(socket.Get(), bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&relay),
                     sizeof relay) == static_cast<ssize_t>(bytes.size()) &&
              all;
    }
    return all;
}

}  // namespace velmaro::soak

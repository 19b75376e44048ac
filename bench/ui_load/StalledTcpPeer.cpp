// The TCP peer that stops reading: the program connects to it as a client.
// For the first seconds it reads everything; then it reads nothing more from
// any connection, old or new, until told to resume, so that once its small
// receive window and the program's send buffer are full every refresh tick
// flushes into a connection that takes nothing. It goes on accepting and
// sending into the newest connection all along: a device whose read side
// hangs still talks. A connection the program ends shows here as a reset at
// once (the program closed with bytes of ours unread), or as a FIN only once
// what is queued before it has been read, after the resume.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "PeerLink.h"
#include "TrafficDriver.h"

namespace velmaro::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Small, so that the program meets a full window within a few ticks; the
// kernel doubles it, and connections inherit it from the listener.
constexpr int kReceiveBuffer = 16 << 10;
constexpr int kBacklog = 8;
// Reads per connection and wakeup, as for the datagram peer.
constexpr int kReadsPerWake = 64;

struct Connection {
    int fd = -1;
    // A send met the reset: the kernel handed its error to that send, so
    // SO_ERROR no longer shows it.
    bool reset = false;
};

class StalledTcpPeer final : public PeerLink {
public:
    StalledTcpPeer(int listener, uint16_t programPort) : m_listener(listener) {
        m_programPort = programPort;
        m_driverPort = BoundPort(listener);
    }
    ~StalledTcpPeer() override {
        for (const Connection& connection : m_connections) close(connection.fd);
        close(m_listener);
    }
    StalledTcpPeer(const StalledTcpPeer&) = delete;
    StalledTcpPeer& operator=(const StalledTcpPeer&) = delete;

    size_t Send(const uint8_t* data, size_t size) override {
        if (m_connections.empty()) return 0;
        Connection& newest = m_connections.back();
        const ssize_t sent = send(newest.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) return static_cast<size_t>(sent);
        // EAGAIN: the program is not reading just now. EINTR: the next round.
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            newest.reset = true;
        }
        return 0;
    }

    void Watch(std::vector<pollfd>& waits) override {
        // Timed from the first wait, which comes after Go.
        if (m_stopReadingAt == Clock::time_point{}) {
            m_stopReadingAt = Clock::now() + kStalledPeerReadsFor;
        }
        m_reading = m_resumed || Clock::now() < m_stopReadingAt;
        waits.push_back({m_listener, POLLIN, 0});
        // Not reading, a connection is still watched: its reset shows as
        // POLLERR/POLLHUP, which poll reports whatever was asked.
        for (const Connection& connection : m_connections) {
            waits.push_back({connection.fd, static_cast<short>(m_reading ? POLLIN : 0), 0});
        }
    }

    void Serve(const pollfd* waits, TrafficCounts& counts) override {
        // Only the connections there before the accept have waits.
        const std::size_t watched = m_connections.size();
        if (waits[0].revents & POLLIN) Accept(counts);
        std::vector<Connection> open;
        for (std::size_t i = 0; i < m_connections.size(); ++i) {
            const short revents = i < watched ? waits[1 + i].revents : 0;
            if (Serve(m_connections[i], revents, counts)) {
                open.push_back(m_connections[i]);
            } else {
                close(m_connections[i].fd);
            }
        }
        m_connections = std::move(open);
    }

    void Resume() override { m_resumed = true; }

private:
    void Accept(TrafficCounts& counts) {
        for (int i = 0; i < kBacklog; ++i) {
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            m_connections.push_back({fd, false});
            ++counts.connections;
        }
    }

    // False when the connection has ended.
    bool Serve(Connection& connection, short revents, TrafficCounts& counts) {
        if (revents == 0) return true;
        if (!m_reading) {
            // Only a hang-up wakes a connection that is not read.
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            Ended(connection.reset || error != 0, counts);
            return false;
        }
        for (int i = 0; i < kReadsPerWake; ++i) {
            const ssize_t got = recv(connection.fd, m_sink.data(), m_sink.size(), 0);
            if (got > 0) {
                counts.networkEchoed += static_cast<uint64_t>(got);
                (m_resumed ? counts.takenAfterResume : counts.takenBeforeStall) +=
                    static_cast<uint64_t>(got);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (got < 0 && errno == EINTR) continue;
            Ended(connection.reset || got < 0, counts);
            return false;
        }
        return true;
    }

    static void Ended(bool reset, TrafficCounts& counts) {
        ++(reset ? counts.connectionsReset : counts.connectionsFinished);
    }

    int m_listener;
    std::vector<Connection> m_connections;  // newest last
    Clock::time_point m_stopReadingAt{};
    bool m_reading = true;
    bool m_resumed = false;
    std::array<uint8_t, 1 << 16> m_sink{};
};

}  // namespace

std::unique_ptr<PeerLink> OpenStalledTcpPeer(std::string& error) {
    const int listener = OpenLoopback(SOCK_STREAM, 0);
    // The program's own port, as for the datagram peer; its client binds it.
    const uint16_t programPort = FreeLoopbackPort(SOCK_STREAM);
    if (listener < 0 || programPort == 0 ||
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer) != 0 ||
        listen(listener, kBacklog) != 0) {
        if (listener >= 0) close(listener);
        error = "no TCP listener on 127.0.0.1";
        return nullptr;
    }
    return std::make_unique<StalledTcpPeer>(listener, programPort);
}

}  // namespace velmaro::bench

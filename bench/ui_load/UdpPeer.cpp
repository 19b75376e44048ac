// The datagram peer: every datagram the program sends is read at once, and
// the driver's own go to the program's port, one kilobyte each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "PeerLink.h"

namespace velmaro::bench {
namespace {

constexpr std::size_t kDatagram = 1024;
// Reads per wakeup: enough to empty the buffer at the rates used, few enough
// that the serial side is served in between.
constexpr int kReadsPerWake = 64;

class UdpPeer final : public PeerLink {
public:
    UdpPeer(int fd, uint16_t programPort) : m_fd(fd) {
        m_programPort = programPort;
        m_driverPort = BoundPort(fd);
        m_program.sin_family = AF_INET;
        m_program.sin_port = htons(programPort);
        m_program.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpPeer() override { close(m_fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    size_t Send(const uint8_t* data, size_t size) override {
        const size_t piece = std::min(size, kDatagram);
        if (sendto(m_fd, data, piece, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&m_program),
                   sizeof m_program) < 0) {
            return 0;
        }
        return piece;
    }

    void Watch(std::vector<pollfd>& waits) override { waits.push_back({m_fd, POLLIN, 0}); }

    void Serve(const pollfd* waits, TrafficCounts& counts) override {
        if ((waits[0].revents & POLLIN) == 0) return;
        for (int i = 0; i < kReadsPerWake; ++i) {
            const ssize_t got = recv(m_fd, m_sink.data(), m_sink.size(), 0);
            if (got < 0) break;
            counts.networkEchoed += static_cast<uint64_t>(got);
        }
    }

private:
    int m_fd;
    sockaddr_in m_program{};
    std::array<uint8_t, 1 << 16> m_sink{};
};

}  // namespace

std::unique_ptr<PeerLink> OpenUdpPeer(std::string& error) {
    const int fd = OpenLoopback(SOCK_DGRAM, 0);
    const uint16_t programPort = FreeLoopbackPort(SOCK_DGRAM);
    if (fd < 0 || programPort == 0) {
        if (fd >= 0) close(fd);
        error = "no UDP socket on 127.0.0.1";
        return nullptr;
    }
    // A refresh tick sends 200 ms of serial bytes at once.
    const int receiveBuffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    return std::make_unique<UdpPeer>(fd, programPort);
}

}  // namespace velmaro::bench

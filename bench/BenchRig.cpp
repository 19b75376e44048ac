#include "BenchRig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <vector>

namespace velmaro::bench {
namespace {

// Reads `fd` until the stop event is signalled; returns what it read.
uint64_t ReadUntilStopped(int fd, const WakeEvent& stop) {
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t total = 0;
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stop.Descriptor(), POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return total;
        }
        if (waits[1].revents != 0) return total;
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            total += static_cast<uint64_t>(count);
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // The other end closed (a pty master reads EIO once the slave has
        // gone): nothing more will come, wait only for the stop.
        pollfd stopOnly{stop.Descriptor(), POLLIN, 0};
        while (poll(&stopOnly, 1, -1) < 0 && errno == EINTR) {
        }
        return total;
    }
}

}  // namespace

DrainedTerminal::DrainedTerminal() {
    int slave = -1;
    std::array<char, 4096> name{};
    if (openpty(&m_master, &slave, name.data(), nullptr, nullptr) != 0) return;
    // Raw before the relay opens it, so nothing written is echoed or changed.
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Kept open, never read: without any slave descriptor the master reports
    // a hang-up (EIO) until the relay has opened the port.
    m_slave = slave;
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    m_slavePath = name.data();
    m_reader = std::thread([this] { Drain(); });
}

DrainedTerminal::~DrainedTerminal() {
    m_stop.Signal();
    if (m_reader.joinable()) m_reader.join();
    if (m_master >= 0) close(m_master);
    if (m_slave >= 0) close(m_slave);
}

void DrainedTerminal::Drain() { m_read.store(ReadUntilStopped(m_master, m_stop)); }

DrainedListener::DrainedListener() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(m_listener, 1) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    m_port = ntohs(address.sin_port);
    m_reader = std::thread([this] { Drain(); });
}

DrainedListener::~DrainedListener() {
    m_stop.Signal();
    if (m_reader.joinable()) m_reader.join();
    if (m_listener >= 0) close(m_listener);
}

void DrainedListener::Drain() {
    pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_stop.Descriptor(), POLLIN, 0}};
    while (poll(waits, 2, -1) < 0) {
        if (errno != EINTR) return;
    }
    if (waits[1].revents != 0) return;
    const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ReadUntilStopped(client, m_stop);
    close(client);
}

std::unique_ptr<CVelmaroDoc> NewDocument() {
    auto doc = std::make_unique<CVelmaroDoc>();
    doc->OnNewDocument();
    return doc;
}

ByteArray SampleBytes(std::size_t size) {
    std::mt19937 random(20240601);
    ByteArray bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

}  // namespace velmaro::bench

#include "TrafficDriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "support/SystemError.h"

namespace velmaro::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPacing = std::chrono::milliseconds(10);
constexpr std::size_t kDatagram = 1024;
constexpr char kGo = 'g';
constexpr char kStop = 's';

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

int OpenUdp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = Loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The child's whole life: paced traffic both ways until the parent says stop
// (or goes away), then the counts back to the parent.
[[noreturn]] void RunDriver(int control, int master, int slave, int udp, uint16_t programPort,
                            uint64_t bytesPerSecond) {
    // The program under load may die; the driver must not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static_cast<void>(slave);  // held open, never read: see Start
    char command = 0;
    if (read(control, &command, 1) != 1 || command != kGo) _exit(0);

    std::vector<uint8_t> pattern(1 << 16);
    std::mt19937 random(7);
    for (uint8_t& byte : pattern) byte = static_cast<uint8_t>(random());
    const sockaddr_in program = Loopback(programPort);
    const uint64_t perTick = bytesPerSecond * kPacing.count() / 1000;
    std::array<uint8_t, 1 << 16> sink{};
    TrafficCounts counts;
    uint64_t serialDue = 0, networkDue = 0;
    auto nextTick = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= nextTick) {
            serialDue += perTick;
            networkDue += perTick;
            nextTick += kPacing;
        }
        while (serialDue > 0) {
            const std::size_t at = counts.serialSent % pattern.size();
            const std::size_t size =
                std::min<uint64_t>(serialDue, std::min(kDatagram * 16, pattern.size() - at));
            const ssize_t written = write(master, pattern.data() + at, size);
            if (written <= 0) break;  // the pty is full: the rest waits for the next round
            counts.serialSent += static_cast<uint64_t>(written);
            serialDue -= static_cast<uint64_t>(written);
        }
        while (networkDue > 0) {
            const std::size_t at = counts.networkSent % (pattern.size() - kDatagram);
            const std::size_t size = std::min<uint64_t>(networkDue, kDatagram);
            if (sendto(udp, pattern.data() + at, size, MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&program), sizeof program) < 0) {
                break;
            }
            counts.networkSent += size;
            networkDue -= size;
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
        pollfd waits[3] = {{master, POLLIN, 0}, {udp, POLLIN, 0}, {control, POLLIN, 0}};
        if (poll(waits, 3, static_cast<int>(std::max<int64_t>(0, wait.count()) + 1)) < 0 &&
            errno != EINTR) {
            break;
        }
        if (waits[0].revents & POLLIN) {
            const ssize_t got = read(master, sink.data(), sink.size());
            if (got > 0) counts.serialEchoed += static_cast<uint64_t>(got);
        }
        if (waits[1].revents & POLLIN) {
            for (int i = 0; i < 64; ++i) {
                const ssize_t got = recv(udp, sink.data(), sink.size(), 0);
                if (got < 0) break;
                counts.networkEchoed += static_cast<uint64_t>(got);
            }
        }
        if (waits[2].revents != 0) break;  // stop, or the parent is gone
    }
    const ssize_t sent = write(control, &counts, sizeof counts);
    _exit(sent == static_cast<ssize_t>(sizeof counts) ? 0 : 1);
}

}  // namespace

TrafficDriver::~TrafficDriver() { Finish(); }

bool TrafficDriver::Start(uint64_t bytesPerSecond, std::string& error) {
    int master = -1, slave = -1;
    std::array<char, 4096> name{};
    if (openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) {
        error = "openpty: " + DescribeErrno(errno);
        return false;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    m_slavePath = name.data();

    const int udp = OpenUdp(0);
    // The program's port: free a moment ago, bound by the program itself.
    const int probe = OpenUdp(0);
    if (udp < 0 || probe < 0) {
        error = "no UDP socket on 127.0.0.1";
        return false;
    }
    m_driverPort = BoundPort(udp);
    m_programPort = BoundPort(probe);
    close(probe);
    // A refresh tick sends 200 ms of serial bytes at once.
    const int receiveBuffer = 8 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = "socketpair: " + DescribeErrno(errno);
        return false;
    }
    m_child = fork();
    if (m_child < 0) {
        error = "fork: " + DescribeErrno(errno);
        return false;
    }
    if (m_child == 0) {
        close(ends[0]);
        // The slave stays open here, unread: without any slave descriptor the
        // master reads EIO once the program closes its port.
        RunDriver(ends[1], master, slave, udp, m_programPort, bytesPerSecond);
    }
    close(ends[1]);
    close(master);
    close(slave);
    close(udp);
    m_control = ends[0];
    return true;
}

void TrafficDriver::Go() {
    if (m_control >= 0) static_cast<void>(write(m_control, &kGo, 1));
}

TrafficCounts TrafficDriver::Finish() {
    TrafficCounts counts;
    if (m_control < 0) return counts;
    static_cast<void>(write(m_control, &kStop, 1));
    pollfd answer{m_control, POLLIN, 0};
    if (poll(&answer, 1, 5000) > 0) {
        if (read(m_control, &counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) {
            counts = TrafficCounts{};
        }
    }
    close(m_control);
    m_control = -1;
    int status = 0;
    waitpid(m_child, &status, 0);
    m_child = -1;
    return counts;
}

}  // namespace velmaro::bench

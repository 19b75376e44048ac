#include "TrafficDriver.h"

#include <fcntl.h>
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

#include "PeerLink.h"
#include "support/SystemError.h"

namespace velmaro::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPacing = std::chrono::milliseconds(10);
constexpr std::size_t kLargestWrite = 16 << 10;
constexpr char kGo = 'g';
constexpr char kResume = 'r';
constexpr char kStop = 's';

// The child's whole life: paced traffic both ways until the parent says stop
// (or goes away), then the counts back to the parent.
[[noreturn]] void RunDriver(int control, int master, int slave, PeerLink& link,
                            uint64_t bytesPerSecond) {
    // The program under load may die; the driver must not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static_cast<void>(slave);  // held open, never read: see Start
    char command = 0;
    if (read(control, &command, 1) != 1 || command != kGo) _exit(0);

    std::vector<uint8_t> pattern(1 << 16);
    std::mt19937 random(7);
    for (uint8_t& byte : pattern) byte = static_cast<uint8_t>(random());
    const uint64_t perTick = bytesPerSecond * kPacing.count() / 1000;
    std::array<uint8_t, 1 << 16> sink{};
    TrafficCounts counts;
    uint64_t serialDue = 0, networkDue = 0;
    auto nextTick = Clock::now();
    std::vector<pollfd> waits;
    for (;;) {
        const auto now = Clock::now();
        if (now >= nextTick) {
            serialDue += perTick;
            // A link that took nothing for a while (no connection yet) is not
            // owed a burst of all it missed: at most a second's worth.
            networkDue = std::min(networkDue + perTick, bytesPerSecond);
            nextTick += kPacing;
        }
        while (serialDue > 0) {
            const std::size_t at = counts.serialSent % pattern.size();
            const std::size_t size =
                std::min<uint64_t>(serialDue, std::min(kLargestWrite, pattern.size() - at));
            const ssize_t written = write(master, pattern.data() + at, size);
            if (written <= 0) break;  // the pty is full: the rest waits for the next round
            counts.serialSent += static_cast<uint64_t>(written);
            serialDue -= static_cast<uint64_t>(written);
        }
        while (networkDue > 0) {
            const std::size_t at = counts.networkSent % pattern.size();
            const std::size_t size =
                std::min<uint64_t>(networkDue, std::min(kLargestWrite, pattern.size() - at));
            const std::size_t sent = link.Send(pattern.data() + at, size);
            if (sent == 0) break;
            counts.networkSent += sent;
            networkDue -= sent;
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
        waits.assign({{master, POLLIN, 0}, {control, POLLIN, 0}});
        link.Watch(waits);
        if (poll(waits.data(), waits.size(),
                 static_cast<int>(std::max<int64_t>(0, wait.count()) + 1)) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waits[0].revents & POLLIN) {
            const ssize_t got = read(master, sink.data(), sink.size());
            if (got > 0) counts.serialEchoed += static_cast<uint64_t>(got);
        }
        link.Serve(waits.data() + 2, counts);
        if (waits[1].revents != 0) {
            // Stop, or the parent is gone.
            if (read(control, &command, 1) != 1 || command != kResume) break;
            link.Resume();
        }
    }
    const ssize_t sent = write(control, &counts, sizeof counts);
    _exit(sent == static_cast<ssize_t>(sizeof counts) ? 0 : 1);
}

}  // namespace

TrafficDriver::~TrafficDriver() { Finish(); }

bool TrafficDriver::Start(uint64_t bytesPerSecond, PeerKind peer, std::string& error) {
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

    std::unique_ptr<PeerLink> link =
        peer == PeerKind::Udp ? OpenUdpPeer(error) : OpenStalledTcpPeer(error);
    if (!link) return false;
    m_programPort = link->ProgramPort();
    m_driverPort = link->DriverPort();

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
        RunDriver(ends[1], master, slave, *link, bytesPerSecond);
    }
    // The parent's copies go; the child's stay open.
    close(ends[1]);
    close(master);
    close(slave);
    m_control = ends[0];
    return true;
}

void TrafficDriver::Go() {
    if (m_control >= 0) static_cast<void>(write(m_control, &kGo, 1));
}

void TrafficDriver::Resume() {
    if (m_control >= 0) static_cast<void>(write(m_control, &kResume, 1));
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

/*
 * Opens a pseudo-terminal pair, sets the slave raw and keeps only a non-blocking master, which
 * every later call works through. Write and ReadUntil both loop with a 10 ms poll between attempts
 * until their own deadline, so neither blocks past its bound. Read and ReadThrough are only stop
 * conditions handed to ReadUntil. SlaveState opens the slave briefly and closes it again.
 * SameNumberAgain keeps making pseudo-terminals until one gets a given slave path.
 */
#include "PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

namespace velmaro::test {

PseudoTerminal::PseudoTerminal() {
    int slave = -1;
    std::array<char, 4096> name{};
    // openpty writes the slave's name into `name`; on failure the master goes back to -1 and the
    // path stays empty, so IsOpen() is false.
    if (openpty(&m_master, &slave, name.data(), nullptr, nullptr) != 0) {
        m_master = -1;
        return;
    }
    m_slavePath = name.data();
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    close(slave);
    // A non-blocking master makes an empty or full side return EAGAIN at once, so the loops below
    // wait only in poll.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
}

bool PseudoTerminal::Write(const void* data, size_t length, Milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto* next = static_cast<const uint8_t*>(data);
    // A partial write moves `next` on and retries at once; the deadline is checked only after a
    // write that made no progress, so output that keeps draining never fails.
    while (length > 0) {
        const ssize_t written = write(m_master, next, length);
        if (written > 0) {
            next += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        // Any error other than EAGAIN or EINTR fails at once, without waiting out the bound.
        if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd wait{m_master, POLLOUT, 0};
        poll(&wait, 1, 10);
    }
    return true;
}

PseudoTerminal::Bytes PseudoTerminal::ReadUntil(const std::function<bool(const Bytes&)>& done,
                                                Milliseconds bound) {
    Bytes received;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::array<uint8_t, 65536> chunk;
    // The condition is tested before each read, so a `done` already true on no bytes returns empty
    // without reading. Poll's result is not checked: the read follows anyway, and EAGAIN just
    // loops.
    while (!done(received) && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{m_master, POLLIN, 0};
        poll(&wait, 1, 10);
        const ssize_t count = read(m_master, chunk.data(), chunk.size());
        if (count > 0) {
            // The whole chunk is kept, so the result can run past what `done` asked for: Read(3)
            // that gets 2 bytes and then 5 returns all 7.
            received.insert(received.end(), chunk.begin(), chunk.begin() + count);
        } else if (count < 0 && errno == EIO) {
            // No slave is open: the master reports a hang-up on every poll.
            std::this_thread::sleep_for(Milliseconds(5));
        }
    }
    return received;
}

PseudoTerminal::Bytes PseudoTerminal::Read(size_t count, Milliseconds bound) {
    return ReadUntil([count](const Bytes& bytes) { return bytes.size() >= count; }, bound);
}

PseudoTerminal::Bytes PseudoTerminal::ReadThrough(const Bytes& tail, Milliseconds bound) {
    return ReadUntil(
        [&tail](const Bytes& bytes) {
            // Compares the last tail.size() bytes received; an empty tail matches at once. With
            // tail "OK" and "ATOK" received, the last two bytes match and the read stops.
            return bytes.size() >= tail.size() &&
                   std::equal(tail.begin(), tail.end(),
                              bytes.end() - static_cast<long>(tail.size()));
        },
        bound);
}

int PseudoTerminal::Pending() const {
    int count = 0;
    return ioctl(m_master, FIONREAD, &count) == 0 ? count : -1;
}

std::optional<SerialLineState> PseudoTerminal::SlaveState() const {
    // O_NOCTTY keeps the slave from becoming the test's controlling terminal, and O_NONBLOCK keeps
    // open from waiting on the line.
    const int slave = open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return std::nullopt;
    SerialLineState state;
    const bool read = ReadTermios(slave, state) == 0;
    close(slave);
    if (!read) return std::nullopt;
    return state;
}

void PseudoTerminal::CloseMaster() {
    // Resetting to -1 makes a second call, such as the destructor's after an explicit CloseMaster,
    // do nothing.
    if (m_master >= 0) close(m_master);
    m_master = -1;
}

std::unique_ptr<PseudoTerminal> SameNumberAgain(
    const std::string& path, std::vector<std::unique_ptr<PseudoTerminal>>& others) {
    // At most 20 tries 50 ms apart, about a second. Each miss is kept open in `others`, so the
    // kernel's next lowest free number moves on instead of coming back.
    for (int i = 0; i < 20; ++i) {
        auto next = std::make_unique<PseudoTerminal>();
        if (next->SlavePath() == path) return next;
        others.push_back(std::move(next));
        // The port may not have given the number back yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

}  // namespace velmaro::test

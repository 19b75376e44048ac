#pragma once
// A pseudo-terminal standing in for a serial port: the code under test opens
// the slave path, the test holds the master. The slave is set to raw mode and
// closed again at once: the kernel keeps its settings while the master lives,
// so bytes written before the port is opened are not echoed back, and no
// descriptor of the test competes with the code under test for its input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transport/SerialLineIo.h"

namespace velmaro::test {

class PseudoTerminal {
public:
    using Bytes = std::vector<uint8_t>;
    using Milliseconds = std::chrono::milliseconds;

    PseudoTerminal() {
        int slave = -1;
        std::array<char, 4096> name{};
        if (openpty(&m_master, &slave, name.data(), nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << errno;
            return;
        }
        m_slavePath = name.data();
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        close(slave);
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        fcntl(m_master, F_SETFD, FD_CLOEXEC);
    }
    ~PseudoTerminal() { CloseMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    int Master() const { return m_master; }

    // Writes every byte to the master; false if that took longer than the bound.
    bool Write(const void* data, size_t length, Milliseconds bound = Milliseconds(5000)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        const auto* next = static_cast<const uint8_t*>(data);
        while (length > 0) {
            const ssize_t written = write(m_master, next, length);
            if (written > 0) {
                next += written;
                length -= static_cast<size_t>(written);
                continue;
            }
            if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd wait{m_master, POLLOUT, 0};
            poll(&wait, 1, 10);
        }
        return true;
    }
    bool Write(const Bytes& bytes, Milliseconds bound = Milliseconds(5000)) {
        return Write(bytes.data(), bytes.size(), bound);
    }
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }

    // Reads from the master until `done` holds for what came, or the bound has
    // passed; returns what came either way.
    Bytes ReadUntil(const std::function<bool(const Bytes&)>& done,
                    Milliseconds bound = Milliseconds(5000)) {
        Bytes received;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::array<uint8_t, 65536> chunk;
        while (!done(received) && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{m_master, POLLIN, 0};
            poll(&wait, 1, 10);
            const ssize_t count = read(m_master, chunk.data(), chunk.size());
            if (count > 0) {
                received.insert(received.end(), chunk.begin(), chunk.begin() + count);
            } else if (count < 0 && errno == EIO) {
                // No slave is open: the master reports a hang-up on every poll.
                std::this_thread::sleep_for(Milliseconds(5));
            }
        }
        return received;
    }
    Bytes Read(size_t count, Milliseconds bound = Milliseconds(5000)) {
        return ReadUntil([count](const Bytes& bytes) { return bytes.size() >= count; }, bound);
    }
    // Reads until what came ends with `tail`.
    Bytes ReadThrough(const Bytes& tail, Milliseconds bound = Milliseconds(5000)) {
        return ReadUntil(
            [&tail](const Bytes& bytes) {
                return bytes.size() >= tail.size() &&
                       std::equal(tail.begin(), tail.end(),
                                  bytes.end() - static_cast<long>(tail.size()));
            },
            bound);
    }

    // Bytes the slave side has written that the test has not read yet.
    int Pending() const {
        int count = 0;
        return ioctl(m_master, FIONREAD, &count) == 0 ? count : -1;
    }

    // The slave's line settings now, read through a descriptor of the test's
    // own that never reads data.
    SerialLineState SlaveState() const {
        SerialLineState state;
        const int slave = open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(slave, 0) << m_slavePath;
        EXPECT_EQ(ReadLineState(slave, state), 0);
        if (slave >= 0) close(slave);
        return state;
    }

    // The far end goes away: the slave sees a hang-up.
    void CloseMaster() {
        if (m_master >= 0) close(m_master);
        m_master = -1;
    }

private:
    int m_master = -1;
    std::string m_slavePath;
};

}  // namespace velmaro::test

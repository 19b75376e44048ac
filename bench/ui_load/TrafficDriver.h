#pragma once
// The far side of the desktop program under load, in a child process of its
// own so that its CPU time and memory are not counted as the program's: it
// writes a paced byte stream into the pseudo-terminal's master (the serial
// device sending) and sends paced bytes into the program's network link (the
// network peer sending), and reads back whatever the program relays: all of
// it, or, from a TCP peer that stops reading, nothing for most of the run.
// Thread contract: Start before any thread exists (it forks); the rest from
// the same thread.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "TrafficCounts.h"

namespace velmaro::bench {

enum class PeerKind { Udp, TcpStalled };
// How long after Go the TCP peer reads before it stops.
inline constexpr std::chrono::seconds kStalledPeerReadsFor{5};

class TrafficDriver {
public:
    TrafficDriver() = default;
    ~TrafficDriver();
    TrafficDriver(const TrafficDriver&) = delete;
    TrafficDriver& operator=(const TrafficDriver&) = delete;

    // Opens the pseudo-terminal and the driver's end of the link, then forks
    // the driver, which waits for Go. False (with a reason) when a part could
    // not be had.
    bool Start(uint64_t bytesPerSecond, PeerKind peer, std::string& error);
    // The serial port to open, the program's own network port and the driver's.
    const std::string& SerialPath() const { return m_slavePath; }
    uint16_t ProgramPort() const { return m_programPort; }
    uint16_t DriverPort() const { return m_driverPort; }

    // Starts the paced traffic; the program's side must be open by now.
    void Go();
    // A peer that stopped reading reads again.
    void Resume();
    // Stops the traffic and the child; returns what passed.
    TrafficCounts Finish();

private:
    int m_control = -1;  // socketpair end; the child stops when it closes
    pid_t m_child = -1;
    std::string m_slavePath;
    uint16_t m_programPort = 0;
    uint16_t m_driverPort = 0;
};

}  // namespace velmaro::bench

#pragma once
// The far side of the desktop program under load, in a child process of its
// own so that its CPU time and memory are not counted as the program's: it
// writes a paced byte stream into the pseudo-terminal's master (the serial
// device sending) and sends paced datagrams to the program's UDP port (the
// network peer sending), and reads back whatever the program relays, so that
// no buffer fills up.
// Thread contract: Start before any thread exists (it forks); Finish from the
// same thread.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velmaro::bench {

struct TrafficCounts {
    uint64_t serialSent = 0;     // written into the pseudo-terminal
    uint64_t networkSent = 0;    // sent to the program's UDP port
    uint64_t serialEchoed = 0;   // what the program wrote to the serial port
    uint64_t networkEchoed = 0;  // what the program sent to the network
};

class TrafficDriver {
public:
    TrafficDriver() = default;
    ~TrafficDriver();
    TrafficDriver(const TrafficDriver&) = delete;
    TrafficDriver& operator=(const TrafficDriver&) = delete;

    // Opens the pseudo-terminal and both UDP ports, then forks the driver,
    // which waits for Go. False (with a reason) when a part could not be had.
    bool Start(uint64_t bytesPerSecond, std::string& error);
    // The serial port to open, the program's own UDP port and the driver's.
    const std::string& SerialPath() const { return m_slavePath; }
    uint16_t ProgramPort() const { return m_programPort; }
    uint16_t DriverPort() const { return m_driverPort; }

    // Starts the paced traffic; the program's side must be open by now.
    void Go();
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

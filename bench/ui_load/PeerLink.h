#pragma once
// The driver's end of the desktop program's network link: the peer the
// program relays the serial stream to, and which sends into the link in turn.
// Opened in the parent (the program is told its ports), then used only in the
// driver's child process; the parent's copy just closes its descriptors.
// Thread contract: one thread.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TrafficCounts.h"

namespace velmaro::bench {

class PeerLink {
public:
    virtual ~PeerLink() = default;

    // The port the program is told to use as its own, and the driver's.
    uint16_t ProgramPort() const { return m_programPort; }
    uint16_t DriverPort() const { return m_driverPort; }

    // Sends up to `size` bytes towards the program; how many went (0: none
    // could go just now).
    virtual size_t Send(const uint8_t* data, size_t size) = 0;
    // Appends the descriptors to wait on; after the wait, reads what came
    // (`waits` points at the first of them) and counts it.
    virtual void Watch(std::vector<pollfd>& waits) = 0;
    virtual void Serve(const pollfd* waits, TrafficCounts& counts) = 0;
    // Reads again what it has stopped reading.
    virtual void Resume() {}

protected:
    uint16_t m_programPort = 0;
    uint16_t m_driverPort = 0;
};

// Datagrams both ways, every one read.
std::unique_ptr<PeerLink> OpenUdpPeer(std::string& error);
// A TCP server that the program connects to as a client: it reads for the
// first seconds, then stops reading every connection (old and new) until
// Resume, while it goes on sending into the newest.
std::unique_ptr<PeerLink> OpenStalledTcpPeer(std::string& error);

// Shared by both: a socket on 127.0.0.1 and the port it was given.
int OpenLoopback(int type, uint16_t port);
uint16_t BoundPort(int fd);
// A port of 127.0.0.1 that was free a moment ago, for the program to bind
// itself (the program is told its port before it starts); 0 if none.
uint16_t FreeLoopbackPort(int type);

}  // namespace velmaro::bench

#pragma once
// The network end of the soak, on loopback: the relay's UDP target, the
// server its TCP client connects to, or the client of its TCP server. It can
// leave (close or reset) and come back, or, as a TCP client's server, go away
// for good. Its data socket is non-blocking.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/NetSocket.h"
#include "transport/SocketCalls.h"

namespace velmaro::soak {

enum class Leaving { Close, Reset };

class SoakPeer {
public:
    explicit SoakPeer(int32_t protocol);

    // The relay's options for this end; empty when no socket could be had.
    std::vector<std::string> RelayArguments();
    // Once the relay runs, on the local port it says it was given: the TCP
    // connection is made or accepted.
    bool Join(int32_t relayPort);
    // The data socket goes (a UDP target stops listening) ...
    void Leave(Leaving how);
    // ... and comes back on the same port.
    bool Rejoin();
    // A TCP client's server goes away for good: connection and listener.
    void ServerGoesAway(Leaving how);
    // A TCP client's server restarts: connection and listener go, the port
    // stays held, so the relay's connects are refused as by a restarting
    // server and no other test takes the port meanwhile ...
    void ServerStops(Leaving how);
    // ... then it listens there again ...
    bool ServerBack();
    // ... and takes the relay's new connection when it is there; never
    // waits, so the caller keeps draining the serial side meanwhile.
    bool TakeConnection();

    int Descriptor() const { return m_data.Get(); }
    bool Datagrams() const { return m_protocol == ProtocolUdp; }
    int32_t RelayPort() const { return m_relayPort; }
    // The UDP target's port.
    int32_t OwnPort() const { return m_ownPort; }
    // Non-blocking; a TCP failure other than "would block" closes the socket
    // (the peer counts as gone) and returns -1.
    ssize_t Send(const uint8_t* data, size_t length);
    ssize_t Receive(uint8_t* buffer, size_t capacity);

private:
    bool OpenUdpAt(int32_t port);
    bool ConnectToRelay();

    int32_t m_protocol;
    int32_t m_relayPort = 0;
    int32_t m_ownPort = 0;
    SocketDescriptor m_listener;
    SocketDescriptor m_data;
};

// Datagrams to the relay's UDP port from addresses other than its target;
// 127.0.0.2 and 127.0.0.3 are loopback addresses on Linux like 127.0.0.1.
class UdpStrangers {
public:
    explicit UdpStrangers(int32_t ownPort);
    bool Ready() const;
    // One datagram from each stranger; false when one could not be sent.
    bool Send(int32_t relayPort, const std::vector<uint8_t>& bytes);

private:
    std::vector<SocketDescriptor> m_sockets;
};

}  // namespace velmaro::soak

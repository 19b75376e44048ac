#pragma once
// The document's link set up the way most bridge tests want it: on loopback,
// from a local port of the system's choice. Header-only: it needs the bridge,
// which the support library links anyway.
#include <cstdint>

#include "bridge/VelmaroDoc.h"
#include "transport/SocketCalls.h"

namespace velmaro::test {

// UDP from 127.0.0.1 to the test's socket `peer` on 127.0.0.1; what
// OpenNetworkSide returned (1: started).
inline int32_t OpenUdpLinkTo(CVelmaroDoc& doc, int peer) {
    doc.m_netProtocol = ProtocolUdp;
    doc.m_netLocalAddress = "127.0.0.1";
    doc.m_netLocalPort = 0;
    doc.m_netRemoteAddress = "127.0.0.1";
    doc.m_netRemotePort = static_cast<uint16_t>(BoundPort(peer));
    return doc.OpenNetworkSide();
}

}  // namespace velmaro::test

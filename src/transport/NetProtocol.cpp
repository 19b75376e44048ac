/*
 * Turns a link's protocol code into the fixed name that messages and the runner's lines show.
 */
#include "transport/NetProtocol.h"

namespace velmaro {

const char* NetProtocolName(int32_t protocol) {
    switch (protocol) {
        case ProtocolUdp:
            return "UDP";
        case ProtocolTcpClient:
            return "TCP client";
        case ProtocolTcpServer:
            return "TCP server";
        case ProtocolRfc2217Server:
            return "RFC 2217 server";
        case ProtocolMqtt:
            return "MQTT";
        default:
            // Reached by zero, negative or any unlisted code, so callers always get a printable
            // name.
            return "network link";
    }
}

}  // namespace velmaro

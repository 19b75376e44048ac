#pragma once
// The kinds of network link, by the codes the document, the form's protocol
// list (index + 1) and the runner's options share, and their one name.
#include <cstdint>

namespace velmaro {

enum NetProtocol : int32_t {
    ProtocolUdp = 1,
    ProtocolTcpClient = 2,
    ProtocolTcpServer = 3,
    // A TCP server whose stream speaks Telnet with the COM-PORT option: the
    // socket is the TCP server's; the bridge reads and writes the Telnet.
    ProtocolRfc2217Server = 4,
    // A client of an MQTT broker: frames are published, messages to the
    // port subscribed to (transport/MqttLink). The headless runner's only.
    ProtocolMqtt = 5,
};

// The name messages and the runner's lines give a link ("TCP client"); a
// code that is no protocol is "network link", never one it is not.
const char* NetProtocolName(int32_t protocol);

}  // namespace velmaro

#pragma once
// What passed between the driver and the desktop program, counted in the
// driver's child process and handed back to the parent whole (plain data,
// written through a socket pair).
#include <cstdint>

namespace velmaro::bench {

struct TrafficCounts {
    uint64_t serialSent = 0;     // written into the pseudo-terminal
    uint64_t networkSent = 0;    // sent into the program's link
    uint64_t serialEchoed = 0;   // what the program wrote to the serial port
    uint64_t networkEchoed = 0;  // what the program sent to the network
    // A TCP peer only: the connections the program made to it, and how many
    // of them it saw end (a FIN after the data, or a reset); what it read
    // before it stopped reading and after it read again.
    uint64_t connections = 0;
    uint64_t connectionsFinished = 0;
    uint64_t connectionsReset = 0;
    uint64_t takenBeforeStall = 0;
    uint64_t takenAfterResume = 0;
};

}  // namespace velmaro::bench

#pragma once
// How many clients a TCP server serves at once, what it does with one more,
// and the read-only monitor port beside it.
#include <cstdint>

namespace velmaro {

enum class WhenFull : int32_t {
    Wait,           // the next client waits in the listen backlog until one leaves
    Refuse,         // the next client is closed at once, nothing read or written
    ReplaceOldest,  // the longest-connected client is ended for it
};

struct ClientLimits {
    static constexpr int32_t kMostClients = 64;
    static constexpr int32_t kMostMonitors = 16;

    // 1 serves one client at a time, as a plain TCP server always has.
    int32_t maxClients = 1;
    WhenFull whenFull = WhenFull::Wait;
    // A second listening port on the same address whose clients only receive
    // the serial side's stream (what they send is read and dropped); -1: none,
    // 0: the system chooses.
    int32_t monitorPort = -1;

    // Several at once, or any monitor: the server keeps a set of clients.
    bool ServesSeveral() const { return maxClients > 1 || monitorPort >= 0; }
};

}  // namespace velmaro

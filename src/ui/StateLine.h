#pragma once
// What the top strip and the tray icon's tooltip say about the two sides.
// Thread contract: stateless; any thread.
#include <QString>
#include <cstdint>

#include "transport/NetSocket.h"

namespace velmaro {

// Empty while all is well; else one phrase for each side that is not
// working, serial side first. `link` is the started link's state (Stopped
// for a link not started, or still making its first connect).
QString StateLineText(bool serialGone, const NetLinkState& link, Deadline now);

// The started link as the strip tells it.
struct LinkActivity {
    int32_t protocol = 0;
    // Stopped: no link running (none started, or its first connect under way).
    NetLinkState state;
    // "address:port" where the link is bound.
    Text local;
    // A TCP client: its server; a TCP server: its client (the last accepted).
    Text peer;
    // A TCP server: its clients connected now.
    int32_t clients = 0;
};

struct StateStrip {
    // Empty: nothing runs and nothing is wrong.
    QString text;
    // A side is not working: the strip stands out (its words say so too).
    bool sideDown = false;
    // A TCP client waits to connect again: the user may cut the wait short.
    bool canReconnectNow = false;
};

// What each side does, serial side first: the problems of StateLineText, or
// what a working link is doing ("正在监听 0.0.0.0:3000").
StateStrip StateStripText(bool serialGone, const LinkActivity& link, Deadline now);

}  // namespace velmaro

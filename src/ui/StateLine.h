#pragma once
// What the top strip and the tray icon's tooltip say about the two sides.
// Thread contract: stateless; any thread.
#include <QString>

#include "transport/NetSocket.h"

namespace velmaro {

// Empty while all is well; else one phrase for each side that is not
// working, serial side first. `link` is the started link's state (Stopped
// for a link not started, or still making its first connect).
QString StateLineText(bool serialGone, const NetLinkState& link, Deadline now);

}  // namespace velmaro

#pragma once
// Tells systemd what the runner is doing when it runs as a Type=notify
// service, so that "systemctl status" shows it; does nothing otherwise (no
// NOTIFY_SOCKET in the environment).
// Thread contract: any thread; each call sends one datagram.
#include "support/Types.h"

namespace velmaro {

// The service is up: both sides open and relaying.
void TellServiceReady();
// The state line systemd shows beside the service ("waiting for …").
void TellServiceStatus(const Text& status);
// Stopping after a signal.
void TellServiceStopping();

}  // namespace velmaro

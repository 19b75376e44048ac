#pragma once
// Runs the bridge without a window: opens the serial side and the link from
// the options, flushes the serial buffer on its period, relays until SIGINT
// or SIGTERM, then sends what the buffer still holds, closes both sides and
// prints the four byte counts.
#include "app/headless/HeadlessOptions.h"

namespace velmaro {

// The process's exit status: 0 after a signal ended a run, 1 when a side
// could not be opened or a capture file not created (nothing left open).
// SIGINT and SIGTERM must be blocked in every thread before any is started
// (BlockStopSignals), so that only this loop receives them.
int RunHeadless(const HeadlessOptions& options);
void BlockStopSignals();

}  // namespace velmaro

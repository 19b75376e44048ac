#pragma once
// The headless runner's trace: the file the options name, started before the
// sides open so that their opening is in it, with the runner's start and
// stop as events.
#include "app/headless/HeadlessOptions.h"
#include "bridge/VelmaroDoc.h"

namespace velmaro {

// Starts the trace (nothing to do without --trace); false, with one line on
// standard error naming the file and the reason, when it cannot be written.
bool StartTrace(CVelmaroDoc& doc, const HeadlessOptions& options);
// The last event, then the file is written out and closed.
void StopTrace(CVelmaroDoc& doc, const Text& counts);

}  // namespace velmaro

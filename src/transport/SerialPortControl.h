#pragma once
// The port controls beside the line settings, on an open descriptor: modem
// lines, break, purge, error counters. Each returns 0 or the errno of the failed call.
// A device without modem lines (a pseudo-terminal) refuses the modem-line
// calls with ENOTTY or EINVAL: NoModemLines tells that refusal from a failure.
#include <cstdint>

#include "support/LineErrorCounts.h"

namespace velmaro {

enum ModemLine : int32_t { ModemLineDtr, ModemLineRts };

int SetModemLine(int descriptor, ModemLine line, bool on);
// TIOCM_... bits of every line, inputs and outputs.
int ReadModemLines(int descriptor, int& bits);
int SetBreak(int descriptor, bool on);
// Drops what the port received and nobody read (receive) and what was
// written and not yet sent (transmit).
int PurgePort(int descriptor, bool receive, bool transmit);
bool NoModemLines(int error);

// The driver's counts of line errors since the port opened (TIOCGICOUNT);
// `counts` is left as it was on a failure. A device that keeps none (a
// pseudo-terminal, some USB adapters) refuses with ENOTTY or EINVAL, as
// NoModemLines tells.
int ReadErrorCounters(int descriptor, LineErrorCounts& counts);

}  // namespace velmaro

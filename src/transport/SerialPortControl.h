#pragma once
// The port controls beside the line settings, on an open descriptor: modem
// lines, break, purge, error counters. Each returns 0 or the errno of the failed call.
// A device without modem lines (a pseudo-terminal) refuses the modem-line
// calls with ENOTTY or EINVAL: NoModemLines tells that refusal from a failure.
#include <cstdint>

#include "support/LineErrorCounts.h"

namespace velmaro {

enum ModemLine : int32_t { ModemLineDtr, ModemLineRts };

// Every modem line as the port reports it: the two outputs, then the inputs.
struct ModemLineStates {
    bool dtr = false;
    bool rts = false;
    bool cts = false;
    bool dsr = false;
    bool ring = false;
    bool carrier = false;
    bool Output(ModemLine line) const { return line == ModemLineDtr ? dtr : rts; }
};

int SetModemLine(int descriptor, ModemLine line, bool on);
// DTR and RTS low together, in one call: how the opener leaves a port.
int LowerOutputLines(int descriptor);
int ReadModemLines(int descriptor, ModemLineStates& lines);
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

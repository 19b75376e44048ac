#pragma once
// Opens a serial port for this program alone and readies its line: exclusive
// open, line settings applied and read back, DTR and RTS lowered, both
// directions purged.
#include "support/Types.h"
#include "transport/SerialLineSettings.h"

namespace velmaro {

// The descriptor (non-blocking) of the ready port. -1 when any step fails,
// with `reason` set to one line naming the port and the system's reason;
// nothing is then left open, so the next opener finds the port free.
int OpenSerialDevice(const Text& portName, const SerialLineTexts& texts, Text& reason);

// Gives the port back: exclusivity released, descriptor closed. -1 is ignored.
void CloseSerialDevice(int descriptor);

}  // namespace velmaro

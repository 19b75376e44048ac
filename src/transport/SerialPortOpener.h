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

// Changes the line of an open port with the same steps as the opening
// (applied, read back, compared). False, with the reason, when the texts
// cannot be applied or the port refused or substituted something. Whatever
// the outcome, `now` is what the port has afterwards, read back; if even that
// read fails, `now` is left as it was and the reason says so.
bool ChangeSerialLine(int descriptor, const SerialLineTexts& texts, SerialLineTexts& now,
                      Text& reason);
// What an open port's line has now. False, with the reason, when it cannot be read.
bool ReadSerialLine(int descriptor, SerialLineTexts& now, Text& reason);

// Gives the port back: exclusivity released, descriptor closed. -1 is ignored.
void CloseSerialDevice(int descriptor);

}  // namespace velmaro

#pragma once
// Turns the port name the user chose into the device path to open.
#include <optional>

#include "support/Types.h"

namespace velmaro {

// "COMn" in any case (n from 1, no leading zero) is the n-th built-in UART,
// /dev/ttyS{n-1}. A name that begins with '/' is a device path and is used as
// given, never case-folded (/dev/ttyUSB0, /dev/pts/3). Anything else is no port
// name: nullopt.
std::optional<Text> DevicePathForPort(const Text& portName);

}  // namespace velmaro

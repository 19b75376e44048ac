#pragma once
// Reads and writes a port's terminal state through termios2 (TCGETS2 and
// TCSETS2), the only interface that carries a rate without a B constant.
// Kept in a file of its own: <asm/termbits.h> clashes with <termios.h>.
#include "transport/SerialLineSettings.h"

namespace velmaro {

// 0, or the errno of the failed ioctl.
int ReadTermios(int descriptor, SerialLineState& state);
// Applies at once (TCSETS2, not waiting for output to drain). 0 or the errno.
int WriteTermios(int descriptor, const SerialLineState& state);

}  // namespace velmaro

/*
 * Copies every field between the kernel's termios2 and SerialLineState one for one. A state read
 * by ReadTermios and written back unchanged by WriteTermios therefore carries the same flags,
 * control characters and both speeds.
 */
#include "transport/SerialTermios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

namespace velmaro {

// A mismatch between the program's constants and the kernel's stops the build, rather than writing
// a wrong rate flag or a control-character array of the wrong size.
static_assert(kRateInSpeedFields == BOTHER);
static_assert(kLineControlChars == NCCS);

int ReadTermios(int descriptor, SerialLineState& state) {
    termios2 kernel{};
    if (ioctl(descriptor, TCGETS2, &kernel) < 0) return errno;
    state.inputFlags = kernel.c_iflag;
    state.outputFlags = kernel.c_oflag;
    state.controlFlags = kernel.c_cflag;
    state.localFlags = kernel.c_lflag;
    state.lineDiscipline = kernel.c_line;
    std::copy(std::begin(kernel.c_cc), std::end(kernel.c_cc), state.controlChars.begin());
    state.inputSpeed = kernel.c_ispeed;
    state.outputSpeed = kernel.c_ospeed;
    return 0;
}

int WriteTermios(int descriptor, const SerialLineState& state) {
    // Zero-initialised, so no field of the kernel structure is left indeterminate.
    termios2 kernel{};
    kernel.c_iflag = state.inputFlags;
    kernel.c_oflag = state.outputFlags;
    kernel.c_cflag = state.controlFlags;
    kernel.c_lflag = state.localFlags;
    kernel.c_line = state.lineDiscipline;
    std::copy(state.controlChars.begin(), state.controlChars.end(), std::begin(kernel.c_cc));
    kernel.c_ispeed = state.inputSpeed;
    kernel.c_ospeed = state.outputSpeed;
    if (ioctl(descriptor, TCSETS2, &kernel) < 0) return errno;
    return 0;
}

}  // namespace velmaro

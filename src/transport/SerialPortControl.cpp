/*
 * Wraps the modem-line, break, purge and error-counter calls of an open serial descriptor, one
 * helper per call. None of the helpers keeps state, so they can be called in any order. The opener
 * calls LowerOutputLines and then PurgePort right after it applies the line settings.
 */
#include "transport/SerialPortControl.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace velmaro {

int SetModemLine(int descriptor, ModemLine line, bool on) {
    const int bits = line == ModemLineDtr ? TIOCM_DTR : TIOCM_RTS;
    // TIOCMBIS sets only the bits given and TIOCMBIC clears only those, so the other output line
    // keeps its level.
    return ioctl(descriptor, on ? TIOCMBIS : TIOCMBIC, &bits) < 0 ? errno : 0;
}

int LowerOutputLines(int descriptor) {
    const int bits = TIOCM_DTR | TIOCM_RTS;
    return ioctl(descriptor, TIOCMBIC, &bits) < 0 ? errno : 0;
}

int ReadModemLines(int descriptor, ModemLineStates& lines) {
    int bits = 0;
    // On a failure `lines` is left exactly as the caller passed it.
    if (ioctl(descriptor, TIOCMGET, &bits) < 0) return errno;
    lines.dtr = (bits & TIOCM_DTR) != 0;
    lines.rts = (bits & TIOCM_RTS) != 0;
    lines.cts = (bits & TIOCM_CTS) != 0;
    lines.dsr = (bits & TIOCM_DSR) != 0;
    lines.ring = (bits & TIOCM_RNG) != 0;
    lines.carrier = (bits & TIOCM_CAR) != 0;
    return 0;
}

int SetBreak(int descriptor, bool on) {
    return ioctl(descriptor, on ? TIOCSBRK : TIOCCBRK) < 0 ? errno : 0;
}

int PurgePort(int descriptor, bool receive, bool transmit) {
    // With neither queue asked for, no call is made and success is reported.
    if (!receive && !transmit) return 0;
    // For example, receive alone gives TCIFLUSH, transmit alone gives TCOFLUSH, and both give
    // TCIOFLUSH.
    const int queue = receive && transmit ? TCIOFLUSH : receive ? TCIFLUSH : TCOFLUSH;
    return tcflush(descriptor, queue) < 0 ? errno : 0;
}

bool NoModemLines(int error) { return error == ENOTTY || error == EINVAL; }

int ReadErrorCounters(int descriptor, LineErrorCounts& counts) {
    serial_icounter_struct driver{};
    if (ioctl(descriptor, TIOCGICOUNT, &driver) < 0) return errno;
    counts.breaks = static_cast<uint32_t>(driver.brk);
    counts.framing = static_cast<uint32_t>(driver.frame);
    counts.parity = static_cast<uint32_t>(driver.parity);
    // The hardware overruns (overrun) and the tty buffer overflows (buf_overrun) are added into
    // one figure.
    counts.overrun =
        static_cast<uint32_t>(driver.overrun) + static_cast<uint32_t>(driver.buf_overrun);
    return 0;
}

}  // namespace velmaro

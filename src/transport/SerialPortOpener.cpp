#include "transport/SerialPortOpener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/SystemError.h"
#include "transport/SerialPortControl.h"
#include "transport/SerialPortName.h"
#include "transport/SerialTermios.h"

namespace velmaro {
namespace {

// "COM3 (/dev/ttyS2)", or the path alone when the name is the path.
Text PortLabel(const Text& portName, const Text& path) {
    return portName == path ? path : portName + " (" + path + ")";
}

int OpenExclusive(const Text& path, Text& reason) {
    const int descriptor = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        reason = "cannot open: " + DescribeErrno(errno);
        return -1;
    }
    // TIOCEXCL does not keep root out; this lock, which every opener of this
    // program takes, does.
    if (flock(descriptor, LOCK_EX | LOCK_NB) < 0) {
        const int error = errno;
        close(descriptor);
        reason = (error == EWOULDBLOCK ? "the port is in use by another opener: "
                                       : "cannot lock the port: ") +
                 DescribeErrno(error);
        return -1;
    }
    // Keeps out openers that take no lock. ENOTTY/EINVAL: a device without
    // exclusivity (no tty at all) refuses it; reading its line state then fails.
    if (ioctl(descriptor, TIOCEXCL) < 0 && errno != ENOTTY && errno != EINVAL) {
        const int error = errno;
        close(descriptor);
        reason = "cannot make the port exclusive: " + DescribeErrno(error);
        return -1;
    }
    return descriptor;
}

// Unix98 pseudo-terminal slaves have device majors 136 to 143.
bool IsPseudoTerminalSlave(int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) < 0 || !S_ISCHR(status.st_mode)) return false;
    const unsigned deviceMajor = major(status.st_rdev);
    return deviceMajor >= 136 && deviceMajor <= 143;
}

bool SetLine(int descriptor, const SerialLineTexts& texts, Text& reason) {
    SerialLineState state;
    if (const int error = ReadTermios(descriptor, state); error != 0) {
        reason = "cannot read the line settings: " + DescribeErrno(error);
        return false;
    }
    if (!ApplyLineSettings(texts, state, reason)) return false;
    if (const int error = WriteTermios(descriptor, state); error != 0) {
        reason = "the port refused the line settings: " + DescribeErrno(error);
        return false;
    }
    // A driver may quietly substitute what its hardware cannot do (a rate, mark
    // parity); what it kept is the only proof.
    SerialLineState kept;
    if (const int error = ReadTermios(descriptor, kept); error != 0) {
        reason = "cannot read the line settings back: " + DescribeErrno(error);
        return false;
    }
    return LineSettingsKept(state, kept, IsPseudoTerminalSlave(descriptor), reason);
}

// Linux raises DTR and RTS in open() itself; they are lowered here at once.
bool LowerModemLines(int descriptor, Text& reason) {
    // A pseudo-terminal has no modem lines to lower, which is no failure.
    if (const int error = LowerOutputLines(descriptor); error != 0 && !NoModemLines(error)) {
        reason = "cannot lower DTR and RTS: " + DescribeErrno(error);
        return false;
    }
    return true;
}

// Bytes that arrived before the opening belong to no one: never deliver them.
bool PurgeBothDirections(int descriptor, Text& reason) {
    if (const int error = PurgePort(descriptor, true, true); error != 0) {
        reason = "cannot purge the port: " + DescribeErrno(error);
        return false;
    }
    return true;
}

}  // namespace

int OpenSerialDevice(const Text& portName, const SerialLineTexts& texts, Text& reason) {
    const std::optional<Text> path = DevicePathForPort(portName);
    if (!path) {
        reason = "\"" + portName + "\" is no port name (COMn, or a device path beginning with /)";
        return -1;
    }
    const Text label = PortLabel(portName, *path);
    // The texts are checked before the device is touched: opening a real port
    // already pulses DTR and RTS.
    SerialLineState scratch;
    if (!ApplyLineSettings(texts, scratch, reason)) {
        reason = label + ": " + reason;
        return -1;
    }
    const int descriptor = OpenExclusive(*path, reason);
    if (descriptor < 0) {
        reason = label + ": " + reason;
        return -1;
    }
    if (!SetLine(descriptor, texts, reason) || !LowerModemLines(descriptor, reason) ||
        !PurgeBothDirections(descriptor, reason)) {
        CloseSerialDevice(descriptor);
        reason = label + ": " + reason;
        return -1;
    }
    return descriptor;
}

bool ChangeSerialLine(int descriptor, const SerialLineTexts& texts, SerialLineTexts& now,
                      Text& reason) {
    const bool kept = SetLine(descriptor, texts, reason);
    Text readReason;
    if (!ReadSerialLine(descriptor, now, readReason)) {
        reason = kept ? readReason : reason + "; " + readReason;
        return false;
    }
    return kept;
}

bool ReadSerialLine(int descriptor, SerialLineTexts& now, Text& reason) {
    SerialLineState state;
    if (const int error = ReadTermios(descriptor, state); error != 0) {
        reason = "cannot read the line settings: " + DescribeErrno(error);
        return false;
    }
    now = LineTextsOf(state);
    return true;
}

void CloseSerialDevice(int descriptor) {
    if (descriptor < 0) return;
    // A pseudo-terminal keeps its tty, and with it the exclusive flag, for as
    // long as its master lives; give the flag back so that a later opener
    // without privileges is not refused. Whatever the ioctl answers, the close
    // follows (it also drops the lock).
    ioctl(descriptor, TIOCNXCL);
    close(descriptor);
}

}  // namespace velmaro

#pragma once
// What makes an open serial port the device it is, so that a port reopened by
// name after it went away can be told from something else that now answers to
// that name (another adapter that got ttyUSB0, a link pointed at another
// program's pseudo-terminal). A USB adapter is known by its vendor, product
// and serial number, which follow it to whatever ttyUSBn it gets; any other
// device by its device number. Free functions, no state: any thread.
#include <sys/types.h>

#include <optional>

#include "support/Types.h"

namespace velmaro {

struct UsbIdentity {
    Text vendor;
    Text product;
    Text serial;  // empty when the adapter reports none
    bool operator==(const UsbIdentity&) const = default;
};

struct SerialPortIdentity {
    dev_t device = 0;
    std::optional<UsbIdentity> usb;
};

// The USB identity of the tty whose sysfs folder is given
// (/sys/class/tty/ttyUSB0 or /sys/dev/char/188:0): its "device" link leads to
// the USB interface or to a child of it, and the USB device above holds
// idVendor, idProduct and serial. Nothing for a tty that is no USB device.
std::optional<UsbIdentity> ReadUsbIdentity(const Text& ttyFolder);

// The identity of the character device `path` leads to (links followed), with
// the USB attributes read under `sysfsRoot`/dev/char/MAJOR:MINOR. Nothing
// when the path leads to no character device (absent, a file).
std::optional<SerialPortIdentity> IdentifyPortPath(const Text& path,
                                                   const Text& sysfsRoot = "/sys");
// The same for an open port.
std::optional<SerialPortIdentity> IdentifyOpenPort(int descriptor, const Text& sysfsRoot = "/sys");

// True when `now` is the device `opened` was: the same USB adapter if the
// opened one was a USB adapter (wherever it is numbered now), else the same
// device number.
bool IsSameDevice(const SerialPortIdentity& opened, const SerialPortIdentity& now);

}  // namespace velmaro

#pragma once
// The items of the port list. COM1 to COM32 come first, always, whatever the
// machine has (COMn opens /dev/ttyS{n-1}); then the stable names udev gives
// the adapters it finds (/dev/serial/by-id/...: the same name whichever USB
// socket the adapter is in and in whatever order adapters were plugged, so
// a port that comes back is found by it); after them the serial devices found
// under /sys/class/tty that those names do not already cover: USB adapters
// (ttyUSB*), modems and boards (ttyACM*), and every other tty with a device
// behind it. Virtual terminals and pseudo-terminals have none.
// Thread contract: stateless; any thread.
#include <QString>
#include <QStringList>

namespace velmaro {

inline constexpr int kStandardPortCount = 32;

QStringList StandardPortNames();
// "/dev/NAME" for each serial device in ttyClassFolder, in natural order
// (ttyUSB2 before ttyUSB10).
QStringList FindSerialDevices(const QString& ttyClassFolder = QStringLiteral("/sys/class/tty"));
// The full path of each link in byIdFolder whose device is there, sorted.
QStringList FindStableNames(const QString& byIdFolder = QStringLiteral("/dev/serial/by-id"));
QStringList PortListItems(const QString& byIdFolder = QStringLiteral("/dev/serial/by-id"),
                          const QString& ttyClassFolder = QStringLiteral("/sys/class/tty"));

}  // namespace velmaro

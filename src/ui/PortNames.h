#pragma once
// The items of the port list. COM1 to COM32 come first, always, whatever the
// machine has (COMn opens /dev/ttyS{n-1}); after them the serial devices found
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
QStringList PortListItems();

}  // namespace velmaro

// What tells the serial port that was opened from something else that answers
// to its name later: a USB adapter's vendor, product and serial number (read
// from sysfs, here a fake tree in a temporary folder), else the device number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PseudoTerminal.h"
#include "TempFolder.h"
#include "transport/SerialPortIdentity.h"

using namespace velmaro;
using namespace velmaro::test;
namespace fs = std::filesystem;

namespace {

// Writes a sysfs-style attribute with a trailing newline; the expected identities below carry no
// newline, so it is not part of the value read back.
void WriteAttribute(const fs::path& folder, const char* name, const std::string& value) {
    fs::create_directories(folder);
    std::ofstream(folder / name) << value << "\n";
}

// A tty folder whose "device" link leads to `target` (made as a folder).
std::string MakeTty(const TempFolder& sysfs, const std::string& ttyFolder, const fs::path& target) {
    // The tty folder is created here, with device as a directory symlink to the absolute target;
    // the returned path is what ReadUsbIdentity is given.
    const fs::path tty = sysfs.Root() / ttyFolder;
    fs::create_directories(tty);
    fs::create_directories(target);
    fs::create_directory_symlink(target, tty / "device");
    return tty.string();
}

}  // namespace

// The identity comes from the first folder above the tty's device target that holds idVendor and
// idProduct: two levels up for the usb-serial port, one for the cdc-acm interface. A missing
// serial file gives an empty serial number; a target with no such folder above it, a tty without a
// device link, or a tty that does not exist gives nullopt.
TEST(SerialPortIdentity, UsbAttributesAreFoundAboveTheTtysDevice) {
    TempFolder sysfs;
    const fs::path usb = sysfs.Root() / "devices/pci0000:00/usb1";
    // usb-serial: the tty's device is a port below the interface.
    WriteAttribute(usb / "1-1", "idVendor", "0403");
    WriteAttribute(usb / "1-1", "idProduct", "6001");
    WriteAttribute(usb / "1-1", "serial", "A10K3ZQX");
    // cdc-acm: the tty's device is the interface; no serial number.
    WriteAttribute(usb / "1-2", "idVendor", "2341");
    WriteAttribute(usb / "1-2", "idProduct", "0043");
    const struct {
        const char* name;
        std::string ttyFolder;
        std::optional<UsbIdentity> expected;
    } rows[] = {
        {"usb-serial port", MakeTty(sysfs, "class/tty/ttyUSB0", usb / "1-1/1-1:1.0/ttyUSB0"),
         UsbIdentity{"0403", "6001", "A10K3ZQX"}},
        {"cdc-acm interface", MakeTty(sysfs, "class/tty/ttyACM0", usb / "1-2/1-2:1.0"),
         UsbIdentity{"2341", "0043", ""}},
        {"built-in UART", MakeTty(sysfs, "class/tty/ttyS0", sysfs.Root() / "devices/platform/s0"),
         std::nullopt},
        {"no device link", (sysfs.Root() / "class/tty/ptmx").string(), std::nullopt},
        {"no such tty", (sysfs.Root() / "class/tty/ttyUSB9").string(), std::nullopt},
    };
    // Made only now, after its path went into the rows: it exists but has no device link, unlike
    // ttyUSB9, which is never created.
    fs::create_directories(sysfs.Root() / "class/tty/ptmx");
    for (const auto& row : rows) {
        EXPECT_EQ(ReadUsbIdentity(row.ttyFolder), row.expected) << row.name;
    }
}

// When the opened port had a USB identity, that identity alone decides, so a changed device number
// still matches and a twin with another serial number does not; without one, the device number
// decides.
TEST(SerialPortIdentity, AnAdapterIsKnownByItsUsbIdentityAnythingElseByItsNumber) {
    const UsbIdentity adapter{"0403", "6001", "A10K3ZQX"};
    const UsbIdentity twin{"0403", "6001", "B20L4ARY"};
    // Each pair shares a major number and differs only in the minor.
    const dev_t usb0 = makedev(188, 0);
    const dev_t usb1 = makedev(188, 1);
    const dev_t pts4 = makedev(136, 4);
    const dev_t pts5 = makedev(136, 5);
    const struct {
        const char* name;
        SerialPortIdentity opened;
        SerialPortIdentity now;
        bool same;
    } rows[] = {
        {"adapter back under the same number", {usb0, adapter}, {usb0, adapter}, true},
        {"adapter back under another number", {usb0, adapter}, {usb1, adapter}, true},
        {"another adapter of the same kind took the number", {usb0, adapter}, {usb0, twin}, false},
        {"no adapter any more under the number", {usb0, adapter}, {usb0, std::nullopt}, false},
        {"the same pseudo-terminal number", {pts4, std::nullopt}, {pts4, std::nullopt}, true},
        {"another pseudo-terminal", {pts4, std::nullopt}, {pts5, std::nullopt}, false},
        {"an adapter where a pseudo-terminal was", {pts4, std::nullopt}, {usb0, adapter}, false},
    };
    for (const auto& row : rows) EXPECT_EQ(IsSameDevice(row.opened, row.now), row.same) << row.name;
}

TEST(SerialPortIdentity, APathOrAnOpenPortIsIdentifiedByItsDeviceAndItsSysfsFolder) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.IsOpen());
    struct stat status {};
    ASSERT_EQ(stat(pty.SlavePath().c_str(), &status), 0);
    // A sysfs tree in which this pseudo-terminal's number is a USB adapter:
    // the look goes through /dev/char/MAJOR:MINOR under the root it is given.
    TempFolder sysfs;
    const fs::path usb = sysfs.Root() / "devices/usb1/1-1";
    WriteAttribute(usb, "idVendor", "1a86");
    WriteAttribute(usb, "idProduct", "7523");
    MakeTty(sysfs,
            "dev/char/" + std::to_string(major(status.st_rdev)) + ":" +
                std::to_string(minor(status.st_rdev)),
            usb / "1-1:1.0/ttyUSB0");

    // Given a sysfs root, the path's st_rdev is looked up as dev/char/MAJOR:MINOR under that root;
    // the tty made there points two levels below the folder with the attributes, and having no
    // serial file gives an empty serial number.
    const std::optional<SerialPortIdentity> byPath =
        IdentifyPortPath(pty.SlavePath(), sysfs.Root().string());
    ASSERT_TRUE(byPath.has_value());
    EXPECT_EQ(byPath->device, status.st_rdev);
    EXPECT_EQ(byPath->usb, (UsbIdentity{"1a86", "7523", ""}));

    // O_NOCTTY keeps the slave from becoming this process's controlling terminal; the identity
    // comes back as a plain optional value, so the descriptor is closed before it is checked.
    const int descriptor = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const std::optional<SerialPortIdentity> opened = IdentifyOpenPort(descriptor);
    close(descriptor);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->device, status.st_rdev);
    EXPECT_FALSE(opened->usb.has_value())
        << "a pseudo-terminal is no USB adapter in the real sysfs";

    // A regular file and a path that does not exist both yield no identity.
    TempFolder files;
    std::ofstream(files.Path("plain")) << "x";
    EXPECT_FALSE(IdentifyPortPath(files.Path("plain")).has_value()) << "a file is no port";
    EXPECT_FALSE(IdentifyPortPath(files.Path("absent")).has_value());
}

/*
 * Takes a device number from stat or fstat, then follows sysfs from dev/char/MAJOR:MINOR through
 * the tty's device link upward to the first folder holding idVendor. It reads the vendor, product
 * and serial there. IdentifyPortPath and IdentifyOpenPort share IdentityOf, so a path and an open
 * descriptor are judged the same way, and IsSameDevice compares what they return.
 */
#include "transport/SerialPortIdentity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmaro {
namespace {

namespace fs = std::filesystem;

// From the tty's "device" link to the USB device: the interface (ttyACM), or
// the usb-serial port below the interface (ttyUSB), then the device itself.
constexpr int kLevelsUpToUsbDevice = 3;

// The first line of a sysfs attribute; nothing when it cannot be read.
std::optional<Text> ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    Text line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<SerialPortIdentity> IdentityOf(const struct stat& status, const Text& sysfsRoot) {
    // A regular file, directory or block device gets no identity at all.
    if (!S_ISCHR(status.st_mode)) return std::nullopt;
    SerialPortIdentity identity;
    identity.device = status.st_rdev;
    identity.usb =
        ReadUsbIdentity(sysfsRoot + "/dev/char/" + std::to_string(major(status.st_rdev)) + ":" +
                        std::to_string(minor(status.st_rdev)));
    return identity;
}

}  // namespace

std::optional<UsbIdentity> ReadUsbIdentity(const Text& ttyFolder) {
    std::error_code error;
    fs::path folder = fs::canonical(fs::path(ttyFolder) / "device", error);
    if (error) return std::nullopt;
    // Levels 0 to 3 check four folders: the link target and three parents above it.
    for (int level = 0; level <= kLevelsUpToUsbDevice; ++level, folder = folder.parent_path()) {
        const std::optional<Text> vendor = ReadAttribute(folder / "idVendor");
        if (!vendor) continue;
        const std::optional<Text> product = ReadAttribute(folder / "idProduct");
        // An idVendor without an idProduct ends the search as no USB identity; higher folders are
        // not tried.
        if (!product) return std::nullopt;
        // A missing serial becomes empty text, so two adapters of one vendor and product that both
        // report no serial compare equal.
        return UsbIdentity{*vendor, *product, ReadAttribute(folder / "serial").value_or("")};
    }
    return std::nullopt;
}

std::optional<SerialPortIdentity> IdentifyPortPath(const Text& path, const Text& sysfsRoot) {
    struct stat status {};
    if (stat(path.c_str(), &status) < 0) return std::nullopt;
    return IdentityOf(status, sysfsRoot);
}

std::optional<SerialPortIdentity> IdentifyOpenPort(int descriptor, const Text& sysfsRoot) {
    struct stat status {};
    if (fstat(descriptor, &status) < 0) return std::nullopt;
    return IdentityOf(status, sysfsRoot);
}

bool IsSameDevice(const SerialPortIdentity& opened, const SerialPortIdentity& now) {
    // Once the opened port had a USB identity, the device number is ignored: the adapter
    // reappearing as ttyUSB1 still matches, and a device with no USB identity never does.
    if (opened.usb) return now.usb == opened.usb;
    return now.device == opened.device;
}

}  // namespace velmaro

#include "transport/SerialPortName.h"

#include <cstdint>

#include "support/DecimalNumber.h"

namespace velmaro {
namespace {

bool IsComPrefix(const Text& name) {
    if (name.size() < 3) return false;
    const auto upper = [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    };
    return upper(name[0]) == 'C' && upper(name[1]) == 'O' && upper(name[2]) == 'M';
}

// The number after "COM": decimal digits only, no leading zero ("COM01" is
// not a name), and small enough that the device number stays an int.
std::optional<uint32_t> PortNumber(const Text& digits) {
    if (!digits.empty() && digits[0] == '0') return std::nullopt;
    return ParseDecimalAs<uint32_t>(digits, 1, 999999);
}

}  // namespace

std::optional<Text> DevicePathForPort(const Text& portName) {
    // A NUL would cut the path short where open() reads it.
    if (portName.find('\0') != Text::npos) return std::nullopt;
    if (!portName.empty() && portName[0] == '/') return portName;
    if (!IsComPrefix(portName)) return std::nullopt;
    const std::optional<uint32_t> number = PortNumber(portName.substr(3));
    if (!number) return std::nullopt;
    return "/dev/ttyS" + std::to_string(*number - 1);
}

}  // namespace velmaro

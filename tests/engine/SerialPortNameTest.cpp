/*
 * Checks DevicePathForPort: a COMn name in any letter case maps to /dev/ttyS with n minus one, an
 * absolute path comes back unchanged, and every other name, including zero, leading zeros, signs,
 * blanks, huge numbers, relative paths and an embedded NUL, maps to nullopt.
 */
#include <gtest/gtest.h>

#include "transport/SerialPortName.h"

using namespace velmaro;

namespace {

struct NameCase {
    const char* row;
    Text name;
    std::optional<Text> path;
};

// Lets gtest print a failing parameter by its row label rather than as raw bytes.
void PrintTo(const NameCase& row, std::ostream* out) { *out << row.row; }

class SerialPortName : public ::testing::TestWithParam<NameCase> {};

}  // namespace

TEST_P(SerialPortName, MapsToDevicePath) {
    EXPECT_EQ(DevicePathForPort(GetParam().name), GetParam().path) << GetParam().name;
}

// Each instance is named after its row label, so labels must stay unique and use only letters,
// digits or underscores; the last row builds its Text with an explicit length so the NUL stays
// inside it.
INSTANTIATE_TEST_SUITE_P(
    Names, SerialPortName,
    ::testing::Values(
        NameCase{"Com1", "COM1", Text("/dev/ttyS0")},
        NameCase{"LowerCase", "com1", Text("/dev/ttyS0")},
        NameCase{"MixedCase", "cOm12", Text("/dev/ttyS11")},
        NameCase{"Com256", "COM256", Text("/dev/ttyS255")},
        NameCase{"PathAsGiven", "/dev/ttyUSB0", Text("/dev/ttyUSB0")},
        NameCase{"PathNeverCaseFolded", "/dev/pts/Com3", Text("/dev/pts/Com3")},
        NameCase{"Empty", "", std::nullopt}, NameCase{"NoNumber", "COM", std::nullopt},
        NameCase{"Zero", "COM0", std::nullopt}, NameCase{"LeadingZero", "COM01", std::nullopt},
        NameCase{"Negative", "COM-1", std::nullopt}, NameCase{"Sign", "COM+1", std::nullopt},
        NameCase{"Blank", "COM 1", std::nullopt}, NameCase{"LeadingBlank", " COM1", std::nullopt},
        NameCase{"TrailingBlank", "COM1 ", std::nullopt},
        NameCase{"TrailingLetter", "COM1x", std::nullopt},
        NameCase{"HugeNumber", "COM99999999", std::nullopt},
        NameCase{"RelativePath", "dev/ttyS0", std::nullopt},
        NameCase{"BareDeviceName", "ttyS0", std::nullopt},
        NameCase{"OtherPortKind", "LPT1", std::nullopt},
        NameCase{"EmbeddedNul", Text("/dev/tty\0S0", 11), std::nullopt}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return Text(param.param.row); });

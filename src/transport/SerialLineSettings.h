#pragma once
// The line settings of a serial port: from the four texts the user chose to
// the terminal state the kernel is given, and the check of what the port kept.
// Pure functions; nothing here touches a device.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "support/Types.h"

namespace velmaro {

inline constexpr std::size_t kLineControlChars = 19;

// The kernel's termios2, field by field. <termios.h> and <asm/termbits.h>
// cannot be included in one file, and only termios2 carries a rate that has
// no B constant (204800), so this plain copy sits between them: the flag bits
// have the same values in both headers.
struct SerialLineState {
    uint32_t inputFlags = 0;
    uint32_t outputFlags = 0;
    uint32_t controlFlags = 0;
    uint32_t localFlags = 0;
    uint8_t lineDiscipline = 0;
    std::array<uint8_t, kLineControlChars> controlChars{};
    uint32_t inputSpeed = 0;
    uint32_t outputSpeed = 0;
};

// The kernel's BOTHER speed code ("the rate is in the speed fields"), which
// this C library's <termios.h> does not define.
inline constexpr uint32_t kRateInSpeedFields = 0010000;

// The serial device's parity names, the texts the opener takes, in the order
// of the form's parity list and of the port-control option's codes 1 to 5.
// Both front ends name parities through these, never by their own spelling.
enum ParityIndex : std::size_t { kParityNone, kParityOdd, kParityEven, kParityMark, kParitySpace };
inline constexpr std::array<const char*, 5> kParityNames = {"无", "奇校验", "偶校验", "标记",
                                                            "空格"};

// The stop-bit texts the opener takes, in the order of the form's stop-bit
// list. Both front ends and the RFC 2217 link name stop bits through these.
enum StopBitsIndex : std::size_t { kStopBitsOne, kStopBitsOneAndHalf, kStopBitsTwo };
inline constexpr std::array<const char*, 3> kStopBitsNames = {"1", "1.5", "2"};

struct SerialLineTexts {
    Text baudRate;
    Text parity;
    Text dataBits;
    Text stopBits;
    bool operator==(const SerialLineTexts&) const = default;
};

// Makes `state` (the port's current state) carry every byte unchanged at the
// rate, data bits, stop bits and parity of the texts, with no handshake of any
// kind. False, with the reason, when a text cannot be applied; the state is
// then half-changed and must not be used.
bool ApplyLineSettings(const SerialLineTexts& texts, SerialLineState& state, Text& reason);

// Whether the port kept what was asked. False, with the setting it changed,
// when it substituted anything. A pseudo-terminal slave is given 8 data bits
// and no parity by the kernel whatever is asked, so those two are not
// compared there.
bool LineSettingsKept(const SerialLineState& wanted, const SerialLineState& kept,
                      bool pseudoTerminal, Text& reason);

// How long one character takes on a line with these settings: a start bit, the
// data bits, a parity bit unless the parity is none, and the stop bits, at the
// baud rate. Zero when the texts cannot be applied.
std::chrono::nanoseconds CharacterTime(const SerialLineTexts& texts);

// The four texts of what a state gives the line, in the names the opener takes
// (the parity in the serial device's own names): the inverse of
// ApplyLineSettings for every state it makes.
SerialLineTexts LineTextsOf(const SerialLineState& state);

// The rates a state gives the line, in bits per second; 0 for a code no rate has.
uint32_t OutputRate(const SerialLineState& state);
uint32_t InputRate(const SerialLineState& state);

}  // namespace velmaro

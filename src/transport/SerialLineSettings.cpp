#include "transport/SerialLineSettings.h"

#include <termios.h>

#include <optional>

#include "support/DecimalNumber.h"

namespace velmaro {
namespace {

// CBAUD holds the output speed code (its CBAUDEX bit included), CIBAUD the
// input speed code, where 0 means "as the output".
constexpr unsigned kInputSpeedShift = 16;
static_assert(CIBAUD == (CBAUD << kInputSpeedShift));
static_assert((CBAUD & kRateInSpeedFields) == kRateInSpeedFields);
static_assert(VMIN < kLineControlChars && VTIME < kLineControlChars);

struct RateCode {
    uint32_t rate;
    uint32_t code;
};

constexpr RateCode kRateCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::optional<uint32_t> CodeForRate(uint32_t rate) {
    for (const RateCode& entry : kRateCodes) {
        if (entry.rate == rate) return entry.code;
    }
    return std::nullopt;
}

uint32_t RateForCode(uint32_t code, uint32_t speedField) {
    if (code == kRateInSpeedFields) return speedField;
    for (const RateCode& entry : kRateCodes) {
        if (entry.code == code) return entry.rate;
    }
    return 0;
}

// cfmakeraw, and what raw bytes need on Linux beyond it.
void SetRawMode(SerialLineState& state) {
    // IGNBRK on and INPCK off: otherwise the line discipline hands on a break,
    // or a byte that arrived with a parity or framing error, as 0x00, a byte
    // the sender never sent. IXON/IXOFF/IXANY off: 0x11 and 0x13 are data.
    state.inputFlags &=
        ~static_cast<uint32_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                               IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    state.inputFlags |= IGNBRK;
    state.outputFlags &= ~static_cast<uint32_t>(OPOST);
    state.localFlags &= ~static_cast<uint32_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // No RTS/CTS handshake, modem lines ignored, and no hang-up on close, so
    // closing never raises or drops DTR behind the user's back.
    state.controlFlags &= ~static_cast<uint32_t>(CRTSCTS | HUPCL);
    state.controlFlags |= CLOCAL | CREAD;
    // VMIN 1: with VMIN 0 a non-blocking read of an empty queue returns 0,
    // which the watch thread could not tell from a hang-up.
    state.controlChars[VMIN] = 1;
    state.controlChars[VTIME] = 0;
}

bool SetSpeed(const Text& text, SerialLineState& state, Text& reason) {
    const std::optional<uint32_t> rate = ParseDecimalAs<uint32_t>(text);
    if (!rate || *rate == 0) {
        reason = "baud rate \"" + text + "\" is not a positive whole number";
        return false;
    }
    state.controlFlags &= ~static_cast<uint32_t>(CBAUD | CIBAUD);
    // A rate without a B constant (204800) travels in the speed fields; the
    // driver decides whether the port can run at it. CIBAUD stays 0: the
    // input runs at the output rate.
    state.controlFlags |= CodeForRate(*rate).value_or(kRateInSpeedFields);
    state.inputSpeed = *rate;
    state.outputSpeed = *rate;
    return true;
}

std::optional<uint32_t> ParseDataBits(const Text& text) {
    return ParseDecimalAs<uint32_t>(text, 5, 8);
}

void SetDataBits(uint32_t bits, SerialLineState& state) {
    constexpr uint32_t kSizes[] = {CS5, CS6, CS7, CS8};
    state.controlFlags &= ~static_cast<uint32_t>(CSIZE);
    state.controlFlags |= kSizes[bits - 5];
}

bool SetStopBits(const Text& text, uint32_t dataBits, SerialLineState& state, Text& reason) {
    state.controlFlags &= ~static_cast<uint32_t>(CSTOPB);
    if (text == kStopBitsNames[kStopBitsOne]) return true;
    // CSTOPB means 1.5 stop bits at 5 data bits and 2 at any other size, so
    // each of "1.5" and "2" exists at only one size.
    if (text == kStopBitsNames[kStopBitsOneAndHalf]) {
        if (dataBits != 5) {
            reason = "1.5 stop bits exist only with 5 data bits";
            return false;
        }
        state.controlFlags |= CSTOPB;
        return true;
    }
    if (text == kStopBitsNames[kStopBitsTwo]) {
        if (dataBits == 5) {
            reason = "2 stop bits are not possible with 5 data bits (the line would send 1.5)";
            return false;
        }
        state.controlFlags |= CSTOPB;
        return true;
    }
    reason = "stop bits \"" + text + "\" are none of 1, 1.5 and 2";
    return false;
}

// An unknown name gives no parity, as a name that matches none always did.
void SetParity(const Text& name, SerialLineState& state) {
    state.controlFlags &= ~static_cast<uint32_t>(PARENB | PARODD | CMSPAR);
    if (name == kParityNames[kParityOdd]) {
        state.controlFlags |= PARENB | PARODD;
    } else if (name == kParityNames[kParityEven]) {
        state.controlFlags |= PARENB;
    } else if (name == kParityNames[kParityMark]) {
        // Stick parity: CMSPAR with PARODD sends a parity bit that is always 1.
        state.controlFlags |= PARENB | CMSPAR | PARODD;
    } else if (name == kParityNames[kParitySpace]) {
        state.controlFlags |= PARENB | CMSPAR;
    }
}

bool SameBits(const SerialLineState& wanted, const SerialLineState& kept, uint32_t mask) {
    return (wanted.controlFlags & mask) == (kept.controlFlags & mask);
}

}  // namespace

bool ApplyLineSettings(const SerialLineTexts& texts, SerialLineState& state, Text& reason) {
    const std::optional<uint32_t> dataBits = ParseDataBits(texts.dataBits);
    if (!dataBits) {
        reason = "data bits \"" + texts.dataBits + "\" are none of 5, 6, 7 and 8";
        return false;
    }
    SetRawMode(state);
    if (!SetSpeed(texts.baudRate, state, reason)) return false;
    SetDataBits(*dataBits, state);
    if (!SetStopBits(texts.stopBits, *dataBits, state, reason)) return false;
    SetParity(texts.parity, state);
    return true;
}

bool LineSettingsKept(const SerialLineState& wanted, const SerialLineState& kept,
                      bool pseudoTerminal, Text& reason) {
    if (OutputRate(wanted) != OutputRate(kept) || InputRate(wanted) != InputRate(kept)) {
        reason = "the port did not keep the baud rate " + std::to_string(OutputRate(wanted)) +
                 " (it runs at " + std::to_string(OutputRate(kept)) + ")";
        return false;
    }
    if (!pseudoTerminal && !SameBits(wanted, kept, CSIZE)) {
        reason = "the port did not keep the data bits";
        return false;
    }
    const uint32_t parityBits = PARODD | CMSPAR | (pseudoTerminal ? 0u : uint32_t{PARENB});
    if (!SameBits(wanted, kept, parityBits)) {
        reason = "the port did not keep the parity";
        return false;
    }
    if (!SameBits(wanted, kept, CSTOPB)) {
        reason = "the port did not keep the stop bits";
        return false;
    }
    constexpr uint32_t kRawInput =
        IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK;
    constexpr uint32_t kRawLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    if (!SameBits(wanted, kept, CRTSCTS | HUPCL | CLOCAL | CREAD) ||
        (wanted.inputFlags & kRawInput) != (kept.inputFlags & kRawInput) ||
        (wanted.outputFlags & OPOST) != (kept.outputFlags & OPOST) ||
        (wanted.localFlags & kRawLocal) != (kept.localFlags & kRawLocal)) {
        reason = "the port did not keep raw mode without handshake";
        return false;
    }
    return true;
}

std::chrono::nanoseconds CharacterTime(const SerialLineTexts& texts) {
    SerialLineState state;
    Text reason;
    if (!ApplyLineSettings(texts, state, reason)) return std::chrono::nanoseconds(0);
    // Counted in half bits, for the 1.5 stop bits at 5 data bits.
    uint64_t halfBits = 2 * (1 + ParseDataBits(texts.dataBits).value_or(8));
    if ((state.controlFlags & PARENB) != 0) halfBits += 2;
    if ((state.controlFlags & CSTOPB) == 0) {
        halfBits += 2;
    } else {
        halfBits += texts.stopBits == kStopBitsNames[kStopBitsOneAndHalf] ? 3 : 4;
    }
    const uint64_t rate = OutputRate(state);
    if (rate == 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(halfBits * 500000000ULL / rate);
}

SerialLineTexts LineTextsOf(const SerialLineState& state) {
    SerialLineTexts texts;
    texts.baudRate = std::to_string(OutputRate(state));
    const uint32_t size = state.controlFlags & CSIZE;
    const uint32_t bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    texts.dataBits = std::to_string(bits);
    if ((state.controlFlags & CSTOPB) == 0) {
        texts.stopBits = kStopBitsNames[kStopBitsOne];
    } else {
        texts.stopBits = kStopBitsNames[bits == 5 ? kStopBitsOneAndHalf : kStopBitsTwo];
    }
    const uint32_t parity = state.controlFlags & (PARENB | PARODD | CMSPAR);
    if ((parity & PARENB) == 0) {
        texts.parity = kParityNames[kParityNone];
    } else if ((parity & CMSPAR) != 0) {
        texts.parity = kParityNames[(parity & PARODD) != 0 ? kParityMark : kParitySpace];
    } else {
        texts.parity = kParityNames[(parity & PARODD) != 0 ? kParityOdd : kParityEven];
    }
    return texts;
}

uint32_t OutputRate(const SerialLineState& state) {
    return RateForCode(state.controlFlags & CBAUD, state.outputSpeed);
}

uint32_t InputRate(const SerialLineState& state) {
    const uint32_t code = (state.controlFlags & CIBAUD) >> kInputSpeedShift;
    if (code == B0) return OutputRate(state);
    return RateForCode(code, state.inputSpeed);
}

}  // namespace velmaro

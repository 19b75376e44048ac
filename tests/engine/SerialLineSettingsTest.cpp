/*
 * Tests for turning the serial texts of the form (baud rate, parity, data bits, stop bits) into a
 * SerialLineState and back again. ApplyLineSettings writes the state or refuses the texts with a
 * reason. OutputRate and InputRate read the rate back, LineSettingsKept compares the wanted state
 * with the state a port reports, and LineTextsOf rebuilds the texts from a state. Most cases start
 * from Cluttered as well as from a default state, so a bit that a helper fails to clear shows up
 * as a wrong flag.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include "transport/SerialLineSettings.h"

using namespace velmaro;

namespace {

// The three control bits that together encode parity. Masking with all three tells the five
// parities apart: mark is PARENB|CMSPAR|PARODD, space is PARENB|CMSPAR, odd is PARENB|PARODD, even
// is PARENB alone, and none is no bit at all.
constexpr uint32_t kParityBits = PARENB | PARODD | CMSPAR;

// The state is taken by value, so each call works on its own copy of the starting point. When the
// texts are refused, the failure is recorded with its reason, but the state is still returned so
// the checks that follow also report.
SerialLineState Applied(const SerialLineTexts& texts, SerialLineState state = {}) {
    Text reason;
    EXPECT_TRUE(ApplyLineSettings(texts, state, reason)) << reason;
    return state;
}

// Every bit any helper owns, set: what a port left behind by another program
// may look like.
SerialLineState Cluttered() {
    SerialLineState state;
    state.inputFlags = ~0u;
    state.outputFlags = ~0u;
    state.controlFlags = ~0u;
    state.localFlags = ~0u;
    state.controlChars.fill(0x7f);
    // Neither speed appears in any row, so a rate check passes only if both speed fields are
    // written.
    state.inputSpeed = 12345;
    state.outputSpeed = 54321;
    return state;
}

}  // namespace

// The rates the main form offers; 204800 has no B constant.
TEST(SerialLineSettings, EveryOfferedBaudRateGivesItsSpeedCode) {
    // A rate without a B constant (204800, 250000, 1) must put kRateInSpeedFields into CBAUD and
    // carry the exact rate in the speed fields. A standard rate must use its own B code.
    const struct {
        const char* text;
        uint32_t rate;
        uint32_t code;
    } rows[] = {{"1200", 1200, B1200},
                {"2400", 2400, B2400},
                {"4800", 4800, B4800},
                {"9600", 9600, B9600},
                {"19200", 19200, B19200},
                {"38400", 38400, B38400},
                {"57600", 57600, B57600},
                {"115200", 115200, B115200},
                {"204800", 204800, kRateInSpeedFields},
                {"230400", 230400, B230400},
                {"460800", 460800, B460800},
                {"921600", 921600, B921600},
                {"250000", 250000, kRateInSpeedFields},
                {"1", 1, kRateInSpeedFields}};
    for (const auto& row : rows) {
        const SerialLineState state = Applied({row.text, "无", "8", "1"}, Cluttered());
        EXPECT_EQ(state.controlFlags & CBAUD, row.code) << row.text;
        EXPECT_EQ(state.controlFlags & CIBAUD, 0u) << row.text << ": input must follow output";
        EXPECT_EQ(OutputRate(state), row.rate) << row.text;
        EXPECT_EQ(InputRate(state), row.rate) << row.text;
    }
}

// Each row is applied to a default state and to a cluttered one. "1.5" at 5 data bits sets CSTOPB,
// like "2", because termios has a single stop-bit flag. An unknown parity name, an empty one or
// one with a trailing space gives no parity bits; it is not refused.
TEST(SerialLineSettings, DataStopAndParityTextsGiveTheirFlags) {
    const struct {
        const char* data;
        const char* stop;
        const char* parity;
        uint32_t size;
        uint32_t stopBit;
        uint32_t parityBits;
    } rows[] = {
        {"8", "1", "无", CS8, 0, 0},
        {"7", "2", "奇校验", CS7, CSTOPB, PARENB | PARODD},
        {"6", "1", "偶校验", CS6, 0, PARENB},
        {"5", "1.5", "标记", CS5, CSTOPB, PARENB | CMSPAR | PARODD},
        {"5", "1", "空格", CS5, 0, PARENB | CMSPAR},
        {"8", "2", "Odd", CS8, CSTOPB, 0},  // unknown names give no parity
        {"8", "1", "", CS8, 0, 0},
        {"8", "1", "无 ", CS8, 0, 0},
    };
    for (const auto& row : rows) {
        for (const SerialLineState& start : {SerialLineState{}, Cluttered()}) {
            const SerialLineState state = Applied({"9600", row.parity, row.data, row.stop}, start);
            EXPECT_EQ(state.controlFlags & CSIZE, row.size) << row.data;
            EXPECT_EQ(state.controlFlags & CSTOPB, row.stopBit) << row.stop << "/" << row.data;
            EXPECT_EQ(state.controlFlags & kParityBits, row.parityBits) << row.parity;
        }
    }
}

// From a port with every flag set, the result must be raw with no handshake. VMIN 1 and VTIME 0
// make a read block until at least one byte is there and then return what has arrived.
TEST(SerialLineSettings, RawModeWithoutHandshakeWhateverThePortHeld) {
    const SerialLineState state = Applied({"115200", "偶校验", "7", "1"}, Cluttered());
    EXPECT_EQ(state.inputFlags &
                  (BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK),
              0u);
    EXPECT_NE(state.inputFlags & IGNBRK, 0u);
    EXPECT_EQ(state.outputFlags & OPOST, 0u);
    EXPECT_EQ(state.localFlags & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(state.controlFlags & (CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(state.controlFlags & (CLOCAL | CREAD), static_cast<uint32_t>(CLOCAL | CREAD));
    EXPECT_EQ(state.controlChars[VMIN], 1);
    EXPECT_EQ(state.controlChars[VTIME], 0);
}

// Applying one setting after another on the same state: a helper that forgot
// one of its bits would leave mark parity, two stop bits or the old rate on.
TEST(SerialLineSettings, EachChangeClearsWhatTheLastLeft) {
    // Mark parity, two stop bits and a rate in the speed fields come first. The 9600 even line
    // must then leave exactly PARENB among the parity bits, clear CSTOPB and put B9600 back into
    // CBAUD.
    SerialLineState state = Applied({"204800", "标记", "7", "2"});
    state = Applied({"9600", "偶校验", "8", "1"}, state);
    EXPECT_EQ(state.controlFlags & kParityBits, static_cast<uint32_t>(PARENB));
    EXPECT_EQ(state.controlFlags & CSTOPB, 0u);
    EXPECT_EQ(state.controlFlags & CBAUD, static_cast<uint32_t>(B9600));
    EXPECT_EQ(OutputRate(state), 9600u);
    // Going back to a rate without a B constant must restore kRateInSpeedFields and 204800, and
    // must leave no parity bit.
    state = Applied({"204800", "无", "5", "1"}, state);
    EXPECT_EQ(state.controlFlags & (kParityBits | CSIZE), static_cast<uint32_t>(CS5));
    EXPECT_EQ(state.controlFlags & CBAUD, kRateInSpeedFields);
    EXPECT_EQ(OutputRate(state), 204800u);
}

// Each refusal must name the field in its reason. A rate is refused when it is empty, zero,
// negative, has trailing space, is written in hex or overflows; "abc" must appear quoted. "1.5"
// stop bits are refused at 8 data bits, and 2 stop bits at 5.
TEST(SerialLineSettings, TextsThatCannotBeAppliedAreRefusedWithTheirReason) {
    const struct {
        SerialLineTexts texts;
        const char* reasonPart;
    } rows[] = {
        {{"", "无", "8", "1"}, "baud rate"},
        {{"abc", "无", "8", "1"}, "\"abc\""},
        {{"0", "无", "8", "1"}, "baud rate"},
        {{"-9600", "无", "8", "1"}, "baud rate"},
        {{"9600 ", "无", "8", "1"}, "baud rate"},
        {{"0x2580", "无", "8", "1"}, "baud rate"},
        {{"99999999999", "无", "8", "1"}, "baud rate"},
        {{"9600", "无", "4", "1"}, "data bits"},
        {{"9600", "无", "9", "1"}, "data bits"},
        {{"9600", "无", "", "1"}, "data bits"},
        {{"9600", "无", "8.0", "1"}, "data bits"},
        {{"9600", "无", "8", "3"}, "stop bits"},
        {{"9600", "无", "8", ""}, "stop bits"},
        {{"9600", "无", "8", "1,5"}, "stop bits"},
        {{"9600", "无", "8", "1.5"}, "1.5 stop bits"},
        {{"9600", "无", "5", "2"}, "2 stop bits"},
    };
    for (const auto& row : rows) {
        SerialLineState state;
        Text reason;
        EXPECT_FALSE(ApplyLineSettings(row.texts, state, reason))
            << row.texts.baudRate << "/" << row.texts.dataBits << "/" << row.texts.stopBits;
        EXPECT_NE(reason.find(row.reasonPart), Text::npos) << reason;
    }
}

// With pseudoTerminal set, a changed data size or a dropped parity enable still counts as kept. An
// odd/even swap, a lost stop bit or echo does not. The reason is empty exactly when the result is
// true.
TEST(SerialLineSettings, ReadBackComparisonNamesWhatThePortChanged) {
    const SerialLineState wanted = Applied({"204800", "奇校验", "7", "2"});
    const auto changed = [&](auto change) {
        SerialLineState kept = wanted;
        change(kept);
        return kept;
    };
    const struct {
        const char* row;
        SerialLineState kept;
        bool pseudoTerminal;
        bool same;
    } rows[] = {
        {"Identical", wanted, false, true},
        {"RateDropped", changed([](SerialLineState& s) { s.outputSpeed = s.inputSpeed = 0; }),
         false, false},
        {"OtherRate", changed([](SerialLineState& s) { s.outputSpeed = s.inputSpeed = 208333; }),
         false, false},
        {"EightDataBits", changed([](SerialLineState& s) { s.controlFlags |= CS8; }), false, false},
        {"EightDataBitsOnPty", changed([](SerialLineState& s) { s.controlFlags |= CS8; }), true,
         true},
        {"NoParity", changed([](SerialLineState& s) { s.controlFlags &= ~uint32_t{PARENB}; }),
         false, false},
        {"NoParityOnPty", changed([](SerialLineState& s) { s.controlFlags &= ~uint32_t{PARENB}; }),
         true, true},
        {"EvenForOddOnPty",
         changed([](SerialLineState& s) { s.controlFlags &= ~uint32_t{PARODD}; }), true, false},
        {"OneStopBit", changed([](SerialLineState& s) { s.controlFlags &= ~uint32_t{CSTOPB}; }),
         true, false},
        {"HardwareHandshake", changed([](SerialLineState& s) { s.controlFlags |= CRTSCTS; }), false,
         false},
        {"Echo", changed([](SerialLineState& s) { s.localFlags |= ECHO; }), true, false},
    };
    for (const auto& row : rows) {
        Text reason;
        EXPECT_EQ(LineSettingsKept(wanted, row.kept, row.pseudoTerminal, reason), row.same)
            << row.row;
        EXPECT_EQ(reason.empty(), row.same) << row.row << ": " << reason;
    }
    // A driver may report an exact standard rate by its B constant.
    SerialLineState nineSixHundred = Applied({"9600", "无", "8", "1"});
    SerialLineState reported = nineSixHundred;
    reported.controlFlags = (reported.controlFlags & ~uint32_t{CBAUD}) | kRateInSpeedFields;
    Text reason;
    EXPECT_TRUE(LineSettingsKept(nineSixHundred, reported, false, reason)) << reason;
}

// Every accepted combination must survive the round trip through LineTextsOf, starting from a
// cluttered state.
TEST(SerialLineSettings, TextsReadBackFromAStateAreTheTextsItWasMadeFrom) {
    int checked = 0;
    for (const char* baud : {"50", "9600", "57600", "204800", "4000000"}) {
        for (const char* dataBits : {"5", "6", "7", "8"}) {
            for (const char* parity : {"无", "奇校验", "偶校验", "标记", "空格"}) {
                for (const char* stopBits : {"1", "1.5", "2"}) {
                    const SerialLineTexts texts{baud, parity, dataBits, stopBits};
                    SerialLineState state = Cluttered();
                    Text reason;
                    if (!ApplyLineSettings(texts, state, reason)) continue;  // 1.5 only at 5
                    const SerialLineTexts back = LineTextsOf(state);
                    EXPECT_EQ(back.baudRate, texts.baudRate);
                    EXPECT_EQ(back.dataBits, texts.dataBits);
                    EXPECT_EQ(back.parity, texts.parity) << baud << dataBits << stopBits;
                    EXPECT_EQ(back.stopBits, texts.stopBits) << dataBits;
                    ++checked;
                }
            }
        }
    }
    // Per rate and parity, data bits 5 accept "1" and "1.5" but refuse "2", while 6, 7 and 8
    // accept "1" and "2". That is 2 stop texts per data size, so 5 rates × 4 sizes × 5 parities ×
    // 2 = 200 combinations.
    EXPECT_EQ(checked, 5 * 4 * 5 * 2);
}

/*
 * Checks the serial timing used to pack received bytes into frames: CharacterTime turns line texts
 * into the time one character takes, PackingTimesFor derives from it the quiet gap and the longest
 * hold with their floors, and PackingDueTime combines those times with the held bytes' stamps and
 * an optional tick to say when the held bytes must leave. Each test walks a table of rows and
 * names the failing row in its message.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "bridge/SerialPacking.h"

using namespace velmaro;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A character is 1 start bit plus data, parity and stop bits over the rate, truncated to whole
// nanoseconds: 9600 8N1 is 10 / 9600 s = 1041666.67 ns, kept as 1041666, and 115200 gives 86805.
// Texts that name no rate, or 5 data bits with 2 stop bits, give zero.
TEST(SerialPacking, CharacterTimeCountsStartDataParityAndStopBits) {
    const struct {
        SerialLineTexts line;
        int64_t nanoseconds;
    } rows[] = {
        {{"9600", "无", "8", "1"}, 1041666},      // 10 bits
        {{"9600", "偶校验", "8", "1"}, 1145833},  // 11 bits
        {{"9600", "奇校验", "7", "2"}, 1145833},  // 1 + 7 + 1 + 2
        {{"9600", "标记", "8", "2"}, 1250000},    // 12 bits
        {{"1200", "无", "5", "1.5"}, 6250000},    // 7.5 bits
        {{"1200", "空格", "6", "1"}, 7500000},    // 9 bits
        {{"115200", "无", "8", "1"}, 86805},
        {{"204800", "无", "8", "1"}, 48828},  // a rate without a B constant
        {{"abc", "无", "8", "1"}, 0},         // cannot be applied
        {{"9600", "无", "5", "2"}, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CharacterTime(row.line).count(), row.nanoseconds)
            << row.line.baudRate << " " << row.line.dataBits << row.line.parity
            << row.line.stopBits;
    }
}

// The rows fit a gap of gapCharacters (3.5 when zero) and a longest hold of 260 characters, each
// times the truncated character time: 3.5 × 1041666 = 3645831 and 260 × 1041666 = 270833160. At
// 115200 the gap of 303817 ns is raised to 1 ms; at 921600 the hold of 260 × 10850 ns is raised to
// 20 ms. A nonzero longestMs replaces the hold, and unusable texts time as 9600 8N1.
TEST(SerialPacking, GapAndLongestHoldFollowTheLineWithTheirFloors) {
    const struct {
        const char* name;
        SerialLineTexts line;
        double gapCharacters;
        uint32_t longestMs;
        nanoseconds gap;
        nanoseconds longest;
    } rows[] = {
        {"9600 default",
         {"9600", "无", "8", "1"},
         0,
         0,
         nanoseconds(3645831),
         nanoseconds(270833160)},
        {"9600 even parity",
         {"9600", "偶校验", "8", "1"},
         3.5,
         0,
         nanoseconds(4010415),
         nanoseconds(297916580)},
        {"115200: gap floor",
         {"115200", "无", "8", "1"},
         0,
         0,
         microseconds(1000),
         nanoseconds(22569300)},
        {"921600: both floors",
         {"921600", "无", "8", "1"},
         0,
         0,
         microseconds(1000),
         milliseconds(20)},
        {"1200 gap of 10 characters",
         {"1200", "无", "8", "1"},
         10,
         0,
         nanoseconds(83333330),
         nanoseconds(2166666580)},
        {"longest given", {"9600", "无", "8", "1"}, 0, 50, nanoseconds(3645831), milliseconds(50)},
        {"unusable texts time as 9600 8N1",
         {"fast", "无", "8", "1"},
         0,
         0,
         nanoseconds(3645831),
         nanoseconds(270833160)},
    };
    for (const auto& row : rows) {
        const PackingTimes times = PackingTimesFor(row.line, row.gapCharacters, row.longestMs);
        EXPECT_EQ(times.gap, row.gap) << row.name;
        EXPECT_EQ(times.longest, row.longest) << row.name;
    }
}

// In idle-gap mode the due time is the earlier of last byte plus gap and first byte plus longest
// hold, and the tick is ignored. In fixed-tick mode nothing is due before a tick; then it is the
// later of the tick and last byte plus gap, capped at tick plus longest hold: with the last byte
// at 469, 473 passes 200 + 270, so 470. The fourth HeldBytes field, bytes still in the port,
// leaves only the longest-hold limit.
TEST(SerialPacking, DueTimeForEachPackingAndState) {
    const PackingTimes times{milliseconds(4), milliseconds(270)};
    // Starting an hour past the clock's epoch keeps every stamp apart from the default-constructed
    // time, which the rows use as no tick.
    const PackingTime t0 = PackingTime{} + std::chrono::hours(1);
    const auto at = [t0](int64_t ms) { return t0 + milliseconds(ms); };
    const PackingTime never = PackingTime::max();
    const PackingTime noTick{};
    const struct {
        const char* name;
        PackingMode mode;
        HeldBytes held;
        PackingTime tick;
        PackingTime due;
    } rows[] = {
        {"gap: nothing held", PackingMode::IdleGap, {false, at(0), at(0)}, noTick, never},
        {"gap: quiet after the last byte",
         PackingMode::IdleGap,
         {true, at(0), at(10)},
         noTick,
         at(14)},
        {"gap: a stream leaves at the longest hold",
         PackingMode::IdleGap,
         {true, at(0), at(268)},
         noTick,
         at(270)},
        {"gap: a tick changes nothing",
         PackingMode::IdleGap,
         {true, at(0), at(10)},
         at(11),
         at(14)},
        {"tick: nothing held", PackingMode::FixedTick, {false, at(0), at(0)}, at(5), never},
        {"tick: not come yet", PackingMode::FixedTick, {true, at(0), at(10)}, noTick, never},
        {"tick: quiet line sends at the tick",
         PackingMode::FixedTick,
         {true, at(0), at(10)},
         at(200),
         at(200)},
        {"tick: exactly one gap after the last byte",
         PackingMode::FixedTick,
         {true, at(0), at(196)},
         at(200),
         at(200)},
        {"tick: busy line waits for the quiet",
         PackingMode::FixedTick,
         {true, at(0), at(198)},
         at(200),
         at(202)},
        {"tick: a stream waits at most the longest hold",
         PackingMode::FixedTick,
         {true, at(0), at(469)},
         at(200),
         at(470)},
        // The stamps say quiet, but the port still holds bytes nobody has
        // seen: only the longest hold makes the bytes due.
        {"gap: bytes waiting in the port are no quiet",
         PackingMode::IdleGap,
         {true, at(0), at(10), true},
         noTick,
         at(270)},
        {"tick: bytes waiting in the port are no quiet",
         PackingMode::FixedTick,
         {true, at(0), at(10), true},
         at(200),
         at(470)},
        {"tick: waiting bytes change nothing before the tick",
         PackingMode::FixedTick,
         {true, at(0), at(10), true},
         noTick,
         never},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PackingDueTime(row.mode, times, row.held, row.tick), row.due) << row.name;
    }
}

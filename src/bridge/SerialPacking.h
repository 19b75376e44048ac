#pragma once
// When the serial receive buffer goes to the network. Pure functions of the
// line settings and of arrival times; the document keeps the times and calls
// these from the watch thread (after each read and when its wait runs out)
// and from the fixed tick.
//   Idle gap: the held bytes leave once the line has been quiet for the gap,
//     or once they have been held for the longest time, whichever comes first.
//     A Modbus RTU frame ends with 3.5 quiet character times, so at the
//     default gap each frame leaves as one block.
//   Fixed tick: the held bytes leave on the tick, but a tick that finds a byte
//     within the last gap waits for the gap (at most the longest time after
//     the tick), so it never cuts a frame that is still arriving.
//   Either way a line with bytes waiting to be read is not quiet, whatever
//   the last read's stamp says: only the longest hold makes the held bytes due.
#include <chrono>
#include <cstdint>

#include "transport/SerialLineSettings.h"

namespace velmaro {

using PackingClock = std::chrono::steady_clock;
using PackingTime = PackingClock::time_point;

enum class PackingMode : int32_t { FixedTick = 0, IdleGap = 1 };

inline constexpr double kDefaultGapCharacters = 3.5;
inline constexpr int32_t kLongestCharacters = 260;
// Below this a gap would be cut by the jitter of the threads that carry the
// bytes (and of a pseudo-terminal's writer), not by a pause on the line.
inline constexpr std::chrono::microseconds kShortestGap{1000};
// The longest hold never goes below this, so a fast line still sends in
// blocks of a useful size.
inline constexpr std::chrono::milliseconds kShortestLongest{20};

struct PackingTimes {
    std::chrono::nanoseconds gap{0};
    std::chrono::nanoseconds longest{0};
};

// The gap and the longest hold for a line. gapCharacters <= 0 takes the
// default; longestMs 0 takes the default (260 character times, at least
// 20 ms). Texts that cannot be applied are timed as 9600 baud 8N1, the
// slowest common line, so nothing is cut early.
PackingTimes PackingTimesFor(const SerialLineTexts& line, double gapCharacters, uint32_t longestMs);

// How long a trace holds its records before writing them in time order: a
// frame is stamped when its first byte came but handed over when it is sent,
// up to the longest hold later (and `tick` more on a fixed tick, 0 without),
// with a margin for a busy machine.
std::chrono::milliseconds TraceReorderWindow(const PackingTimes& times,
                                             std::chrono::milliseconds tick);

// What the buffer holds, in arrival times of the reads that brought bytes.
struct HeldBytes {
    bool holding = false;
    PackingTime firstArrival{};
    PackingTime lastArrival{};
    // Bytes have arrived that are not held yet (the driver has them, or the
    // reader is handing them on): the arrival times are not the last word.
    bool moreWaiting = false;
};

// When the held bytes are due to leave: PackingTime::max() when no time makes
// them due (nothing held; a fixed tick not yet come). `tick` is the time of a
// tick that found bytes held and has not sent them yet, or PackingTime{}.
PackingTime PackingDueTime(PackingMode mode, const PackingTimes& times, const HeldBytes& held,
                           PackingTime tick);

}  // namespace velmaro

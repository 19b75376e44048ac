/*
 * Turns line settings into the packing gap and longest hold, then decides from held-byte arrival
 * times when serial bytes are due. Each mode combines the quiet time (last arrival plus gap) with
 * a cap from the longest hold.
 */
#include "bridge/SerialPacking.h"

#include <algorithm>

namespace velmaro {

PackingTimes PackingTimesFor(const SerialLineTexts& line, double gapCharacters,
                             uint32_t longestMs) {
    using std::chrono::nanoseconds;
    nanoseconds character = CharacterTime(line);
    if (character.count() == 0) character = CharacterTime({"9600", "无", "8", "1"});
    if (gapCharacters <= 0) gapCharacters = kDefaultGapCharacters;
    PackingTimes times;
    // Example: 3.5 characters at 1,000,000 ns each gives a 3.5 ms gap; anything shorter is raised
    // to kShortestGap.
    times.gap = std::max<nanoseconds>(
        nanoseconds(static_cast<int64_t>(gapCharacters * static_cast<double>(character.count()))),
        kShortestGap);
    times.longest = longestMs != 0
                        ? nanoseconds(std::chrono::milliseconds(longestMs))
                        : std::max<nanoseconds>(character * kLongestCharacters, kShortestLongest);
    return times;
}

PackingTime PackingDueTime(PackingMode mode, const PackingTimes& times, const HeldBytes& held,
                           PackingTime tick) {
    if (!held.holding) return PackingTime::max();
    // With bytes still waiting, the line never counts as quiet, so only the longest hold can make
    // them due.
    const PackingTime quiet = held.moreWaiting ? PackingTime::max() : held.lastArrival + times.gap;
    if (mode == PackingMode::IdleGap) return std::min(quiet, held.firstArrival + times.longest);
    // No tick has come yet, so nothing is due.
    if (tick == PackingTime{}) return PackingTime::max();
    // A tick on a quiet line sends at once; on a busy one it waits for the
    // quiet, though never longer than the longest hold after the tick.
    return std::max(tick, std::min(quiet, tick + times.longest));
}

std::chrono::milliseconds TraceReorderWindow(const PackingTimes& times,
                                             std::chrono::milliseconds tick) {
    constexpr std::chrono::milliseconds kBusyMachine{250};
    // Rounded up so the window never falls short of the longest hold.
    return std::chrono::ceil<std::chrono::milliseconds>(times.longest) + tick + kBusyMachine;
}

}  // namespace velmaro

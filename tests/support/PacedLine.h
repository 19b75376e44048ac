#pragma once
// Writes to a pseudo-terminal's master the way a real line delivers: one byte
// per character time, each at its own deadline from the first, so a late
// wake-up brings the next bytes closer together, never further apart.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "support/PosixWait.h"

namespace velmaro::test {

// The character time of 8N1 at `baud`.
inline std::chrono::nanoseconds CharacterTimeAt(uint32_t baud) {
    return std::chrono::nanoseconds(10'000'000'000LL / baud);
}

// Blocking writes to `master` (a non-blocking master is fine: a pty never
// refuses one byte while its reader keeps up). False if a write failed.
// `widest`, when given, gets the longest time between two writes: on a busy
// machine the writer itself may pause longer than the gap being tested.
inline bool WritePaced(int master, const std::vector<uint8_t>& bytes,
                       std::chrono::nanoseconds perByte,
                       std::chrono::nanoseconds* widest = nullptr) {
    // steady_clock is CLOCK_MONOTONIC here, the clock the deadlines are set on.
    const std::chrono::nanoseconds first = std::chrono::steady_clock::now().time_since_epoch();
    std::chrono::nanoseconds last = first;
    if (widest != nullptr) *widest = std::chrono::nanoseconds(0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const timespec deadline = ToTimespec(first + static_cast<int64_t>(i) * perByte);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        if (write(master, &bytes[i], 1) != 1) return false;
        const std::chrono::nanoseconds now = std::chrono::steady_clock::now().time_since_epoch();
        if (widest != nullptr && i > 0 && now - last > *widest) *widest = now - last;
        last = now;
    }
    return true;
}

}  // namespace velmaro::test

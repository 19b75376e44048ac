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
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t first = start.tv_sec * 1'000'000'000LL + start.tv_nsec;
    int64_t last = first;
    if (widest != nullptr) *widest = std::chrono::nanoseconds(0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int64_t at = first + static_cast<int64_t>(i) * perByte.count();
        const timespec deadline{static_cast<time_t>(at / 1'000'000'000LL),
                                static_cast<long>(at % 1'000'000'000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        if (write(master, &bytes[i], 1) != 1) return false;
        timespec written{};
        clock_gettime(CLOCK_MONOTONIC, &written);
        const int64_t now = written.tv_sec * 1'000'000'000LL + written.tv_nsec;
        if (widest != nullptr && i > 0 && now - last > widest->count()) {
            *widest = std::chrono::nanoseconds(now - last);
        }
        last = now;
    }
    return true;
}

}  // namespace velmaro::test

#pragma once
// Times and waits as the timespec that the POSIX calls take (ppoll,
// sigtimedwait, clock_nanosleep) and give (clock_gettime), so the seconds
// and nanoseconds are split and joined in one place.
#include <time.h>

#include <chrono>

namespace velmaro {

// A time on a clock (since its epoch) or a length of time; not negative.
inline timespec ToTimespec(std::chrono::nanoseconds time) {
    return timespec{static_cast<time_t>(time.count() / 1000000000),
                    static_cast<long>(time.count() % 1000000000)};
}

inline std::chrono::nanoseconds FromTimespec(const timespec& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// A wait already past is zero: ppoll and sigtimedwait refuse a negative time
// (EINVAL) rather than return at once.
inline timespec ToPosixWait(std::chrono::nanoseconds wait) {
    return wait.count() <= 0 ? timespec{} : ToTimespec(wait);
}

}  // namespace velmaro

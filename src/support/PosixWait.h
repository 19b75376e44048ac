#pragma once
// A wait as the timespec that ppoll and sigtimedwait take. A wait already
// past is zero: those calls refuse a negative time (EINVAL) rather than
// return at once.
#include <time.h>

#include <chrono>

namespace velmaro {

inline timespec ToPosixWait(std::chrono::nanoseconds wait) {
    if (wait.count() <= 0) return timespec{};
    return timespec{static_cast<time_t>(wait.count() / 1000000000),
                    static_cast<long>(wait.count() % 1000000000)};
}

}  // namespace velmaro

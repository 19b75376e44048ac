/*
 * Checks the condition before the deadline every 5 ms, so a condition that already holds succeeds
 * even with a zero bound.
 */
#include "HangBound.h"

#include <thread>

namespace velmaro::test {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace velmaro::test

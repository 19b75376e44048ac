#pragma once
// The pause before the next attempt to reach something that is not there yet
// (a port at boot, a server that restarts): the first step, doubling up to the
// longest, each spread by up to a fifth either way, so that bridges started
// together (after a power cut) do not all knock at the same moment.
// Thread contract: one owner; distinct objects are independent.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace velmaro {

class Backoff {
public:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kLongest{30000};

    explicit Backoff(std::chrono::milliseconds first = kFirst,
                     std::chrono::milliseconds longest = kLongest)
        : m_first(std::max(first, std::chrono::milliseconds(1))),
          m_longest(std::max(longest, m_first)),
          m_delay(m_first) {}

    std::chrono::milliseconds Next() {
        std::uniform_int_distribution<int64_t> spread(-m_delay.count() / 5, m_delay.count() / 5);
        const std::chrono::milliseconds pause =
            m_delay + std::chrono::milliseconds(spread(m_random));
        m_delay = std::min(m_delay * 2, m_longest);
        return std::min(pause, m_longest);
    }
    // After a success: the next failure starts again from the first step.
    void Reset() { m_delay = m_first; }

private:
    std::chrono::milliseconds m_first;
    std::chrono::milliseconds m_longest;
    std::chrono::milliseconds m_delay;
    std::minstd_rand m_random{std::random_device{}()};
};

}  // namespace velmaro

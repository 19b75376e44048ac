#pragma once
// Thread contract: one owner thread; distinct objects are independent.
//
// How much of one core a background thread may take: a bucket of CPU time
// that fills at `share` of the wall clock, up to `burst`, and that the thread's
// work empties. Once the bucket is dry the thread rests until it holds half a
// burst again, so that it works and rests in long stretches: many short rests
// would each cost a timer and a wake, and on a virtual machine every wake of a
// busy core is an interrupt that the relay beside it pays for.
#include <algorithm>
#include <chrono>

namespace velmaro {

class CpuShare {
public:
    using Nanoseconds = std::chrono::nanoseconds;

    // A share of 1 or more never rests; one below a thousandth counts as
    // that, so that a rest always ends.
    CpuShare(double share, Nanoseconds burst)
        : m_share(std::max(share, 0.001)),
          m_burst(std::max(burst, Nanoseconds(0))),
          m_credit(m_burst) {}

    bool IsLimited() const { return m_share < 1.0; }

    // The thread used `spent` of CPU while `elapsed` passed on the wall clock
    // since the last call (a rest it took included). Returns how long it
    // rests now (zero: go on).
    Nanoseconds Spend(Nanoseconds spent, Nanoseconds elapsed) {
        if (!IsLimited()) return Nanoseconds(0);
        const auto earned =
            std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double, std::nano>(
                static_cast<double>(elapsed.count()) * m_share));
        m_credit = std::min(m_credit + earned, m_burst) - spent;
        if (m_credit >= Nanoseconds(0)) return Nanoseconds(0);
        // What the rest earns (counted at the next call, whose elapsed time
        // holds it) brings the bucket back to half a burst.
        const Nanoseconds owed = m_burst / 2 - m_credit;
        return std::chrono::duration_cast<Nanoseconds>(
            std::chrono::duration<double, std::nano>(static_cast<double>(owed.count()) / m_share));
    }

private:
    double m_share;
    Nanoseconds m_burst;
    Nanoseconds m_credit;
};

}  // namespace velmaro

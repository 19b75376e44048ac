#pragma once
// A std::mutex that has its place in the lock order (support/LockRank.h):
// where the check is compiled in, taking it out of order aborts. Elsewhere it
// is a plain std::mutex. Used with std::lock_guard like one.
// Thread contract: as std::mutex.
#include <mutex>

#include "support/LockRank.h"

namespace velmaro {

class RankedMutex {
public:
    explicit constexpr RankedMutex([[maybe_unused]] const LockRank& rank)
#if VELMARO_LOCK_RANKS
        : m_rank(&rank)
#endif
    {
    }
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
#if VELMARO_LOCK_RANKS
        NoteLockTaking(*m_rank, this, false);
#endif
        m_mutex.lock();
    }
    void unlock() {
        m_mutex.unlock();
#if VELMARO_LOCK_RANKS
        NoteLockReleased(this);
#endif
    }

private:
    std::mutex m_mutex;
#if VELMARO_LOCK_RANKS
    const LockRank* m_rank;
#endif
};

}  // namespace velmaro

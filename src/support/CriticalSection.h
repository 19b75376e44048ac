#pragma once
// The program's one mutual-exclusion primitive: a recursive lock without
// time-out, and a scope holder for it. A lock in the lock order is made with
// its rank (support/LockRank.h), and is then checked where the check is on.
// Thread contract: Lock/Unlock from any thread; every Lock needs its own Unlock
// on the same thread.
#include <mutex>

#include "support/LockRank.h"

namespace velmaro {

class CCriticalSectionEx {
public:
    // Outside the order: never checked.
    CCriticalSectionEx() = default;
    explicit CCriticalSectionEx([[maybe_unused]] const LockRank& rank)
#if VELMARO_LOCK_RANKS
        : m_rank(&rank)
#endif
    {
    }
    virtual ~CCriticalSectionEx() = default;
    CCriticalSectionEx(const CCriticalSectionEx&) = delete;
    CCriticalSectionEx& operator=(const CCriticalSectionEx&) = delete;

    void Lock() {
#if VELMARO_LOCK_RANKS
        if (m_rank != nullptr) NoteLockTaking(*m_rank, this, true);
#endif
        m_section.lock();
    }
    void Unlock() {
        m_section.unlock();
#if VELMARO_LOCK_RANKS
        if (m_rank != nullptr) NoteLockReleased(this);
#endif
    }
    std::recursive_mutex* GetSection() { return &m_section; }

private:
    std::recursive_mutex m_section;
#if VELMARO_LOCK_RANKS
    const LockRank* m_rank = nullptr;
#endif
};

// Takes the lock for the lifetime of the holder, so every way out of a scope
// releases it.
class CCriticalSectionFuncation {
public:
    explicit CCriticalSectionFuncation(CCriticalSectionEx* lock) : m_section(lock) {
        m_section->Lock();
    }
    virtual ~CCriticalSectionFuncation() { m_section->Unlock(); }
    CCriticalSectionFuncation(const CCriticalSectionFuncation&) = delete;
    CCriticalSectionFuncation& operator=(const CCriticalSectionFuncation&) = delete;

private:
    CCriticalSectionEx* m_section;
};

}  // namespace velmaro

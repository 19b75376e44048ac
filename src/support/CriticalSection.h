#pragma once
// The program's one mutual-exclusion primitive: a recursive lock without
// time-out, and a scope holder for it.
// Thread contract: Lock/Unlock from any thread; every Lock needs its own Unlock
// on the same thread.
#include <mutex>

namespace velmaro {

class CCriticalSectionEx {
public:
    CCriticalSectionEx() = default;
    virtual ~CCriticalSectionEx() = default;
    CCriticalSectionEx(const CCriticalSectionEx&) = delete;
    CCriticalSectionEx& operator=(const CCriticalSectionEx&) = delete;

    void Lock() { m_section.lock(); }
    void Unlock() { m_section.unlock(); }
    std::recursive_mutex* GetSection() { return &m_section; }

private:
    std::recursive_mutex m_section;
};

// Takes the lock for the lifetime of the holder, so every way out of a scope
// releases it.
class CCriticalSectionFuncation {
public:
    explicit CCriticalSectionFuncation(CCriticalSectionEx* lock) : m_section(lock->GetSection()) {
        m_section->lock();
    }
    virtual ~CCriticalSectionFuncation() { m_section->unlock(); }
    CCriticalSectionFuncation(const CCriticalSectionFuncation&) = delete;
    CCriticalSectionFuncation& operator=(const CCriticalSectionFuncation&) = delete;

private:
    std::recursive_mutex* m_section;
};

}  // namespace velmaro

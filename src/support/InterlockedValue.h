#pragma once
// Two independent 32-bit words, each read and written only atomically: the
// count word (counters, some flags) and the flag word (flags).
// Thread contract: every operation is safe from any thread at any time.
#include <atomic>
#include <cstdint>

namespace velmaro {

class InterlockedValue {
public:
    InterlockedValue() = default;
    InterlockedValue(const InterlockedValue&) = delete;
    InterlockedValue& operator=(const InterlockedValue&) = delete;

    int32_t GetCount() const { return m_count.load(); }
    void SetCount(int32_t value) { m_count.store(value); }
    // Wraps modulo 2^32 (atomic fetch_add on a signed type is defined to wrap).
    void AddCount(int32_t amount) { m_count.fetch_add(amount); }

    int32_t GetFlag() const { return m_flag.load(); }
    void SetFlag(int32_t value) { m_flag.store(value); }

private:
    std::atomic<int32_t> m_count{0};
    std::atomic<int32_t> m_flag{0};
};

}  // namespace velmaro

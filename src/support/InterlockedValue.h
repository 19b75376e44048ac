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
    // A weaker order may be asked for where the caller's protocol allows it
    // (a flag that only says "under way" and is followed by a lock).
    void SetCount(int32_t value, std::memory_order order = std::memory_order_seq_cst) {
        m_count.store(value, order);
    }
    // Wraps modulo 2^32 (atomic fetch_add on a signed type is defined to wrap).
    void AddCount(int32_t amount) { m_count.fetch_add(amount); }
    // The same addition for a word whose writers all hold one common lock
    // while they write it: a load and a store, without the locked instruction
    // that AddCount costs. Readers without that lock still see whole values.
    void AddCountUnderLock(int32_t amount) {
        const uint32_t sum = static_cast<uint32_t>(m_count.load(std::memory_order_relaxed)) +
                             static_cast<uint32_t>(amount);
        m_count.store(static_cast<int32_t>(sum), std::memory_order_relaxed);
    }

    int32_t GetFlag() const { return m_flag.load(); }
    void SetFlag(int32_t value) { m_flag.store(value); }

private:
    std::atomic<int32_t> m_count{0};
    std::atomic<int32_t> m_flag{0};
};

}  // namespace velmaro

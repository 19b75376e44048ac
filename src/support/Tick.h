#pragma once
// The millisecond tick count of a monotonic clock, as an unsigned 32-bit value
// that wraps; differences taken as uint32_t stay right across the wrap.
#include <chrono>
#include <cstdint>

namespace velmaro {

inline uint32_t GetTickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace velmaro

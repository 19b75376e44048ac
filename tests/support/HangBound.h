#pragma once
// The one bound after which a test's wait counts as a hang, and the one
// polling wait. The bound is far above any normal run on a busy machine:
// nothing here measures speed.
#include <chrono>
#include <functional>

namespace velmaro::test {

inline constexpr std::chrono::milliseconds kHangBound = std::chrono::seconds(10);

// Polls `condition` every few milliseconds; false if it never held within `bound`.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = kHangBound);

}  // namespace velmaro::test

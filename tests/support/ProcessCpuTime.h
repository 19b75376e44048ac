#pragma once
// The CPU time this process has used, all threads together: a test that waits
// on something idle checks that no thread of ours spun meanwhile.
#include <time.h>

#include <chrono>

#include "support/PosixWait.h"

namespace velmaro::test {

inline std::chrono::nanoseconds ProcessCpuTime() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return FromTimespec(used);
}

}  // namespace velmaro::test

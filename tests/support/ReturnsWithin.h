#pragma once
// For the GoogleTest suites: a call that must return within the hang bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "HangBound.h"

namespace velmaro::test {

// Runs `call` on a thread; a call that does not return within `bound` is a
// hang: the test fails and the process ends, since the thread cannot be joined.
template <class Call>
void ExpectReturnsWithin(const char* what, Call&& call,
                         std::chrono::milliseconds bound = kHangBound) {
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread worker([&] {
        call();
        returned.set_value();
    });
    if (done.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << bound.count() << " ms";
        std::fflush(stdout);
        std::_Exit(1);
    }
    worker.join();
}

}  // namespace velmaro::test

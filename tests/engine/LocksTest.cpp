#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "support/CriticalSection.h"
#include "support/InterlockedValue.h"

using namespace velmaro;

TEST(InterlockedValue, WordsStartAtZeroAndAreIndependent) {
    InterlockedValue value;
    EXPECT_EQ(value.GetCount(), 0);
    EXPECT_EQ(value.GetFlag(), 0);
    value.SetCount(7);
    EXPECT_EQ(value.GetFlag(), 0);
    value.SetFlag(1);
    EXPECT_EQ(value.GetCount(), 7);
    value.AddCount(-10);
    EXPECT_EQ(value.GetCount(), -3);
}

TEST(InterlockedValue, AddCountWrapsAtTheTop) {
    InterlockedValue value;
    value.SetCount(INT32_MAX);
    value.AddCount(1);
    EXPECT_EQ(value.GetCount(), INT32_MIN);
}

TEST(InterlockedValue, ConcurrentAddsLoseNothing) {
    InterlockedValue value;
    constexpr int kAdds = 1'000'000;
    auto add = [&] {
        for (int i = 0; i < kAdds; ++i) value.AddCount(1);
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(value.GetCount(), 2 * kAdds);
}

TEST(InterlockedValue, AddCountUnderLockWrapsLikeAddCount) {
    InterlockedValue value;
    value.SetCount(INT32_MAX);
    value.AddCountUnderLock(1);
    EXPECT_EQ(value.GetCount(), INT32_MIN);
    value.AddCountUnderLock(-1);
    EXPECT_EQ(value.GetCount(), INT32_MAX);
    value.AddCountUnderLock(-INT32_MAX);
    EXPECT_EQ(value.GetCount(), 0);
}

TEST(InterlockedValue, WritersSharingALockLoseNoAdditionWhileAReaderWatches) {
    InterlockedValue value;
    std::mutex writers;
    constexpr int kAdds = 200'000;
    auto add = [&] {
        for (int i = 0; i < kAdds; ++i) {
            std::lock_guard hold(writers);
            value.AddCountUnderLock(1);
        }
    };
    // A reader without the lock, as the status display reads the device's
    // counters: it never sees the count go back or pass the total.
    std::atomic<bool> done{false};
    bool monotonic = true;
    std::thread reader([&] {
        int32_t last = 0;
        while (!done.load()) {
            const int32_t now = value.GetCount();
            if (now < last || now > 2 * kAdds) monotonic = false;
            last = now;
        }
    });
    std::thread a(add), b(add);
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_EQ(value.GetCount(), 2 * kAdds);
    EXPECT_TRUE(monotonic);
}

TEST(CriticalSection, RecursiveHolderReleasesOnlyAfterBothExits) {
    CCriticalSectionEx lock;
    std::atomic<bool> otherGotIt{false};
    lock.Lock();
    {
        CCriticalSectionFuncation nested(&lock);  // must not block the owner
    }
    std::thread other([&] {
        CCriticalSectionFuncation hold(&lock);
        otherGotIt = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherGotIt.load()) << "the outer Lock still holds it";
    lock.Unlock();
    other.join();
    EXPECT_TRUE(otherGotIt.load());
}

namespace {
int TakeAndLeaveEarly(CCriticalSectionEx& lock, bool early) {
    CCriticalSectionFuncation hold(&lock);
    if (early) return 1;
    return 2;
}
}  // namespace

TEST(CriticalSection, HolderReleasesOnEarlyReturn) {
    CCriticalSectionEx lock;
    EXPECT_EQ(TakeAndLeaveEarly(lock, true), 1);
    std::thread other([&] { EXPECT_EQ(TakeAndLeaveEarly(lock, false), 2); });
    other.join();  // would hang if the early return kept the lock
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "support/CriticalSection.h"
#include "support/InterlockedValue.h"
#include "support/LockRank.h"
#include "support/RankedMutex.h"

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

namespace {

// Takes `outer`, then `inner`, both made with the given ranks, the way the
// program's locks are made: one a critical section, the other a mutex.
void TakeInTurn(const LockRank& outer, const LockRank& inner) {
    CCriticalSectionEx first(outer);
    RankedMutex second(inner);
    CCriticalSectionFuncation holdFirst(&first);
    std::lock_guard holdSecond(second);
}

struct WrongOrder {
    const char* name;
    const LockRank& outer;
    const LockRank& inner;
    const char* message;
};

}  // namespace

TEST(LockRankDeathTest, AWrongOrderAbortsNamingBothLocks) {
#if !VELMARO_LOCK_RANKS
    GTEST_SKIP() << "the lock order is checked only in sanitizer builds and builds without NDEBUG";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const WrongOrder rows[] = {
        {"inner before outer", kTransportSendLock, kDocumentFlushLock,
         "taking the document's flush lock \\(rank 20\\) while holding the transport's send "
         "lock"},
        {"two locks of one rank", kTransportSendLock, kServerClientsLock,
         "taking the server's clients lock .* while holding the transport's send lock"},
        {"a leaf under a leaf", kSendQueueLock, kCapturePathLock,
         "taking a monitored stream's capture path lock .* while holding a TCP send queue's "
         "lock"},
    };
    for (const WrongOrder& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DEATH(TakeInTurn(row.outer, row.inner), row.message);
    }
    // The devices' delivery locks share a rank: one is never taken under the other.
    EXPECT_DEATH(
        {
            CCriticalSectionEx serial(kDeviceDeliveryLock);
            CCriticalSectionEx net(kDeviceDeliveryLock);
            CCriticalSectionFuncation holdSerial(&serial);
            CCriticalSectionFuncation holdNet(&net);
        },
        "taking a device's delivery lock .* while holding a device's delivery lock");
    // A lock let go out of order leaves the others it was taken with held.
    EXPECT_DEATH(
        {
            CCriticalSectionEx delivery(kDeviceDeliveryLock);
            CCriticalSectionEx flush(kDocumentFlushLock);
            delivery.Lock();
            flush.Lock();
            delivery.Unlock();
            delivery.Lock();
        },
        "taking a device's delivery lock .* while holding the document's flush lock");
    // A ranked std::mutex taken again by its holder is named, not left to
    // wait on itself.
    EXPECT_DEATH(
        {
            RankedMutex queue(kSendQueueLock);
            std::lock_guard<RankedMutex> first(queue);
            std::lock_guard<RankedMutex> again(queue);
        },
        "a lock taken again by its holder: taking a TCP send queue's lock");
#endif
}

TEST(LockRank, TheOrderTakenOutwardInIsSilent) {
    // Runs in every build: where the check is compiled out it must still
    // lock and unlock, and where it is on, nothing here may abort.
    CCriticalSectionEx delivery(kDeviceDeliveryLock);
    CCriticalSectionEx flush(kDocumentFlushLock);
    RankedMutex buffer(kSerialBufferLock);
    RankedMutex send(kTransportSendLock);
    CCriticalSectionEx stream(kMonitorStreamLock);
    RankedMutex path(kCapturePathLock);
    {
        CCriticalSectionFuncation holdDelivery(&delivery);
        CCriticalSectionFuncation holdFlush(&flush);
        {
            std::lock_guard holdBuffer(buffer);
            std::lock_guard holdPath(path);
        }
        std::lock_guard holdSend(send);
        // A critical section taken again by its holder is no new place in
        // the order, whatever was taken since (the document's flush calls
        // back into a flush).
        CCriticalSectionFuncation flushAgain(&flush);
        CCriticalSectionFuncation holdStream(&stream);
        std::lock_guard holdPath(path);
    }
    // Let go out of order, as a delivery scope may be: what is still held
    // alone counts.
    delivery.Lock();
    flush.Lock();
    delivery.Unlock();
    buffer.lock();
    buffer.unlock();
    flush.Unlock();
    // Another thread's locks are not this thread's: it takes the outer locks
    // while this one holds an inner one.
    std::lock_guard holdSend(send);
    std::atomic<bool> otherGotThem{false};
    std::thread other([&] {
        CCriticalSectionFuncation holdDelivery(&delivery);
        CCriticalSectionFuncation holdFlush(&flush);
        otherGotThem = true;
    });
    other.join();
    EXPECT_TRUE(otherGotThem.load());
}

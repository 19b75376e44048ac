/*
 * Tests CDeviceBase on its own. A plain device refuses writes, yet reports success for opening and
 * closing. Registering a receiver replaces its function, context and mode together, while clearing
 * leaves the mode in place. Name texts read back exactly, even when empty or non-ASCII.
 * ClearReceiver and the destructors' wait block until a delivery already under way has finished.
 * TestDevice plays the part of a derived device: it delivers under a DeliveryScope and exposes the
 * protected wait. That lets a second thread be timed against a receiver that SlowByte holds inside
 * its call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HangBound.h"
#include "device/DeviceBase.h"

using namespace velmaro;
using velmaro::test::WaitUntil;

namespace {

// These sinks do nothing; only their addresses matter, for comparison with what the device hands
// back.
void ByteSink(uint8_t, void*) {}
void BlockSink(const uint8_t*, int32_t, void*) {}

// Delivers through the base's own scope, the way a derived device does, and
// exposes the destructors' wait.
class TestDevice : public CDeviceBase {
public:
    // The receiver is fetched inside the scope, so the byte is dropped when none is registered.
    // The scope is what ClearReceiver and WaitForDeliveryToEnd wait on.
    void Deliver(uint8_t byte) {
        DeliveryScope delivery(*this);
        if (ByteReceiver receiver = GetByteReceiver()) receiver(byte, GetDeliveryContext());
    }
    using CDeviceBase::WaitForDeliveryToEnd;
};

}  // namespace

TEST(DeviceBase, PlainDeviceIsNeverOpenAndRefusesWrites) {
    CDeviceBase device;
    EXPECT_EQ(device.IsOpen(), 0);
    const uint8_t bytes[2] = {1, 2};
    EXPECT_EQ(device.Write(bytes, 2), 0);
    EXPECT_EQ(device.Write(Text("ab")), 0);
    EXPECT_EQ(device.Write(ByteArray{1, 2}), 0);
    // Open and Close return 1 even though IsOpen stays 0 afterwards.
    EXPECT_EQ(device.Open(), 1);
    EXPECT_EQ(device.Close(), 1);
    EXPECT_EQ(device.IsOpen(), 0);
    EXPECT_EQ(device.CanOpen(), 1);
    EXPECT_EQ(device.CanClose(), 1);
    EXPECT_EQ(device.CanWrite(), 1);
    EXPECT_EQ(device.CanRead(), 0);
}

TEST(DeviceBase, RegistrationReplacesAllThreeAndClearKeepsMode) {
    CDeviceBase device;
    int contextA = 0, contextB = 0;
    EXPECT_EQ(device.HasReceiver(), 0);
    device.SetByteReceiver(ByteSink, &contextA);
    EXPECT_EQ(device.HasReceiver(), 1);
    EXPECT_EQ(device.GetReceiverMode(), ReceiveByte);
    device.SetBlockReceiver(BlockSink, &contextB);
    EXPECT_EQ(device.GetReceiverContext(), &contextB);
    // The block receiver is stored as a generic ReceiverFunction, so the comparison needs the same
    // cast.
    EXPECT_EQ(device.GetReceiver(), reinterpret_cast<ReceiverFunction>(BlockSink));
    EXPECT_EQ(device.GetReceiverMode(), ReceiveBlock);
    device.ClearReceiver();
    EXPECT_EQ(device.HasReceiver(), 0);
    EXPECT_EQ(device.GetReceiverContext(), nullptr);
    // ClearReceiver drops the function and context but leaves the last mode, here ReceiveBlock.
    EXPECT_EQ(device.GetReceiverMode(), ReceiveBlock);
    device.SetBlockReceiverEx(BlockSink, nullptr);
    EXPECT_EQ(device.GetReceiverMode(), ReceiveBlockEx);
    // A null function counts as no receiver even when a context is given.
    device.SetByteReceiver(nullptr, &contextA);
    EXPECT_EQ(device.HasReceiver(), 0);
}

TEST(DeviceBase, TextsReadBackExactlyAlsoWhenEmpty) {
    CDeviceBase device;
    EXPECT_EQ(device.GetName(), "");
    device.SetName("COM3");
    // Non-ASCII UTF-8 texts must read back byte for byte.
    device.SetDescription("无");
    device.SetTypeName("串口设备");
    EXPECT_EQ(device.GetName(), "COM3");
    EXPECT_EQ(device.GetDescription(), "无");
    EXPECT_EQ(device.GetTypeName(), "串口设备");
    device.SetName("");
    EXPECT_EQ(device.GetName(), "");
}

namespace {
// These flags are shared between the test thread, the delivering thread and the waiting thread,
// hence the atomics. calls counts every entry into the receiver, so a second delivery shows
// whether the receiver is still registered.
struct SlowReceiver {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    std::atomic<int> calls{0};
};
void SlowByte(uint8_t, void* context) {
    auto* slow = static_cast<SlowReceiver*>(context);
    slow->calls++;
    slow->entered = true;
    // The receiver stays inside its call, and so inside the delivery scope, until the test sets
    // release.
    WaitUntil([slow] { return slow->release.load(); });
    slow->returned = true;
}
}  // namespace

// ClearReceiver, and the wait a destructor makes, return only once the
// delivery under way has finished. The threads are std::jthread: an early
// assertion still joins them (the receiver gives up after the hang bound).
TEST(DeviceBase, ClearReceiverAndTheDestructorsWaitForADeliveryUnderWay) {
    // The same scene runs twice, once waiting through ClearReceiver and once through the plain
    // wait.
    for (const bool clearing : {true, false}) {
        SCOPED_TRACE(clearing ? "ClearReceiver" : "WaitForDeliveryToEnd");
        TestDevice device;
        SlowReceiver slow;
        device.SetByteReceiver(SlowByte, &slow);
        std::jthread deliverer([&] { device.Deliver(0x41); });
        // The waiter starts only once the receiver is inside its call, so there is a delivery
        // under way for it to wait on.
        ASSERT_TRUE(WaitUntil([&] { return slow.entered.load(); }));
        std::atomic<bool> waited{false};
        std::jthread waiter([&] {
            if (clearing) {
                device.ClearReceiver();
            } else {
                device.WaitForDeliveryToEnd();
            }
            waited = true;
        });
        // For 50 ms the receiver is held. A waiter that returns within that window did not wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(waited.load()) << "returned while the receiver ran";
        slow.release = true;
        waiter.join();
        // The receiver sets returned before it lets the delivery end, so seeing it after the
        // waiter's join proves the waiter returned only afterwards.
        EXPECT_TRUE(slow.returned.load());
        deliverer.join();
        device.Deliver(0x42);  // dropped after a clear, delivered after a plain wait
        // After a clear the second byte finds no receiver, so calls stays at 1. After a plain wait
        // it is delivered, giving 2.
        EXPECT_EQ(slow.calls.load(), clearing ? 1 : 2);
    }
}

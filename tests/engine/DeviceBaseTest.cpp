#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/DeviceBase.h"

using namespace velmaro;

namespace {

void ByteSink(uint8_t, void*) {}
void BlockSink(const uint8_t*, int32_t, void*) {}

// Exposes the base's delivery pieces, the way a derived device uses them.
class TestDevice : public CDeviceBase {
public:
    void Deliver(uint8_t byte) {
        m_busy.SetCount(1);
        m_lock.Lock();
        if (ByteReceiver receiver = GetByteReceiver()) receiver(byte, GetReceiverContext());
        m_lock.Unlock();
        m_busy.SetCount(0);
    }
};

}  // namespace

TEST(DeviceBase, PlainDeviceIsNeverOpenAndRefusesWrites) {
    CDeviceBase device;
    EXPECT_EQ(device.IsOpen(), 0);
    const uint8_t bytes[2] = {1, 2};
    EXPECT_EQ(device.Write(bytes, 2), 0);
    EXPECT_EQ(device.Write(Text("ab")), 0);
    EXPECT_EQ(device.Write(ByteArray{1, 2}), 0);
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
    EXPECT_EQ(device.GetReceiver(), reinterpret_cast<ReceiverFunction>(BlockSink));
    EXPECT_EQ(device.GetReceiverMode(), ReceiveBlock);
    device.ClearReceiver();
    EXPECT_EQ(device.HasReceiver(), 0);
    EXPECT_EQ(device.GetReceiverContext(), nullptr);
    EXPECT_EQ(device.GetReceiverMode(), ReceiveBlock);
    device.SetBlockReceiverEx(BlockSink, nullptr);
    EXPECT_EQ(device.GetReceiverMode(), ReceiveBlockEx);
    device.SetByteReceiver(nullptr, &contextA);
    EXPECT_EQ(device.HasReceiver(), 0);
}

TEST(DeviceBase, TextsReadBackExactlyAlsoWhenEmpty) {
    CDeviceBase device;
    EXPECT_EQ(device.GetName(), "");
    device.SetName("COM3");
    device.SetDescription("无");
    device.SetTypeName("串口设备");
    EXPECT_EQ(device.GetName(), "COM3");
    EXPECT_EQ(device.GetDescription(), "无");
    EXPECT_EQ(device.GetTypeName(), "串口设备");
    device.SetName("");
    EXPECT_EQ(device.GetName(), "");
}

namespace {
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
    for (int i = 0; i < 5000 && !slow->release; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    slow->returned = true;
}
}  // namespace

TEST(DeviceBase, ClearReceiverWaitsForDeliveryUnderWay) {
    TestDevice device;
    SlowReceiver slow;
    device.SetByteReceiver(SlowByte, &slow);
    std::thread deliverer([&] { device.Deliver(0x41); });
    for (int i = 0; i < 5000 && !slow.entered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(slow.entered.load());
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        device.ClearReceiver();
        cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cleared.load()) << "ClearReceiver returned while the receiver ran";
    slow.release = true;
    clearer.join();
    EXPECT_TRUE(slow.returned.load());
    deliverer.join();
    device.Deliver(0x42);  // after the clear: dropped
    EXPECT_EQ(slow.calls.load(), 1);
}

// The frames an MQTT link keeps while its broker is away: in order, within
// their bound, the oldest dropped first and counted.
#include <gtest/gtest.h>

#include "transport/MqttFrameQueue.h"

using namespace velmaro;

namespace {

// Each frame is filled with one byte value, so frames taken back can be matched to the order they
// went in.
ByteArray Frame(size_t size, uint8_t fill) { return ByteArray(size, fill); }

void Push(MqttFrameQueue& queue, const ByteArray& frame) { queue.Push(frame.data(), frame.size()); }

}  // namespace

TEST(MqttFrameQueue, PastItsBoundTheOldestFramesGoFirstAndAreCounted) {
    MqttFrameQueue queue(100);
    // With a bound of 100, three frames make 90 bytes. The fourth would make 120, so frame 0 goes,
    // and the fifth then drops frame 1, which leaves frames 2, 3 and 4.
    for (uint8_t i = 0; i < 5; ++i) Push(queue, Frame(30, i));  // 150 bytes asked
    EXPECT_EQ(queue.Bytes(), 90u);
    EXPECT_EQ(queue.Frames(), 3u);
    const MqttFrameQueue::Dropped dropped = queue.TakeDropped();
    EXPECT_EQ(dropped.frames, 2u);
    EXPECT_EQ(dropped.bytes, 60u);
    EXPECT_EQ(queue.TakeDropped().frames, 0u);  // told once
    for (uint8_t i = 2; i < 5; ++i) EXPECT_EQ(queue.TakeFront(), Frame(30, i));
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.Bytes(), 0u);
}

TEST(MqttFrameQueue, AFrameLargerThanTheBoundIsKeptAloneAndOneTakenBackGoesFirst) {
    MqttFrameQueue queue(100);
    Push(queue, Frame(40, 1));
    // 40 plus 250 is over the bound of 100, so the 40-byte frame is dropped, while the 250-byte
    // frame stays even though it is over the bound on its own.
    Push(queue, Frame(250, 2));
    EXPECT_EQ(queue.Frames(), 1u);
    EXPECT_EQ(queue.Bytes(), 250u);
    ByteArray taken = queue.TakeFront();
    Push(queue, Frame(10, 3));
    // Put back ahead of frame 3, the total reaches 260, yet nothing more is dropped: the count
    // stays at the single earlier frame.
    queue.PushFront(std::move(taken));
    EXPECT_EQ(queue.Bytes(), 260u);
    EXPECT_EQ(queue.TakeFront(), Frame(250, 2));
    EXPECT_EQ(queue.TakeFront(), Frame(10, 3));
    EXPECT_EQ(queue.TakeDropped().frames, 1u);
}

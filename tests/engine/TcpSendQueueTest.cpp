// The send queue of one TCP connection on its own, with the clock handed in:
// what a block costs against the hold, the latch once twice the hold would be
// passed, blocks that leave whole and in order, a connection that ends, Stop's
// finishing, and the slow-peer rule. NetSocketTcpTest drives the same rules
// end to end over loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/TcpSendQueue.h"

using namespace velmaro;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kOverhead = TcpSendQueue::kBlockOverhead;

SendLimits Limits(size_t hold) {
    SendLimits limits;
    limits.holdBytes = hold;
    limits.stallBound = milliseconds(2000);
    limits.stuckBound = milliseconds(150);
    return limits;
}

bool PushBytes(TcpSendQueue& queue, size_t size, uint8_t fill = 0) {
    const ByteArray block(size, fill);
    return queue.Push(block.data(), block.size());
}

struct Filling {
    const char* name;
    size_t hold;
    std::vector<size_t> blocks;
    size_t accepted;  // the blocks before the first refusal
};

class TcpSendQueueFilling : public ::testing::TestWithParam<Filling> {};

}  // namespace

TEST_P(TcpSendQueueFilling, TakesBlocksUntilTwiceTheHoldThenRefusesEveryOneUntilReopened) {
    const Filling& row = GetParam();
    TcpSendQueue queue;
    queue.SetLimits(Limits(row.hold));
    queue.Open();
    size_t payload = 0;
    for (size_t at = 0; at < row.blocks.size(); ++at) {
        const bool taken = PushBytes(queue, row.blocks[at]);
        EXPECT_EQ(taken, at < row.accepted) << "block " << at;
        if (taken) payload += row.blocks[at];
    }
    EXPECT_EQ(queue.Unsent(), payload);
    const TcpSendQueue::State state = queue.Look(queue.Connection());
    EXPECT_EQ(state.held, payload + row.accepted * kOverhead);
    const bool refused = row.accepted < row.blocks.size();
    EXPECT_EQ(state.tooMuchWaiting, refused);
    if (!refused) return;
    // Latched: even an empty block would follow a gap. The send thread is
    // woken to end the peer.
    EXPECT_TRUE(queue.Wake().IsSignalled());
    EXPECT_FALSE(PushBytes(queue, 0));
    EXPECT_EQ(queue.Unsent(), payload);
    // The next connection starts empty and unlatched.
    queue.Close();
    queue.Open();
    EXPECT_EQ(queue.Unsent(), 0u);
    EXPECT_TRUE(PushBytes(queue, 1));
}

INSTANTIATE_TEST_SUITE_P(Table, TcpSendQueueFilling,
                         ::testing::Values(
                             // Exactly twice the hold, payload and per-block cost, still fits.
                             Filling{"UpToTwiceTheHold", 1000, {900, 2000 - 964 - kOverhead, 0}, 2},
                             // Into an empty queue any block fits, however large; nothing after it.
                             Filling{"OneLargeBlockIntoAnEmptyQueue", 1000, {5000, 1}, 1},
                             // 1-byte blocks cost their overhead: 30 of them, not 2000.
                             Filling{"ByteBlocksCountTheirCost", 1000, std::vector<size_t>(40, 1),
                                     2000 / (1 + kOverhead)},
                             // Empty blocks cost their overhead too.
                             Filling{"EmptyBlocks", 128, std::vector<size_t>(10, 0),
                                     256 / kOverhead},
                             Filling{"WithinTheHold", 1000, {100, 200, 300}, 3}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TcpSendQueue, BlocksLeaveWholeAndInOrderAndTheOneInFlightCountsUntilDone) {
    TcpSendQueue queue;
    queue.SetLimits(Limits(1000));
    EXPECT_FALSE(PushBytes(queue, 1)) << "closed before the first connection";
    queue.Open();
    const std::vector<size_t> sizes{300, 1, 0, 500};
    for (size_t at = 0; at < sizes.size(); ++at) {
        ASSERT_TRUE(PushBytes(queue, sizes[at], static_cast<uint8_t>(at + 1)));
    }
    EXPECT_TRUE(queue.Wake().IsSignalled());
    const uint64_t connection = queue.Connection();
    for (size_t at = 0; at < sizes.size(); ++at) {
        TcpSendQueue::Block block;
        uint64_t taken = 0;
        ASSERT_EQ(queue.TakeNext(&block, &taken), TcpSendQueue::Take::Block);
        EXPECT_FALSE(queue.Wake().IsSignalled());
        EXPECT_EQ(*block, ByteArray(sizes[at], static_cast<uint8_t>(at + 1))) << "block " << at;
        EXPECT_EQ(taken, connection);
        // Taken but not yet sent: still waiting, with its cost.
        if (at == 0) {
            EXPECT_EQ(queue.Unsent(), 801u);
            EXPECT_EQ(queue.Look(connection).held, 801u + 4 * kOverhead);
            queue.NoteProgress(100);
            EXPECT_EQ(queue.Unsent(), 601u);
        }
        queue.NoteProgress(0);
        queue.BlockDone();
    }
    EXPECT_EQ(queue.Unsent(), 0u);
    EXPECT_EQ(queue.Look(connection).held, 0u);
    TcpSendQueue::Block none;
    uint64_t taken = 0;
    EXPECT_EQ(queue.TakeNext(&none, &taken), TcpSendQueue::Take::Empty);
}

TEST(TcpSendQueue, AnEndedConnectionDropsWhatWaitedAndItsBlockInFlight) {
    TcpSendQueue queue;
    queue.SetLimits(Limits(1000));
    queue.Open();
    ASSERT_TRUE(PushBytes(queue, 10, 1));
    ASSERT_TRUE(PushBytes(queue, 20, 2));
    TcpSendQueue::Block block;
    uint64_t first = 0;
    ASSERT_EQ(queue.TakeNext(&block, &first), TcpSendQueue::Take::Block);
    EXPECT_TRUE(queue.Look(first).current);

    queue.Close();
    EXPECT_FALSE(queue.Look(first).current) << "the block in flight was for nobody";
    EXPECT_FALSE(PushBytes(queue, 5)) << "nobody to queue for until the next connection";
    queue.BlockDone();
    EXPECT_EQ(queue.Unsent(), 0u);

    // The next connection gets only what is queued for it.
    queue.Open();
    ASSERT_TRUE(PushBytes(queue, 3, 3));
    uint64_t second = 0;
    ASSERT_EQ(queue.TakeNext(&block, &second), TcpSendQueue::Take::Block);
    EXPECT_EQ(*block, ByteArray(3, 3));
    EXPECT_NE(second, first);
    EXPECT_TRUE(queue.Look(second).current);
}

TEST(TcpSendQueue, FinishingSendsWhatIsQueuedTakesNothingNewAndEndsAStuckSend) {
    TcpSendQueue queue;
    queue.SetLimits(Limits(1000));
    queue.Open();
    ASSERT_TRUE(PushBytes(queue, 10, 1));
    TcpSendQueue::Block block;
    uint64_t connection = 0;
    ASSERT_EQ(queue.TakeNext(&block, &connection), TcpSendQueue::Take::Block);
    ASSERT_TRUE(PushBytes(queue, 20, 2));

    const Deadline finishBy = Clock::now() + milliseconds(1000);
    queue.Finish(finishBy);
    EXPECT_TRUE(queue.Wake().IsSignalled());
    EXPECT_FALSE(PushBytes(queue, 1));

    // A send that moves may go on until the grace ends, and is looked at
    // again by then and by the stuck bound after its last progress.
    queue.NoteProgress(5);
    const Deadline moved = Clock::now();
    const TcpSendQueue::State state = queue.Look(connection);
    EXPECT_TRUE(state.finishing);
    EXPECT_EQ(state.finishBy, finishBy);
    const TcpSendQueue::Step moving = queue.JudgeStall(state, moved);
    EXPECT_EQ(moving.kind, TcpSendQueue::Step::Kind::Wait);
    EXPECT_LE(moving.until, finishBy);
    EXPECT_LE(moving.until, moved + milliseconds(150));
    // One that moved nothing for the stuck bound ends, as does any at the grace's end.
    EXPECT_EQ(queue.JudgeStall(state, moved + milliseconds(151)).kind,
              TcpSendQueue::Step::Kind::Finished);
    EXPECT_EQ(queue.JudgeStall(state, finishBy).kind, TcpSendQueue::Step::Kind::Finished);

    // What was queued before the finish still leaves, then the thread ends.
    queue.BlockDone();
    ASSERT_EQ(queue.TakeNext(&block, &connection), TcpSendQueue::Take::Block);
    EXPECT_EQ(*block, ByteArray(20, 2));
    queue.BlockDone();
    EXPECT_EQ(queue.TakeNext(&block, &connection), TcpSendQueue::Take::Finished);
}

TEST(TcpSendQueue, PeerWithinTheHoldMayPauseForEverOnePastItHasTheStallBound) {
    TcpSendQueue queue;
    queue.SetLimits(Limits(1000));
    queue.Open();
    TcpSendQueue::Block block;
    uint64_t connection = 0;

    // Within the hold: no pause is too long.
    ASSERT_TRUE(PushBytes(queue, 500));
    ASSERT_EQ(queue.TakeNext(&block, &connection), TcpSendQueue::Take::Block);
    const Deadline start = Clock::now();
    const Deadline hourLater = start + std::chrono::hours(1);
    const TcpSendQueue::Step paused = queue.JudgeStall(queue.Look(connection), hourLater);
    EXPECT_EQ(paused.kind, TcpSendQueue::Step::Kind::Wait);
    EXPECT_EQ(paused.until, hourLater + milliseconds(2000));

    // Past the hold: the bound runs from when it was passed.
    ASSERT_TRUE(PushBytes(queue, 900));
    const TcpSendQueue::State over = queue.Look(connection);
    ASSERT_GT(over.held, 1000u);
    const TcpSendQueue::Step first = queue.JudgeStall(over, hourLater);
    EXPECT_EQ(first.kind, TcpSendQueue::Step::Kind::Wait);
    EXPECT_EQ(first.until, hourLater + milliseconds(2000));
    EXPECT_EQ(queue.JudgeStall(over, hourLater + milliseconds(1999)).until, first.until);
    const TcpSendQueue::Step ended = queue.JudgeStall(over, hourLater + milliseconds(2000));
    EXPECT_EQ(ended.kind, TcpSendQueue::Step::Kind::TooSlow);
    EXPECT_STREQ(ended.why, TcpSendQueue::kTookNothing);
    EXPECT_EQ(over.unsent, 1400u);

    // Back within the hold after progress: the next time it is passed, the
    // bound starts again.
    queue.NoteProgress(0);
    queue.BlockDone();
    ASSERT_EQ(queue.TakeNext(&block, &connection), TcpSendQueue::Take::Block);
    ASSERT_TRUE(PushBytes(queue, 900));
    const TcpSendQueue::State again = queue.Look(connection);
    ASSERT_GT(again.held, 1000u);
    const Deadline later = hourLater + milliseconds(5000);
    const TcpSendQueue::Step fresh = queue.JudgeStall(again, later);
    EXPECT_EQ(fresh.kind, TcpSendQueue::Step::Kind::Wait);
    EXPECT_EQ(fresh.until, later + milliseconds(2000));
}

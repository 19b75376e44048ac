// The TCP transport on loopback, in both roles: whole streams both ways,
// sends that cannot go on, a peer that goes away, and one client at a time.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "NetTestSupport.h"
#include "ReturnsWithin.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::ExpectReturnsWithin;

namespace {

// A window this small makes the transport's sends wait for the peer.
constexpr int kSmallWindow = 16 * 1024;
// Larger than what the kernel buffers on both sides (tcp_wmem's 4 MB ceiling
// plus the small window), so a send to a peer that never reads must wait.
constexpr size_t kLargeBlock = 8u << 20;

// Ends the test peer's side: a plain close (FIN), or an abortive one (RST),
// which the transport sees as ECONNRESET.
enum class PeerEnd { Close, Reset };

void EndPeer(SocketDescriptor& peer, PeerEnd end) {
    if (end == PeerEnd::Reset) {
        const linger abortive{1, 0};
        setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    peer.Close();
}

// A reader that paused, reading again: it gets the whole stream, nobody
// was told of a slow peer, and the connection still carries data.
void ExpectWholeStreamAndStillConnected(TcpLink& link, const ByteArray& stream,
                                        const RecordingNotifier& messages) {
    const ByteArray received = ReadUpTo(link.peer.Get(), stream.size());
    EXPECT_EQ(received.size(), stream.size());
    EXPECT_TRUE(received == stream);
    EXPECT_TRUE(messages.Messages().empty());
    EXPECT_EQ(link.transport.SendBytes(Bytes("still here")), 1);
    EXPECT_EQ(ReadUpTo(link.peer.Get(), 10), Bytes("still here"));
}

class NetSocketTcpStream : public ::testing::TestWithParam<Role> {};

}  // namespace

TEST_P(NetSocketTcpStream, StreamFromThePeerArrivesByteExactInBlocksNoLargerThanTheBuffer) {
    TcpLink link;
    ASSERT_TRUE(link.Open(GetParam()));
    const ByteArray stream = RandomBytes(5u << 20, 1);
    ASSERT_TRUE(SendAll(link.peer.Get(), stream));
    ASSERT_TRUE(link.recorder.WaitForBytes(stream.size()));
    for (const ByteArray& block : link.recorder.Blocks()) {
        ASSERT_LE(block.size(), static_cast<size_t>(CNetSocket::kReceiveBufferSize));
    }
    EXPECT_EQ(link.recorder.Joined(), stream);
}

TEST_P(NetSocketTcpStream, LargeSendToASlowReaderArrivesWhole) {
    TcpLink link;
    ASSERT_TRUE(link.Open(GetParam(), kSmallWindow));
    const ByteArray block = RandomBytes(kLargeBlock, 7);
    ByteArray received;
    std::thread reader([&] { received = ReadUpTo(link.peer.Get(), block.size()); });
    EXPECT_EQ(link.transport.SendBytes(block), 1);
    reader.join();
    EXPECT_EQ(received.size(), block.size());
    EXPECT_TRUE(received == block);
}

TEST_P(NetSocketTcpStream, PeerThatStopsReadingGetsAWholePrefixAndItsConnectionEnds) {
    // A small hold and stall bound stand in for the real ones (4 MiB, 2 s).
    SendLimits limits;
    limits.holdBytes = 256 * 1024;
    limits.stallBound = std::chrono::milliseconds(300);
    RecordingNotifier messages;
    TcpLink link;
    ASSERT_TRUE(link.Open(GetParam(), 4096, limits));
    // A flood in blocks the size of a busy tick; the peer reads nothing.
    const ByteArray flood = RandomBytes(6u << 20, 3);
    constexpr size_t kBlock = 64 * 1024;
    size_t queued = 0;
    const auto start = std::chrono::steady_clock::now();
    while (queued < flood.size() && std::chrono::steady_clock::now() - start < kHangBound) {
        const size_t piece = std::min(kBlock, flood.size() - queued);
        // Never waits on the peer, whatever it does.
        if (link.transport.Send(flood.data() + queued, static_cast<int32_t>(piece)) == 1) {
            queued += piece;
        } else if (!messages.Messages().empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_LT(queued, flood.size()) << "the stalled peer was never given up";
    ASSERT_EQ(messages.Messages().size(), 1u);
    EXPECT_NE(messages.Messages()[0].find("127.0.0.1"), Text::npos) << messages.Messages()[0];
    // Refused from now on: a later block would follow a gap.
    EXPECT_EQ(link.transport.SendBytes(Bytes("after the gap")), 0);

    // The peer, reading again, gets exactly what the transport reported as
    // sent, an unbroken start of the flood, and then the end of the connection.
    const ByteArray received = ReadUpTo(link.peer.Get(), flood.size());
    const ByteArray sent = link.recorder.Sent();
    ASSERT_GT(received.size(), 0u);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), flood.begin()));
    EXPECT_LE(received.size(), queued);
}

TEST_P(NetSocketTcpStream, ReaderThatPausesWithinTheHoldLosesNothingAndStaysConnected) {
    RecordingNotifier messages;
    TcpLink link;
    // The stall bound shortened: a pause within the hold must outlast it.
    SendLimits limits;
    limits.stallBound = std::chrono::milliseconds(300);
    ASSERT_TRUE(link.Open(GetParam(), 4096, limits));
    // 64 KiB every 20 ms for 2 s while the peer reads nothing: more than the
    // kernel buffers (tcp_wmem's 4 MB ceiling plus the small window), so the
    // rest must wait in the hold; a minute at 115200 baud is far less.
    const ByteArray stream = RandomBytes(6u << 20, 9);
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < stream.size(); at += kPiece) {
        ASSERT_EQ(link.transport.Send(stream.data() + at, static_cast<int32_t>(kPiece)), 1) << at;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The pause goes on past the stall bound with data waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LT(link.recorder.Sent().size(), stream.size());
    ExpectWholeStreamAndStillConnected(link, stream, messages);
}

TEST_P(NetSocketTcpStream, InterruptLeavesNoGapInTheStream) {
    // The serial side interrupts sends while it closes, then flushes its
    // buffer: a block handed over meanwhile (its last full buffer) must not
    // be dropped, or the connection would carry a stream with a hole.
    TcpLink link;
    ASSERT_TRUE(link.Open(GetParam()));
    EXPECT_EQ(link.transport.SendBytes(Bytes("one ")), 1);
    link.transport.InterruptSends();
    EXPECT_EQ(link.transport.SendBytes(Bytes("two ")), 1);
    link.transport.ResumeSends();
    EXPECT_EQ(link.transport.SendBytes(Bytes("three")), 1);
    EXPECT_EQ(ReadUpTo(link.peer.Get(), 13), Bytes("one two three"));
    EXPECT_TRUE(NothingQueued(link.peer.Get()));
}

INSTANTIATE_TEST_SUITE_P(Roles, NetSocketTcpStream, ::testing::Values(Role::Client, Role::Server),
                         [](const auto& row) { return std::string(RoleName(row.param)); });

TEST(NetSocketTcp, StopEndsAStuckSendAtOnceAndLetsAMovingOneFinish) {
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "peer reading slowly" : "peer stuck");
        TcpLink link;
        // A grace roomier than in use (1 s), so that a slow sanitizer run
        // still reads the whole block within it.
        SendLimits limits;
        limits.closeGrace = std::chrono::milliseconds(5000);
        ASSERT_TRUE(link.Open(Role::Client, kSmallWindow, limits));
        // More than the kernel holds on both sides, so the send thread waits.
        const ByteArray block = RandomBytes(kLargeBlock, 5);
        ASSERT_EQ(link.transport.SendBytes(block), 1);
        ASSERT_TRUE(WaitUntil([&] { return !NothingQueued(link.peer.Get()); }));
        ByteArray received;
        std::thread reader;
        if (reading) {
            // Reads at full speed: the block keeps moving.
            reader = std::thread([&] { received = ReadUpTo(link.peer.Get(), block.size()); });
        } else {
            // Wait until the kernel takes no more: the send is stuck.
            size_t before = 0;
            ASSERT_TRUE(WaitUntil([&] {
                const size_t now = link.recorder.Sent().size();
                const bool still = now == before;
                before = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return still && now > 0;
            }));
        }
        std::chrono::steady_clock::duration stopTime{};
        ExpectReturnsWithin("Stop during a send", [&] {
            const auto begin = std::chrono::steady_clock::now();
            link.transport.Stop();
            stopTime = std::chrono::steady_clock::now() - begin;
        });
        if (reading) {
            reader.join();
            // Nothing cut: the moving block went out whole.
            EXPECT_EQ(received.size(), block.size());
            EXPECT_EQ(link.recorder.Sent().size(), block.size());
        } else {
            // Not held for the close grace.
            EXPECT_LT(stopTime, std::chrono::milliseconds(2500));
            EXPECT_LT(link.recorder.Sent().size(), block.size());
        }
    }
}

namespace {

class NetSocketTcpPeerEnd : public ::testing::TestWithParam<PeerEnd> {};

const char* PeerEndName(PeerEnd end) { return end == PeerEnd::Close ? "Close" : "Reset"; }
void PrintTo(PeerEnd end, std::ostream* out) { *out << PeerEndName(end); }

}  // namespace

TEST_P(NetSocketTcpPeerEnd, ServerServesOneClientAtATimeAndSendsToTheCurrentOne) {
    BlockRecorder recorder;
    CNetSocket server;
    server.m_owner = &recorder;
    server.SetProtocol(ProtocolTcpServer);
    server.SetLocalEndpoint("127.0.0.1", 0);
    ASSERT_EQ(server.Start(), 1);
    EXPECT_EQ(server.SendBytes(Bytes("nobody")), 0);

    SocketDescriptor first = ConnectTo(server.GetLocalPort());
    const int32_t firstPort = BoundPort(first.Get());
    ASSERT_TRUE(WaitUntil([&] { return server.GetRemotePort() == firstPort; }));
    // The second waits in the backlog; what it sends is not read yet.
    SocketDescriptor second = ConnectTo(server.GetLocalPort());
    const int32_t secondPort = BoundPort(second.Get());
    ASSERT_TRUE(SendAll(second.Get(), Bytes("from second")));
    ASSERT_TRUE(SendAll(first.Get(), Bytes("from first ")));
    ASSERT_TRUE(recorder.WaitForBytes(11));
    EXPECT_EQ(server.SendBytes(Bytes("to first")), 1);
    EXPECT_EQ(ReadUpTo(first.Get(), 8), Bytes("to first"));
    EXPECT_TRUE(NothingQueued(second.Get()));
    EXPECT_EQ(recorder.Joined(), Bytes("from first "));

    EndPeer(first, GetParam());
    ASSERT_TRUE(recorder.WaitForBytes(22));
    EXPECT_EQ(recorder.Joined(), Bytes("from first from second"));
    EXPECT_EQ(server.GetRemotePort(), secondPort);
    EXPECT_EQ(server.GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(server.SendBytes(Bytes("to second")), 1);
    EXPECT_EQ(ReadUpTo(second.Get(), 9), Bytes("to second"));

    // With no client left, sends are refused until the next one is accepted.
    EndPeer(second, GetParam());
    EXPECT_TRUE(WaitUntil([&] { return server.SendBytes(Bytes("x")) == 0; }));
    SocketDescriptor third = ConnectTo(server.GetLocalPort());
    const int32_t thirdPort = BoundPort(third.Get());
    ASSERT_TRUE(WaitUntil([&] { return server.GetRemotePort() == thirdPort; }));
    EXPECT_EQ(server.SendBytes(Bytes("to third")), 1);
    EXPECT_EQ(ReadUpTo(third.Get(), 8), Bytes("to third"));
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(PeerEnds, NetSocketTcpPeerEnd,
                         ::testing::Values(PeerEnd::Close, PeerEnd::Reset),
                         [](const auto& row) { return std::string(PeerEndName(row.param)); });

TEST(SlowLiveReader, PausedFortySecondsAtSerialRateLosesNothingAndStaysConnected) {
    // The real limits and timers: a reader that stops for 40 s while a
    // 115200-baud line keeps sending closes its window, and Linux counts the
    // window probes against TCP_USER_TIMEOUT; a timeout near the pause
    // would reset this live connection.
    RecordingNotifier messages;
    TcpLink link;
    ASSERT_TRUE(link.Open(Role::Client, 4096));
    constexpr size_t kEveryHalfSecond = 115200 / 10 / 2;
    constexpr int kHalfSeconds = 80;
    const ByteArray stream = RandomBytes(kEveryHalfSecond * kHalfSeconds, 11);
    for (int at = 0; at < kHalfSeconds; ++at) {
        ASSERT_EQ(link.transport.Send(stream.data() + at * kEveryHalfSecond,
                                      static_cast<int32_t>(kEveryHalfSecond)),
                  1)
            << "refused after " << at / 2 << " s";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ExpectWholeStreamAndStillConnected(link, stream, messages);
}

TEST_P(NetSocketTcpStream, PeerFedOneByteBlocksIsEndedOnceTheirMemoryPassesTheHold) {
    // A byte-wise flush to a peer that reads nothing: each 1-byte block costs
    // far more memory than its byte, and that memory is what the hold bounds.
    SendLimits limits;
    limits.holdBytes = 64 * 1024;
    limits.stallBound = std::chrono::milliseconds(300);
    RecordingNotifier messages;
    TcpLink link;
    ASSERT_TRUE(link.Open(GetParam(), 4096, limits));
    const ByteArray stream = RandomBytes(4u << 20, 13);
    size_t queued = 0;
    const auto start = std::chrono::steady_clock::now();
    while (queued < stream.size() && std::chrono::steady_clock::now() - start < kHangBound) {
        if (link.transport.Send(stream.data() + queued, 1) != 1) break;
        ++queued;
    }
    ASSERT_LT(queued, stream.size()) << "the stalled peer was never given up";
    ASSERT_TRUE(WaitUntil([&] { return !messages.Messages().empty(); }));
    EXPECT_EQ(messages.Messages().size(), 1u);
    // Counted by payload alone, twice the hold in blocks (128 Ki) would have
    // waited beyond what the kernel took.
    const size_t held = queued - link.recorder.Sent().size();
    EXPECT_LT(held, limits.holdBytes / 8) << queued << " queued";
}

namespace {

// What a server's client does once it has sent its request and shut its
// write side.
enum class AfterRequest {
    ReadsTheAnswer,  // waits for the answer, as `nc -N` does
    Closes,          // closes its reading side too: it takes nothing more
};

const char* AfterRequestName(AfterRequest then) {
    return then == AfterRequest::ReadsTheAnswer ? "ReadsTheAnswer" : "Closes";
}

class NetSocketTcpHalfClosed : public ::testing::TestWithParam<std::tuple<int32_t, AfterRequest>> {
};

}  // namespace

TEST_P(NetSocketTcpHalfClosed, ClientThatShutsItsWriteSideGetsTheAnswerUntilItIsDone) {
    const auto [protocol, then] = GetParam();
    BlockRecorder recorder;
    CNetSocket server;
    server.m_owner = &recorder;
    PeerTimers timers;
    // Past the hang bound when the client closes: only its close may end it.
    timers.halfClosedQuiet =
        then == AfterRequest::Closes ? std::chrono::minutes(5) : std::chrono::milliseconds(1500);
    server.SetPeerTimers(timers);
    server.SetProtocol(protocol);
    server.SetLocalEndpoint("127.0.0.1", 0);
    ASSERT_EQ(server.Start(), 1);
    SocketDescriptor client = ConnectTo(server.GetLocalPort());
    const int32_t clientPort = BoundPort(client.Get());
    ASSERT_TRUE(WaitUntil([&] { return server.GetRemotePort() == clientPort; }));
    // The next client waits in the backlog meanwhile.
    SocketDescriptor next = ConnectTo(server.GetLocalPort());
    const int32_t nextPort = BoundPort(next.Get());

    ASSERT_TRUE(SendAll(client.Get(), Bytes("cmd\r")));
    ASSERT_EQ(shutdown(client.Get(), SHUT_WR), 0);
    ASSERT_TRUE(recorder.WaitForBytes(4));
    EXPECT_EQ(recorder.Joined(), Bytes("cmd\r"));

    if (then == AfterRequest::ReadsTheAnswer) {
        // An answer that keeps coming, longer in all than the quiet, is all read.
        ByteArray answer;
        for (int piece = 0; piece < 10; ++piece) {
            const ByteArray bytes = Bytes("answer ");
            ASSERT_EQ(server.SendBytes(bytes), 1) << piece;
            answer.insert(answer.end(), bytes.begin(), bytes.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        EXPECT_EQ(ReadUpTo(client.Get(), answer.size()), answer);
        // Then, quiet for the bound, its connection ends cleanly.
        EXPECT_TRUE(ReadUpTo(client.Get(), 1).empty());
    } else {
        client.Close();
        // Something for it shows that it is gone (its kernel resets).
        EXPECT_EQ(server.SendBytes(Bytes("answer")), 1);
    }
    // The server leaves the ended connection and takes the next client.
    ASSERT_TRUE(WaitUntil([&] { return server.GetRemotePort() == nextPort; }));
    EXPECT_EQ(server.SendBytes(Bytes("next")), 1);
    EXPECT_EQ(ReadUpTo(next.Get(), 4), Bytes("next"));
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    ServersAndClients, NetSocketTcpHalfClosed,
    ::testing::Combine(::testing::Values(ProtocolTcpServer, ProtocolRfc2217Server),
                       ::testing::Values(AfterRequest::ReadsTheAnswer, AfterRequest::Closes)),
    [](const auto& row) {
        return ProtocolRowName(std::get<0>(row.param)) + AfterRequestName(std::get<1>(row.param));
    });

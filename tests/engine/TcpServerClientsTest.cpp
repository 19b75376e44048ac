// A TCP server serving several clients at once, on loopback: each client gets
// an unbroken run of the stream from when it came, a silent one is ended by
// its own rule while the readers go on, the three ways of meeting one client
// too many, and a monitor that only listens.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "NetTestSupport.h"
#include "transport/ClientLimits.h"

using namespace velmaro;
using namespace velmaro::nettest;

namespace {

// A stream of 32-bit counters, big-endian, so that any run of it tells
// whether something was lost, repeated or spliced.
ByteArray CounterBlock(uint32_t first, size_t counters) {
    ByteArray block(counters * 4);
    for (size_t i = 0; i < counters; ++i) {
        const uint32_t value = first + static_cast<uint32_t>(i);
        for (size_t b = 0; b < 4; ++b)
            block[i * 4 + b] = static_cast<uint8_t>(value >> (24 - 8 * b));
    }
    return block;
}

// The counters in `bytes` follow one another without a gap; the first one
// is returned through `first`.
::testing::AssertionResult IsUnbrokenRun(const ByteArray& bytes, uint32_t* first = nullptr) {
    if (bytes.empty() || bytes.size() % 4 != 0)
        return ::testing::AssertionFailure() << bytes.size() << " bytes: not whole counters";
    const auto at = [&](size_t i) {
        return static_cast<uint32_t>(bytes[i * 4]) << 24 |
               static_cast<uint32_t>(bytes[i * 4 + 1]) << 16 |
               static_cast<uint32_t>(bytes[i * 4 + 2]) << 8 | bytes[i * 4 + 3];
    };
    for (size_t i = 1; i < bytes.size() / 4; ++i) {
        if (at(i) != at(i - 1) + 1)
            return ::testing::AssertionFailure()
                   << "counter " << i << " is " << at(i) << " after " << at(i - 1);
    }
    if (first != nullptr) *first = at(0);
    return ::testing::AssertionSuccess();
}

// A server transport on 127.0.0.1 with the given limits, recording what it
// is handed and what it records as sent.
struct ClientServer {
    bool Start(const ClientLimits& limits, const SendLimits& sendLimits = {}) {
        transport.m_owner = &recorder;
        transport.SetProtocol(ProtocolTcpServer);
        transport.SetLocalEndpoint("127.0.0.1", 0);
        transport.SetClientLimits(limits);
        transport.SetSendLimits(sendLimits);
        // A client that closed is let go after this quiet (2 s in use).
        PeerTimers timers;
        timers.halfClosedQuiet = std::chrono::milliseconds(200);
        transport.SetPeerTimers(timers);
        return transport.Start() == 1;
    }
    // A connected client, once the server counts it (sends reach it from then on).
    SocketDescriptor Join(int receiveBuffer = 0) {
        return JoinAt(transport.GetLocalPort(), receiveBuffer, false);
    }
    SocketDescriptor JoinMonitor() { return JoinAt(transport.GetMonitorPort(), 0, true); }
    SocketDescriptor JoinAt(int32_t port, int receiveBuffer, bool monitor) {
        const auto count = [&] {
            return monitor ? transport.GetMonitorCount() : transport.GetClientCount();
        };
        const int32_t before = count();
        SocketDescriptor client = ConnectTo(port, receiveBuffer);
        if (!WaitUntil([&] { return count() > before; })) return SocketDescriptor();
        return client;
    }

    RecordingNotifier notes;
    BlockRecorder recorder;
    CNetSocket transport;
};

long Count(const std::vector<Text>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const Text& line) { return line.find(part) != Text::npos; });
}

bool Any(const std::vector<Text>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const Text& line) { return line.find(part) != Text::npos; });
}

// Every client gets exactly the blocks queued after it came, whole and in
// order, and NetTx records each block once however many got it.
TEST(TcpServerClients, ClientsJoiningAtDifferentTimesEachGetAnUnbrokenRunFromWhenTheyCame) {
    ClientServer server;
    ASSERT_TRUE(server.Start({4, WhenFull::Wait, -1}));
    constexpr size_t kCounters = 512;
    uint32_t next = 0;
    ByteArray relayed;  // every block some client took
    const auto sendBlocks = [&](int blocks) {
        for (int i = 0; i < blocks; ++i) {
            const ByteArray block = CounterBlock(next, kCounters);
            next += kCounters;
            if (server.transport.SendBytes(block) == 1)
                relayed.insert(relayed.end(), block.begin(), block.end());
        }
    };
    sendBlocks(3);  // nobody is there: nobody gets them
    EXPECT_TRUE(relayed.empty());
    std::vector<SocketDescriptor> clients;
    std::vector<uint32_t> firstExpected;
    for (int joined = 0; joined < 3; ++joined) {
        firstExpected.push_back(next);
        clients.push_back(server.Join());
        ASSERT_TRUE(clients.back().IsOpen());
        sendBlocks(20);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        const size_t expected = (next - firstExpected[i]) * 4;
        const ByteArray got = ReadUpTo(clients[i].Get(), expected);
        uint32_t first = 0;
        ASSERT_TRUE(IsUnbrokenRun(got, &first)) << "client " << i;
        EXPECT_EQ(first, firstExpected[i]) << "client " << i;
        EXPECT_EQ(got.size(), expected) << "client " << i;
    }
    EXPECT_TRUE(server.recorder.Sent() == relayed);
    EXPECT_EQ(server.transport.GetClientCount(), 3);
    const auto lines = server.notes.Diagnostics();
    EXPECT_TRUE(Any(lines, "connected (3 of 4)")) << lines.size();
}

// One client stops reading: its own queue fills, it is ended by the slow-peer
// rule with a whole prefix, and the readers get everything, unbroken, while
// the sender is never refused on their account.
TEST(TcpServerClients, SilentClientIsEndedWithAPrefixWhileTheReadersGetEverything) {
    SendLimits limits;
    limits.holdBytes = 256 * 1024;
    limits.stallBound = std::chrono::milliseconds(300);
    ClientServer server;
    ASSERT_TRUE(server.Start({8, WhenFull::Wait, -1}, limits));
    SocketDescriptor silent = server.Join(4096);
    std::vector<SocketDescriptor> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(server.Join());
    ASSERT_TRUE(silent.IsOpen());
    const int32_t silentPort = BoundPort(silent.Get());

    constexpr size_t kCounters = 16 * 1024;  // 64 KiB blocks
    constexpr int kBlocks = 160;             // 10 MiB: far past the silent one's hold
    std::vector<ByteArray> got(readers.size());
    std::vector<std::thread> reading;
    for (size_t i = 0; i < readers.size(); ++i) {
        reading.emplace_back(
            [&, i] { got[i] = ReadUpTo(readers[i].Get(), kBlocks * kCounters * 4); });
    }
    int refused = 0;
    for (int i = 0; i < kBlocks; ++i) {
        if (server.transport.SendBytes(
                CounterBlock(static_cast<uint32_t>(i * kCounters), kCounters)) != 1)
            ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& thread : reading) thread.join();
    EXPECT_EQ(refused, 0);
    for (size_t i = 0; i < readers.size(); ++i) {
        uint32_t first = 1;
        ASSERT_TRUE(IsUnbrokenRun(got[i], &first)) << "reader " << i;
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(got[i].size(), kBlocks * kCounters * 4) << "reader " << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return server.transport.GetClientCount() == 3; }));
    const auto messages = server.notes.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(":" + std::to_string(silentPort)), Text::npos) << messages[0];
    // The silent one, reading at last, has a whole start of the stream, then the end.
    const ByteArray prefix = ReadUpTo(silent.Get(), kBlocks * kCounters * 4);
    uint32_t first = 1;
    ASSERT_TRUE(IsUnbrokenRun(prefix, &first));
    EXPECT_EQ(first, 0u);
    EXPECT_LT(prefix.size(), kBlocks * kCounters * 4);
    EXPECT_TRUE(
        Any(server.notes.Diagnostics(), ":" + std::to_string(silentPort) + " was ended because"));
}

struct FullRow {
    const char* name;
    WhenFull whenFull;
};

class TcpServerWhenFull : public ::testing::TestWithParam<FullRow> {};

// Two clients allowed; a third comes. Wait: it is served once one leaves.
// Refuse: it is closed at once and gets nothing. Replace-oldest: the first is
// ended, and the newcomer gets what follows.
TEST_P(TcpServerWhenFull, ThirdClient) {
    const WhenFull mode = GetParam().whenFull;
    ClientServer server;
    ASSERT_TRUE(server.Start({2, mode, -1}));
    SocketDescriptor first = server.Join();
    SocketDescriptor second = server.Join();
    ASSERT_TRUE(first.IsOpen() && second.IsOpen());
    SocketDescriptor third = ConnectTo(server.transport.GetLocalPort());
    ASSERT_TRUE(third.IsOpen());
    const ByteArray before = Bytes("before");
    const ByteArray after = Bytes("after");

    switch (mode) {
        case WhenFull::Wait: {
            // Settled: had the server taken it, the count would have moved.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(server.transport.GetClientCount(), 2);
            ASSERT_EQ(server.transport.SendBytes(before), 1);
            EXPECT_EQ(ReadUpTo(first.Get(), before.size()), before);
            first.Close();
            // The waiting one is taken once the first has gone.
            ASSERT_TRUE(
                WaitUntil([&] { return Count(server.notes.Diagnostics(), "connected (") == 3; }));
            ASSERT_EQ(server.transport.SendBytes(after), 1);
            // It never got what was relayed while it waited.
            EXPECT_EQ(ReadUpTo(third.Get(), after.size()), after);
            break;
        }
        case WhenFull::Refuse: {
            // Closed at once, with nothing written to it.
            EXPECT_TRUE(ReadUpTo(third.Get(), 1).empty());
            ASSERT_TRUE(
                WaitUntil([&] { return Any(server.notes.Diagnostics(), "refused client"); }));
            EXPECT_EQ(server.transport.GetClientCount(), 2);
            ASSERT_EQ(server.transport.SendBytes(after), 1);
            EXPECT_EQ(ReadUpTo(first.Get(), after.size()), after);
            EXPECT_EQ(ReadUpTo(second.Get(), after.size()), after);
            break;
        }
        case WhenFull::ReplaceOldest: {
            ASSERT_TRUE(
                WaitUntil([&] { return Count(server.notes.Diagnostics(), "connected (") == 3; }));
            EXPECT_TRUE(Any(server.notes.Diagnostics(), "was ended for a newer one"));
            EXPECT_EQ(server.transport.GetClientCount(), 2);
            ASSERT_EQ(server.transport.SendBytes(after), 1);
            EXPECT_EQ(ReadUpTo(third.Get(), after.size()), after);
            EXPECT_EQ(ReadUpTo(second.Get(), after.size()), after);
            // The oldest was told nothing more: its connection just ends.
            EXPECT_TRUE(ReadUpTo(first.Get(), 1).empty());
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TcpServerWhenFull,
                         ::testing::Values(FullRow{"Wait", WhenFull::Wait},
                                           FullRow{"Refuse", WhenFull::Refuse},
                                           FullRow{"ReplaceOldest", WhenFull::ReplaceOldest}),
                         [](const ::testing::TestParamInfo<FullRow>& row) {
                             return std::string(row.param.name);
                         });

// What the clients send reaches the owner block by block, each block from one
// client; a monitor gets the stream too, but what it sends is dropped.
TEST(TcpServerClients, MonitorGetsTheStreamAndWhatItSendsNeverReachesTheOwner) {
    ClientServer server;
    ASSERT_TRUE(server.Start({2, WhenFull::Wait, 0}));
    ASSERT_NE(server.transport.GetMonitorPort(), 0);
    SocketDescriptor client = server.Join();
    SocketDescriptor monitor = server.JoinMonitor();
    ASSERT_TRUE(client.IsOpen() && monitor.IsOpen());
    EXPECT_EQ(server.transport.GetClientCount(), 1);
    EXPECT_EQ(server.transport.GetMonitorCount(), 1);

    const ByteArray stream = RandomBytes(200000, 5);
    ASSERT_EQ(server.transport.SendBytes(stream), 1);
    EXPECT_TRUE(ReadUpTo(client.Get(), stream.size()) == stream);
    EXPECT_TRUE(ReadUpTo(monitor.Get(), stream.size()) == stream);

    ASSERT_TRUE(SendAll(monitor.Get(), Bytes("from the monitor")));
    ASSERT_TRUE(SendAll(client.Get(), Bytes("from the client")));
    ASSERT_TRUE(server.recorder.WaitForBytes(15));
    monitor.Close();
    ASSERT_TRUE(WaitUntil([&] { return server.transport.GetMonitorCount() == 0; }));
    EXPECT_EQ(server.recorder.Joined(), Bytes("from the client"));
    EXPECT_TRUE(
        Any(server.notes.Diagnostics(), "got 200000 bytes, and the 16 bytes it sent were dropped"));
}

// Several writers: each received block is handed up whole, from one client,
// and every byte of every writer arrives.
TEST(TcpServerClients, WritersBlocksArriveWholeAndNoneIsLost) {
    ClientServer server;
    ASSERT_TRUE(server.Start({4, WhenFull::Wait, -1}));
    constexpr int kWriters = 4;
    constexpr int kMessages = 200;
    constexpr size_t kMessage = 64;
    std::vector<SocketDescriptor> writers;
    for (int i = 0; i < kWriters; ++i) writers.push_back(server.Join());
    std::vector<std::thread> writing;
    for (int i = 0; i < kWriters; ++i) {
        writing.emplace_back([&, i] {
            const ByteArray message(kMessage, static_cast<uint8_t>('A' + i));
            for (int m = 0; m < kMessages; ++m) SendAll(writers[i].Get(), message);
        });
    }
    for (auto& thread : writing) thread.join();
    ASSERT_TRUE(server.recorder.WaitForBytes(kWriters * kMessages * kMessage));
    std::vector<size_t> perWriter(kWriters, 0);
    for (const ByteArray& block : server.recorder.Blocks()) {
        ASSERT_FALSE(block.empty());
        const uint8_t letter = block[0];
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [&](uint8_t b) { return b == letter; }))
            << "a block mixes two writers";
        perWriter[letter - 'A'] += block.size();
    }
    for (int i = 0; i < kWriters; ++i)
        EXPECT_EQ(perWriter[i], kMessages * kMessage) << "writer " << i;
}

// Stop ends every client, says so for each, and leaves no descriptor open.
TEST(TcpServerClients, StopEndsEveryClientAndClosesEverything) {
    const int before = CountOpenDescriptors();
    {
        ClientServer server;
        ASSERT_TRUE(server.Start({3, WhenFull::Wait, 0}));
        SocketDescriptor a = server.Join();
        SocketDescriptor b = server.Join();
        SocketDescriptor m = server.JoinMonitor();
        ASSERT_EQ(server.transport.SendBytes(Bytes("last words")), 1);
        server.transport.Stop();
        EXPECT_EQ(ReadUpTo(a.Get(), 20), Bytes("last words"));
        EXPECT_EQ(ReadUpTo(m.Get(), 20), Bytes("last words"));
        const auto lines = server.notes.Diagnostics();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const Text& line) {
                                    return line.find("as the link stopped; it got 10 bytes") !=
                                           Text::npos;
                                }),
                  3);
        EXPECT_EQ(server.transport.GetClientCount(), 0);
    }
    EXPECT_EQ(CountOpenDescriptors(), before);
}

}  // namespace

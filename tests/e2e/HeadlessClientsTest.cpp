// velmaro-headless as a server of several clients and a monitor, between a
// pseudo-terminal and loopback sockets: every client and the monitor get the
// port's bytes, each from when it came; what the clients send reaches the
// port, what the monitor sends never does; the lines and counts say so; and
// a source outside the allow list gets nothing and gives nothing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "HeadlessProcess.h"
#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "TempFolder.h"
#include "TestBytes.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::HeadlessProcess;
using velmaro::test::PseudoTerminal;
using velmaro::test::RandomBytes;
using velmaro::test::ReadWholeFile;
using velmaro::test::TempFolder;

namespace {

// The monitor port the relaying line names ("…, monitor port N").
std::optional<int32_t> MonitorPortOf(const std::string& err) {
    const std::string marker = "monitor port ";
    const size_t at = err.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t digits = at + marker.size();
    const size_t end = err.find_first_not_of("0123456789", digits);
    if (end == digits) return std::nullopt;
    return static_cast<int32_t>(std::stol(err.substr(digits, end - digits)));
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Connects and waits until the relay has told of it: sends reach it from then on.
SocketDescriptor JoinRelay(const HeadlessProcess& relay, int32_t port, const std::string& kind) {
    const size_t before = Occurrences(relay.Err(), kind + " 127.0.0.1:");
    SocketDescriptor joined = ConnectTo(port);
    if (!WaitUntil([&] { return Occurrences(relay.Err(), kind + " 127.0.0.1:") > before; })) {
        return SocketDescriptor();
    }
    return joined;
}

}  // namespace

TEST(HeadlessClients, TwoClientsAndAMonitorShareThePort) {
    PseudoTerminal pty;
    TempFolder folder;
    const std::string netTx = folder.Path("net-tx.dat");
    HeadlessProcess relay(
        folder, {"--port", pty.SlavePath(), "--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                 "--local-port", "0", "--max-clients", "3", "--monitor-port", "0", "--stats", "1",
                 "--capture", "net-tx=" + netTx});
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); })) << relay.Err();
    const auto port = relay.RelayingLocalPort();
    const auto monitorPort = MonitorPortOf(relay.Err());
    ASSERT_TRUE(port && monitorPort) << relay.Err();
    EXPECT_NE(relay.Err().find("for up to 3 clients"), std::string::npos) << relay.Err();

    SocketDescriptor first = JoinRelay(relay, *port, "client");
    SocketDescriptor second = JoinRelay(relay, *port, "client");
    SocketDescriptor monitor = JoinRelay(relay, *monitorPort, "monitor");
    ASSERT_TRUE(first.IsOpen() && second.IsOpen() && monitor.IsOpen()) << relay.Err();

    const ByteArray fromPort = RandomBytes(300000, 11);
    ASSERT_TRUE(pty.Write(fromPort));
    EXPECT_TRUE(ReadUpTo(first.Get(), fromPort.size()) == fromPort);
    EXPECT_TRUE(ReadUpTo(second.Get(), fromPort.size()) == fromPort);
    EXPECT_TRUE(ReadUpTo(monitor.Get(), fromPort.size()) == fromPort);

    // The monitor's bytes go first and are dropped; the clients' reach the port.
    ASSERT_TRUE(SendAll(monitor.Get(), Bytes("monitor says")));
    ASSERT_TRUE(WaitUntil([&] {
        return relay.Out().find("clients=2 monitors=1") != std::string::npos;
    })) << relay.Out();
    ASSERT_TRUE(SendAll(first.Get(), Bytes("one;")));
    EXPECT_EQ(pty.Read(4), Bytes("one;"));
    ASSERT_TRUE(SendAll(second.Get(), Bytes("two;")));
    EXPECT_EQ(pty.Read(4), Bytes("two;"));
    EXPECT_EQ(pty.Pending(), 0);

    monitor.Close();
    relay.Terminate();
    ASSERT_EQ(relay.WaitForExit(), std::optional<int>(0)) << relay.Err();
    // NetTx counts and captures the stream once, whoever got it.
    const std::string counts = "serial-rx=300000 net-tx=300000 net-rx=8 serial-tx=8";
    EXPECT_NE(relay.Out().rfind(counts), std::string::npos) << relay.Out();
    EXPECT_EQ(ReadWholeFile(netTx).size(), fromPort.size());
    const std::string err = relay.Err();
    EXPECT_EQ(Occurrences(err, "it got 300000 bytes"), 3u) << err;
    EXPECT_NE(err.find("the 12 bytes it sent were dropped"), std::string::npos) << err;
}

// Bytes held for a frame when a second client comes go to the first, not to
// the newcomer: each gets exactly what the port sent after it was accepted.
TEST(HeadlessClients, AClientGetsOnlyWhatThePortSentAfterItCame) {
    PseudoTerminal pty;
    TempFolder folder;
    // A tick far longer than the test: bytes are held until something sends them.
    HeadlessProcess relay(
        folder, {"--port", pty.SlavePath(), "--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                 "--local-port", "0", "--max-clients", "2", "--pack", "period:10000",
                 "--pack-max-ms", "60000", "--stats", "1"});
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); })) << relay.Err();
    const auto port = relay.RelayingLocalPort();
    ASSERT_TRUE(port) << relay.Err();
    SocketDescriptor first = JoinRelay(relay, *port, "client");
    ASSERT_TRUE(first.IsOpen());
    ASSERT_TRUE(pty.Write(std::string("held before;")));
    // Read by the relay and held (it waits for the tick): nothing has gone yet.
    ASSERT_TRUE(WaitUntil([&] { return relay.Out().find("serial-rx=12 ") != std::string::npos; }))
        << relay.Out();
    SocketDescriptor second = JoinRelay(relay, *port, "client");
    ASSERT_TRUE(second.IsOpen());
    ASSERT_TRUE(pty.Write(std::string("after;")));
    ASSERT_TRUE(WaitUntil([&] { return relay.Out().find("serial-rx=18 ") != std::string::npos; }))
        << relay.Out();
    // Stopping sends what is held.
    relay.Terminate();
    ASSERT_EQ(relay.WaitForExit(), std::optional<int>(0)) << relay.Err();
    EXPECT_EQ(ReadUpTo(first.Get(), 64), Bytes("held before;after;"));
    EXPECT_EQ(ReadUpTo(second.Get(), 64), Bytes("after;"));
}

// Three clients write at once: what each sends reaches the port whole, never
// cut into by another's bytes, and nothing is lost.
TEST(HeadlessClients, WritersReachThePortWithoutInterleaving) {
    PseudoTerminal pty;
    TempFolder folder;
    HeadlessProcess relay(
        folder, {"--port", pty.SlavePath(), "--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                 "--local-port", "0", "--max-clients", "3"});
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); })) << relay.Err();
    const auto port = relay.RelayingLocalPort();
    ASSERT_TRUE(port) << relay.Err();
    constexpr int kWriters = 3;
    constexpr int kMessages = 100;
    constexpr size_t kMessage = 64;
    std::vector<SocketDescriptor> writers;
    for (int i = 0; i < kWriters; ++i) writers.push_back(JoinRelay(relay, *port, "client"));
    std::vector<std::thread> writing;
    for (int i = 0; i < kWriters; ++i) {
        writing.emplace_back([&, i] {
            const ByteArray message(kMessage, static_cast<uint8_t>('a' + i));
            for (int m = 0; m < kMessages; ++m) SendAll(writers[i].Get(), message);
        });
    }
    const ByteArray atPort = pty.Read(kWriters * kMessages * kMessage);
    for (auto& thread : writing) thread.join();
    ASSERT_EQ(atPort.size(), kWriters * kMessages * kMessage);
    // Runs of one writer's letter: each a whole number of its messages.
    std::vector<size_t> perWriter(kWriters, 0);
    for (size_t at = 0; at < atPort.size();) {
        size_t end = at;
        while (end < atPort.size() && atPort[end] == atPort[at]) ++end;
        const int writer = atPort[at] - 'a';
        ASSERT_TRUE(writer >= 0 && writer < kWriters) << "byte " << at;
        EXPECT_EQ((end - at) % kMessage, 0u) << "a message cut at byte " << at;
        perWriter[static_cast<size_t>(writer)] += end - at;
        at = end;
    }
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(perWriter[i], kMessages * kMessage) << i;
}

// Only 127.0.0.1 may come: a client from 127.0.0.2 is closed at once, its
// bytes never reach the port and the port's never reach it; the refusal is
// counted on the stats line and told on standard error.
TEST(HeadlessClients, OnlyTheAllowedSourcesReachThePort) {
    PseudoTerminal pty;
    TempFolder folder;
    HeadlessProcess relay(folder, {"--port", pty.SlavePath(), "--protocol", "tcp-server",
                                   "--local-ip", "0.0.0.0", "--local-port", "0", "--allow",
                                   "127.0.0.1/32", "--allow", "10.0.0.0/8", "--stats", "1"});
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); })) << relay.Err();
    const auto port = relay.RelayingLocalPort();
    ASSERT_TRUE(port) << relay.Err();
    SocketDescriptor stranger = ConnectFrom("127.0.0.2", "127.0.0.1", *port);
    ASSERT_TRUE(stranger.IsOpen());
    SendAll(stranger.Get(), Bytes("stranger;"));
    EXPECT_TRUE(ReadUpTo(stranger.Get(), 64).empty());
    SocketDescriptor friendly = ConnectTo(*port);
    ASSERT_TRUE(friendly.IsOpen());
    // One client at a time: the stats line says when it is served.
    ASSERT_TRUE(WaitUntil([&] { return relay.Out().find(" clients=1") != std::string::npos; }))
        << relay.Out();
    ASSERT_TRUE(pty.Write(std::string("device;")));
    EXPECT_EQ(ReadUpTo(friendly.Get(), 7), Bytes("device;"));
    ASSERT_TRUE(SendAll(friendly.Get(), Bytes("friend;")));
    EXPECT_EQ(pty.Read(7), Bytes("friend;"));
    EXPECT_EQ(pty.Pending(), 0);
    ASSERT_TRUE(WaitUntil([&] { return relay.Out().find(" refused=1") != std::string::npos; }))
        << relay.Out();
    relay.Terminate();
    ASSERT_EQ(relay.WaitForExit(), std::optional<int>(0)) << relay.Err();
    EXPECT_NE(relay.Err().find("refused a connection from 127.0.0.2:"), std::string::npos)
        << relay.Err();
}

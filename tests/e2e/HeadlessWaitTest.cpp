// velmaro-headless --wait, as a service started before its adapter: a port
// that is not there yet is waited for (told once, not at every attempt), the
// relay starts when it appears, and a stop signal ends the wait at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include "HeadlessProcess.h"
#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "SilentListener.h"
#include "TempFolder.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::HeadlessProcess;
using velmaro::test::PseudoTerminal;
using velmaro::test::TempFolder;

namespace {

std::vector<std::string> UdpArgs(const std::string& port, int peer) {
    return {
        "--port", port,          "--local-ip", "127.0.0.1",     "--local-port",
        "0",      "--remote-ip", "127.0.0.1",  "--remote-port", std::to_string(BoundPort(peer))};
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

TEST(HeadlessWait, APortThatAppearsLaterIsOpenedAndRelayed) {
    TempFolder folder;
    SocketDescriptor peer = OpenUdp();
    // The stable name a udev rule would make, pointing at a device that
    // comes later.
    const std::string link = folder.Path("usb-adapter");
    std::vector<std::string> args = UdpArgs(link, peer.Get());
    args.push_back("--wait");
    HeadlessProcess relay(folder, args);
    ASSERT_TRUE(relay.Started());
    ASSERT_TRUE(WaitUntil([&] {
        return relay.Err().find("waiting to open serial port") != std::string::npos ||
               !relay.IsRunning();
    })) << relay.Err();
    ASSERT_TRUE(relay.IsRunning()) << relay.Err();
    EXPECT_NE(relay.Err().find(link), std::string::npos) << relay.Err();
    // Past the first retries (1 s, then 2 s): still one line for one state.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(Count(relay.Err(), "waiting to open serial port"), 1u) << relay.Err();
    EXPECT_FALSE(relay.Relaying());

    PseudoTerminal pty;
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying(); }, std::chrono::seconds(15)))
        << relay.Err();
    EXPECT_NE(relay.Err().find("open serial port is up"), std::string::npos) << relay.Err();
    ASSERT_TRUE(pty.Write(std::string("after the wait")));
    const auto datagram = ReceiveDatagram(peer.Get());
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(*datagram, Bytes("after the wait"));
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0));
}

TEST(HeadlessWait, AStopSignalEndsTheWaitPromptly) {
    TempFolder folder;
    SocketDescriptor peer = OpenUdp();
    std::vector<std::string> args = UdpArgs(folder.Path("absent"), peer.Get());
    args.push_back("--wait");
    HeadlessProcess relay(folder, args);
    ASSERT_TRUE(WaitUntil([&] {
        return relay.Err().find("waiting to open serial port") != std::string::npos ||
               !relay.IsRunning();
    })) << relay.Err();
    relay.Terminate();
    // Well inside the backoff's first pause would be a timing assertion;
    // the bound only says the signal was not left until the wait ran out.
    EXPECT_EQ(relay.WaitForExit(std::chrono::seconds(20)), std::optional<int>(0)) << relay.Err();
}

TEST(HeadlessWait, WithoutWaitAnAbsentPortEndsTheRunWithStatusOne) {
    TempFolder folder;
    SocketDescriptor peer = OpenUdp();
    HeadlessProcess relay(folder, UdpArgs(folder.Path("absent"), peer.Get()));
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(1));
    EXPECT_NE(relay.Err().find("cannot open serial port"), std::string::npos) << relay.Err();
    EXPECT_NE(relay.Err().find(folder.Path("absent")), std::string::npos) << relay.Err();
}

TEST(HeadlessWait, ALinkThatCannotStartIsRetriedWithWait) {
    TempFolder folder;
    PseudoTerminal pty;
    // A TCP server on a port this test holds: the bind fails until it lets go.
    SocketDescriptor holder = OpenListener();
    const int32_t taken = BoundPort(holder.Get());
    HeadlessProcess relay(
        folder, {"--port", pty.SlavePath(), "--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                 "--local-port", std::to_string(taken), "--wait"});
    ASSERT_TRUE(WaitUntil([&] {
        return relay.Err().find("waiting to start the TCP server link") != std::string::npos ||
               !relay.IsRunning();
    })) << relay.Err();
    ASSERT_TRUE(relay.IsRunning());
    holder = SocketDescriptor();
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying(); }, std::chrono::seconds(15)))
        << relay.Err();
    SocketDescriptor client = ConnectTo(taken);
    ASSERT_TRUE(client.IsOpen());
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0));
}

TEST(HeadlessWait, AStopSignalEndsAFirstConnectThatIsNeverAnswered) {
    TempFolder folder;
    PseudoTerminal pty;
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    if (!silent.IgnoresConnects()) GTEST_SKIP() << "this kernel answers a full accept queue";
    HeadlessProcess relay(folder, {"--port", pty.SlavePath(), "--protocol", "tcp-client",
                                   "--local-ip", "127.0.0.1", "--local-port", "0", "--remote-ip",
                                   "127.0.0.1", "--remote-port", std::to_string(silent.Port())});
    ASSERT_TRUE(WaitUntil([&] { return relay.Err().find("WSAStartup") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(relay.IsRunning()) << relay.Err();
    relay.Terminate();
    // The connect bound is 21 s: the stop is not left waiting for it, and a
    // stop is a clean end with the counts as the last line.
    EXPECT_EQ(relay.WaitForExit(std::chrono::seconds(10)), std::optional<int>(0)) << relay.Err();
    EXPECT_EQ(relay.Out(), "serial-rx=0 net-tx=0 net-rx=0 serial-tx=0\n");
}

namespace {

// A link kind whose start can be held off by the test: it holds the port the
// link needs (the target of a TCP client, the local port of UDP), then lets
// go and plays the peer.
struct FirstLinkCase {
    const char* name;
    const char* protocol;
};
void PrintTo(const FirstLinkCase& row, std::ostream* out) { *out << row.name; }
class HeadlessFirstLink : public testing::TestWithParam<FirstLinkCase> {};

}  // namespace

TEST_P(HeadlessFirstLink, GetsOnlyTheBytesThatCameAfterItWasUp) {
    const bool udp = std::string(GetParam().protocol) == "udp";
    TempFolder folder;
    PseudoTerminal pty;
    SocketDescriptor held = udp ? OpenUdp() : OpenRefusingPort();
    const int32_t heldPort = BoundPort(held.Get());
    SocketDescriptor udpPeer = OpenUdp();
    std::vector<std::string> args = {
        "--port",     pty.SlavePath(), "--protocol",  GetParam().protocol,
        "--local-ip", "127.0.0.1",     "--remote-ip", "127.0.0.1",
        "--pack",     "period:20",     "--capture",   "serial-rx=" + folder.Path("rx.dat"),
        "--wait"};
    if (udp) {
        args.insert(args.end(), {"--local-port", std::to_string(heldPort), "--remote-port",
                                 std::to_string(BoundPort(udpPeer.Get()))});
    } else {
        args.insert(args.end(), {"--local-port", "0", "--remote-port", std::to_string(heldPort)});
    }
    HeadlessProcess relay(folder, args);
    ASSERT_TRUE(WaitUntil([&] {
        return relay.Err().find("waiting to start the") != std::string::npos || !relay.IsRunning();
    })) << relay.Err();
    // The device talks while the link is awaited: received and captured.
    ASSERT_TRUE(pty.Write(std::string("stale")));
    ASSERT_TRUE(WaitUntil([&] {
        return velmaro::test::ReadWholeFile(folder.Path("rx.dat")) == "stale";
    })) << velmaro::test::ReadWholeFile(folder.Path("rx.dat"));

    SocketDescriptor listener;
    SocketDescriptor tcpPeer;
    held = SocketDescriptor();
    if (!udp) {
        listener = OpenListenerOnPort(heldPort);
        ASSERT_TRUE(listener.IsOpen());
        tcpPeer = AcceptWithin(listener.Get(), std::chrono::seconds(15));
        ASSERT_TRUE(tcpPeer.IsOpen()) << relay.Err();
    }
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying(); }, std::chrono::seconds(15)))
        << relay.Err();
    ASSERT_TRUE(pty.Write(std::string("fresh")));
    if (udp) {
        const auto datagram = ReceiveDatagram(udpPeer.Get());
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(*datagram, Bytes("fresh"));
    } else {
        EXPECT_EQ(ReadUpTo(tcpPeer.Get(), 5), Bytes("fresh"));
    }
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0)) << relay.Err();
    EXPECT_NE(relay.Out().rfind("serial-rx=10 net-tx=5 "), std::string::npos) << relay.Out();
}

INSTANTIATE_TEST_SUITE_P(Table, HeadlessFirstLink,
                         testing::Values(FirstLinkCase{"TcpClient", "tcp-client"},
                                         FirstLinkCase{"Udp", "udp"}),
                         [](const testing::TestParamInfo<FirstLinkCase>& row) {
                             return row.param.name;
                         });

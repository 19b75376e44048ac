// velmaro-headless as a Type=notify service: what it tells systemd arrives on
// the notify socket, in the order of what happens (waiting, relaying,
// stopping). The test stands in for systemd with a datagram socket of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include "HeadlessProcess.h"
#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "TempFolder.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::HeadlessProcess;
using velmaro::test::PseudoTerminal;
using velmaro::test::SameNumberAgain;
using velmaro::test::TempFolder;

namespace {

// systemd's side of the notify protocol: a unix datagram socket whose path
// the service finds in NOTIFY_SOCKET, set only while it is alive.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path)
        : m_socket(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        m_bound =
            bind(m_socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket() { unsetenv("NOTIFY_SOCKET"); }
    bool Bound() const { return m_bound; }
    size_t Seen() const { return m_seen.size(); }

    // Every message until one at or after `from` (a Seen() taken earlier)
    // contains `part`, or the bound passed; all of them joined, one per line.
    std::string ReceiveUntil(const std::string& part, size_t from = 0,
                             std::chrono::milliseconds bound = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (m_seen.find(part, from) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd wait{m_socket.Get(), POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char message[4096];
            const ssize_t got = recv(m_socket.Get(), message, sizeof(message), 0);
            if (got > 0) m_seen += std::string(message, static_cast<size_t>(got)) + "\n";
        }
        return m_seen;
    }

private:
    SocketDescriptor m_socket;
    bool m_bound = false;
    std::string m_seen;
};

}  // namespace

TEST(HeadlessNotify, WaitingRelayingAndStoppingReachSystemd) {
    TempFolder folder;
    NotifySocket systemd(folder.Path("notify"));
    ASSERT_TRUE(systemd.Bound());
    SocketDescriptor peer = OpenUdp();
    const std::string link = folder.Path("usb-adapter");
    HeadlessProcess relay(
        folder, {"--port", link, "--local-ip", "127.0.0.1", "--local-port", "0", "--remote-ip",
                 "127.0.0.1", "--remote-port", std::to_string(BoundPort(peer.Get())), "--wait"});
    ASSERT_TRUE(relay.Started());

    std::string told = systemd.ReceiveUntil("STATUS=waiting to open serial port");
    EXPECT_NE(told.find(link), std::string::npos) << told;
    // Not ready while it waits: systemd would start what comes after it.
    EXPECT_EQ(told.find("READY=1"), std::string::npos) << told;

    PseudoTerminal pty;
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    told = systemd.ReceiveUntil("READY=1");
    EXPECT_NE(told.find("READY=1\nSTATUS=relaying"), std::string::npos) << told;
    EXPECT_TRUE(relay.Relaying()) << relay.Err();

    relay.Terminate();
    told = systemd.ReceiveUntil("STOPPING=1");
    EXPECT_NE(told.find("STOPPING=1"), std::string::npos) << told;
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0));
}

TEST(HeadlessNotify, APortThatGoesAndComesBackIsToldAndRelayedAgain) {
    TempFolder folder;
    NotifySocket systemd(folder.Path("notify"));
    ASSERT_TRUE(systemd.Bound());
    SocketDescriptor peer = OpenUdp();
    const std::string link = folder.Path("usb-adapter");
    auto pty = std::make_unique<PseudoTerminal>();
    ASSERT_EQ(symlink(pty->SlavePath().c_str(), link.c_str()), 0);
    HeadlessProcess relay(
        folder, {"--port", link, "--local-ip", "127.0.0.1", "--local-port", "0", "--remote-ip",
                 "127.0.0.1", "--remote-port", std::to_string(BoundPort(peer.Get()))});
    ASSERT_NE(systemd.ReceiveUntil("READY=1").find("READY=1"), std::string::npos);

    for (int round = 1; round <= 2; ++round) {
        const size_t before = systemd.Seen();
        // Pulled: udev removes the adapter's link as the device goes (a link
        // left on the closed pseudo-terminal's number would reach whichever
        // pseudo-terminal gets that number next).
        ASSERT_EQ(unlink(link.c_str()), 0);
        pty->CloseMaster();
        std::string told = systemd.ReceiveUntil("STATUS=serial port gone", before);
        ASSERT_NE(told.find("STATUS=serial port gone", before), std::string::npos) << told;
        EXPECT_NE(relay.Err().find("serial port gone"), std::string::npos) << relay.Err();

        // The same adapter again: for a pseudo-terminal, the same number
        // (the relay takes back no other device).
        std::vector<std::unique_ptr<PseudoTerminal>> others;
        std::unique_ptr<PseudoTerminal> replugged = SameNumberAgain(pty->SlavePath(), others);
        if (!replugged) GTEST_SKIP() << "another program took the pseudo-terminal's number";
        const std::string next = link + ".next";
        ASSERT_EQ(symlink(replugged->SlavePath().c_str(), next.c_str()), 0);
        ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
        pty = std::move(replugged);
        const size_t gone = systemd.Seen();
        told = systemd.ReceiveUntil("STATUS=relaying", gone);
        ASSERT_NE(told.find("STATUS=relaying", gone), std::string::npos) << told;
        const std::string text = "replug " + std::to_string(round);
        ASSERT_TRUE(pty->Write(text));
        const auto datagram = ReceiveDatagram(peer.Get());
        ASSERT_TRUE(datagram.has_value()) << relay.Err();
        EXPECT_EQ(*datagram, Bytes(text.c_str()));
    }
    // One line on standard error for each change, no more.
    const std::string err = relay.Err();
    size_t goneLines = 0, backLines = 0;
    for (size_t at = err.find("serial port gone"); at != std::string::npos;
         at = err.find("serial port gone", at + 1))
        ++goneLines;
    for (size_t at = err.find("serial port back"); at != std::string::npos;
         at = err.find("serial port back", at + 1))
        ++backLines;
    EXPECT_EQ(goneLines, 2u) << err;
    EXPECT_EQ(backLines, 2u) << err;
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0));
}

namespace {

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(HeadlessNotify, AServerThatRestartsIsReconnectedToToldAndRelayedAgain) {
    TempFolder folder;
    NotifySocket systemd(folder.Path("notify"));
    ASSERT_TRUE(systemd.Bound());
    PseudoTerminal pty;
    SocketDescriptor listener = OpenListenerOnPort(0);
    const int32_t serverPort = BoundPort(listener.Get());
    HeadlessProcess relay(
        folder, {"--port", pty.SlavePath(), "--protocol", "tcp-client", "--local-ip", "127.0.0.1",
                 "--local-port", "0", "--remote-ip", "127.0.0.1", "--remote-port",
                 std::to_string(serverPort), "--stats", "1"});
    ASSERT_NE(systemd.ReceiveUntil("READY=1").find("READY=1"), std::string::npos) << relay.Err();
    SocketDescriptor peer = AcceptWithin(listener.Get());
    ASSERT_TRUE(peer.IsOpen());
    const int32_t bridgePort = PeerPortOf(peer.Get());
    ASSERT_TRUE(pty.Write(std::string("before")));
    EXPECT_EQ(ReadUpTo(peer.Get(), 6), Bytes("before"));

    // The server goes away, and its port refuses connects for a while.
    const size_t before = systemd.Seen();
    peer.Close();
    listener.Close();
    SocketDescriptor held = HoldPort(serverPort);
    ASSERT_TRUE(held.IsOpen());
    std::string told = systemd.ReceiveUntil("STATUS=reconnecting", before);
    ASSERT_NE(told.find("STATUS=reconnecting", before), std::string::npos) << told;
    // Bytes from the port while nobody is connected are counted as received
    // and never sent later.
    ASSERT_TRUE(pty.Write(std::string("lost")));
    EXPECT_TRUE(WaitUntil([&] {
        const std::string out = relay.Out();
        return out.find(
                   "serial-rx=10 net-tx=6 net-rx=0 serial-tx=0 serial=open net=reconnecting-in-") !=
               std::string::npos;
    })) << relay.Out();

    // At least one connect was refused before the server is back.
    EXPECT_TRUE(WaitUntil([&] { return relay.Err().find("ECONNREFUSED") != std::string::npos; }))
        << relay.Err();
    held.Close();
    listener = OpenListenerOnPort(serverPort);
    ASSERT_TRUE(listener.IsOpen());
    peer = AcceptWithin(listener.Get(), std::chrono::seconds(15));
    ASSERT_TRUE(peer.IsOpen()) << relay.Err();
    EXPECT_EQ(PeerPortOf(peer.Get()), bridgePort);
    const size_t down = systemd.Seen();
    told = systemd.ReceiveUntil("STATUS=relaying", down);
    ASSERT_NE(told.find("STATUS=relaying", down), std::string::npos) << told;
    ASSERT_TRUE(pty.Write(std::string("after")));
    EXPECT_EQ(ReadUpTo(peer.Get(), 5), Bytes("after"));
    ASSERT_TRUE(SendAll(peer.Get(), Bytes("reply")));
    EXPECT_EQ(pty.Read(5), Bytes("reply"));
    EXPECT_TRUE(WaitUntil([&] {
        return relay.Out().find(
                   "serial-rx=15 net-tx=11 net-rx=5 serial-tx=5 serial=open "
                   "net=connected") != std::string::npos;
    })) << relay.Out();

    // One line when the connection ended, one for the refused connects (one
    // reason however many attempts), one when it is back.
    const std::string err = relay.Err();
    EXPECT_EQ(CountOf(err, "ended; reconnecting in"), 1u) << err;
    EXPECT_EQ(CountOf(err, "ECONNREFUSED"), 1u) << err;
    EXPECT_EQ(CountOf(err, "again"), 1u) << err;
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0));
    // The last line keeps its form: the counts alone.
    EXPECT_NE(relay.Out().rfind("serial-rx=15 net-tx=11 net-rx=5 serial-tx=5\n"), std::string::npos)
        << relay.Out();
}

// The runner's serial side as a whole program: a device that stops reading
// must not stop the runner from ending on a signal.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "HeadlessProcess.h"
#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "TempFolder.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::HeadlessProcess;
using velmaro::test::PseudoTerminal;
using velmaro::test::TempFolder;

// An RFC 2217 client that agreed COM-PORT-OPTION sends more than the device
// reads: the write to the port blocks for as long as the device pleases. The
// runner's main thread keeps polling the port's modem lines and counters for
// that client, and must still answer SIGTERM with its ordered close.
TEST(HeadlessSerial, SigtermEndsTheRunnerWhileAComPortClientFloodsADeviceThatDoesNotRead) {
    PseudoTerminal pty;  // its master never reads
    TempFolder folder;
    HeadlessProcess relay(
        folder, {"--port", pty.SlavePath(), "--baud", "115200", "--protocol", "rfc2217-server",
                 "--local-ip", "127.0.0.1", "--local-port", "0", "--flush-ms", "5"});
    ASSERT_TRUE(relay.Started());
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); }));
    ASSERT_TRUE(relay.IsRunning()) << relay.Err();
    const std::optional<int32_t> port = relay.RelayingLocalPort();
    ASSERT_TRUE(port.has_value()) << relay.Out();
    SocketDescriptor client = ConnectTo(*port);
    ASSERT_TRUE(client.IsOpen());
    // IAC WILL COM-PORT-OPTION: the client asks for port control.
    ASSERT_TRUE(SendAll(client.Get(), ByteArray{255, 251, 44}));

    // Data bytes without IAC, as much as the socket takes for a while: far
    // more than the pseudo-terminal holds.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const ByteArray chunk(4096, 0x41);
        const auto until = std::chrono::steady_clock::now() + kHangBound;
        while (!stop.load() && std::chrono::steady_clock::now() < until) {
            if (send(client.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return pty.Pending() > 0; }));
    // Long enough for the write to fill the device and block, and for the
    // main thread to poll the port state many times.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(relay.IsRunning()) << relay.Err();

    relay.Terminate();
    const std::optional<int> status = relay.WaitForExit();
    stop = true;
    flood.join();
    ASSERT_TRUE(status.has_value()) << "SIGTERM went unanswered while the port write was blocked";
    EXPECT_EQ(*status, 0) << relay.Err();
    const std::string out = relay.Out();
    const size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    const std::string lastLine = out.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(lastLine.rfind("serial-rx=", 0), 0u) << out;
}

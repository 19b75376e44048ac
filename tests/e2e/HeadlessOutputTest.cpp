// What velmaro-headless writes where: standard output is for scripts (the
// counts lines and nothing else), everything a person reads goes to standard
// error, and a reader of standard output that goes away does not end the run.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "HeadlessProcess.h"
#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "TempFolder.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::HeadlessProcess;
using velmaro::test::PseudoTerminal;
using velmaro::test::TempFolder;

namespace {

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(HeadlessOutput, StandardOutputCarriesOnlyTheCountsLines) {
    PseudoTerminal pty;
    TempFolder folder;
    HeadlessProcess relay(folder, {"--port", pty.SlavePath(), "--protocol", "tcp-server",
                                   "--local-ip", "127.0.0.1", "--local-port", "0", "--stats", "1"});
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); })) << relay.Err();
    ASSERT_TRUE(relay.RelayingLocalPort()) << relay.Err();
    // A server names where it listens; it has no target yet.
    EXPECT_NE(relay.Err().find(", listening"), std::string::npos) << relay.Err();
    EXPECT_EQ(relay.Err().find("target"), std::string::npos) << relay.Err();
    SocketDescriptor client = ConnectTo(*relay.RelayingLocalPort());
    ASSERT_TRUE(client.IsOpen());
    ASSERT_TRUE(SendAll(client.Get(), Bytes("to the port")));
    EXPECT_EQ(pty.Read(11), Bytes("to the port"));
    ASSERT_TRUE(WaitUntil([&] {
        return relay.Out().find("serial-tx=11 serial=open") != std::string::npos;
    })) << relay.Out();
    relay.Terminate();
    ASSERT_EQ(relay.WaitForExit(), std::optional<int>(0)) << relay.Err();

    const std::vector<std::string> lines = LinesOf(relay.Out());
    ASSERT_GE(lines.size(), 2u) << relay.Out();
    const std::regex periodic(
        "serial-rx=[0-9]+ net-tx=[0-9]+ net-rx=[0-9]+ serial-tx=[0-9]+ serial=[a-z]+ "
        "net=[a-z0-9-]+( clients=[0-9]+)?( monitors=[0-9]+)?( refused=[0-9]+)?");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], periodic)) << "line " << i << ": " << lines[i];
    }
    EXPECT_EQ(lines.back(), "serial-rx=0 net-tx=0 net-rx=11 serial-tx=11");
    // What a person reads went to standard error instead.
    const std::string err = relay.Err();
    EXPECT_NE(err.find("This is a Server side application!"), std::string::npos) << err;
    EXPECT_NE(err.find("relaying " + pty.SlavePath()), std::string::npos) << err;
}

TEST(HeadlessOutput, AReaderOfStandardOutputThatGoesAwayDoesNotEndTheRun) {
    PseudoTerminal pty;
    TempFolder folder;
    SocketDescriptor peer = OpenUdp();
    // A stats line every second goes to a pipe nobody reads from any more.
    HeadlessProcess relay(
        folder,
        {"--port", pty.SlavePath(), "--local-ip", "127.0.0.1", "--local-port", "0", "--remote-ip",
         "127.0.0.1", "--remote-port", std::to_string(BoundPort(peer.Get())), "--stats", "1"},
        {}, HeadlessProcess::Output::ReaderGone);
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); })) << relay.Err();
    // Past two stats lines, each refused with EPIPE: still relaying.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(relay.IsRunning()) << "ended by the gone reader: " << relay.Err();
    ASSERT_TRUE(pty.Write(std::string("still here")));
    const auto datagram = ReceiveDatagram(peer.Get());
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(*datagram, Bytes("still here"));
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0)) << relay.Err();
}

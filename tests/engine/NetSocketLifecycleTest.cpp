// Creating, starting and stopping the socket transport: what a start refuses,
// Stop from every state, and nothing left behind after many links.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <system_error>

#include "NetTestSupport.h"
#include "ReturnsWithin.h"
#include "SilentListener.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::ExpectReturnsWithin;

// Constructing and destroying a transport is enough here, and the captured output must be exactly
// these two lines, so any other print from construction or destruction fails the test.
TEST(NetSocketLifecycle, ACreatedTransportWritesItsTwoLinesToStandardOutput) {
    ::testing::internal::CaptureStdout();
    { CNetSocket transport; }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "This is a Server side application!\nWSAStartup() called successful!\n");
}

namespace {

// Everything a scene may need; the transport is declared after its owner.
struct Scene {
    // Members are destroyed in reverse order: the test's peer and listener close first, then the
    // transport, and the recorder it reports to goes last.
    BlockRecorder recorder;
    CNetSocket transport;
    SocketDescriptor listener;
    SocketDescriptor peer;

    // Local port 0 lets the system pick one. The remote endpoint is set for every protocol, even
    // where it goes unused.
    void Configure(int32_t protocol, int32_t remotePort) {
        transport.m_owner = &recorder;
        transport.SetProtocol(protocol);
        transport.SetLocalEndpoint("127.0.0.1", 0);
        transport.SetRemoteEndpoint("127.0.0.1", remotePort);
    }
};

// One row of the Stop table: a name for the test, and a way to bring a fresh Scene into the state
// that Stop is tried from.
struct StopCase {
    const char* name;
    // Brings the transport into the state; false if that failed.
    std::function<bool(Scene&)> enter;
};

// The listener is opened first because its port becomes the client's remote port. The accepted
// peer is kept in the Scene, so the connection stays up until the test closes it.
bool StartClientWithPeer(Scene& scene) {
    scene.listener = OpenListener();
    scene.Configure(ProtocolTcpClient, BoundPort(scene.listener.Get()));
    if (scene.transport.Start() != 1) return false;
    scene.peer = AcceptWithin(scene.listener.Get());
    return scene.peer.IsOpen();
}

// The remote port is 0 because a server is not given a peer to connect to.
bool StartServer(Scene& scene) {
    scene.Configure(ProtocolTcpServer, 0);
    return scene.transport.Start() == 1;
}

const StopCase kStopCases[] = {
    {"UdpWaitingInReceive",
     [](Scene& scene) {
         // The UDP target supplies the remote port and is also the sender of the one datagram that
         // proves the receive loop runs.
         SocketDescriptor target = OpenUdp();
         scene.Configure(ProtocolUdp, BoundPort(target.Get()));
         if (scene.transport.Start() != 1) return false;
         // One datagram through shows the loop is running.
         SendDatagramTo(target.Get(), "127.0.0.1", scene.transport.GetLocalPort(), Bytes("x"));
         return scene.recorder.WaitForBytes(1);
     }},
    {"ClientWaitingInReceive",
     [](Scene& scene) {
         return StartClientWithPeer(scene) && SendAll(scene.peer.Get(), Bytes("x")) &&
                scene.recorder.WaitForBytes(1);
     }},
    {"ClientPausingBeforeItReconnects",
     [](Scene& scene) {
         // A pause far above the hang bound: only a woken wait ends it.
         scene.transport.SetReconnectDelays({std::chrono::minutes(5), std::chrono::minutes(5)});
         if (!StartClientWithPeer(scene)) return false;
         // Closing the test's end ends the connection. With the five-minute pause, the client then
         // stays in Reconnecting until Stop wakes it.
         scene.peer.Close();
         return WaitUntil(
             [&] { return scene.transport.GetLinkState().phase == LinkPhase::Reconnecting; });
     }},
    {"ServerWaitingInAccept", StartServer},
    {"ServerWaitingInReceive",
     [](Scene& scene) {
         if (!StartServer(scene)) return false;
         // The server shows it has accepted once it reports the peer's bound port as its remote
         // port.
         scene.peer = ConnectTo(scene.transport.GetLocalPort());
         const int32_t port = BoundPort(scene.peer.Get());
         return WaitUntil([&] { return scene.transport.GetRemotePort() == port; });
     }},
    {"NeverStarted", [](Scene&) { return true; }},
    {"StartFailed",
     [](Scene& scene) {
         // A port that is bound but never listens refuses the connect, so Start returns 0, and
         // this row tries Stop after a failed start.
         const SocketDescriptor refusing = OpenRefusingPort();
         scene.Configure(ProtocolTcpClient, BoundPort(refusing.Get()));
         return scene.transport.Start() == 0;
     }},
};

void PrintTo(const StopCase& row, std::ostream* out) { *out << row.name; }

class NetSocketStop : public ::testing::TestWithParam<StopCase> {};

}  // namespace

TEST_P(NetSocketStop, StopReturnsPromptlyTwiceAndClosesEverySocket) {
    Scene scene;
    // The baseline is taken with the transport constructed but idle. After both Stops, and with
    // the test's own sockets closed, any difference is a socket the transport kept.
    const int withIdleTransport = CountOpenDescriptors();
    ASSERT_TRUE(GetParam().enter(scene));
    ExpectReturnsWithin("Stop", [&] { scene.transport.Stop(); });
    // A second Stop on a transport that is already stopped must also return within the bound.
    ExpectReturnsWithin("a second Stop", [&] { scene.transport.Stop(); });
    EXPECT_EQ(scene.transport.SendBytes(Bytes("after stop")), 0);
    scene.peer.Close();
    scene.listener.Close();
    EXPECT_EQ(CountOpenDescriptors(), withIdleTransport);
}

INSTANTIATE_TEST_SUITE_P(States, NetSocketStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& row) { return std::string(row.param.name); });

namespace {

// One Start that must fail: the endpoints given, whether the local port is already held by another
// socket, and a piece of text the error must contain.
struct StartFailure {
    const char* name;
    int32_t protocol;
    const char* localAddress;
    const char* remoteAddress;
    bool localPortBusy;
    // What the reason must name.
    const char* reason;
};

// Address errors name the text given, in quotes. Bind and connect errors name the errno. An
// unknown protocol names its code.
const StartFailure kStartFailures[] = {
    {"UdpLocalAddressNotDotted", ProtocolUdp, "1.2.3", "127.0.0.1", false, "\"1.2.3\""},
    {"UdpRemoteAddressEmpty", ProtocolUdp, "127.0.0.1", "", false, "remote address \"\""},
    {"UdpLocalPortInUse", ProtocolUdp, "127.0.0.1", "127.0.0.1", true, "EADDRINUSE"},
    {"ClientRemoteAddressNotDotted", ProtocolTcpClient, "", "localhost", false, "\"localhost\""},
    {"ClientLocalAddressOutOfRange", ProtocolTcpClient, "256.0.0.1", "127.0.0.1", false,
     "\"256.0.0.1\""},
    {"ClientLocalPortInUse", ProtocolTcpClient, "127.0.0.1", "127.0.0.1", true, "EADDRINUSE"},
    {"ClientTowardsAClosedPort", ProtocolTcpClient, "127.0.0.1", "127.0.0.1", false,
     "ECONNREFUSED"},
    // Only a bind is tried: nothing leaves the machine.
    {"ServerLocalAddressNotOfThisMachine", ProtocolTcpServer, "192.0.2.1", "", false,
     "EADDRNOTAVAIL"},
    {"ServerLocalPortInUse", ProtocolTcpServer, "127.0.0.1", "", true, "EADDRINUSE"},
    {"UnknownProtocol", 9, "127.0.0.1", "127.0.0.1", false, "unknown protocol code 9"},
};

void PrintTo(const StartFailure& row, std::ostream* out) { *out << row.name; }

class NetSocketStartFailure : public ::testing::TestWithParam<StartFailure> {};

}  // namespace

TEST_P(NetSocketStartFailure, StartReturnsZeroSaysWhyAndLeavesNoSocketOpen) {
    const StartFailure& failure = GetParam();
    // Busy: a bound socket of the same type without SO_REUSEADDR, or a
    // listening one, which no second bind may share.
    SocketDescriptor busy = failure.protocol == ProtocolUdp ? OpenUdp() : OpenListener();
    // Port 0 lets the system choose, so only the rows marked busy collide with the socket above.
    const int32_t localPort = failure.localPortBusy ? BoundPort(busy.Get()) : 0;
    const SocketDescriptor refusing = OpenRefusingPort();
    const int32_t remotePort = BoundPort(refusing.Get());  // nothing listens there

    CNetSocket transport;
    transport.SetProtocol(failure.protocol);
    transport.SetLocalEndpoint(failure.localAddress, localPort);
    transport.SetRemoteEndpoint(failure.remoteAddress, remotePort);
    // The count is taken after the test's own busy and refusing sockets are open, so only sockets
    // that the failed Start leaves behind can change it.
    const int before = CountOpenDescriptors();
    EXPECT_EQ(transport.Start(), 0);
    EXPECT_NE(transport.GetLastError().find(failure.reason), Text::npos)
        << transport.GetLastError();
    // The reason must fit on one line.
    EXPECT_EQ(transport.GetLastError().find('\n'), Text::npos);
    EXPECT_EQ(transport.m_running.GetFlag(), 0);
    EXPECT_EQ(CountOpenDescriptors(), before);
    EXPECT_EQ(transport.SendBytes(Bytes("x")), 0);
    ExpectReturnsWithin("Stop after a failed start", [&] { transport.Stop(); });
}

INSTANTIATE_TEST_SUITE_P(Cases, NetSocketStartFailure, ::testing::ValuesIn(kStartFailures),
                         [](const auto& row) { return std::string(row.param.name); });

namespace {

class NetSocketRepeat : public ::testing::TestWithParam<int32_t> {};

}  // namespace

// Each cycle makes, starts and stops a transport with its own recorder. The descriptor and thread
// counts taken after a first cycle must be back after 200 more.
TEST_P(NetSocketRepeat, TwoHundredStartsAndStopsLeaveNoDescriptorAndNoThread) {
    const int32_t protocol = GetParam();
    SocketDescriptor listener = OpenListener();
    SocketDescriptor target = OpenUdp();
    // The UDP transport sends to the UDP target and the client connects to the listener. For the
    // server, the port is only set.
    const int32_t remotePort = BoundPort(protocol == ProtocolUdp ? target.Get() : listener.Get());
    auto cycle = [&] {
        BlockRecorder recorder;
        CNetSocket transport;
        transport.m_owner = &recorder;
        transport.SetProtocol(protocol);
        transport.SetLocalEndpoint("127.0.0.1", 0);
        transport.SetRemoteEndpoint("127.0.0.1", remotePort);
        if (transport.Start() != 1) return false;
        transport.Stop();
        // The client's connection waits in the test listener's backlog.
        if (protocol == ProtocolTcpClient) AcceptWithin(listener.Get());
        return true;
    };
    ::testing::internal::CaptureStdout();  // two lines per transport
    ASSERT_TRUE(cycle());                  // first use: lazily made runtime state settles
    const int descriptors = CountOpenDescriptors();
    const int threads = CountThreads();
    int started = 0;
    // Failed cycles are counted rather than asserted, so the loop still runs all 200 and the leak
    // checks below still see the result.
    for (int i = 0; i < 200; ++i) started += cycle() ? 1 : 0;
    const int descriptorsAfter = CountOpenDescriptors();
    // A joined thread can still be listed for a moment: the kernel wakes the
    // joiner before it has released the task.
    const bool threadsBack = WaitUntil([&] { return CountThreads() == threads; }, 2s);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, 200);
    EXPECT_EQ(descriptorsAfter, descriptors);
    EXPECT_TRUE(threadsBack) << CountThreads() << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(Protocols, NetSocketRepeat,
                         ::testing::Values(ProtocolUdp, ProtocolTcpClient, ProtocolTcpServer),
                         [](const auto& row) { return ProtocolRowName(row.param); });

TEST(NetSocketLifecycle, ListeningPortAndFixedClientPortCanBeBoundAgainRightAfterStop) {
    // Each side closes first in turn, which leaves its port in TIME_WAIT for
    // the next round: the client's after round 0, the server's after round 1.
    // Round 0 lets the system pick both ports; the later rounds ask for them.
    int32_t serverPort = 0;
    int32_t clientPort = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        BlockRecorder serverRecorder;
        CNetSocket server;
        server.m_owner = &serverRecorder;
        server.SetProtocol(ProtocolTcpServer);
        server.SetLocalEndpoint("127.0.0.1", serverPort);
        ASSERT_EQ(server.Start(), 1) << server.GetLastError();
        // Round 0 records the ports the system picked. Later rounds ask for exactly these, so a
        // Start of 0 there means a stopped socket still held its port.
        if (round == 0) serverPort = server.GetLocalPort();
        ASSERT_NE(serverPort, 0);

        BlockRecorder clientRecorder;
        CNetSocket client;
        client.m_owner = &clientRecorder;
        client.SetProtocol(ProtocolTcpClient);
        client.SetLocalEndpoint("127.0.0.1", clientPort);
        client.SetRemoteEndpoint("127.0.0.1", serverPort);
        ASSERT_EQ(client.Start(), 1) << client.GetLastError();
        if (round == 0) clientPort = client.GetLocalPort();
        ASSERT_NE(clientPort, 0);
        ASSERT_NE(serverPort, clientPort);
        ASSERT_EQ(client.SendBytes(Bytes("ping")), 1);
        ASSERT_TRUE(serverRecorder.WaitForBytes(4));
        EXPECT_EQ(server.GetRemotePort(), clientPort);
        // Even rounds stop the client first and odd rounds stop the server first, which is how
        // each side's port ends up in TIME_WAIT in turn.
        if (round % 2 == 0) {
            client.Stop();
            server.Stop();
        } else {
            server.Stop();
            client.Stop();
        }
    }
}

namespace {

// Thread creation throws the error std::thread raises when the system cannot make a thread, so
// Start fails only after its sockets were already made.
class ThreadlessSocket : public CNetSocket {
protected:
    std::thread CreateReceiveThread() override {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
    }
};

class NetSocketThreadFailure : public ::testing::TestWithParam<int32_t> {};

}  // namespace

TEST_P(NetSocketThreadFailure, StartReturnsZeroAndFreesThePort) {
    const int32_t protocol = GetParam();
    SocketDescriptor listener = OpenListener();  // the client's server
    {
        ThreadlessSocket transport;
        // The count is taken with the listener open and the transport constructed, so it changes
        // only by sockets the failed Start leaves open.
        const int before = CountOpenDescriptors();
        transport.SetProtocol(protocol);
        transport.SetLocalEndpoint("127.0.0.1", 0);
        transport.SetRemoteEndpoint("127.0.0.1", BoundPort(listener.Get()));
        EXPECT_EQ(transport.Start(), 0);
        EXPECT_NE(transport.GetLastError().find("receive thread"), Text::npos)
            << transport.GetLastError();
        EXPECT_NE(transport.GetLastError().find("EAGAIN"), Text::npos) << transport.GetLastError();
        EXPECT_EQ(transport.m_running.GetFlag(), 0);
        EXPECT_EQ(transport.SendBytes(Bytes("x")), 0);
        EXPECT_EQ(CountOpenDescriptors(), before);
        // For a client, the connect itself had succeeded, so its connection sits in the listener's
        // backlog and is taken out before the next transport connects.
        if (protocol == ProtocolTcpClient)
            AcceptWithin(listener.Get());  // the half-made connection
        transport.Stop();
    }
    // A fresh transport can take a port at once after the failure.
    CNetSocket next;
    next.SetProtocol(protocol);
    next.SetLocalEndpoint("127.0.0.1", 0);
    next.SetRemoteEndpoint("127.0.0.1", BoundPort(listener.Get()));
    EXPECT_EQ(next.Start(), 1) << next.GetLastError();
    next.Stop();
}

INSTANTIATE_TEST_SUITE_P(Protocols, NetSocketThreadFailure,
                         ::testing::Values(ProtocolUdp, ProtocolTcpClient, ProtocolTcpServer),
                         [](const auto& row) { return ProtocolRowName(row.param); });

namespace {

// A listener whose accept queue is full drops further handshakes, so the
// next connection attempt is never answered, as with a host that is off.
void ExpectClientGivesUpOnASilentServer(const PeerTimers& timers) {
    // The silent listener leaves the connect unanswered, so only the transport's connect bound can
    // end Start.
    SilentListener listener;
    ASSERT_NE(listener.Port(), 0);

    CNetSocket transport;
    transport.SetProtocol(ProtocolTcpClient);
    transport.SetPeerTimers(timers);
    transport.SetLocalEndpoint("127.0.0.1", 0);
    transport.SetRemoteEndpoint("127.0.0.1", listener.Port());
    int32_t started = -1;
    // The allowed time is the connect bound plus 40 s of margin. Start must come back with 0 and
    // name ETIMEDOUT.
    ExpectReturnsWithin(
        "Start towards a silent server", [&] { started = transport.Start(); },
        timers.connectBound + std::chrono::seconds(40));
    EXPECT_EQ(started, 0);
    EXPECT_NE(transport.GetLastError().find("ETIMEDOUT"), Text::npos) << transport.GetLastError();
}

}  // namespace

// A 200 ms bound keeps this row quick, well below the 40 s margin.
TEST(NetSocketLifecycle, ClientConnectThatIsNeverAnsweredGivesUpAtItsBound) {
    PeerTimers timers;
    timers.connectBound = std::chrono::milliseconds(200);
    ExpectClientGivesUpOnASilentServer(timers);
}

// The bound in use, waited out in real time (ctest label "slow").
TEST(SlowNetSocketLifecycle, ClientConnectThatIsNeverAnsweredGivesUpAtTheRealBound) {
    // Default PeerTimers carry the connect bound in use, which is waited out in full.
    ExpectClientGivesUpOnASilentServer(PeerTimers{});
}

// The TCP client when its connection ends: it connects again from the same
// local port, with pauses that grow, until it is stopped; nothing sent while
// it is down reaches the next connection. And the first connect made in the
// background, for callers that must not wait.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "NetTestSupport.h"
#include "ProcessCpuTime.h"
#include "ReturnsWithin.h"
#include "SilentListener.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::ExpectReturnsWithin;
using velmaro::test::ProcessCpuTime;

namespace {

// Short enough that a row does not wait seconds, long enough that the down
// window can be seen from the test.
const ReconnectDelays kQuickRetry{std::chrono::milliseconds(100), std::chrono::milliseconds(400)};
// A pause far above the hang bound: only a woken wait ends it in time.
const ReconnectDelays kLongPause{std::chrono::minutes(5), std::chrono::minutes(5)};

// Records the blocks and every phase the transport reports.
class PhaseRecorder : public BlockRecorder {
public:
    void OnLinkStateChanged(const NetLinkState& state) override {
        std::lock_guard hold(m_lock);
        m_phases.push_back(state.phase);
    }
    std::vector<LinkPhase> Phases() const {
        std::lock_guard hold(m_lock);
        return m_phases;
    }

private:
    mutable std::mutex m_lock;
    std::vector<LinkPhase> m_phases;
};

// How the server side goes away.
enum class ServerEnd {
    Close,    // the connection is closed (FIN); the listener stays
    Reset,    // the connection is reset (RST); the listener stays
    Restart,  // connection and listener go; the port is refused for a while, then served again
};

const char* ServerEndName(ServerEnd end) {
    switch (end) {
        case ServerEnd::Close:
            return "Close";
        case ServerEnd::Reset:
            return "Reset";
        default:
            return "Restart";
    }
}

class NetSocketReconnect : public ::testing::TestWithParam<ServerEnd> {};

}  // namespace

TEST_P(NetSocketReconnect, ClientConnectsAgainFromTheSamePortAndRelaysOnlyWhatCameAfter) {
    PhaseRecorder recorder;
    CNetSocket client;
    client.m_owner = &recorder;
    client.SetReconnectDelays(kQuickRetry);
    SocketDescriptor listener = OpenListenerOnPort(0);
    const int32_t serverPort = BoundPort(listener.Get());
    const int descriptorsBefore = CountOpenDescriptors();
    client.SetProtocol(ProtocolTcpClient);
    client.SetLocalEndpoint("127.0.0.1", 0);
    client.SetRemoteEndpoint("127.0.0.1", serverPort);
    ASSERT_EQ(client.Start(), 1);
    EXPECT_EQ(client.GetLinkState().phase, LinkPhase::Connected);
    const int32_t localPort = client.GetLocalPort();
    SocketDescriptor peer = AcceptWithin(listener.Get());
    ASSERT_TRUE(peer.IsOpen());
    ASSERT_EQ(client.SendBytes(Bytes("first")), 1);
    EXPECT_EQ(ReadUpTo(peer.Get(), 5), Bytes("first"));

    if (GetParam() == ServerEnd::Reset) {
        const linger abortive{1, 0};
        setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    SocketDescriptor held;
    if (GetParam() == ServerEnd::Restart) {
        listener.Close();
        held = HoldPort(serverPort);
        ASSERT_TRUE(held.IsOpen());
    }
    peer.Close();

    // Down: sends are refused (nothing is kept for a later connection), and
    // the state says when the next connect comes.
    ASSERT_TRUE(WaitUntil([&] { return client.GetLinkState().phase != LinkPhase::Connected; }));
    EXPECT_TRUE(WaitUntil([&] { return client.SendBytes(Bytes("lost")) == 0; }));
    if (GetParam() == ServerEnd::Restart) {
        // Let several connects be refused before the server is back.
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<LinkPhase> phases = recorder.Phases();
            return std::count(phases.begin(), phases.end(), LinkPhase::Reconnecting) >= 3;
        }));
        EXPECT_EQ(client.SendBytes(Bytes("lost too")), 0);
        held.Close();
        listener = OpenListenerOnPort(serverPort);
        ASSERT_TRUE(listener.IsOpen());
    }

    peer = AcceptWithin(listener.Get());
    ASSERT_TRUE(peer.IsOpen());
    EXPECT_EQ(PeerPortOf(peer.Get()), localPort);
    ASSERT_TRUE(WaitUntil([&] { return client.GetLinkState().phase == LinkPhase::Connected; }));
    EXPECT_EQ(client.GetLocalPort(), localPort);
    ASSERT_EQ(client.SendBytes(Bytes("second")), 1);
    EXPECT_EQ(ReadUpTo(peer.Get(), 6), Bytes("second"));
    ASSERT_TRUE(SendAll(peer.Get(), Bytes("back")));
    ASSERT_TRUE(recorder.WaitForBytes(4));
    EXPECT_EQ(recorder.Joined(), Bytes("back"));
    // Recorded once send returned, which may be after the peer read it.
    EXPECT_TRUE(WaitUntil([&] { return recorder.Sent().size() >= 11; }));
    EXPECT_EQ(recorder.Sent(), Bytes("firstsecond"));

    const std::vector<LinkPhase> phases = recorder.Phases();
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), LinkPhase::Reconnecting);
    EXPECT_EQ(phases[phases.size() - 2], LinkPhase::Connecting);
    EXPECT_EQ(phases.back(), LinkPhase::Connected);

    client.Stop();
    EXPECT_EQ(client.GetLinkState().phase, LinkPhase::Stopped);
    // Nothing sent while down arrives after the stop either.
    EXPECT_TRUE(ReadUpTo(peer.Get(), 1).empty());
    // Every socket of the ended connections and of the refused connects was given back.
    peer.Close();
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(ServerEnds, NetSocketReconnect,
                         ::testing::Values(ServerEnd::Close, ServerEnd::Reset, ServerEnd::Restart),
                         [](const auto& row) { return std::string(ServerEndName(row.param)); });

TEST(NetSocketReconnectWait, PauseCostsNoCpuSaysWhenItEndsAndStopEndsItAtOnce) {
    PhaseRecorder recorder;
    CNetSocket client;
    client.m_owner = &recorder;
    client.SetReconnectDelays(kLongPause);
    SocketDescriptor listener = OpenListener();
    client.SetProtocol(ProtocolTcpClient);
    client.SetLocalEndpoint("127.0.0.1", 0);
    client.SetRemoteEndpoint("127.0.0.1", BoundPort(listener.Get()));
    ASSERT_EQ(client.Start(), 1);
    SocketDescriptor peer = AcceptWithin(listener.Get());
    ASSERT_TRUE(peer.IsOpen());
    peer.Close();
    ASSERT_TRUE(WaitUntil([&] { return client.GetLinkState().phase == LinkPhase::Reconnecting; }));
    const NetLinkState state = client.GetLinkState();
    const auto now = std::chrono::steady_clock::now();
    // Five minutes, less up to a fifth of jitter.
    EXPECT_GE(SecondsUntilRetry(state, now), 239);
    EXPECT_LE(SecondsUntilRetry(state, now), 300);
    EXPECT_EQ(SecondsUntilRetry(state, state.retryAt), 0);

    const auto cpuBefore = ProcessCpuTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LT(ProcessCpuTime() - cpuBefore, std::chrono::milliseconds(200));

    ExpectReturnsWithin("Stop during the pause before a reconnect", [&] { client.Stop(); });
    EXPECT_EQ(client.GetLinkState().phase, LinkPhase::Stopped);
}

TEST(NetSocketBackgroundConnect, StartReturnsAtOnceAndTheStateTellsHowTheConnectWent) {
    // A connect that is answered.
    {
        PhaseRecorder recorder;
        CNetSocket client;
        client.m_owner = &recorder;
        client.SetConnectInBackground(true);
        SocketDescriptor listener = OpenListener();
        client.SetProtocol(ProtocolTcpClient);
        client.SetLocalEndpoint("127.0.0.1", 0);
        client.SetRemoteEndpoint("127.0.0.1", BoundPort(listener.Get()));
        ASSERT_EQ(client.Start(), 1);
        SocketDescriptor peer = AcceptWithin(listener.Get());
        ASSERT_TRUE(peer.IsOpen());
        ASSERT_TRUE(WaitUntil([&] { return client.GetLinkState().phase == LinkPhase::Connected; }));
        EXPECT_EQ(PeerPortOf(peer.Get()), client.GetLocalPort());
        ASSERT_EQ(client.SendBytes(Bytes("hello")), 1);
        EXPECT_EQ(ReadUpTo(peer.Get(), 5), Bytes("hello"));
        client.Stop();
    }
    // A connect that is refused: Failed, naming the endpoint, and never retried.
    {
        PhaseRecorder recorder;
        CNetSocket client;
        client.m_owner = &recorder;
        client.SetConnectInBackground(true);
        client.SetReconnectDelays(kQuickRetry);
        // Bound and never listening: a connect to it is refused.
        SocketDescriptor refusing = OpenRefusingPort();
        const int32_t port = BoundPort(refusing.Get());
        client.SetProtocol(ProtocolTcpClient);
        client.SetLocalEndpoint("127.0.0.1", 0);
        client.SetRemoteEndpoint("127.0.0.1", port);
        ASSERT_EQ(client.Start(), 1);
        ASSERT_TRUE(WaitUntil([&] { return client.GetLinkState().phase == LinkPhase::Failed; }));
        const Text failure = client.GetLinkState().failure;
        EXPECT_NE(failure.find("127.0.0.1:" + std::to_string(port)), Text::npos) << failure;
        EXPECT_NE(failure.find("ECONNREFUSED"), Text::npos) << failure;
        EXPECT_EQ(client.SendBytes(Bytes("x")), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(recorder.Phases(), std::vector<LinkPhase>{LinkPhase::Failed});
        client.Stop();
    }
}

TEST(NetSocketBackgroundConnect, StopEndsAConnectThatIsNeverAnswered) {
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    ASSERT_TRUE(silent.IgnoresConnects());
    CNetSocket client;
    client.SetConnectInBackground(true);
    client.SetProtocol(ProtocolTcpClient);
    client.SetLocalEndpoint("127.0.0.1", 0);
    client.SetRemoteEndpoint("127.0.0.1", silent.Port());
    ExpectReturnsWithin("Start with the connect in the background",
                        [&] { ASSERT_EQ(client.Start(), 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client.GetLinkState().phase, LinkPhase::Connecting);
    EXPECT_EQ(client.SendBytes(Bytes("x")), 0);
    // The connect would wait 21 s, above the hang bound.
    ExpectReturnsWithin("Stop during a connect", [&] { client.Stop(); });
    EXPECT_EQ(client.GetLinkState().phase, LinkPhase::Stopped);
}

// What the peer that stopped reading does once the client has ended its
// connection: the old connection must be over before a new one can leave
// from the same local port.
enum class SlowPeerThen {
    ReadsToTheEnd,  // wakes up, takes what the kernel still held, sees the end
    Restarts,       // closes without reading (its unread data turns that into a reset)
};

class NetSocketReconnectAfterSlowPeer : public ::testing::TestWithParam<SlowPeerThen> {};

TEST_P(NetSocketReconnectAfterSlowPeer, ClientThatEndedAPeerThatStoppedReadingConnectsAgain) {
    // The transport itself ends a connection whose peer takes nothing (a
    // small hold and stall bound stand in for the real 4 MiB and 2 s); the
    // client then connects again as after any other end.
    RecordingNotifier messages;
    PhaseRecorder recorder;
    CNetSocket client;
    client.m_owner = &recorder;
    client.SetReconnectDelays(kQuickRetry);
    SendLimits limits;
    limits.holdBytes = 256 * 1024;
    limits.stallBound = std::chrono::milliseconds(300);
    client.SetSendLimits(limits);
    // A small window on the peer's side, set before it accepts.
    SocketDescriptor listener = OpenListenerOnPort(0);
    constexpr int kSmallWindow = 4096;
    setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &kSmallWindow, sizeof kSmallWindow);
    client.SetProtocol(ProtocolTcpClient);
    client.SetLocalEndpoint("127.0.0.1", 0);
    client.SetRemoteEndpoint("127.0.0.1", BoundPort(listener.Get()));
    ASSERT_EQ(client.Start(), 1);
    const int32_t localPort = client.GetLocalPort();
    SocketDescriptor stalled = AcceptWithin(listener.Get());
    ASSERT_TRUE(stalled.IsOpen());

    // Flood a peer that never reads until the transport gives it up.
    const ByteArray piece = RandomBytes(64 * 1024, 3);
    const auto giveUp = std::chrono::steady_clock::now() + kHangBound;
    while (messages.Messages().empty() && std::chrono::steady_clock::now() < giveUp) {
        client.SendBytes(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(messages.Messages().size(), 1u) << "the stalled peer was never given up";
    if (GetParam() == SlowPeerThen::ReadsToTheEnd) {
        // What it gets ends cleanly after what the transport said it sent.
        EXPECT_EQ(ReadUpTo(stalled.Get(), 64u << 20).size(), recorder.Sent().size());
    }
    stalled.Close();

    SocketDescriptor peer = AcceptWithin(listener.Get());
    ASSERT_TRUE(peer.IsOpen()) << "no new connection after the slow peer was ended";
    EXPECT_EQ(PeerPortOf(peer.Get()), localPort);
    ASSERT_TRUE(WaitUntil([&] { return client.GetLinkState().phase == LinkPhase::Connected; }));
    // The new connection starts clean: nothing held for the old one follows.
    const size_t sentBefore = recorder.Sent().size();
    ASSERT_EQ(client.SendBytes(Bytes("fresh")), 1);
    EXPECT_EQ(ReadUpTo(peer.Get(), 5), Bytes("fresh"));
    EXPECT_TRUE(NothingQueued(peer.Get()));
    EXPECT_TRUE(WaitUntil([&] { return recorder.Sent().size() == sentBefore + 5; }));
    client.Stop();
}

INSTANTIATE_TEST_SUITE_P(Peers, NetSocketReconnectAfterSlowPeer,
                         ::testing::Values(SlowPeerThen::ReadsToTheEnd, SlowPeerThen::Restarts),
                         [](const auto& row) {
                             return std::string(row.param == SlowPeerThen::ReadsToTheEnd
                                                    ? "ReadsToTheEnd"
                                                    : "Restarts");
                         });

namespace {

// What the server does with each connection the client makes.
enum class ServerTakes {
    ClosesAtOnce,    // accepts and closes: of no use to anyone
    SendsAByte,      // carries data, however briefly
    KeepsItLasting,  // keeps it, silent, past the lasting bound
};

const char* ServerTakesName(ServerTakes takes) {
    switch (takes) {
        case ServerTakes::ClosesAtOnce:
            return "ClosesAtOnce";
        case ServerTakes::SendsAByte:
            return "SendsAByte";
        default:
            return "KeepsItLasting";
    }
}

// Records each pause the client announces before a reconnect.
class PauseRecorder : public BlockRecorder {
public:
    void OnLinkStateChanged(const NetLinkState& state) override {
        if (state.phase != LinkPhase::Reconnecting) return;
        std::lock_guard hold(m_lock);
        m_pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            state.retryAt - std::chrono::steady_clock::now()));
    }
    std::vector<std::chrono::milliseconds> Pauses() const {
        std::lock_guard hold(m_lock);
        return m_pauses;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::chrono::milliseconds> m_pauses;
};

class NetSocketReconnectBackoff : public ::testing::TestWithParam<ServerTakes> {};

}  // namespace

TEST_P(NetSocketReconnectBackoff, PausesStartAgainOnlyAfterAConnectionOfUse) {
    // 100 ms doubling to 1.6 s; a connection is lasting after 300 ms.
    constexpr std::chrono::milliseconds kFirst{100};
    PauseRecorder recorder;
    CNetSocket client;
    client.m_owner = &recorder;
    client.SetReconnectDelays(
        {kFirst, std::chrono::milliseconds(1600), std::chrono::milliseconds(300)});
    SocketDescriptor listener = OpenListenerOnPort(0);
    client.SetProtocol(ProtocolTcpClient);
    client.SetLocalEndpoint("127.0.0.1", 0);
    client.SetRemoteEndpoint("127.0.0.1", BoundPort(listener.Get()));
    ASSERT_EQ(client.Start(), 1);
    constexpr int kConnections = 5;
    for (int at = 0; at < kConnections; ++at) {
        SocketDescriptor peer = AcceptWithin(listener.Get());
        ASSERT_TRUE(peer.IsOpen()) << "connection " << at;
        if (GetParam() == ServerTakes::SendsAByte) {
            ASSERT_TRUE(SendAll(peer.Get(), Bytes("x")));
            ASSERT_TRUE(recorder.WaitForBytes(static_cast<size_t>(at) + 1));
        } else if (GetParam() == ServerTakes::KeepsItLasting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
    }
    client.Stop();
    const std::vector<std::chrono::milliseconds> pauses = recorder.Pauses();
    ASSERT_GE(pauses.size(), static_cast<size_t>(kConnections - 1));
    // Jitter spreads a step by a fifth: a first step stays below 120 ms, the
    // fourth after three doublings is 640 ms or more.
    if (GetParam() == ServerTakes::ClosesAtOnce) {
        EXPECT_GE(pauses[kConnections - 2], 4 * kFirst);
    } else {
        for (const auto pause : pauses) EXPECT_LE(pause, kFirst * 6 / 5);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, NetSocketReconnectBackoff,
                         ::testing::Values(ServerTakes::ClosesAtOnce, ServerTakes::SendsAByte,
                                           ServerTakes::KeepsItLasting),
                         [](const auto& row) { return std::string(ServerTakesName(row.param)); });

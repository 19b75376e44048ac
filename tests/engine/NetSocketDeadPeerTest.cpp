// A TCP peer that vanishes without a close (its end of a veth pair taken
// down, as when a cable is pulled) ends the connection like a close, both
// when the connection is idle and when data sent to it stays unacknowledged.
#include <gtest/gtest.h>

#include "NetNamespacePair.h"
#include "NetTestSupport.h"
#include "ReturnsWithin.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::ExpectReturnsWithin;
using velmaro::test::InNamespace;
using velmaro::test::kFarAddress;
using velmaro::test::kNearAddress;
using velmaro::test::NetNamespacePair;

namespace {

// Keepalive gives an idle connection up after 10 s + 3 probes 5 s apart in
// use, the user timeout one with unacknowledged data after 3 minutes. The
// quick rows shorten both, as far as the kernel allows (keepalive counts in
// whole seconds); the row under the real keepalive timers carries the ctest
// label "slow". The user timeout in use is left to the quick row: its three
// minutes are a setting handed to the kernel as it is. This bound only tells
// a late end from none at all.
constexpr std::chrono::milliseconds kGivenUpWithin = 90s;

enum class Traffic { Idle, Unacknowledged };

struct DeadPeerCase {
    Traffic traffic;
    bool realTimers;
};

std::string CaseName(const DeadPeerCase& row) {
    return std::string(row.traffic == Traffic::Idle ? "Idle" : "Unacknowledged") +
           (row.realTimers ? "UnderTheRealTimers" : "");
}
void PrintTo(const DeadPeerCase& row, std::ostream* out) { *out << CaseName(row); }

class NetSocketDeadPeer : public ::testing::TestWithParam<DeadPeerCase> {
protected:
    void SetUp() override {
        if (!m_namespaces.Usable()) GTEST_SKIP() << m_namespaces.Problem();
    }

    // The timers of the row: those in use, or the shortest the kernel takes.
    void SetTimers(CNetSocket& transport) {
        if (GetParam().realTimers) return;
        SendLimits limits;
        limits.unacknowledgedTimeout = 500ms;
        transport.SetSendLimits(limits);
        PeerTimers timers;
        timers.keepAlive = KeepAlive{1s, 1s, 1};
        transport.SetPeerTimers(timers);
    }

    // With the far end down, the transport's send only reaches its own buffer.
    void AfterTheFarEndWentDown(CNetSocket& transport) {
        if (GetParam().traffic == Traffic::Unacknowledged) {
            EXPECT_EQ(transport.SendBytes(Bytes("never acknowledged")), 1);
        }
    }

    NetNamespacePair m_namespaces;
};

}  // namespace

TEST_P(NetSocketDeadPeer, ClientEndsTheConnectionAndRefusesSends) {
    SocketDescriptor listener;
    {
        InNamespace far(m_namespaces.Far());
        ASSERT_TRUE(far.Entered());
        listener = OpenListenerAt(kFarAddress);
    }
    ASSERT_TRUE(listener.IsOpen());
    BlockRecorder recorder;
    CNetSocket client;
    client.m_owner = &recorder;
    client.SetProtocol(ProtocolTcpClient);
    SetTimers(client);
    // Not yet trying to connect again: the descriptors stay as they are.
    client.SetReconnectDelays({std::chrono::minutes(5), std::chrono::minutes(5)});
    client.SetLocalEndpoint(kNearAddress, 0);
    client.SetRemoteEndpoint(kFarAddress, BoundPort(listener.Get()));
    {
        InNamespace near(m_namespaces.Near());
        ASSERT_TRUE(near.Entered());
        ASSERT_EQ(client.Start(), 1) << client.GetLastError();
    }
    SocketDescriptor peer = AcceptWithin(listener.Get());
    ASSERT_TRUE(peer.IsOpen());
    ASSERT_TRUE(SendAll(peer.Get(), Bytes("alive")));
    ASSERT_TRUE(recorder.WaitForBytes(5));
    ASSERT_EQ(client.SendBytes(Bytes("ack")), 1);
    ASSERT_EQ(ReadUpTo(peer.Get(), 3), Bytes("ack"));

    const int withConnection = CountOpenDescriptors();
    ASSERT_TRUE(m_namespaces.TakeFarEndDown());
    AfterTheFarEndWentDown(client);
    // The transport closes its connection as after a close by the peer...
    EXPECT_TRUE(
        WaitUntil([&] { return CountOpenDescriptors() == withConnection - 1; }, kGivenUpWithin));
    // ...and from then on refuses sends instead of queueing them for no one.
    EXPECT_EQ(client.SendBytes(Bytes("after")), 0);
    EXPECT_EQ(recorder.Joined(), Bytes("alive"));
    ExpectReturnsWithin("Stop after the peer vanished", [&] { client.Stop(); });
}

TEST_P(NetSocketDeadPeer, ServerEndsTheConnectionAndServesTheNextClient) {
    BlockRecorder recorder;
    CNetSocket server;
    server.m_owner = &recorder;
    server.SetProtocol(ProtocolTcpServer);
    SetTimers(server);
    server.SetLocalEndpoint(kNearAddress, 0);
    SocketDescriptor next;
    {
        InNamespace near(m_namespaces.Near());
        ASSERT_TRUE(near.Entered());
        ASSERT_EQ(server.Start(), 1) << server.GetLastError();
    }
    SocketDescriptor vanishing;
    {
        InNamespace far(m_namespaces.Far());
        ASSERT_TRUE(far.Entered());
        vanishing = ConnectFrom(kFarAddress, kNearAddress, server.GetLocalPort());
    }
    ASSERT_TRUE(vanishing.IsOpen());
    const int32_t vanishingPort = BoundPort(vanishing.Get());
    ASSERT_TRUE(WaitUntil([&] { return server.GetRemotePort() == vanishingPort; }));
    ASSERT_EQ(server.SendBytes(Bytes("ack")), 1);
    ASSERT_EQ(ReadUpTo(vanishing.Get(), 3), Bytes("ack"));
    {
        // The next client waits in the backlog behind the one that will vanish.
        InNamespace near(m_namespaces.Near());
        ASSERT_TRUE(near.Entered());
        next = ConnectFrom(kNearAddress, kNearAddress, server.GetLocalPort());
    }
    ASSERT_TRUE(next.IsOpen());
    ASSERT_TRUE(SendAll(next.Get(), Bytes("next")));

    ASSERT_TRUE(m_namespaces.TakeFarEndDown());
    AfterTheFarEndWentDown(server);
    // Without an end to the dead connection the server would stay busy for ever.
    EXPECT_TRUE(recorder.WaitForBytes(4, kGivenUpWithin));
    EXPECT_EQ(recorder.Joined(), Bytes("next"));
    EXPECT_EQ(server.GetRemotePort(), BoundPort(next.Get()));
    EXPECT_EQ(server.SendBytes(Bytes("served")), 1);
    EXPECT_EQ(ReadUpTo(next.Get(), 6), Bytes("served"));
    ExpectReturnsWithin("Stop after the peer vanished", [&] { server.Stop(); });
}

INSTANTIATE_TEST_SUITE_P(Traffic, NetSocketDeadPeer,
                         ::testing::Values(DeadPeerCase{Traffic::Idle, false},
                                           DeadPeerCase{Traffic::Unacknowledged, false}),
                         [](const auto& row) { return CaseName(row.param); });
INSTANTIATE_TEST_SUITE_P(Slow, NetSocketDeadPeer,
                         ::testing::Values(DeadPeerCase{Traffic::Idle, true}),
                         [](const auto& row) { return CaseName(row.param); });

// A TCP peer that vanishes without a close (its end of a veth pair taken
// down, as when a cable is pulled) ends the connection like a close, both
// when the connection is idle and when data sent to it stays unacknowledged.
#include <gtest/gtest.h>

#include "NetNamespacePair.h"
#include "NetTestSupport.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::InNamespace;
using velmaro::test::kFarAddress;
using velmaro::test::kNearAddress;
using velmaro::test::NetNamespacePair;

namespace {

// Keepalive gives an idle connection up after 10 s + 3 probes 5 s apart, the
// user timeout one with unacknowledged data after kUnacknowledged (3 minutes
// in use, shortened here so the row need not wait that long): this bound
// only tells a late end from none at all.
constexpr std::chrono::milliseconds kGivenUpWithin = 90s;
constexpr std::chrono::milliseconds kUnacknowledged = 20s;

SendLimits ShortUnacknowledgedTimeout() {
    SendLimits limits;
    limits.unacknowledgedTimeout = kUnacknowledged;
    return limits;
}

enum class Traffic { Idle, Unacknowledged };

const char* TrafficName(Traffic traffic) {
    return traffic == Traffic::Idle ? "Idle" : "Unacknowledged";
}
void PrintTo(Traffic traffic, std::ostream* out) { *out << TrafficName(traffic); }

class NetSocketDeadPeer : public ::testing::TestWithParam<Traffic> {
protected:
    void SetUp() override {
        if (!m_namespaces.Usable()) GTEST_SKIP() << m_namespaces.Problem();
    }

    // With the far end down, the transport's send only reaches its own buffer.
    void AfterTheFarEndWentDown(CNetSocket& transport) {
        if (GetParam() == Traffic::Unacknowledged) {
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
    client.SetSendLimits(ShortUnacknowledgedTimeout());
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
    server.SetSendLimits(ShortUnacknowledgedTimeout());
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
                         ::testing::Values(Traffic::Idle, Traffic::Unacknowledged),
                         [](const auto& row) { return std::string(TrafficName(row.param)); });

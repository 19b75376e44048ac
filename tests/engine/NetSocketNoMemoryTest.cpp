// A receive thread that gets no buffer tells the user and ends; the transport
// stays started and can still send and be stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "NetTestSupport.h"
#include "ReturnsWithin.h"
#include "support/Notifier.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::ExpectReturnsWithin;

namespace {

// Armed by the test: the next receive buffer the transport asks for is refused.
std::atomic<bool> g_refuseReceiveBuffer{false};

}  // namespace

// The program-wide replacement the language allows for this form of new; it
// forwards to the ordinary one (the sanitizers' when they are on) unless armed.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (size == static_cast<std::size_t>(CNetSocket::kReceiveBufferSize) &&
        g_refuseReceiveBuffer.exchange(false)) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

TEST(NetSocketNoMemory, WithoutAReceiveBufferTheUserIsToldAndTheLinkStaysStarted) {
    RecordingNotifier notifier;
    g_refuseReceiveBuffer = true;
    UdpLink link;
    EXPECT_TRUE(link.Start());
    EXPECT_TRUE(WaitUntil([&] { return !notifier.Messages().empty(); }));
    EXPECT_EQ(notifier.Messages(), std::vector<Text>{"内存不足"});
    EXPECT_FALSE(g_refuseReceiveBuffer.load());
    EXPECT_EQ(link.transport.m_running.GetFlag(), 1);
    EXPECT_EQ(link.transport.SendBytes(Bytes("still sends")), 1);
    EXPECT_EQ(ReceiveDatagram(link.target.Get()), Bytes("still sends"));
    ExpectReturnsWithin("Stop after the thread ended", [&] { link.transport.Stop(); });
    InstallNotifier(nullptr);
}

// The document's packing of the serial receive buffer on a pseudo-terminal
// paced like a 9600-baud line, over UDP and TCP on loopback: frames leave
// whole under the idle gap and under a fixed tick, and a stream without
// pauses still leaves in pieces of the longest hold.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "DocumentLink.h"
#include "NetTestSupport.h"
#include "PacedLine.h"
#include "PseudoTerminal.h"
#include "bridge/VelmaroDoc.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::CharacterTimeAt;
using velmaro::test::OpenUdpLinkTo;
using velmaro::test::PseudoTerminal;
using velmaro::test::WaitUntil;
using velmaro::test::WritePaced;

namespace {

enum class Link { Udp, Tcp };

struct PackingCase {
    const char* name;
    Link link;
    PackingMode mode;
};
void PrintTo(const PackingCase& row, std::ostream* out) { *out << row.name; }

// What one recv() gives: on loopback a block sent at once is read at once, so
// a frame sent in two pieces shows as two reads.
std::optional<ByteArray> ReceiveOnce(int fd, std::chrono::milliseconds bound) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    ByteArray bytes(65536);
    const ssize_t count = recv(fd, bytes.data(), bytes.size(), 0);
    if (count <= 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(count));
    return bytes;
}

class Packing : public ::testing::TestWithParam<PackingCase> {
protected:
    void SetUp() override {
        doc = std::make_unique<CVelmaroDoc>();
        doc->OnNewDocument();
        doc->m_serialSettings = {pty.SlavePath(), {"9600", "无", "8", "1"}};
    }
    void TearDown() override {
        ticking = false;
        if (ticker.joinable()) ticker.join();
        doc.reset();
    }

    // Opens both sides; returns the test's socket that receives the blocks.
    SocketDescriptor Open(Link link, PackingMode mode) {
        doc->SetPacking(mode);
        EXPECT_EQ(doc->OpenSerialSide(), 1) << doc->m_serial.GetLastOpenError();
        doc->m_netLocalAddress = "127.0.0.1";
        doc->m_netRemoteAddress = "127.0.0.1";
        doc->m_netLocalPort = 0;
        if (link == Link::Udp) {
            SocketDescriptor peer = OpenUdp();
            doc->m_netProtocol = ProtocolUdp;
            doc->m_netRemotePort = static_cast<uint16_t>(BoundPort(peer.Get()));
            EXPECT_EQ(doc->OpenNetworkSide(), 1) << doc->m_net.GetLastOpenError();
            return peer;
        }
        SocketDescriptor listener = OpenListener();
        doc->m_netProtocol = ProtocolTcpClient;
        doc->m_netRemotePort = static_cast<uint16_t>(BoundPort(listener.Get()));
        EXPECT_EQ(doc->OpenNetworkSide(), 1) << doc->m_net.GetLastOpenError();
        return AcceptWithin(listener.Get());
    }
    // The fixed tick, far shorter than a frame, so that without waiting for a
    // quiet line it would cut every frame.
    void StartTicking(std::chrono::milliseconds period) {
        ticking = true;
        ticker = std::thread([this, period] {
            while (ticking) {
                std::this_thread::sleep_for(period);
                doc->OnFlushTick();
            }
        });
    }

    PseudoTerminal pty;
    std::unique_ptr<CVelmaroDoc> doc;
    std::atomic<bool> ticking{false};
    std::thread ticker;
};

}  // namespace

TEST_P(Packing, PacedFramesLeaveWhole) {
    const PackingCase& c = GetParam();
    // A gap of 20 characters (21 ms) rather than 3.5: on a shared machine the
    // writer, or the pseudo-terminal's own hand-over, pauses for a few ms now
    // and then, which a real line would not. A frame whose writer still
    // paused for half the gap is checked for its bytes but not its blocks.
    doc->m_packGapCharacters = 20;
    const auto judged = CharacterTimeAt(9600) * 10;
    SocketDescriptor peer = Open(c.link, c.mode);
    ASSERT_TRUE(peer.IsOpen());
    if (c.mode == PackingMode::FixedTick) StartTicking(std::chrono::milliseconds(5));
    // Frames of RTU sizes, each sent as its request/answer turn comes.
    int frames = 0;
    for (const size_t size : {8u, 25u, 40u, 3u, 64u, 17u, 12u, 30u}) {
        const ByteArray frame = RandomBytes(size, static_cast<uint32_t>(size));
        std::chrono::nanoseconds widest{};
        ASSERT_TRUE(WritePaced(pty.Master(), frame, CharacterTimeAt(9600), &widest));
        std::vector<ByteArray> blocks;
        ByteArray joined;
        for (auto bound = std::chrono::milliseconds(5000);
             joined.size() < frame.size() || !NothingQueued(peer.Get());
             bound = std::chrono::milliseconds(200)) {
            const std::optional<ByteArray> block = ReceiveOnce(peer.Get(), bound);
            if (!block) break;
            blocks.push_back(*block);
            joined.insert(joined.end(), block->begin(), block->end());
        }
        ASSERT_EQ(joined, frame) << size << "-byte frame";
        if (widest >= judged) continue;
        ++frames;
        EXPECT_EQ(blocks.size(), 1u)
            << size << "-byte frame left in pieces, the first of " << blocks[0].size() << " bytes";
    }
    EXPECT_GE(frames, 4) << "the writer kept pausing: too few frames to judge";
}

TEST_P(Packing, StreamWithoutPausesLeavesAtTheLongestHold) {
    const PackingCase& c = GetParam();
    doc->m_packLongestMs = 30;  // about 29 characters at 9600 baud
    SocketDescriptor peer = Open(c.link, c.mode);
    ASSERT_TRUE(peer.IsOpen());
    // A tick that finds the line busy waits at most the longest hold; with a
    // long period the stream would otherwise leave in a few large blocks.
    if (c.mode == PackingMode::FixedTick) StartTicking(std::chrono::milliseconds(5));
    const ByteArray stream = RandomBytes(300, 7);  // about 310 ms
    std::thread writer([&] { WritePaced(pty.Master(), stream, CharacterTimeAt(9600)); });
    ByteArray got;
    size_t blocks = 0, largest = 0;
    while (got.size() < stream.size()) {
        const std::optional<ByteArray> piece = ReceiveOnce(peer.Get(), kHangBound);
        if (!piece) break;
        got.insert(got.end(), piece->begin(), piece->end());
        ++blocks;
        largest = std::max(largest, piece->size());
    }
    writer.join();
    EXPECT_EQ(got, stream);
    // About ten blocks of about 29 bytes; loose bounds for a busy machine.
    EXPECT_GE(blocks, 4u);
    EXPECT_LT(largest, 150u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Packing,
    testing::Values(PackingCase{"UdpIdleGap", Link::Udp, PackingMode::IdleGap},
                    PackingCase{"TcpIdleGap", Link::Tcp, PackingMode::IdleGap},
                    PackingCase{"UdpFixedTick", Link::Udp, PackingMode::FixedTick},
                    PackingCase{"TcpFixedTick", Link::Tcp, PackingMode::FixedTick}),
    [](const testing::TestParamInfo<PackingCase>& row) { return row.param.name; });

namespace {

// Holds the serial watch thread, as a busy machine that does not schedule it
// would: in the block receiver (bytes read, not yet handed on) or in the wait
// between reads (bytes left in the driver). Open until closed.
class WatchGate {
public:
    explicit WatchGate(CVelmaroDoc& doc) : m_doc(doc) {}
    void Close() {
        std::lock_guard hold(m_lock);
        m_closed = true;
    }
    void Open() {
        {
            std::lock_guard hold(m_lock);
            m_closed = false;
        }
        m_opened.notify_all();
    }
    bool Holding() const { return m_holding.load(); }

    static void Block(const uint8_t* data, int32_t length, void* context) {
        auto* gate = static_cast<WatchGate*>(context);
        gate->Pass();
        CVelmaroDoc::OnSerialBlock(data, length, &gate->m_doc);
    }
    static std::chrono::nanoseconds Wait(void* context) {
        auto* gate = static_cast<WatchGate*>(context);
        gate->Pass();
        return CVelmaroDoc::OnSerialWait(&gate->m_doc);
    }

private:
    void Pass() {
        std::unique_lock hold(m_lock);
        m_holding = m_closed;
        m_opened.wait(hold, [this] { return !m_closed; });
        m_holding = false;
    }

    CVelmaroDoc& m_doc;
    std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_closed = false;
    std::atomic<bool> m_holding{false};
};

enum class HeldIn { Driver, Delivery };
struct LateReadCase {
    const char* name;
    HeldIn where;
};
void PrintTo(const LateReadCase& row, std::ostream* out) { *out << row.name; }

class LateWatchThread : public ::testing::TestWithParam<LateReadCase> {};

}  // namespace

// The fixed tick runs on another thread than the reads and judges the line
// quiet from the last read's stamp. When the watch thread is late to read,
// bytes that have arrived look like silence; a tick then must not send the
// half frame that was read before them.
TEST_P(LateWatchThread, TickLeavesAFrameWholeWhileItsRestWaitsUnread) {
    PseudoTerminal pty;
    auto doc = std::make_unique<CVelmaroDoc>();
    WatchGate gate(*doc);
    // Runs first at the end: the gate opens, so that closing never waits on a
    // held watch thread, and the document goes before the gate it calls.
    struct CloseAtEnd {
        WatchGate& gate;
        std::unique_ptr<CVelmaroDoc>& doc;
        ~CloseAtEnd() {
            gate.Open();
            doc.reset();
        }
    } closeAtEnd{gate, doc};
    doc->OnNewDocument();
    doc->m_serialSettings = {pty.SlavePath(), {"9600", "无", "8", "1"}};
    doc->SetPacking(PackingMode::FixedTick);
    ASSERT_EQ(doc->OpenSerialSide(), 1) << doc->m_serial.GetLastOpenError();
    SocketDescriptor peer = OpenUdp();
    ASSERT_EQ(OpenUdpLinkTo(*doc, peer.Get()), 1) << doc->m_net.GetLastOpenError();
    if (GetParam().where == HeldIn::Driver) {
        doc->m_serial.SetWaitReceiver(&WatchGate::Wait, &gate);
    } else {
        doc->m_serial.SetBlockReceiver(&WatchGate::Block, &gate);
    }

    const ByteArray frame{0x11, 0x03, 0x04, 0x00, 0x0a, 0x01, 0x02, 0x7b};
    const ByteArray head(frame.begin(), frame.begin() + 4);
    const ByteArray tail(frame.begin() + 4, frame.end());
    if (GetParam().where == HeldIn::Driver) {
        // The thread reads the head, then stops in its wait: the tail stays
        // in the driver.
        gate.Close();
        ASSERT_TRUE(pty.Write(head));
        ASSERT_TRUE(WaitUntil([&] { return gate.Holding(); }));
        ASSERT_GT(doc->GetSerialBufferFill(), 0);
        ASSERT_TRUE(pty.Write(tail));
    } else {
        // The thread reads the tail and stops before handing it on.
        ASSERT_TRUE(pty.Write(head));
        ASSERT_TRUE(WaitUntil([&] { return doc->GetSerialBufferFill() == 4; }));
        gate.Close();
        ASSERT_TRUE(pty.Write(tail));
        ASSERT_TRUE(WaitUntil([&] { return gate.Holding(); }));
    }
    // Many gaps (3.6 ms at 9600 baud) after the head's stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    doc->OnFlushTick();
    gate.Open();

    const std::optional<ByteArray> first = ReceiveOnce(peer.Get(), kHangBound);
    ASSERT_TRUE(first.has_value()) << "nothing left";
    EXPECT_EQ(*first, frame) << "the tick sent " << first->size() << " bytes of the frame";
}

INSTANTIATE_TEST_SUITE_P(Table, LateWatchThread,
                         testing::Values(LateReadCase{"RestHeldByTheDriver", HeldIn::Driver},
                                         LateReadCase{"RestBeingHandedOn", HeldIn::Delivery}),
                         [](const testing::TestParamInfo<LateReadCase>& row) {
                             return row.param.name;
                         });

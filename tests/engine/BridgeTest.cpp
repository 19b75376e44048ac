// The document between a pseudo-terminal and loopback sockets: both relays,
// their streams and captures, and closing one side while the other's thread
// is blocked in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "DocumentLink.h"
#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "ReturnsWithin.h"
#include "TempFolder.h"
#include "TestBytes.h"
#include "bridge/VelmaroDoc.h"
#include "support/CaptureFile.h"
#include "support/Notifier.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::ExpectReturnsWithin;
using velmaro::test::OpenUdpLinkTo;
using velmaro::test::PseudoTerminal;
using velmaro::test::RandomBytes;
using velmaro::test::ReadWholeFile;
using velmaro::test::TempFolder;

namespace {

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        doc = std::make_unique<CVelmaroDoc>();
        doc->OnNewDocument();
        doc->m_serialSettings = {pty.SlavePath(), {"115200", "无", "8", "1"}};
    }
    void TearDown() override { doc.reset(); }

    void OpenSerial() { ASSERT_EQ(doc->OpenSerialSide(), 1) << doc->m_serial.GetLastOpenError(); }
    // UDP towards `peer` on 127.0.0.1.
    void OpenUdpLink() {
        ASSERT_EQ(OpenUdpLinkTo(*doc, peer.Get()), 1) << doc->m_net.GetLastOpenError();
    }
    // A TCP client connected to a listener of the test; returns the test's end.
    SocketDescriptor OpenTcpLink() {
        SocketDescriptor listener = OpenListener();
        doc->m_netProtocol = ProtocolTcpClient;
        doc->m_netLocalAddress = "127.0.0.1";
        doc->m_netLocalPort = 0;
        doc->m_netRemoteAddress = "127.0.0.1";
        doc->m_netRemotePort = static_cast<uint16_t>(BoundPort(listener.Get()));
        EXPECT_EQ(doc->OpenNetworkSide(), 1) << doc->m_net.GetLastOpenError();
        return AcceptWithin(listener.Get());
    }
    // A TCP server on 127.0.0.1 with no client yet.
    void OpenTcpServerLink() {
        doc->m_netProtocol = ProtocolTcpServer;
        doc->m_netLocalAddress = "127.0.0.1";
        doc->m_netLocalPort = 0;
        ASSERT_EQ(doc->OpenNetworkSide(), 1) << doc->m_net.GetLastOpenError();
    }
    // A client of that server, returned once the server has accepted it.
    SocketDescriptor ConnectAccepted() {
        SocketDescriptor client = ConnectTo(doc->m_net.GetLocalPort());
        const int32_t port = BoundPort(client.Get());
        EXPECT_TRUE(WaitUntil([&] { return doc->m_net.GetRemotePort() == port; }));
        return client;
    }
    void SendToLink(const ByteArray& bytes) {
        ASSERT_TRUE(SendDatagramTo(peer.Get(), "127.0.0.1", doc->m_net.GetLocalPort(), bytes));
    }
    MonitorStream& S(StreamId id) { return doc->Stream(id); }
    bool WaitForCount(StreamId id, uint32_t count) {
        return WaitUntil([&] { return S(id).GetByteCount() >= count; });
    }
    void Capture(StreamId id, const std::string& name) {
        ASSERT_EQ(CreateCaptureFile(folder.Path(name)), 1);
        S(id).SetCapturePath(folder.Path(name));
        S(id).captureFlag = 1;
    }
    std::string File(const std::string& name) { return ReadWholeFile(folder.Path(name)); }

    // Records what the document tells the user instead of printing it.
    RecordingNotifier notifier;
    PseudoTerminal pty;
    SocketDescriptor peer = OpenUdp();
    TempFolder folder;
    std::unique_ptr<CVelmaroDoc> doc;
};

std::string AsText(const ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(BridgeDocument, NewDocumentHasTheDefaults) {
    CVelmaroDoc doc;
    doc.OnNewDocument();
    EXPECT_EQ(doc.m_serialSettings, (SerialSettingsRecord{"COM1", {"115200", "N", "8", "1"}}));
    EXPECT_EQ(doc.m_serialOpen, 0);
    EXPECT_EQ(doc.m_netOpen, 0);
    EXPECT_EQ(doc.m_netLocalPort, 0);
    EXPECT_EQ(doc.m_netRemotePort, 0);
    for (int i = 0; i < kStreamCount; ++i) {
        MonitorStream& stream = doc.Stream(static_cast<StreamId>(i));
        EXPECT_EQ(stream.hexFlag, 0);
        EXPECT_EQ(stream.captureFlag, 0);
        EXPECT_EQ(stream.GetCapturePath(), "");
        EXPECT_EQ(stream.GetByteCount(), 0u);
    }
}

TEST_F(Bridge, FailedSerialOpeningTellsTheUserAndStaysClosed) {
    doc->m_serialSettings.portName = "/dev/velmaro-no-such-port";
    EXPECT_EQ(doc->OpenSerialSide(), 0);
    EXPECT_EQ(doc->m_serialOpen, 0);
    const std::vector<Text> messages = notifier.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // The fixed sentence, then the system's reason on its own line.
    EXPECT_EQ(messages[0], "串口打开失败，请检查！\n" + doc->m_serial.GetLastOpenError());
    EXPECT_NE(messages[0].find("/dev/velmaro-no-such-port"), std::string::npos);
    EXPECT_EQ(doc->m_serial.HasReceiver(), 0);
}

TEST_F(Bridge, FlushWithNothingFilledSendsNothing) {
    OpenSerial();
    OpenUdpLink();
    Capture(StreamId::SerialRx, "rx.dat");
    doc->FlushSerialBuffer();
    EXPECT_FALSE(ReceiveDatagram(peer.Get(), std::chrono::milliseconds(200)).has_value());
    EXPECT_EQ(File("rx.dat"), "");
    EXPECT_EQ(S(StreamId::NetTx).GetByteCount(), 0u);
}

TEST_F(Bridge, BytesBetweenTwoTicksGoOutAsOneBlockShownAndCapturedTwice) {
    OpenSerial();
    OpenUdpLink();
    Capture(StreamId::SerialRx, "rx.dat");
    Capture(StreamId::NetTx, "tx.dat");
    ASSERT_TRUE(pty.Write(std::string("0123456789")));
    ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 10));
    EXPECT_EQ(doc->GetSerialBufferFill(), 10);
    doc->FlushSerialBuffer();
    const auto datagram = ReceiveDatagram(peer.Get());
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(AsText(*datagram), "0123456789");
    EXPECT_EQ(doc->GetSerialBufferFill(), 0);
    EXPECT_EQ(S(StreamId::SerialRx).TakeText(), "0123456789");
    EXPECT_EQ(S(StreamId::NetTx).TakeText(), "0123456789");
    EXPECT_EQ(S(StreamId::NetTx).GetByteCount(), 10u);
    EXPECT_EQ(File("rx.dat"), "0123456789");
    EXPECT_EQ(File("tx.dat"), "0123456789");
    // The next bytes start the other buffer and go out on their own.
    ASSERT_TRUE(pty.Write(std::string("ab")));
    ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 12));
    doc->FlushSerialBuffer();
    const auto second = ReceiveDatagram(peer.Get());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(AsText(*second), "ab");
}

TEST_F(Bridge, FullBufferGoesOutOnTheWatchThreadBeforeTheNextByte) {
    OpenSerial();
    SocketDescriptor server = OpenTcpLink();
    ASSERT_TRUE(server.IsOpen());
    const ByteArray bytes = RandomBytes(CVelmaroDoc::kSerialBufferSize + 1, 7);
    std::thread writer([&] { EXPECT_TRUE(pty.Write(bytes, std::chrono::milliseconds(20000))); });
    // Nobody calls FlushSerialBuffer: the full buffer leaves by itself.
    const ByteArray first = ReadUpTo(server.Get(), CVelmaroDoc::kSerialBufferSize);
    writer.join();
    ASSERT_EQ(first.size(), static_cast<size_t>(CVelmaroDoc::kSerialBufferSize));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin()));
    ASSERT_TRUE(WaitUntil([&] { return doc->GetSerialBufferFill() == 1; }));
    doc->FlushSerialBuffer();
    const ByteArray last = ReadUpTo(server.Get(), 1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], bytes.back());
    // NetTx follows the send thread, which reports once the kernel took it.
    EXPECT_TRUE(WaitForCount(StreamId::NetTx, static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(S(StreamId::NetTx).GetByteCount(), bytes.size());
}

namespace {
// A read's block handed to the document when the buffer already holds
// `before` bytes: what leaves at once, and what the buffer keeps.
struct BlockCase {
    const char* name;
    int32_t before;
    int32_t block;
    size_t sentAtOnce;
    int32_t fillAfter;
};
void PrintTo(const BlockCase& row, std::ostream* out) { *out << row.name; }

constexpr int32_t kFull = CVelmaroDoc::kSerialBufferSize;

class BridgeBlock : public Bridge, public ::testing::WithParamInterface<BlockCase> {};
}  // namespace

TEST_P(BridgeBlock, FullBufferLeavesAtItsLastByteAndTheRestStartsTheOther) {
    const BlockCase& scene = GetParam();
    SocketDescriptor server = OpenTcpLink();
    ASSERT_TRUE(server.IsOpen());
    Capture(StreamId::SerialRx, "rx.dat");
    Capture(StreamId::NetTx, "tx.dat");
    const ByteArray bytes = RandomBytes(static_cast<size_t>(scene.before + scene.block), 17);
    // The far end reads while the document sends, so a send never waits on it.
    auto arrived = std::async(std::launch::async, [&] {
        return ReadUpTo(server.Get(), bytes.size(), std::chrono::milliseconds(20000));
    });
    // Handed over as the serial device does, on this thread.
    CVelmaroDoc::OnSerialBlock(bytes.data(), scene.before, doc.get());
    EXPECT_EQ(doc->GetSerialBufferFill(), scene.before);
    CVelmaroDoc::OnSerialBlock(bytes.data() + scene.before, scene.block, doc.get());
    EXPECT_EQ(doc->GetSerialBufferFill(), scene.fillAfter);
    EXPECT_TRUE(WaitForCount(StreamId::NetTx, static_cast<uint32_t>(scene.sentAtOnce)));
    EXPECT_EQ(S(StreamId::NetTx).GetByteCount(), scene.sentAtOnce);
    EXPECT_EQ(S(StreamId::SerialRx).GetByteCount(), bytes.size());
    // The timed flush takes the rest; everything went out once, in order.
    doc->FlushSerialBuffer();
    const ByteArray all = arrived.get();
    EXPECT_TRUE(all == bytes) << "sent " << all.size() << " of " << bytes.size() << " bytes";
    // The send thread records a send once the kernel took it, which may be
    // after the peer has read it.
    EXPECT_TRUE(WaitForCount(StreamId::NetTx, static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(S(StreamId::NetTx).GetByteCount(), bytes.size());
    EXPECT_TRUE(File("rx.dat") == AsText(bytes));
    EXPECT_TRUE(File("tx.dat") == AsText(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, BridgeBlock,
    ::testing::Values(BlockCase{"BlockThatFitsStays", 1000, 4096, 0, 5096},
                      BlockCase{"BlockThatFillsTheBufferGoesOutWithIt", kFull - 4096, 4096,
                                static_cast<size_t>(kFull), 0},
                      BlockCase{"BlockAcrossTheEndSplitsAtTheFullBuffer", kFull - 1000, 4096,
                                static_cast<size_t>(kFull), 3096},
                      BlockCase{"BlockOfMoreThanTwoBuffers", 0, 2 * kFull + 5,
                                2 * static_cast<size_t>(kFull), 5}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Bridge, HexSwitchTakesEffectAtTheNextBlock) {
    MonitorStream& rx = S(StreamId::SerialRx);
    const ByteArray first{'a', 0x00, 'b'};
    const ByteArray second{0x00, 0x41, 0xFF};
    CVelmaroDoc::OnSerialBlock(first.data(), 3, doc.get());
    rx.hexFlag = 1;
    CVelmaroDoc::OnSerialBlock(second.data(), 3, doc.get());
    rx.hexFlag = 0;
    CVelmaroDoc::OnSerialBlock(first.data(), 3, doc.get());
    EXPECT_EQ(rx.TakeText(), "ab00 41 FF ab");
    EXPECT_EQ(rx.GetByteCount(), 9u);
    EXPECT_EQ(doc->GetSerialBufferFill(), 9);
}

TEST_F(Bridge, WithTheLinkClosedSerialBytesAreShownAndCapturedButNotSent) {
    OpenSerial();
    Capture(StreamId::SerialRx, "rx.dat");
    Capture(StreamId::NetTx, "tx.dat");
    ASSERT_TRUE(pty.Write(std::string("abc")));
    ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 3));
    doc->FlushSerialBuffer();
    EXPECT_EQ(File("rx.dat"), "abc");
    EXPECT_EQ(File("tx.dat"), "");
    EXPECT_EQ(S(StreamId::NetTx).TakeText(), "");
    EXPECT_EQ(doc->GetSerialBufferFill(), 0);
}

TEST_F(Bridge, RefusedSendLeavesNetTxAloneAndEmptiesTheBuffer) {
    OpenSerial();
    // A TCP server with no client refuses every send.
    OpenTcpServerLink();
    Capture(StreamId::NetTx, "tx.dat");
    ASSERT_TRUE(pty.Write(std::string("xyz")));
    ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 3));
    doc->FlushSerialBuffer();
    EXPECT_EQ(doc->GetSerialBufferFill(), 0);
    EXPECT_EQ(S(StreamId::NetTx).GetByteCount(), 0u);
    EXPECT_EQ(S(StreamId::NetTx).TakeText(), "");
    EXPECT_EQ(File("tx.dat"), "");
}

TEST_F(Bridge, NetworkBlockReachesThePortAndBothStreams) {
    OpenSerial();
    OpenUdpLink();
    Capture(StreamId::NetRx, "netrx.dat");
    Capture(StreamId::SerialTx, "sertx.dat");
    S(StreamId::SerialTx).hexFlag = 1;
    SendToLink(ByteArray{0x7F, 0x80, 0xFF, 0x00, 0x41});
    const ByteArray arrived = pty.Read(5);
    EXPECT_EQ(arrived, (ByteArray{0x7F, 0x80, 0xFF, 0x00, 0x41}));
    ASSERT_TRUE(WaitForCount(StreamId::NetRx, 5));
    EXPECT_EQ(S(StreamId::SerialTx).TakeText(), "7F 80 FF 00 41 ");
    EXPECT_EQ(S(StreamId::NetRx).TakeText(),
              "\x7F\x80\xFF"
              "A");
    EXPECT_EQ(S(StreamId::SerialTx).GetByteCount(), 5u);
    EXPECT_EQ(File("netrx.dat"), std::string("\x7F\x80\xFF\x00\x41", 5));
    EXPECT_EQ(File("sertx.dat"), std::string("\x7F\x80\xFF\x00\x41", 5));
}

TEST_F(Bridge, NetworkBlockWithTheSerialSideClosedIsOnlyShownAndCapturedAsReceived) {
    OpenUdpLink();
    Capture(StreamId::NetRx, "netrx.dat");
    Capture(StreamId::SerialTx, "sertx.dat");
    SendToLink(Bytes("hello"));
    ASSERT_TRUE(WaitForCount(StreamId::NetRx, 5));
    EXPECT_EQ(S(StreamId::NetRx).TakeText(), "hello");
    EXPECT_EQ(File("netrx.dat"), "hello");
    EXPECT_EQ(S(StreamId::SerialTx).GetByteCount(), 0u);
    EXPECT_EQ(File("sertx.dat"), "");
    EXPECT_EQ(pty.Pending(), 0);
}

TEST_F(Bridge, RenewalWhileBothSidesAreOpenKeepsRecordingButRelaysNothing) {
    OpenSerial();
    OpenUdpLink();
    doc->OnNewDocument();
    EXPECT_EQ(doc->m_serialOpen, 0);
    EXPECT_EQ(doc->m_netOpen, 0);
    EXPECT_EQ(doc->m_serial.IsOpen(), 1);
    EXPECT_EQ(doc->m_net.IsOpen(), 1);
    ASSERT_TRUE(pty.Write(std::string("ser")));
    SendToLink(Bytes("net"));
    ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 3));
    ASSERT_TRUE(WaitForCount(StreamId::NetRx, 3));
    doc->FlushSerialBuffer();
    EXPECT_FALSE(ReceiveDatagram(peer.Get(), std::chrono::milliseconds(200)).has_value());
    EXPECT_EQ(pty.Read(1, std::chrono::milliseconds(200)).size(), 0u);
    EXPECT_EQ(S(StreamId::SerialTx).GetByteCount(), 0u);
    EXPECT_EQ(S(StreamId::NetTx).GetByteCount(), 0u);
}

TEST_F(Bridge, ClosingTheSerialSideSendsWhatTheBufferStillHolds) {
    OpenSerial();
    OpenUdpLink();
    ASSERT_TRUE(pty.Write(std::string("tail")));
    ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 4));
    doc->CloseSerialSide();
    EXPECT_EQ(doc->m_serialOpen, 0);
    EXPECT_EQ(doc->m_serial.IsOpen(), 0);
    const auto datagram = ReceiveDatagram(peer.Get());
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(AsText(*datagram), "tail");
    EXPECT_EQ(S(StreamId::NetTx).GetByteCount(), 4u);
}

TEST_F(Bridge, ClosingTheLinkEndsASerialWriteThatCannotDrain) {
    OpenSerial();
    SocketDescriptor server = OpenTcpLink();
    ASSERT_TRUE(server.IsOpen());
    // Nobody reads the master: the port stops taking bytes and the receive
    // thread stays blocked in the serial write.
    ASSERT_TRUE(SendAll(server.Get(), RandomBytes(1 << 20, 3)));
    // The first bytes reached the port: the rest of the block cannot.
    ASSERT_TRUE(WaitUntil([&] { return pty.Pending() > 0; }));
    ExpectReturnsWithin("CloseNetworkSide", [&] { doc->CloseNetworkSide(); });
    EXPECT_EQ(doc->m_netOpen, 0);
    EXPECT_EQ(doc->m_net.IsOpen(), 0);
    // The serial side still works afterwards.
    EXPECT_GT(pty.Read(1 << 20, std::chrono::milliseconds(500)).size(), 0u);
    const uint8_t byte = 0x55;
    EXPECT_EQ(doc->m_serial.Write(&byte, 1), 1);
}

TEST_F(Bridge, DestroyedWhileBothWaysFlowAndAWriteIsBlocked) {
    OpenSerial();
    SocketDescriptor server = OpenTcpLink();
    ASSERT_TRUE(server.IsOpen());
    const ByteArray bytes = RandomBytes(1 << 20, 5);
    std::thread serialFeeder([&] { pty.Write(bytes, std::chrono::milliseconds(2000)); });
    ASSERT_TRUE(SendAll(server.Get(), bytes));
    ASSERT_TRUE(WaitUntil([&] { return S(StreamId::SerialRx).GetByteCount() > 0; }));
    ExpectReturnsWithin("~CVelmaroDoc", [&] { doc.reset(); });
    serialFeeder.join();
}

TEST_F(Bridge, CapturePathSwappedForAFifoStopsThatCaptureAndTheRelayGoesOn) {
    OpenSerial();
    OpenUdpLink();
    Capture(StreamId::NetRx, "netrx.dat");
    SendToLink(Bytes("one"));
    ASSERT_TRUE(WaitForCount(StreamId::NetRx, 3));
    const std::string path = folder.Path("netrx.dat");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Without a reader a blocking open would never return.
    SendToLink(Bytes("two"));
    SendToLink(Bytes("three"));
    EXPECT_EQ(pty.Read(11), Bytes("onetwothree"));
    ASSERT_TRUE(WaitForCount(StreamId::NetRx, 11));
    EXPECT_EQ(S(StreamId::NetRx).captureFlag.load(), 0);
    const std::vector<Text> messages = notifier.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(path), Text::npos) << messages[0];
    EXPECT_NE(messages[0].find("FIFO"), Text::npos) << messages[0];
    ExpectReturnsWithin("CloseBothSides", [&] { doc->CloseBothSides(); });
}

TEST_F(Bridge, NewClientNeverGetsSerialBytesThatCameBeforeItWasAccepted) {
    OpenSerial();
    OpenTcpServerLink();
    Capture(StreamId::SerialRx, "rx.dat");
    Capture(StreamId::NetTx, "tx.dat");
    {
        SocketDescriptor first = ConnectAccepted();
        ASSERT_TRUE(pty.Write(std::string("answer1")));
        ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 7));
        doc->FlushSerialBuffer();
        EXPECT_EQ(AsText(ReadUpTo(first.Get(), 7)), "answer1");
        // The client leaves before the late answer to it comes.
    }
    ASSERT_TRUE(pty.Write(std::string("late")));
    ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 11));
    SocketDescriptor second = ConnectAccepted();
    ASSERT_TRUE(pty.Write(std::string("answer2")));
    ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 18));
    doc->FlushSerialBuffer();
    EXPECT_EQ(AsText(ReadUpTo(second.Get(), 7)), "answer2");
    EXPECT_TRUE(NothingQueued(second.Get()));
    // Received and captured as such, never sent.
    ASSERT_TRUE(WaitForCount(StreamId::NetTx, 14));
    EXPECT_EQ(S(StreamId::NetTx).GetByteCount(), 14u);
    EXPECT_EQ(File("tx.dat"), "answer1answer2");
    EXPECT_EQ(File("rx.dat"), "answer1lateanswer2");
}

TEST_F(Bridge, WhatAServerSendsTheMomentItAcceptsIsReceived) {
    // The receive thread may deliver before the opening returns: over a few
    // rounds the greeting is lost in some unless the receiver was ready first.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        SocketDescriptor listener = OpenListener();
        std::thread server([&] {
            SocketDescriptor client = AcceptWithin(listener.Get());
            SendAll(client.Get(), Bytes("hello"));
            // Kept open until the link has read it.
            ReadUpTo(client.Get(), 1, std::chrono::milliseconds(3000));
        });
        doc->m_netProtocol = ProtocolTcpClient;
        doc->m_netLocalAddress = "127.0.0.1";
        doc->m_netLocalPort = 0;
        doc->m_netRemoteAddress = "127.0.0.1";
        doc->m_netRemotePort = static_cast<uint16_t>(BoundPort(listener.Get()));
        ASSERT_EQ(doc->OpenNetworkSide(), 1) << doc->m_net.GetLastOpenError();
        EXPECT_TRUE(WaitForCount(StreamId::NetRx, 5));
        EXPECT_EQ(S(StreamId::NetRx).TakeText(), "hello");
        doc->CloseNetworkSide();
        server.join();
        S(StreamId::NetRx).SetByteCount(0);
        if (HasFailure()) break;
    }
}

TEST_F(Bridge, ClosingTheLinkLetsASerialWriteThatIsMovingFinish) {
    // Roomier than in use (1 s, 150 ms), so that a slow sanitizer run still
    // tells a moving write from a stuck one.
    doc->SetCloseTimers(std::chrono::milliseconds(5000), std::chrono::milliseconds(1000));
    OpenSerial();
    OpenUdpLink();
    // One datagram is one block; more than the pseudo-terminal buffers, so
    // the write waits for the master, which is read slowly but steadily.
    const ByteArray block = RandomBytes(60000, 8);
    SendToLink(block);
    ASSERT_TRUE(WaitUntil([&] { return pty.Pending() > 0; }));
    ByteArray arrived;
    std::atomic<size_t> arrivedCount{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::array<uint8_t, 1024> piece;
        while (!stop.load() && arrivedCount.load() < block.size()) {
            const ssize_t count = read(pty.Master(), piece.data(), piece.size());
            if (count > 0) arrived.insert(arrived.end(), piece.begin(), piece.begin() + count);
            arrivedCount = arrived.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return arrivedCount.load() > 4096; }));
    ExpectReturnsWithin("CloseNetworkSide", [&] { doc->CloseNetworkSide(); });
    // What the port took before the close reaches the master.
    WaitUntil([&] { return arrivedCount.load() >= block.size(); }, std::chrono::milliseconds(2000));
    stop = true;
    reader.join();
    EXPECT_EQ(arrived.size(), block.size());
    EXPECT_TRUE(arrived == block);
    EXPECT_EQ(S(StreamId::SerialTx).GetByteCount(), block.size());
}

namespace {

// Stands between the link and the document: once the document has dropped
// what it collected for nobody, bytes come from the serial side and are
// flushed before the transport goes on with the new client.
class FlushRightAfterTheAccept : public NetLinkObserver {
public:
    FlushRightAfterTheAccept(CVelmaroDoc& doc, PseudoTerminal& pty)
        : m_doc(doc), m_document(*doc.m_net.GetLinkObserver()), m_pty(pty) {}
    void OnNetworkSent(const uint8_t* data, int32_t length) override {
        m_document.OnNetworkSent(data, length);
    }
    void OnNetworkPeerAccepted(const std::function<void()>& openSends,
                               bool othersListening) override {
        m_document.OnNetworkPeerAccepted(openSends, othersListening);
        const uint32_t before = m_doc.Stream(StreamId::SerialRx).GetByteCount();
        if (!m_pty.Write(std::string("answer"))) return;
        // Bounded: a port that never delivers fails the test on what was read.
        WaitUntil([&] { return m_doc.Stream(StreamId::SerialRx).GetByteCount() >= before + 6; });
        m_doc.FlushSerialBuffer();
    }

private:
    CVelmaroDoc& m_doc;
    NetLinkObserver& m_document;
    PseudoTerminal& m_pty;
};

}  // namespace

TEST_F(Bridge, BytesRelayedTheMomentAClientIsAcceptedReachIt) {
    FlushRightAfterTheAccept observer(*doc, pty);
    doc->m_net.SetLinkObserver(&observer);
    OpenSerial();
    OpenTcpServerLink();
    // Collected while nobody was connected: never for the client.
    ASSERT_TRUE(pty.Write(std::string("stale")));
    ASSERT_TRUE(WaitForCount(StreamId::SerialRx, 5));
    SocketDescriptor client = ConnectAccepted();
    EXPECT_EQ(AsText(ReadUpTo(client.Get(), 6)), "answer");
    EXPECT_TRUE(NothingQueued(client.Get()));
    doc->CloseBothSides();
}

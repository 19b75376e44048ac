// The document between a pseudo-terminal and loopback sockets: both relays,
// their streams and captures, and closing one side while the other's thread
// is blocked in it.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "TempFolder.h"
#include "TestBytes.h"
#include "bridge/VelmaroDoc.h"
#include "support/CaptureFile.h"
#include "support/Notifier.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::PseudoTerminal;
using velmaro::test::RandomBytes;
using velmaro::test::ReadWholeFile;
using velmaro::test::TempFolder;

namespace {

// Records what the document tells the user instead of printing it.
class RecordingNotifier : public INotifier {
public:
    void ShowMessage(const Text& text) override { messages.push_back(text); }
    void Diagnostic(const Text&) override {}
    std::vector<Text> messages;
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        InstallNotifier(&notifier);
        doc = std::make_unique<CVelmaroDoc>();
        doc->OnNewDocument();
        doc->m_serialSettings = {pty.SlavePath(), "115200", "无", "8", "1", ""};
    }
    void TearDown() override {
        doc.reset();
        InstallNotifier(nullptr);
    }

    void OpenSerial() { ASSERT_EQ(doc->OpenSerialSide(), 1) << doc->m_serial.GetLastOpenError(); }
    // UDP towards `peer` on 127.0.0.1.
    void OpenUdpLink() {
        doc->m_netProtocol = ProtocolUdp;
        doc->m_netLocalAddress = "127.0.0.1";
        doc->m_netLocalPort = 0;
        doc->m_netRemoteAddress = "127.0.0.1";
        doc->m_netRemotePort = static_cast<uint16_t>(BoundPort(peer.Get()));
        ASSERT_EQ(doc->OpenNetworkSide(), 1) << doc->m_net.GetLastOpenError();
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
    EXPECT_EQ(doc.m_serialSettings, (SerialSettingsRecord{"COM1", "115200", "N", "8", "1", ""}));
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
    doc->m_serialSettings[0] = "/dev/velmaro-no-such-port";
    EXPECT_EQ(doc->OpenSerialSide(), 0);
    EXPECT_EQ(doc->m_serialOpen, 0);
    ASSERT_EQ(notifier.messages.size(), 1u);
    // The fixed sentence, then the system's reason on its own line.
    EXPECT_EQ(notifier.messages[0], "串口打开失败，请检查！\n" + doc->m_serial.GetLastOpenError());
    EXPECT_NE(notifier.messages[0].find("/dev/velmaro-no-such-port"), std::string::npos);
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
    doc->m_netProtocol = ProtocolTcpServer;
    doc->m_netLocalAddress = "127.0.0.1";
    doc->m_netLocalPort = 0;
    ASSERT_EQ(doc->OpenNetworkSide(), 1);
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

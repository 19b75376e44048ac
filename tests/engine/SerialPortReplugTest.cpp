// A serial port that goes away and comes back (a USB adapter pulled and
// plugged in again) is reopened by itself under its stable name, a symbolic
// link like those under /dev/serial/by-id/, and relaying goes on; closing the
// port ends the retries. The adapter is a pseudo-terminal: closing its master
// is the unplug, a new one with the same device number behind the same link
// the replug; a pseudo-terminal with another number is another device.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "DocumentLink.h"
#include "NetTestSupport.h"
#include "ProcessCpuTime.h"
#include "PseudoTerminal.h"
#include "RecordingNotifier.h"
#include "TempFolder.h"
#include "TestBytes.h"
#include "bridge/VelmaroDoc.h"
#include "transport/SerialPort.h"

using namespace velmaro;
using namespace velmaro::test;
using namespace std::chrono_literals;

namespace {

// Points `link` at the slave of `pty` in one step, as udev replaces a link.
bool Relink(const std::string& link, const PseudoTerminal& pty) {
    const std::string next = link + ".next";
    return symlink(pty.SlavePath().c_str(), next.c_str()) == 0 &&
           rename(next.c_str(), link.c_str()) == 0;
}

// Pulls the adapter: udev removes its link as the device goes. A link left
// pointing at the closed pseudo-terminal's path would hand the port whatever
// pseudo-terminal gets that number next, another test's under ctest -j.
bool Unplug(const std::string& link, PseudoTerminal& pty) {
    const bool removed = unlink(link.c_str()) == 0;
    pty.CloseMaster();
    return removed;
}

// Sends `marker` until the port takes it (writes fail while the device is
// gone), then checks that it reached the new device; bounded at 10 s.
bool SendOnceBack(CSerialPort& port, PseudoTerminal& pty, const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (port.Send(marker.data(), static_cast<int32_t>(marker.size())) != 1) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return pty.Read(marker.size()) == Bytes(marker.begin(), marker.end());
}

size_t CountContaining(const std::vector<Text>& lines, const std::string& part) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const Text& line) {
        return line.find(part) != Text::npos;
    }));
}

}  // namespace

TEST(SerialPortReplug, UnpluggedAndRepluggedSeveralTimesBehindALinkRelaysAfterEach) {
    TempFolder folder;
    const std::string link = folder.Path("usb-adapter-if00");
    auto pty = std::make_unique<PseudoTerminal>();
    ASSERT_TRUE(Relink(link, *pty));
    ByteCollector collector;
    CSerialPort port;
    port.SetBlockHandler(ByteCollector::ReceiveBlock, &collector);
    ASSERT_EQ(port.Configure(link, "115200", "无", "8", "1", 3), 1) << port.GetLastError();
    ASSERT_TRUE(pty->Write(std::string("plug0")));
    ASSERT_TRUE(collector.WaitFor(5));

    std::string expected = "plug0";
    std::vector<std::unique_ptr<PseudoTerminal>> others;
    for (int round = 1; round <= 3; ++round) {
        const std::string path = pty->SlavePath();
        ASSERT_TRUE(Unplug(link, *pty));
        // While it is gone: no spinning, and writes fail.
        const auto cpuBefore = ProcessCpuTime();
        std::this_thread::sleep_for(1500ms);
        const double cpuWhileGone =
            std::chrono::duration<double, std::milli>(ProcessCpuTime() - cpuBefore).count();
        std::cout << "round " << round << ": " << cpuWhileGone
                  << " ms of CPU in 1500 ms while the port was gone\n";
        RecordProperty("cpu_ms_while_gone_round_" + std::to_string(round),
                       static_cast<int>(cpuWhileGone));
        EXPECT_EQ(port.Send("lost", 4), 0);
        EXPECT_EQ(port.m_open.GetFlag(), 1);

        auto replugged = SameNumberAgain(path, others);
        if (!replugged) GTEST_SKIP() << path << " went to another program";
        ASSERT_TRUE(Relink(link, *replugged));
        pty = std::move(replugged);
        const std::string marker = "to-serial" + std::to_string(round);
        ASSERT_TRUE(SendOnceBack(port, *pty, marker)) << "round " << round;
        const std::string fromDevice = "plug" + std::to_string(round);
        ASSERT_TRUE(pty->Write(fromDevice));
        expected += fromDevice;
        ASSERT_TRUE(collector.WaitFor(expected.size())) << "round " << round;
    }
    // Nothing lost, doubled or made up across the replugs.
    EXPECT_EQ(collector.Received(), Bytes(expected.begin(), expected.end()));
    port.ClosePort();
    EXPECT_EQ(port.m_open.GetFlag(), 0);
}

TEST(SerialPortReplug, ClosingWhileGoneEndsTheRetriesAndLeavesTheNewDeviceFree) {
    TempFolder folder;
    const std::string link = folder.Path("usb-adapter-if00");
    PseudoTerminal first;
    ASSERT_TRUE(Relink(link, first));
    CSerialPort port;
    ASSERT_EQ(port.Configure(link, "115200", "无", "8", "1", 3), 1) << port.GetLastError();
    ASSERT_TRUE(Unplug(link, first));
    std::this_thread::sleep_for(200ms);
    auto closed = std::async(std::launch::async, [&] { port.ClosePort(); });
    ASSERT_EQ(closed.wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(port.m_open.GetFlag(), 0);

    PseudoTerminal second;
    ASSERT_TRUE(Relink(link, second));
    // Longer than a retry period: a retry left running would take the port.
    std::this_thread::sleep_for(1500ms);
    CSerialPort other;
    EXPECT_EQ(other.Configure(link, "115200", "无", "8", "1", 3), 1) << other.GetLastError();
}

TEST(SerialPortReplug, APseudoTerminalsOwnNumberIsNotTakenWhenAnotherGetsIt) {
    auto first = std::make_unique<PseudoTerminal>();
    const std::string path = first->SlavePath();
    CSerialPort port;
    ASSERT_EQ(port.Configure(path, "115200", "无", "8", "1", 3), 1) << port.GetLastError();
    first->CloseMaster();
    std::this_thread::sleep_for(200ms);
    // The kernel hands out the lowest free number: the next pseudo-terminal
    // (unless another program's came first) gets the same path.
    std::vector<std::unique_ptr<PseudoTerminal>> others;
    for (int i = 0; i < 8 && (others.empty() || others.back()->SlavePath() != path); ++i)
        others.push_back(std::make_unique<PseudoTerminal>());
    if (others.back()->SlavePath() != path) GTEST_SKIP() << path << " went to another program";
    // Longer than a retry period: a retry would have taken it by now.
    std::this_thread::sleep_for(1500ms);
    CSerialPort owner;
    EXPECT_EQ(owner.Configure(path, "115200", "无", "8", "1", 3), 1) << owner.GetLastError();
    EXPECT_EQ(port.Send("x", 1), 0);
}

TEST(SerialPortReplug, AnotherDeviceBehindTheLinkIsLeftAloneAndSaidOnceUntilTheRightOneIsBack) {
    RecordingNotifier notifier;
    TempFolder folder;
    const std::string link = folder.Path("usb-adapter-if00");
    auto first = std::make_unique<PseudoTerminal>();
    // Another program's pseudo-terminal, alive all along: another number.
    PseudoTerminal stranger;
    const std::string path = first->SlavePath();
    ASSERT_TRUE(Relink(link, *first));
    CSerialPort port;
    ASSERT_EQ(port.Configure(link, "115200", "无", "8", "1", 3), 1) << port.GetLastError();
    ASSERT_TRUE(Unplug(link, *first));
    ASSERT_TRUE(WaitUntil([&] { return port.IsPortGone(); }));

    ASSERT_TRUE(Relink(link, stranger));
    // Two retry periods and more: each would have taken the stranger.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(port.Send("lost", 4), 0);
    EXPECT_EQ(CountContaining(notifier.Diagnostics(), "another device answers"), 1u);
    {
        // Free for its owner: the port neither holds nor locks it.
        CSerialPort owner;
        EXPECT_EQ(owner.Configure(stranger.SlavePath(), "115200", "无", "8", "1", 3), 1)
            << owner.GetLastError();
    }

    std::vector<std::unique_ptr<PseudoTerminal>> others;
    auto back = SameNumberAgain(path, others);
    if (!back) GTEST_SKIP() << path << " went to another program";
    ASSERT_TRUE(Relink(link, *back));
    ASSERT_TRUE(SendOnceBack(port, *back, "back"));
    EXPECT_EQ(CountContaining(notifier.Diagnostics(), "another device answers"), 1u);
}

// Idle-gap packing holds a frame until the line has been quiet for the gap;
// a port that goes away makes the line quiet too, and the frame read just
// before must leave on its time, not when (or if) the port comes back.
TEST(SerialPortReplug, HeldBytesLeaveOnTheirTimeWhileThePortIsAway) {
    TempFolder folder;
    const std::string link = folder.Path("usb-adapter-if00");
    PseudoTerminal pty;
    ASSERT_TRUE(Relink(link, pty));
    auto doc = std::make_unique<CVelmaroDoc>();
    doc->OnNewDocument();
    doc->m_serialSettings = {link, {"9600", "无", "8", "1"}};
    doc->SetPacking(PackingMode::IdleGap);
    // A gap of about a second, far longer than noticing the unplug takes, so
    // the frame is certainly still held when the port goes.
    doc->m_packGapCharacters = 1000;
    doc->m_packLongestMs = 60000;
    ASSERT_EQ(doc->OpenSerialSide(), 1) << doc->m_serial.GetLastOpenError();
    SocketDescriptor peer = nettest::OpenUdp();
    ASSERT_EQ(OpenUdpLinkTo(*doc, peer.Get()), 1) << doc->m_net.GetLastOpenError();

    const ByteArray frame{0x01, 0x03, 0x00, 0x10, 0x00, 0x02, 0xc5, 0xce};
    ASSERT_TRUE(pty.Write(frame));
    ASSERT_TRUE(WaitUntil([&] { return doc->GetSerialBufferFill() == 8; }));
    ASSERT_TRUE(Unplug(link, pty));
    ASSERT_TRUE(WaitUntil([&] { return doc->m_serial.IsPortGone(); }));

    const ByteArray got = nettest::ReadUpTo(peer.Get(), frame.size());
    EXPECT_EQ(got, frame);
    EXPECT_TRUE(doc->m_serial.IsPortGone()) << "the port came back: proves nothing";
}

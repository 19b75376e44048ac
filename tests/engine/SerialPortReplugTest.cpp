// A serial port that goes away and comes back (a USB adapter pulled and
// plugged in again) is reopened by itself under its stable name, a symbolic
// link like those under /dev/serial/by-id/, and relaying goes on; closing the
// port ends the retries. The adapter is a pseudo-terminal: closing its master
// is the unplug, a new one behind the same link the replug.
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "PseudoTerminal.h"
#include "TempFolder.h"
#include "TestBytes.h"
#include "transport/SerialPort.h"

using namespace velmaro;
using namespace velmaro::test;
using namespace std::chrono_literals;

namespace {

double ProcessCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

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
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(Unplug(link, *pty));
        // While it is gone: no spinning, and writes fail.
        const double cpuBefore = ProcessCpuMilliseconds();
        std::this_thread::sleep_for(1500ms);
        const double cpuWhileGone = ProcessCpuMilliseconds() - cpuBefore;
        std::cout << "round " << round << ": " << cpuWhileGone
                  << " ms of CPU in 1500 ms while the port was gone\n";
        RecordProperty("cpu_ms_while_gone_round_" + std::to_string(round),
                       static_cast<int>(cpuWhileGone));
        EXPECT_EQ(port.Send("lost", 4), 0);
        EXPECT_EQ(port.m_open.GetFlag(), 1);

        auto replugged = std::make_unique<PseudoTerminal>();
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

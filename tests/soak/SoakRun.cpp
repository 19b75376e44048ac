#include "SoakRun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <thread>

#include "CaptureSet.h"
#include "HeadlessProcess.h"
#include "PseudoTerminal.h"
#include "SoakPeer.h"
#include "TempFolder.h"
#include "TrafficPump.h"

namespace velmaro::soak {
namespace {

using namespace std::chrono_literals;
using velmaro::test::HeadlessProcess;
using velmaro::test::PseudoTerminal;
using velmaro::test::SameNumberAgain;
using velmaro::test::TempFolder;

// A checked window sends for this long, or this much each way, whichever
// comes first; enough to fill every stream's pane text past its bound.
constexpr auto kWindow = 2s;
constexpr uint64_t kWindowCap = 16u << 20;
// Each step of a fault window: traffic before, during and after the fault.
constexpr auto kFaultStep = 300ms;
constexpr auto kStrangerPeriod = 50ms;
// A restarting server is away past the relay's first reconnect pause (1 s),
// so at least one connect is refused; the relay's pauses then double, and
// the connect after the longest of the first few is waited for.
constexpr auto kServerAway = 1500ms;
constexpr auto kReconnectBound = 20s;
// After this share of the run the relay counts as warmed up.
constexpr int kWarmUpShare = 5;
// More than a pseudo-terminal and the relay's buffers hold: a relay that
// stopped reading its serial side could not take this much.
constexpr uint64_t kTakenAfterFault = 1u << 20;
constexpr auto kTakeBound = 20s;
// Once the port has gone the relay first works off what the network side
// still holds, then rests: a slice of this length in which it used less than
// the bound shows it at rest. A thread that spins would use the whole slice
// in every one of them.
constexpr auto kRestSlice = 1s;
constexpr int kRestSlices = 15;
constexpr long kRestingCpuBoundMs = 250;
// The same while an adapter is away for a moment, in shorter slices.
constexpr auto kGoneSlice = 500ms;
constexpr long kGoneCpuBoundMs = 125;
constexpr auto kExitBound = 2000ms;
// Allocator noise between two quiet points of the same relay: the TCP send
// queue may have held up to its 4 MiB for a paused peer, and the allocator
// keeps much of what was freed (1 MiB was passed now and then with no leak).
// A leak of a few bytes per block relayed still grows past it within a minute.
[[maybe_unused]] constexpr long kRssSlackKiB = 4096;

bool NamesASanitizerReport(const std::string& text) {
    for (const char* mark : {"Sanitizer", "runtime error:", "LeakSanitizer"}) {
        if (text.find(mark) != std::string::npos) return true;
    }
    return false;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The four counts the relay prints when it ends.
std::string CountsLine(const std::string& output) {
    const size_t start = output.rfind("serial-rx=");
    if (start == std::string::npos) return std::string();
    return output.substr(start, output.find('\n', start) - start);
}

class Soak {
public:
    explicit Soak(int32_t protocol)
        : m_protocol(protocol),
          m_peer(protocol),
          m_captures(m_folder.Path("captures")),
          m_pump(*m_pty, m_peer) {
        m_figures.protocol = NetProtocolName(protocol);
    }

    SoakFigures Run(std::chrono::seconds length) {
        const auto start = Clock::now();
        if (Start()) {
            RunWindows(start, length);
            EndWithFaults();
        }
        Terminate();
        m_figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return m_figures;
    }

private:
    bool Start() {
        // The port is named by a stable link, as udev names an adapter, so
        // that it can be pulled and plugged back.
        if (symlink(m_pty->SlavePath().c_str(), m_portLink.c_str()) != 0) {
            ADD_FAILURE() << "cannot link " << m_portLink;
            return false;
        }
        std::vector<std::string> arguments = {"--port",     m_portLink,  "--baud",      "921600",
                                              "--local-ip", "127.0.0.1", "--remote-ip", "127.0.0.1",
                                              "--flush-ms", "20"};
        const std::vector<std::string> link = m_peer.RelayArguments();
        if (link.empty()) {
            ADD_FAILURE() << "no loopback socket for the soak's peer";
            return false;
        }
        arguments.insert(arguments.end(), link.begin(), link.end());
        const std::vector<std::string> captures = m_captures.RelayArguments();
        arguments.insert(arguments.end(), captures.begin(), captures.end());
        m_relay.emplace(m_folder, arguments);
        if (!m_relay->Started()) {
            ADD_FAILURE() << "velmaro-headless did not start";
            return false;
        }
        // The serial side purges what came before it opened: nothing is sent
        // before the relay says both sides are up.
        const auto giveUp = Clock::now() + 30s;
        while (!m_relay->Relaying() && m_relay->IsRunning() && Clock::now() < giveUp) {
            std::this_thread::sleep_for(10ms);
        }
        if (!m_relay->IsRunning() || !m_relay->Relaying()) {
            ADD_FAILURE() << "the relay did not come up: " << m_relay->Err();
            return false;
        }
        if (!m_peer.Join(m_relay->RelayingLocalPort().value_or(0))) {
            ADD_FAILURE() << "the relay's connection was not made";
            return false;
        }
        if (m_protocol == ProtocolUdp) {
            m_strangers.emplace(m_peer.OwnPort());
            EXPECT_TRUE(m_strangers->Ready()) << "no stranger sockets on 127.0.0.2 and 127.0.0.3";
        }
        return Synchronise("start");
    }

    // Both ways pass again (a TCP server has accepted the new client), and
    // what the last fault left on its way has arrived.
    bool Synchronise(const char* after) {
        m_pump.Begin(m_seed++, false);
        const auto giveUp = Clock::now() + 30s;
        auto nextPoke = Clock::now();
        while (m_pump.ToNetwork().arrived == 0 || m_pump.ToSerial().arrived == 0) {
            if (Clock::now() >= giveUp) {
                ADD_FAILURE() << m_figures.protocol << ": no traffic both ways after " << after
                              << " (" << m_pump.ToNetwork().arrived << " bytes to the network, "
                              << m_pump.ToSerial().arrived
                              << " to the serial side); the relay said: " << m_relay->Err();
                return false;
            }
            if (Clock::now() >= nextPoke) {
                m_pump.Poke();
                nextPoke = Clock::now() + 100ms;
            }
            m_pump.Listen(10);
        }
        m_figures.inFaultWindows += m_pump.ToNetwork().sent + m_pump.ToSerial().sent;
        const bool quiet = m_pump.Quiet();
        EXPECT_TRUE(quiet) << m_figures.protocol << ": data kept coming after " << after;
        return quiet;
    }

    void RunWindows(Clock::time_point start, std::chrono::seconds length) {
        const auto warmUp = start + length / kWarmUpShare;
        const auto end = start + length;
        std::string pendingFault;
        for (int round = 0;; ++round) {
            const bool exact = CheckedWindow(round);
            if (!pendingFault.empty()) {
                if (exact) ++m_figures.faults[pendingFault].survived;
                pendingFault.clear();
            }
            const ProcessUsage usage = ReadUsage(m_relay->Pid());
            if (m_figures.afterWarmUp.threads < 0 && Clock::now() >= warmUp && round > 0) {
                m_figures.afterWarmUp = usage;
            }
            m_figures.atEnd = usage;
            // A removed capture folder counts as survived once the next
            // window's captures hold: end after that window, not before.
            const bool folderPending = round % 3 == static_cast<int>(CaptureFault::FolderRemoved);
            if ((Clock::now() >= end && !folderPending) || !m_relay->IsRunning()) break;
            pendingFault = FaultWindow(round);
            if (!pendingFault.empty() && !Synchronise(pendingFault.c_str())) break;
        }
        if (m_figures.afterWarmUp.threads < 0) m_figures.afterWarmUp = m_figures.atEnd;
        const ProcessUsage& warm = m_figures.afterWarmUp;
        const ProcessUsage& last = m_figures.atEnd;
        EXPECT_EQ(last.threads, warm.threads) << "threads after warm-up and at the end";
        EXPECT_EQ(last.descriptors, warm.descriptors) << "descriptors after warm-up and at the end";
#if VELMARO_SOAK_CHECKS_RSS
        // Sanitizers keep freed memory in quarantine and shadow, so only a
        // plain build's resident size says anything about leaks.
        EXPECT_LE(last.rssKiB, warm.rssKiB + kRssSlackKiB) << "resident memory grew";
#endif
    }

    // A window where every byte must arrive exactly; the faults injected in
    // it (strangers, captures) must not touch the relayed data.
    bool CheckedWindow(int round) {
        ++m_figures.windows;
        EXPECT_TRUE(m_captures.Renew()) << "cannot give the capture folder back";
        const auto captureFault = static_cast<CaptureFault>(round % 3);
        m_pump.Begin(m_seed++, true);
        const auto begun = Clock::now();
        bool injected = captureFault == CaptureFault::None;
        auto nextStranger = begun;
        uint64_t strangerDatagrams = 0;
        m_pump.Send(begun + kWindow, kWindowCap, [&] {
            const auto now = Clock::now();
            if (!injected &&
                (now >= begun + kWindow / 2 || m_pump.ToNetwork().sent >= kWindowCap / 2 ||
                 m_pump.ToSerial().sent >= kWindowCap / 2)) {
                injected = true;
                if (captureFault == CaptureFault::FileDeleted) {
                    m_captures.DeleteFiles();
                } else {
                    EXPECT_TRUE(m_captures.RemoveFolder()) << "the capture folder stayed";
                }
            }
            if (m_strangers && now >= nextStranger) {
                nextStranger = now + kStrangerPeriod;
                if (m_strangers->Send(m_peer.RelayPort(), m_strangerBytes)) strangerDatagrams += 2;
            }
        });
        const bool drained = m_pump.Drain();
        const bool exact = Tally(drained);
        if (strangerDatagrams > 0) {
            FaultTally& strangers = m_figures.faults["UDP datagram from a stranger"];
            strangers.injected += strangerDatagrams;
            if (exact) strangers.survived += strangerDatagrams;
        }
        if (captureFault != CaptureFault::None) {
            const char* name = captureFault == CaptureFault::FileDeleted ? "capture files deleted"
                                                                         : "capture folder removed";
            ++m_figures.faults[name].injected;
            // A removed folder is given back before the next window; that
            // window's captures show whether capturing came back with it.
            if (captureFault == CaptureFault::FolderRemoved) {
                // The relay appends a block to net-tx and serial-tx only once
                // it has passed it on, a moment after it arrived here: that
                // append must fail on the missing folder, not land in the
                // next window's files once the folder is back.
                m_pump.Quiet();
                m_folderGone = exact;
            } else if (exact && CapturesHold(true)) {
                ++m_figures.faults[name].survived;
            }
        } else {
            const bool held = CapturesHold(false);
            if (m_folderGone && held) ++m_figures.faults["capture folder removed"].survived;
            m_folderGone = false;
        }
        return exact;
    }

    bool Tally(bool drained) {
        const Direction& toNetwork = m_pump.ToNetwork();
        const Direction& toSerial = m_pump.ToSerial();
        uint64_t missing = 0, wrong = 0;
        for (const Direction* way : {&toNetwork, &toSerial}) {
            if (way->arrived < way->sent) missing += way->sent - way->arrived;
            // Bytes beyond what was sent (a stranger's) are wrong as well.
            wrong +=
                way->check->Wrong() + (way->arrived > way->sent ? way->arrived - way->sent : 0);
        }
        m_figures.missing += missing;
        m_figures.wrong += wrong;
        EXPECT_TRUE(drained) << m_figures.protocol << ": window " << m_figures.windows
                             << " stalled with " << missing << " bytes on their way";
        EXPECT_EQ(wrong, 0u) << m_figures.protocol << ": window " << m_figures.windows
                             << ", first wrong byte towards the network at "
                             << toNetwork.check->FirstWrong() << ", towards the serial side at "
                             << toSerial.check->FirstWrong();
        const bool exact = drained && wrong == 0;
        if (exact) {
            m_figures.exactToNetwork += toNetwork.sent;
            m_figures.exactToSerial += toSerial.sent;
        }
        return exact;
    }

    // serial-rx and net-tx hold what went towards the network, net-rx and
    // serial-tx what went towards the serial side.
    bool CapturesHold(bool tailOnly) {
        bool all = true;
        for (size_t stream = 0; stream < CaptureSet::kStreams.size(); ++stream) {
            const Direction& way = stream < 2 ? m_pump.ToNetwork() : m_pump.ToSerial();
            uint64_t captured = 0;
            const bool holds = m_captures.Holds(stream, way.stream, way.sent, tailOnly, captured);
            ++m_figures.capturesChecked;
            if (!holds) ++m_figures.capturesWrong;
            EXPECT_TRUE(holds) << m_figures.protocol << ": window " << m_figures.windows << ", "
                               << CaptureSet::kStreams[stream] << " capture holds " << captured
                               << " bytes, not " << (tailOnly ? "the last ones of " : "")
                               << way.sent;
            all = all && holds;
        }
        return all;
    }

    // Traffic goes on while the peer leaves and comes back, or the serial
    // adapter is pulled and plugged back; what is sent meanwhile may be lost.
    // Returns the fault's name, empty when none.
    std::string FaultWindow(int round) {
        if (round % 2 == 1) return SerialReplug();
        const Leaving how = (round / 2) % 2 == 0 ? Leaving::Close : Leaving::Reset;
        if (m_protocol == ProtocolTcpClient) return ServerRestart(how);
        m_pump.Begin(m_seed++, false);
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        std::string name;
        if (m_protocol == ProtocolUdp) {
            m_peer.Leave(Leaving::Close);
            name = "UDP target stopped listening and came back";
        } else {
            m_peer.Leave(how);
            name = how == Leaving::Close ? "TCP client closed and reconnected"
                                         : "TCP client reset the connection and reconnected";
        }
        ++m_figures.faults[name].injected;
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        EXPECT_TRUE(m_peer.Rejoin()) << name << ": cannot come back";
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        m_figures.inFaultWindows += m_pump.ToNetwork().sent + m_pump.ToSerial().sent;
        return name;
    }

    // The TCP client's server closes or resets the connection and is away
    // for a while, refusing connects; the relay keeps reading its serial
    // side meanwhile, then connects again by itself, from the same local
    // port, and says so.
    std::string ServerRestart(Leaving how) {
        const std::string name = how == Leaving::Close
                                     ? "TCP client's server closed and restarted"
                                     : "TCP client's server reset the connection and restarted";
        m_pump.Begin(m_seed++, false);
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        const size_t againBefore = CountOf(m_relay->Err(), " again");
        m_peer.ServerStops(how);
        ++m_figures.faults[name].injected;
        m_pump.Send(Clock::now() + kServerAway, kWindowCap);
        EXPECT_TRUE(m_peer.ServerBack()) << name << ": cannot listen again";
        // The relay first works off what the old connection still held for
        // the serial side, so the serial side is drained while waiting.
        const auto giveUp = Clock::now() + kReconnectBound;
        bool back = false;
        while (!(back = m_peer.TakeConnection()) && Clock::now() < giveUp) m_pump.Listen(20);
        EXPECT_TRUE(back) << name
                          << ": the relay did not connect again; it said: " << m_relay->Err();
        EXPECT_TRUE(WaitForLine(" again", againBefore)) << m_relay->Err();
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        m_figures.inFaultWindows += m_pump.ToNetwork().sent + m_pump.ToSerial().sent;
        return name;
    }

    // The adapter is pulled (its link removed as udev does, its device
    // gone) and plugged back as a new pseudo-terminal behind the same link;
    // the relay says so on standard error each time and must not spin
    // while the port is away.
    std::string SerialReplug() {
        const std::string name = "serial adapter pulled and plugged back";
        m_pump.Begin(m_seed++, false);
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        const size_t goneBefore = CountOf(m_relay->Err(), "serial port gone");
        const size_t backBefore = CountOf(m_relay->Err(), "serial port back");
        EXPECT_EQ(unlink(m_portLink.c_str()), 0);
        m_pty->CloseMaster();
        ++m_figures.faults[name].injected;
        // The network side goes on: what comes from it is dropped.
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        EXPECT_TRUE(WaitForLine("serial port gone", goneBefore)) << m_relay->Err();
        m_figures.inFaultWindows += m_pump.ToNetwork().sent + m_pump.ToSerial().sent;
        // At rest while the port is away: it looks for it once a second.
        long goneCpu = -1;
        for (int slice = 0; slice < kRestSlices && m_relay->IsRunning(); ++slice) {
            const long cpuBefore = CpuMilliseconds(m_relay->Pid());
            m_pump.Listen(static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(kGoneSlice).count()));
            goneCpu = CpuMilliseconds(m_relay->Pid()) - cpuBefore;
            if (goneCpu < kGoneCpuBoundMs) break;
        }
        m_figures.goneCpuMs = std::max(m_figures.goneCpuMs, goneCpu);
        EXPECT_LT(goneCpu, kGoneCpuBoundMs) << "a thread of the relay spins while the port is away";

        // The same adapter again: the relay takes back only the device it
        // had, which for a pseudo-terminal means the same number. Another
        // test's pseudo-terminal may hold that number for a while.
        const std::string pulledPath = m_pty->SlavePath();
        std::unique_ptr<PseudoTerminal> replugged;
        for (const auto giveUp = Clock::now() + 20s; !replugged && Clock::now() < giveUp;) {
            std::vector<std::unique_ptr<PseudoTerminal>> others;
            replugged = SameNumberAgain(pulledPath, others);
            if (!replugged) m_pump.Listen(200);
        }
        if (!replugged) {
            ADD_FAILURE() << "no pseudo-terminal got the pulled one's number back within 20 s";
            return name;
        }
        const std::string next = m_portLink + ".next";
        EXPECT_EQ(symlink(replugged->SlavePath().c_str(), next.c_str()), 0);
        EXPECT_EQ(rename(next.c_str(), m_portLink.c_str()), 0);
        m_pump.Replug(*replugged);
        m_pty = std::move(replugged);
        EXPECT_TRUE(WaitForLine("serial port back", backBefore)) << m_relay->Err();
        m_pump.Begin(m_seed++, false);
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        m_figures.inFaultWindows += m_pump.ToNetwork().sent + m_pump.ToSerial().sent;
        return name;
    }

    // Until standard error holds more than `before` lines with `part`.
    bool WaitForLine(const char* part, size_t before) {
        const auto giveUp = Clock::now() + 10s;
        while (CountOf(m_relay->Err(), part) <= before && Clock::now() < giveUp) m_pump.Listen(20);
        return CountOf(m_relay->Err(), part) > before;
    }

    // Faults that last to the end: a TCP client's server gone for good (the
    // relay keeps trying to connect, after pauses up to 30 s) and the serial
    // port gone.
    // The relay must stay up, keep reading what it still can and not spin.
    void EndWithFaults() {
        if (m_protocol == ProtocolTcpClient) {
            m_pump.Begin(m_seed++, false);
            m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
            m_peer.ServerGoesAway(Leaving::Close);
            FaultTally& gone = m_figures.faults["TCP client's server went away"];
            ++gone.injected;
            const uint64_t before = m_pump.ToNetwork().sent;
            m_pump.Send(Clock::now() + kTakeBound, before + kTakenAfterFault);
            const uint64_t taken = m_pump.ToNetwork().sent - before;
            EXPECT_GE(taken, kTakenAfterFault) << "the relay stopped reading its serial side";
            EXPECT_TRUE(m_relay->IsRunning()) << "the relay ended when its server went away";
            if (taken >= kTakenAfterFault && m_relay->IsRunning()) ++gone.survived;
            m_figures.inFaultWindows += m_pump.ToNetwork().sent + m_pump.ToSerial().sent;
        }
        m_pump.Begin(m_seed++, false);
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        // As udev does: a link left on the closed pseudo-terminal's number
        // would lead the relay to whichever pseudo-terminal gets it next.
        EXPECT_EQ(unlink(m_portLink.c_str()), 0);
        m_pty->CloseMaster();
        FaultTally& vanished = m_figures.faults["pseudo-terminal master closed"];
        ++vanished.injected;
        // The network side goes on: what comes from it is dropped.
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        m_figures.inFaultWindows += m_pump.ToNetwork().sent + m_pump.ToSerial().sent;
        for (int slice = 0; slice < kRestSlices && m_relay->IsRunning(); ++slice) {
            const long cpuBefore = CpuMilliseconds(m_relay->Pid());
            std::this_thread::sleep_for(kRestSlice);
            m_figures.restingCpuMs = CpuMilliseconds(m_relay->Pid()) - cpuBefore;
            if (m_figures.restingCpuMs < kRestingCpuBoundMs) break;
        }
        EXPECT_TRUE(m_relay->IsRunning()) << "the relay ended when its serial port vanished";
        EXPECT_LT(m_figures.restingCpuMs, kRestingCpuBoundMs) << "a thread of the relay spins";
        if (m_relay->IsRunning() && m_figures.restingCpuMs < kRestingCpuBoundMs) {
            ++vanished.survived;
        }
    }

    // SIGTERM while the network side, where a peer is left, still pours data
    // in: the receive thread is busy when the relay closes.
    void Terminate() {
        if (!m_relay || !m_relay->Started()) return;
        m_pump.Begin(m_seed++, false);
        m_pump.Send(Clock::now() + kFaultStep, kWindowCap);
        m_figures.signalledUnderLoad = m_peer.Descriptor() >= 0;
        const auto signalled = Clock::now();
        m_relay->Terminate();
        while (m_relay->IsRunning() && Clock::now() < signalled + 10s) {
            if (m_peer.Descriptor() >= 0) {
                m_pump.Send(Clock::now() + 5ms, UINT64_MAX);
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        const auto ended = Clock::now();
        m_figures.exitStatus = m_relay->WaitForExit(1s);
        m_figures.exitMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ended - signalled).count());
        EXPECT_EQ(m_figures.exitStatus, std::optional<int>(0)) << m_relay->Err();
        EXPECT_LE(std::chrono::milliseconds(m_figures.exitMs), kExitBound)
            << "no exit within 2 s of SIGTERM";
        EXPECT_FALSE(NamesASanitizerReport(m_relay->Err())) << m_relay->Err();
        m_figures.relayCounts = CountsLine(m_relay->Out());
    }

    int32_t m_protocol;
    TempFolder m_folder;
    std::unique_ptr<PseudoTerminal> m_pty = std::make_unique<PseudoTerminal>();
    const std::string m_portLink = m_folder.Path("usb-adapter");
    SoakPeer m_peer;
    CaptureSet m_captures;
    TrafficPump m_pump;
    std::optional<HeadlessProcess> m_relay;
    std::optional<UdpStrangers> m_strangers;
    const std::vector<uint8_t> m_strangerBytes = std::vector<uint8_t>(512, 0x5A);
    uint64_t m_seed = 1;
    bool m_folderGone = false;
    SoakFigures m_figures;
};

}  // namespace

SoakFigures RunSoak(int32_t protocol, std::chrono::seconds length) {
    return Soak(protocol).Run(length);
}

std::string Report(const SoakFigures& f) {
    std::ostringstream out;
    auto usage = [](const ProcessUsage& u) {
        std::ostringstream text;
        text << "RSS " << u.rssKiB << " KiB, " << u.threads << " threads, " << u.descriptors
             << " descriptors";
        return text.str();
    };
    out << "soak " << f.protocol << ": " << static_cast<long>(f.seconds) << " s, " << f.windows
        << " checked windows\n"
        << "  exact and in order: " << f.exactToNetwork << " bytes to the network, "
        << f.exactToSerial << " bytes to the serial side; " << f.inFaultWindows
        << " bytes sent in fault windows\n"
        << "  losses in checked windows: " << f.missing << " bytes missing, " << f.wrong
        << " bytes wrong; captures checked " << f.capturesChecked << ", wrong " << f.capturesWrong
        << "\n";
    for (const auto& [name, tally] : f.faults) {
        out << "  fault: " << name << ": " << tally.injected << " injected, " << tally.survived
            << " survived\n";
    }
    out << "  after warm-up: " << usage(f.afterWarmUp) << "\n"
        << "  at the end:    " << usage(f.atEnd) << "\n"
        << "  CPU while a pulled adapter was away: at most " << f.goneCpuMs << " ms in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(kGoneSlice).count() << " ms\n"
        << "  CPU while resting without a serial port: " << f.restingCpuMs << " ms in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(kRestSlice).count() << " ms\n"
        << "  exit status "
        << (f.exitStatus ? std::to_string(*f.exitStatus) : std::string("(none)")) << " " << f.exitMs
        << " ms after SIGTERM"
        << (f.signalledUnderLoad ? ", sent while the network side still sent" : "")
        << "; its counts: " << f.relayCounts << "\n";
    return out.str();
}

}  // namespace velmaro::soak

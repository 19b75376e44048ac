/*
 * Implements the pump's loop: each public call runs Step, which polls the pseudo-terminal master
 * and the peer once, writes at most one chunk to each end that may take one, and reads whatever
 * has arrived. Each Direction counts bytes sent and arrived, and the bytes to send are asked from
 * its ByteStream at offset `sent`. Begin must run before sending, because it resets both counters
 * and decides whether arrivals are checked. Send paces the writes; Drain, Quiet and Listen only
 * read.
 */
#include "TrafficPump.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmaro::soak {
namespace {

constexpr size_t kStreamChunk = 65536;
// One datagram of the peer's; what it sends is also what the relay writes
// to the serial side in one go.
constexpr size_t kDatagram = 4096;
// UDP has no flow control: what is on its way is kept small enough that no
// socket buffer on the path overflows, which would be UDP's loss, not the relay's.
constexpr uint64_t kUdpWindowToSerial = 64 * 1024;
// Used over UDP only: writing into the master stops while 2 MiB or more are outstanding, and Step
// then stops asking for POLLOUT on the master until reads catch up.
constexpr uint64_t kUdpWindowToNetwork = 2 * 1024 * 1024;
constexpr auto kNoProgressBound = std::chrono::seconds(20);
constexpr auto kQuietBound = std::chrono::seconds(30);

}  // namespace

// m_chunk is a single 256 KiB buffer shared by every read and write. Reads may fill all of it; a
// write uses at most 64 KiB.
TrafficPump::TrafficPump(velmaro::test::PseudoTerminal& pty, SoakPeer& peer)
    : m_pty(&pty), m_peer(peer), m_chunk(1 << 18) {}

// Each direction gets its own seed, so the two ways never carry the same stream (seed 5 gives 10
// and 11). The counters restart at zero, so Drain compares only this window's bytes.
void TrafficPump::Begin(uint64_t seed, bool checked) {
    m_toNetwork = Direction{ByteStream(seed * 2), 0, 0, std::nullopt};
    m_toSerial = Direction{ByteStream(seed * 2 + 1), 0, 0, std::nullopt};
    if (checked) {
        m_toNetwork.check.emplace(m_toNetwork.stream);
        m_toSerial.check.emplace(m_toSerial.stream);
    }
}

void TrafficPump::Send(Clock::time_point until, uint64_t cap,
                       const std::function<void()>& eachRound) {
    // A direction stays active while its sending end is open and below cap. A closed end
    // (descriptor below zero) stops only its own direction, and Send ends once neither can send.
    auto more = [&] {
        return (m_pty->Master() >= 0 && m_toNetwork.sent < cap) ||
               (m_peer.Descriptor() >= 0 && m_toSerial.sent < cap);
    };
    while (Clock::now() < until && more()) {
        Step(10, true, true, cap);
        if (eachRound) eachRound();
    }
}

void TrafficPump::Poke() {
    constexpr uint64_t kToken = 16;
    // Raising each limit only 16 bytes past `sent` caps each write at 16 bytes. The bytes continue
    // the stream, so a checked window still sees them in order.
    WriteMaster(m_toNetwork.sent + kToken);
    WritePeer(m_toSerial.sent + kToken);
}

bool TrafficPump::Drain() {
    auto lastMove = Clock::now();
    while (m_toNetwork.arrived < m_toNetwork.sent || m_toSerial.arrived < m_toSerial.sent) {
        if (Step(50, false, false, 0)) {
            lastMove = Clock::now();
        } else if (Clock::now() - lastMove > kNoProgressBound) {
            return false;
        }
    }
    return true;
}

bool TrafficPump::Quiet(std::chrono::milliseconds quiet) {
    const auto giveUp = Clock::now() + kQuietBound;
    auto lastMove = Clock::now();
    while (Clock::now() - lastMove < quiet) {
        if (Step(50, false, false, 0)) lastMove = Clock::now();
        if (Clock::now() > giveUp) return false;
    }
    return true;
}

bool TrafficPump::Step(int waitMs, bool sendToNetwork, bool sendToSerial, uint64_t cap) {
    const bool udp = m_peer.Datagrams();
    const int master = m_pty->Master();
    const int peer = m_peer.Descriptor();
    // Over UDP a direction writes only while sent minus arrived is below its window. For example,
    // toward serial with 61 440 of 65 536 bytes outstanding, one more 4096-byte datagram may go,
    // and then writing pauses.
    const bool masterMayWrite =
        sendToNetwork && master >= 0 && m_toNetwork.sent < cap &&
        (!udp || m_toNetwork.sent - m_toNetwork.arrived < kUdpWindowToNetwork);
    const bool peerMayWrite = sendToSerial && peer >= 0 && m_toSerial.sent < cap &&
                              (!udp || m_toSerial.sent - m_toSerial.arrived < kUdpWindowToSerial);
    // POLLIN is always requested on both ends, so arrivals are counted even while writing is held
    // back. poll ignores a negative descriptor and leaves its revents at zero.
    pollfd ends[2] = {{master, static_cast<short>(POLLIN | (masterMayWrite ? POLLOUT : 0)), 0},
                      {peer, static_cast<short>(POLLIN | (peerMayWrite ? POLLOUT : 0)), 0}};
    if (poll(ends, 2, waitMs) <= 0) return false;
    bool moved = false;
    if (masterMayWrite && (ends[0].revents & POLLOUT)) moved |= WriteMaster(cap);
    if (ends[0].revents & POLLIN) moved |= ReadMaster();
    if (peerMayWrite && (ends[1].revents & POLLOUT)) moved |= WritePeer(cap);
    if (ends[1].revents & (POLLIN | POLLERR | POLLHUP)) moved |= ReadPeer();
    if ((ends[0].revents & POLLHUP) && !moved) {
        // No slave is open (the relay is gone): the master reports a hang-up
        // on every poll, so wait here rather than spin.
        usleep(static_cast<useconds_t>(waitMs) * 1000);
    }
    return moved;
}

bool TrafficPump::WriteMaster(uint64_t limit) {
    if (m_pty->Master() < 0 || m_toNetwork.sent >= limit) return false;
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(kStreamChunk, limit - m_toNetwork.sent));
    // The partial-write case works because Fill yields the stream from offset `sent`: the next
    // call sends just the bytes the terminal did not take.
    m_toNetwork.stream.Fill(m_toNetwork.sent, m_chunk.data(), size);
    const ssize_t written = write(m_pty->Master(), m_chunk.data(), size);
    if (written <= 0) return false;
    m_toNetwork.sent += static_cast<uint64_t>(written);
    return true;
}

bool TrafficPump::ReadMaster() {
    if (m_pty->Master() < 0) return false;
    const ssize_t count = read(m_pty->Master(), m_chunk.data(), m_chunk.size());
    if (count <= 0) return false;
    Arrive(m_toSerial, m_chunk.data(), static_cast<size_t>(count));
    return true;
}

bool TrafficPump::WritePeer(uint64_t limit) {
    if (m_toSerial.sent >= limit) return false;
    // A datagram peer gets at most 4096 bytes per send, the size the relay writes to serial in one
    // go; a stream peer takes up to 64 KiB.
    const size_t most = m_peer.Datagrams() ? kDatagram : kStreamChunk;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(most, limit - m_toSerial.sent));
    m_toSerial.stream.Fill(m_toSerial.sent, m_chunk.data(), size);
    const ssize_t sent = m_peer.Send(m_chunk.data(), size);
    if (sent <= 0) return false;
    m_toSerial.sent += static_cast<uint64_t>(sent);
    return true;
}

bool TrafficPump::ReadPeer() {
    const ssize_t count = m_peer.Receive(m_chunk.data(), m_chunk.size());
    if (count <= 0) return false;
    Arrive(m_toNetwork, m_chunk.data(), static_cast<size_t>(count));
    return true;
}

void TrafficPump::Arrive(Direction& way, const uint8_t* data, size_t count) {
    way.arrived += count;
    if (way.check) way.check->Feed(data, count);
}

}  // namespace velmaro::soak

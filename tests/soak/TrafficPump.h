#pragma once
// Drives random data through the relay both ways at once, as fast as it takes
// it: into the pseudo-terminal's master towards the network, and from the
// network peer towards the serial side, reading both ends all the while.
// In a checked window every byte that arrives is compared with what was sent;
// in a fault window what arrives is only counted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ByteStream.h"
#include "PseudoTerminal.h"
#include "SoakPeer.h"

namespace velmaro::soak {

using Clock = std::chrono::steady_clock;

// One way through the relay.
struct Direction {
    ByteStream stream;
    uint64_t sent = 0;
    uint64_t arrived = 0;
    // Set in a checked window.
    std::optional<StreamCheck> check;
};

class TrafficPump {
public:
    TrafficPump(velmaro::test::PseudoTerminal& pty, SoakPeer& peer);

    // A new stream each way; `checked` compares what arrives with it.
    void Begin(uint64_t seed, bool checked);
    // Sends both ways until `until`, or until `cap` bytes went each way that
    // still has both ends; `eachRound` runs between two rounds (faults are
    // injected there).
    void Send(Clock::time_point until, uint64_t cap,
              const std::function<void()>& eachRound = nullptr);
    // A few bytes each way, for a sign of life.
    void Poke();
    // Reads for a while, sending nothing.
    void Listen(int waitMs) { Step(waitMs, false, false, 0); }
    // Reads, sending nothing, until everything sent has arrived both ways:
    // false when nothing moved for 20 s before that.
    bool Drain();
    // Reads and counts until nothing came for `quiet`; false if data kept
    // coming for 30 s.
    bool Quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));

    // The adapter was plugged back: its new pseudo-terminal stands for the port.
    void Replug(velmaro::test::PseudoTerminal& pty) { m_pty = &pty; }

    const Direction& ToNetwork() const { return m_toNetwork; }
    const Direction& ToSerial() const { return m_toSerial; }

private:
    // One poll of both ends; true when a byte moved.
    bool Step(int waitMs, bool sendToNetwork, bool sendToSerial, uint64_t cap);
    bool WriteMaster(uint64_t limit);
    bool ReadMaster();
    bool WritePeer(uint64_t limit);
    bool ReadPeer();
    static void Arrive(Direction& way, const uint8_t* data, size_t count);

    velmaro::test::PseudoTerminal* m_pty;
    SoakPeer& m_peer;
    Direction m_toNetwork;
    Direction m_toSerial;
    std::vector<uint8_t> m_chunk;
};

}  // namespace velmaro::soak

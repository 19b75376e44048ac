#pragma once
// The server side of a remote serial port over Telnet with the COM-PORT
// option (RFC 2217): answers option negotiation, passes data to the port
// with IAC IAC turned back into 0xFF, and turns the client's port requests
// into calls on the host, answering each with the value the host reports the
// port now has. Pure: the host does every I/O.
//
// The session stays silent until the client sends its first Telnet command:
// a raw TCP client, which never negotiates, gets only the port's bytes (0xFF
// doubled) and is never sent a negotiation it would read as data. Data is
// always binary both ways: no CR NUL translation, so the port sees exactly
// the client's bytes.
//
// Thread contract: Begin and FromNetwork on one thread (the connection's
// receive thread); PollPortState on one other thread; the masks and the
// negotiated flag they share are atomics.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/LineErrorCounts.h"
#include "support/Types.h"
#include "telnet/TelnetCodec.h"

namespace velmaro::telnet {

// COM-PORT-OPTION commands as the client sends them; the server answers a
// command with its code plus kServerReply.
enum ComPortCommand : uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
inline constexpr uint8_t kServerReply = 100;

// The port's parity and stop sizes in the option's own codes.
enum ComParity : uint8_t { kParityNone = 1, kParityOdd, kParityEven, kParityMark, kParitySpace };
enum ComStopSize : uint8_t { kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3 };

// Modem state bits (high nibble: the lines; low nibble: what changed).
inline constexpr uint8_t kModemCarrier = 0x80;
inline constexpr uint8_t kModemRing = 0x40;
inline constexpr uint8_t kModemDsr = 0x20;
inline constexpr uint8_t kModemCts = 0x10;

// Line state bits: errors the port met since the last look.
inline constexpr uint8_t kLineBreak = 0x10;
inline constexpr uint8_t kLineFraming = 0x08;
inline constexpr uint8_t kLineParity = 0x04;
inline constexpr uint8_t kLineOverrun = 0x02;

// What the session needs from the port and the connection. Every Set call
// changes the real port (or leaves it when it cannot take the value) and
// returns what the port has afterwards; 0 as a value asks only.
class ComPortHost {
public:
    virtual ~ComPortHost() = default;
    virtual void ToSerial(const uint8_t* data, size_t length) = 0;
    virtual void ToNetwork(const uint8_t* data, size_t length) = 0;
    // One line for standard error: a request the port could not take.
    virtual void Report(const Text& line) = 0;

    virtual uint32_t SetBaudRate(uint32_t rate) = 0;
    virtual uint8_t SetDataSize(uint8_t bits) = 0;
    virtual uint8_t SetParity(uint8_t parity) = 0;
    virtual uint8_t SetStopSize(uint8_t stopSize) = 0;
    // The line's state after the change.
    virtual bool SetDtr(bool on) = 0;
    virtual bool SetRts(bool on) = 0;
    virtual bool SetBreak(bool on) = 0;
    virtual bool Dtr() = 0;
    virtual bool Rts() = 0;
    virtual bool Break() = 0;
    // receive: what the port received and the client has not been sent yet;
    // transmit: what the client sent and the port has not sent yet.
    virtual void Purge(bool receive, bool transmit) = 0;
    // The high nibble of the modem state (carrier, ring, DSR, CTS); 0 for a
    // device without modem lines.
    virtual uint8_t ModemLines() = 0;
    // The port's error counters; false for a device that keeps none (a
    // pseudo-terminal), whose line state then stays empty.
    virtual bool LineErrors(LineErrorCounts& counts) = 0;
};

class ComPortSession : private TelnetEvents {
public:
    // Refusals reported per connection; a client repeating a refused request
    // in a loop must not flood the log.
    static constexpr int kReportLimit = 32;

    explicit ComPortSession(ComPortHost& host) : m_host(host) {}

    // A new connection: every option off, masks at their defaults, silent.
    void Begin();
    void FromNetwork(const uint8_t* data, size_t length);
    // Sends NOTIFY-MODEMSTATE when a line changed and the new state with its
    // deltas is not empty under the client's mask, and NOTIFY-LINESTATE when the port met an error
    // under its mask, since the last poll (RFC 2217 leaves the polling to the server).
    void PollPortState();

    // True once the client and this side agreed on the COM-PORT option.
    bool ComPortNegotiated() const { return m_comPort.load(); }

private:
    enum class Q : uint8_t { No, WantYes, Yes };

    void OnData(const uint8_t* data, size_t length) override;
    void OnNegotiation(uint8_t verb, uint8_t option) override;
    void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t length) override;
    void OnCommand(uint8_t command) override;
    void OnMalformed(uint8_t option, const char* why) override;

    void SpeakFirst();
    void Negotiate(uint8_t verb, uint8_t option);
    void ComPortRequest(const uint8_t* payload, size_t length);
    void Control(uint8_t code);
    void Reply(uint8_t command, const uint8_t* value, size_t length);
    void Reply(uint8_t command, uint8_t value) { Reply(command, &value, 1); }
    void SendNegotiation(uint8_t verb, uint8_t option);
    void Refuse(const Text& line);
    void UpdateComPortFlag();
    void PollModemState();
    void PollLineState();
    void Notify(uint8_t command, uint8_t state);

    ComPortHost& m_host;
    TelnetDecoder m_decoder;
    // RFC 1143's states, per option: ours (WILL/WONT) and the client's (DO/DONT).
    std::array<Q, 256> m_us{};
    std::array<Q, 256> m_him{};
    bool m_spoken = false;
    int m_reports = 0;
    std::atomic<bool> m_comPort{false};
    std::atomic<uint8_t> m_lineStateMask{0};
    std::atomic<uint8_t> m_modemStateMask{0xFF};
    // The lines at the last poll or the agreement's notification: written by
    // both threads, each time as the base for the next change.
    std::atomic<int> m_lastModemLines{-1};
    // The error counters at the last poll, and whether there was one; set
    // back by Begin (a new connection), read and written by the poll thread.
    std::atomic<bool> m_lineBaseSet{false};
    LineErrorCounts m_lastLineErrors;
};

}  // namespace velmaro::telnet

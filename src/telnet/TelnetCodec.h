#pragma once
// The Telnet byte stream (RFC 854, 855): splits what a peer sent into data
// bytes, option negotiations and subnegotiations, and escapes data for the
// way back. Pure: no I/O. A decoder is fed byte runs of any size and keeps
// its state from one run to the next (an IAC may end one read and its
// command begin the next).
// Thread contract: one decoder per connection, fed by one thread at a time;
// the encoding functions are free of state.
#include <cstddef>
#include <cstdint>

#include "support/Types.h"

namespace velmaro::telnet {

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionEcho = 1;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

// What a decoder finds, in stream order. Data between two commands arrives in
// one or more OnData calls before the command that follows it.
class TelnetEvents {
public:
    virtual ~TelnetEvents() = default;
    virtual void OnData(const uint8_t* data, size_t length) = 0;
    // verb: kWill, kWont, kDo or kDont.
    virtual void OnNegotiation(uint8_t verb, uint8_t option) = 0;
    // The payload with IAC IAC already turned into one 0xFF.
    virtual void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t length) = 0;
    // Any other two-byte command (NOP, BRK, AYT, a stray SE...).
    virtual void OnCommand(uint8_t command) = 0;
    // A subnegotiation that was dropped: longer than the decoder keeps, or
    // cut short by an IAC that was neither IAC nor SE.
    virtual void OnMalformed(uint8_t option, const char* why) = 0;
};

class TelnetDecoder {
public:
    // No subnegotiation this program understands comes near this; a longer
    // one is dropped whole, so a peer cannot make the decoder grow.
    static constexpr size_t kSubnegotiationLimit = 256;
    // Data is handed on in pieces of at most this many bytes.
    static constexpr size_t kDataPiece = 65536;

    // Forgets a command or subnegotiation under way (a new connection).
    void Reset();
    void Feed(const uint8_t* data, size_t length, TelnetEvents& events);

private:
    enum class State : uint8_t { Data, Iac, Option, SubOption, SubData, SubIac };

    void Push(uint8_t byte, TelnetEvents& events);
    void FlushData(TelnetEvents& events);
    void AfterIac(uint8_t byte, TelnetEvents& events);

    State m_state = State::Data;
    uint8_t m_verb = 0;
    uint8_t m_subOption = 0;
    bool m_subTooLong = false;
    ByteArray m_data;
    ByteArray m_sub;
};

// Appends `data` with every 0xFF doubled.
void AppendEscaped(const uint8_t* data, size_t length, ByteArray& out);
// IAC verb option.
void AppendNegotiation(uint8_t verb, uint8_t option, ByteArray& out);
// IAC SB option payload IAC SE, the payload escaped.
void AppendSubnegotiation(uint8_t option, const uint8_t* payload, size_t length, ByteArray& out);

}  // namespace velmaro::telnet

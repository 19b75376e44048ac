/*
 * Decodes a Telnet stream byte by byte through a state machine, and encodes data, negotiations and
 * subnegotiations for sending. Feed steps each byte through m_state. Plain data collects in m_data
 * and is flushed before every command event, so events keep stream order. Subnegotiation payloads
 * collect in m_sub until IAC SE. AfterIac handles the byte after an IAC, both in plain data and
 * when a subnegotiation is cut short.
 */
#include "telnet/TelnetCodec.h"

namespace velmaro::telnet {

// Buffered data is cleared here, not flushed, so it is never reported.
void TelnetDecoder::Reset() {
    m_state = State::Data;
    m_verb = 0;
    m_subOption = 0;
    m_subTooLong = false;
    m_data.clear();
    m_sub.clear();
}

void TelnetDecoder::Feed(const uint8_t* data, size_t length, TelnetEvents& events) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        switch (m_state) {
            case State::Data:
                if (byte == kIac) {
                    m_state = State::Iac;
                } else {
                    Push(byte, events);
                }
                break;
            case State::Iac:
                AfterIac(byte, events);
                break;
            // This byte is the option after IAC verb. Pending data goes out first, so the
            // negotiation follows the bytes that came before it.
            case State::Option:
                m_state = State::Data;
                FlushData(events);
                events.OnNegotiation(m_verb, byte);
                break;
            // The byte after IAC SB names the option. The payload buffer and the overflow flag
            // start fresh here.
            case State::SubOption:
                m_subOption = byte;
                m_sub.clear();
                m_subTooLong = false;
                m_state = State::SubData;
                break;
            case State::SubData:
                if (byte == kIac) {
                    m_state = State::SubIac;
                } else if (m_sub.size() < kSubnegotiationLimit) {
                    m_sub.push_back(byte);
                } else {
                    m_subTooLong = true;
                }
                break;
            case State::SubIac:
                // IAC IAC inside a payload stands for one 0xFF byte and counts against the same
                // limit.
                if (byte == kIac) {
                    m_state = State::SubData;
                    if (m_sub.size() < kSubnegotiationLimit) {
                        m_sub.push_back(kIac);
                    } else {
                        m_subTooLong = true;
                    }
                } else if (byte == kSe) {
                    m_state = State::Data;
                    FlushData(events);
                    if (m_subTooLong) {
                        events.OnMalformed(m_subOption, "subnegotiation too long");
                    } else {
                        events.OnSubnegotiation(m_subOption, m_sub.data(), m_sub.size());
                    }
                    m_sub.clear();
                } else {
                    // The peer never closed the subnegotiation: drop it and
                    // read this byte as the command after an ordinary IAC, so
                    // that one lost SE does not swallow the rest of the stream.
                    FlushData(events);
                    events.OnMalformed(m_subOption, "subnegotiation not ended by IAC SE");
                    m_sub.clear();
                    AfterIac(byte, events);
                }
                break;
        }
    }
    // Data never waits across Feed calls: even one collected byte is handed on before returning.
    // Only a partly read command survives, in m_state.
    FlushData(events);
}

void TelnetDecoder::AfterIac(uint8_t byte, TelnetEvents& events) {
    if (byte == kIac) {
        m_state = State::Data;
        Push(kIac, events);
    } else if (byte >= kWill && byte <= kDont) {
        m_verb = byte;
        m_state = State::Option;
    } else if (byte == kSb) {
        m_state = State::SubOption;
    } else {
        // Any other byte, such as a lone SE (240), is reported as a two-byte command.
        m_state = State::Data;
        FlushData(events);
        events.OnCommand(byte);
    }
}

void TelnetDecoder::Push(uint8_t byte, TelnetEvents& events) {
    m_data.push_back(byte);
    // Example: a single Feed of 140000 data bytes yields OnData pieces of 65536, 65536 and 8864.
    if (m_data.size() >= kDataPiece) FlushData(events);
}

void TelnetDecoder::FlushData(TelnetEvents& events) {
    if (m_data.empty()) return;
    events.OnData(m_data.data(), m_data.size());
    m_data.clear();
}

void AppendEscaped(const uint8_t* data, size_t length, ByteArray& out) {
    out.reserve(out.size() + length);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(data[i]);
        if (data[i] == kIac) out.push_back(kIac);
    }
}

void AppendNegotiation(uint8_t verb, uint8_t option, ByteArray& out) {
    out.insert(out.end(), {kIac, verb, option});
}

// Example: option 44 with payload {1, 0xFF} gives IAC SB 44 1 0xFF 0xFF IAC SE.
void AppendSubnegotiation(uint8_t option, const uint8_t* payload, size_t length, ByteArray& out) {
    out.insert(out.end(), {kIac, kSb, option});
    AppendEscaped(payload, length, out);
    out.insert(out.end(), {kIac, kSe});
}

}  // namespace velmaro::telnet

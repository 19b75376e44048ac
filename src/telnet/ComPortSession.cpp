#include "telnet/ComPortSession.h"

#include <string>

#include "support/Version.h"

namespace velmaro::telnet {
namespace {

// SET-CONTROL values.
enum ControlCode : uint8_t {
    kAskOutboundFlow = 0,
    kOutboundFlowNone = 1,
    kOutboundFlowXonXoff = 2,
    kOutboundFlowHardware = 3,
    kAskBreak = 4,
    kBreakOn = 5,
    kBreakOff = 6,
    kAskDtr = 7,
    kDtrOn = 8,
    kDtrOff = 9,
    kAskRts = 10,
    kRtsOn = 11,
    kRtsOff = 12,
    kAskInboundFlow = 13,
    kInboundFlowNone = 14,
    kInboundFlowXonXoff = 15,
    kInboundFlowHardware = 16,
    kFlowDcd = 17,
    kFlowDtr = 18,
    kFlowDsr = 19,
};

// The options this side takes, in either direction; every other is refused.
bool Supported(uint8_t option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead || option == kOptionComPort;
}

Text Name(uint8_t option) {
    switch (option) {
        case kOptionBinary:
            return "BINARY";
        case kOptionEcho:
            return "ECHO";
        case kOptionSuppressGoAhead:
            return "SUPPRESS-GO-AHEAD";
        case kOptionComPort:
            return "COM-PORT-OPTION";
        default:
            return "option " + std::to_string(option);
    }
}

}  // namespace

void ComPortSession::Begin() {
    m_decoder.Reset();
    m_us.fill(Q::No);
    m_him.fill(Q::No);
    m_spoken = false;
    m_reports = 0;
    m_comPort.store(false);
    m_lineStateMask.store(0);
    m_modemStateMask.store(0xFF);
    m_lastModemLines.store(-1);
    m_lineBaseSet.store(false);
}

void ComPortSession::FromNetwork(const uint8_t* data, size_t length) {
    m_decoder.Feed(data, length, *this);
}

void ComPortSession::OnData(const uint8_t* data, size_t length) { m_host.ToSerial(data, length); }

void ComPortSession::OnCommand(uint8_t /*command*/) {
    // NOP, AYT, BRK, IP and the rest carry nothing for a serial port; a
    // client that sends them still speaks Telnet.
    SpeakFirst();
}

void ComPortSession::OnMalformed(uint8_t option, const char* why) {
    SpeakFirst();
    Refuse(Text("dropped a ") + why + " (" + Name(option) + ")");
}

void ComPortSession::SpeakFirst() {
    if (m_spoken) return;
    m_spoken = true;
    // A binary path both ways: a client such as pyserial waits for DO BINARY
    // before it sends its first byte of data.
    for (const uint8_t option : {kOptionBinary, kOptionSuppressGoAhead}) {
        m_us[option] = Q::WantYes;
        SendNegotiation(kWill, option);
        m_him[option] = Q::WantYes;
        SendNegotiation(kDo, option);
    }
}

void ComPortSession::OnNegotiation(uint8_t verb, uint8_t option) {
    SpeakFirst();
    Negotiate(verb, option);
    UpdateComPortFlag();
}

// RFC 1143 without the queue bit: a request for what is already so gets no
// answer, which is what keeps two sides from answering each other for ever.
void ComPortSession::Negotiate(uint8_t verb, uint8_t option) {
    const bool ours = verb == kDo || verb == kDont;
    std::array<Q, 256>& states = ours ? m_us : m_him;
    const uint8_t yes = ours ? kWill : kDo;
    const uint8_t no = ours ? kWont : kDont;
    Q& state = states[option];
    if (verb == kDo || verb == kWill) {
        if (state == Q::Yes) return;
        if (state == Q::WantYes) {
            state = Q::Yes;
        } else if (Supported(option)) {
            state = Q::Yes;
            SendNegotiation(yes, option);
        } else {
            SendNegotiation(no, option);
        }
    } else {
        if (state == Q::No) return;
        // Refused (WantYes) or switched off (Yes): answer only the latter.
        if (state == Q::Yes) SendNegotiation(no, option);
        state = Q::No;
    }
}

void ComPortSession::UpdateComPortFlag() {
    const bool agreed = m_us[kOptionComPort] == Q::Yes || m_him[kOptionComPort] == Q::Yes;
    if (agreed == m_comPort.exchange(agreed) || !agreed) return;
    // Clients read the lines from the last notification and have none until
    // one comes (pyserial fails with "remote sends no NOTIFY_MODEMSTATE"), so
    // the state is told once now instead of waiting for a line to change.
    // It is also the poll's base: what the client was told is not a change.
    const uint8_t lines = m_host.ModemLines() & 0xF0;
    m_lastModemLines.store(lines);
    Notify(kNotifyModemState, static_cast<uint8_t>(lines & m_modemStateMask.load()));
}

void ComPortSession::OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t length) {
    SpeakFirst();
    if (option != kOptionComPort) {
        Refuse("ignored a subnegotiation of " + Name(option) + ", which was not agreed");
        return;
    }
    if (!m_comPort.load()) {
        Refuse("ignored a COM-PORT-OPTION request before the option was agreed");
        return;
    }
    ComPortRequest(payload, length);
}

void ComPortSession::ComPortRequest(const uint8_t* payload, size_t length) {
    if (length == 0) {
        Refuse("ignored an empty COM-PORT-OPTION subnegotiation");
        return;
    }
    const uint8_t command = payload[0];
    const uint8_t* value = payload + 1;
    const size_t size = length - 1;
    // The setting commands carry a value of fixed size. SIGNATURE carries
    // text; the notification requests and flow control carry nothing that
    // is read (pyserial asks for the modem state with no value at all).
    const bool sized = command == kSetBaudRate || command == kSetDataSize ||
                       command == kSetParity || command == kSetStopSize || command == kSetControl ||
                       command == kSetLineStateMask || command == kSetModemStateMask ||
                       command == kPurgeData;
    const size_t expected = command == kSetBaudRate ? 4 : 1;
    if (sized && size != expected) {
        Refuse("ignored COM-PORT-OPTION command " + std::to_string(command) + " with " +
               std::to_string(size) + " value bytes (expected " + std::to_string(expected) + ")");
        return;
    }
    switch (command) {
        case kSignature: {
            // Empty: the client asks for ours. Otherwise it told us its own.
            if (size != 0) return;
            // The program's one version, so a client that logs the server's
            // name sees the release it talks to.
            const Text signature = Text("Velmaro ") + kVersion;
            Reply(kSignature, reinterpret_cast<const uint8_t*>(signature.data()), signature.size());
            return;
        }
        case kSetBaudRate: {
            const uint32_t asked = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                                   (uint32_t{value[2]} << 8) | uint32_t{value[3]};
            const uint32_t now = m_host.SetBaudRate(asked);
            const uint8_t answer[4] = {static_cast<uint8_t>(now >> 24),
                                       static_cast<uint8_t>(now >> 16),
                                       static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now)};
            Reply(kSetBaudRate, answer, sizeof answer);
            return;
        }
        case kSetDataSize:
            Reply(kSetDataSize, m_host.SetDataSize(value[0]));
            return;
        case kSetParity:
            Reply(kSetParity, m_host.SetParity(value[0]));
            return;
        case kSetStopSize:
            Reply(kSetStopSize, m_host.SetStopSize(value[0]));
            return;
        case kSetControl:
            Control(value[0]);
            return;
        case kNotifyLineState:
            // Errors are events, told by the poll as they come: asked, the
            // line has none pending.
            Reply(kNotifyLineState, 0);
            return;
        case kNotifyModemState:
            Reply(kNotifyModemState,
                  static_cast<uint8_t>(m_host.ModemLines() & m_modemStateMask.load()));
            return;
        case kFlowControlSuspend:
        case kFlowControlResume:
            Refuse("FLOWCONTROL-SUSPEND/RESUME is not supported; data keeps flowing");
            return;
        case kSetLineStateMask:
            m_lineStateMask.store(value[0]);
            Reply(kSetLineStateMask, value[0]);
            return;
        case kSetModemStateMask:
            m_modemStateMask.store(value[0]);
            Reply(kSetModemStateMask, value[0]);
            return;
        case kPurgeData:
            if (value[0] < 1 || value[0] > 3) {
                Refuse("ignored PURGE-DATA " + std::to_string(value[0]) + " (1, 2 or 3)");
                return;
            }
            m_host.Purge((value[0] & 1) != 0, (value[0] & 2) != 0);
            Reply(kPurgeData, value[0]);
            return;
        default:
            Refuse("ignored unknown COM-PORT-OPTION command " + std::to_string(command));
            return;
    }
}

void ComPortSession::Control(uint8_t code) {
    auto answer = [this](bool on, uint8_t onCode, uint8_t offCode) {
        Reply(kSetControl, on ? onCode : offCode);
    };
    switch (code) {
        case kAskOutboundFlow:
        case kOutboundFlowNone:
            // The port never uses flow control.
            Reply(kSetControl, kOutboundFlowNone);
            return;
        case kOutboundFlowXonXoff:
        case kOutboundFlowHardware:
        case kFlowDcd:
        case kFlowDsr:
            Refuse("flow control " + std::to_string(code) +
                   " is not supported; the port keeps none");
            Reply(kSetControl, kOutboundFlowNone);
            return;
        case kAskInboundFlow:
        case kInboundFlowNone:
            Reply(kSetControl, kInboundFlowNone);
            return;
        case kInboundFlowXonXoff:
        case kInboundFlowHardware:
        case kFlowDtr:
            Refuse("flow control " + std::to_string(code) +
                   " is not supported; the port keeps none");
            Reply(kSetControl, kInboundFlowNone);
            return;
        case kAskBreak:
            answer(m_host.Break(), kBreakOn, kBreakOff);
            return;
        case kBreakOn:
        case kBreakOff:
            answer(m_host.SetBreak(code == kBreakOn), kBreakOn, kBreakOff);
            return;
        case kAskDtr:
            answer(m_host.Dtr(), kDtrOn, kDtrOff);
            return;
        case kDtrOn:
        case kDtrOff:
            answer(m_host.SetDtr(code == kDtrOn), kDtrOn, kDtrOff);
            return;
        case kAskRts:
            answer(m_host.Rts(), kRtsOn, kRtsOff);
            return;
        case kRtsOn:
        case kRtsOff:
            answer(m_host.SetRts(code == kRtsOn), kRtsOn, kRtsOff);
            return;
        default:
            Refuse("ignored unknown SET-CONTROL value " + std::to_string(code));
            return;
    }
}

void ComPortSession::PollPortState() {
    if (!m_comPort.load()) return;
    PollModemState();
    PollLineState();
}

void ComPortSession::PollModemState() {
    const int lines = m_host.ModemLines() & 0xF0;
    const int last = m_lastModemLines.exchange(lines);
    if (last < 0) return;  // the first look sets the base
    const int changed = lines ^ last;
    uint8_t deltas = 0;
    if (changed & kModemCts) deltas |= 0x01;
    if (changed & kModemDsr) deltas |= 0x02;
    if ((last & kModemRing) != 0 && (lines & kModemRing) == 0) deltas |= 0x04;  // trailing edge
    if (changed & kModemCarrier) deltas |= 0x08;
    if (changed == 0) return;
    // Any change is told as the new lines and their deltas under the mask,
    // whenever that leaves anything: a client that masks out the deltas and
    // keeps the lines still hears of every change of a line it watches.
    const uint8_t told = static_cast<uint8_t>((lines | deltas) & m_modemStateMask.load());
    if (told != 0) Notify(kNotifyModemState, told);
}

void ComPortSession::PollLineState() {
    LineErrorCounts now;
    if (!m_host.LineErrors(now)) return;
    const bool based = m_lineBaseSet.exchange(true);
    const LineErrorCounts last = m_lastLineErrors;
    m_lastLineErrors = now;
    if (!based) return;  // the first look sets the base
    uint8_t state = 0;
    if (now.breaks != last.breaks) state |= kLineBreak;
    if (now.framing != last.framing) state |= kLineFraming;
    if (now.parity != last.parity) state |= kLineParity;
    if (now.overrun != last.overrun) state |= kLineOverrun;
    state &= m_lineStateMask.load();
    if (state != 0) Notify(kNotifyLineState, state);
}

void ComPortSession::Notify(uint8_t command, uint8_t state) {
    ByteArray out;
    const uint8_t payload[2] = {static_cast<uint8_t>(command + kServerReply), state};
    AppendSubnegotiation(kOptionComPort, payload, sizeof payload, out);
    m_host.ToNetwork(out.data(), out.size());
}

void ComPortSession::Reply(uint8_t command, const uint8_t* value, size_t length) {
    ByteArray payload;
    payload.reserve(length + 1);
    payload.push_back(static_cast<uint8_t>(command + kServerReply));
    payload.insert(payload.end(), value, value + length);
    ByteArray out;
    AppendSubnegotiation(kOptionComPort, payload.data(), payload.size(), out);
    m_host.ToNetwork(out.data(), out.size());
}

void ComPortSession::SendNegotiation(uint8_t verb, uint8_t option) {
    ByteArray out;
    AppendNegotiation(verb, option, out);
    m_host.ToNetwork(out.data(), out.size());
}

void ComPortSession::Refuse(const Text& line) {
    if (m_reports > kReportLimit) return;
    ++m_reports;
    m_host.Report(m_reports > kReportLimit
                      ? Text("further refusals on this connection are not reported")
                      : "RFC 2217 client: " + line);
}

}  // namespace velmaro::telnet

#include "bridge/ComPortLink.h"

#include <array>

#include "bridge/OutputLineAnswer.h"
#include "support/DecimalNumber.h"
#include "support/Notifier.h"
#include "support/SystemError.h"
#include "transport/SerialLineSettings.h"
#include "transport/SerialPortControl.h"

namespace velmaro {
namespace {

// The option's stop-size codes, 1 to 3.
constexpr std::array<const char*, 3> kStopSizes = {kStopBitsNames[kStopBitsOne],
                                                   kStopBitsNames[kStopBitsTwo],
                                                   kStopBitsNames[kStopBitsOneAndHalf]};

uint8_t CodeOf(const Text& text, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (text == names[i]) return static_cast<uint8_t>(i + 1);
    }
    return 0;
}

// The document's texts were accepted when set; 0 for one that is not a number.
uint32_t NumberOf(const Text& text) { return ParseDecimalAs<uint32_t>(text).value_or(0); }

Text Describe(const SerialLineTexts& texts) {
    return texts.baudRate + " baud, " + texts.dataBits + " data bits, parity " + texts.parity +
           ", " + texts.stopBits + " stop bits";
}

}  // namespace

void ComPortLink::SetActive(bool active, const SerialLineTexts& startTexts) {
    m_startTexts = startTexts;
    m_active.store(active);
    std::lock_guard hold(m_clientsLock);
    m_clients.clear();
    m_controller = 0;
    m_controllerName.clear();
}

void ComPortLink::FromNetwork(const uint8_t* data, int32_t length) {
    if (length <= 0) return;
    const uint64_t id = m_bridge.DeliveringClient();
    if (id == 0) {
        m_session.FromNetwork(data, static_cast<size_t>(length));
    } else if (const std::shared_ptr<ComPortClient> client = ClientOf(id)) {
        client->Session().FromNetwork(data, static_cast<size_t>(length));
        // Control goes to the first that agreed the option, whether or not
        // it has asked for anything yet.
        TakesControl(*client);
    }
}

void ComPortLink::PollPortState() {
    if (!IsActive()) return;
    m_session.PollPortState();
    std::vector<std::shared_ptr<ComPortClient>> clients;
    {
        std::lock_guard hold(m_clientsLock);
        for (const auto& [id, client] : m_clients) clients.push_back(client);
    }
    for (const auto& client : clients) client->Session().PollPortState();
}

std::shared_ptr<ComPortClient> ComPortLink::ClientOf(uint64_t id) {
    std::lock_guard hold(m_clientsLock);
    const auto found = m_clients.find(id);
    return found == m_clients.end() ? nullptr : found->second;
}

void ComPortLink::ToClient(uint64_t client, const uint8_t* data, size_t length) {
    m_bridge.WriteToClient(client, data, static_cast<int32_t>(length));
}

bool ComPortLink::TakesControl(ComPortClient& client) {
    {
        std::lock_guard hold(m_clientsLock);
        if (m_controller == client.Id()) return true;
        if (m_controller != 0 || !client.Session().ComPortNegotiated()) return false;
        m_controller = client.Id();
        m_controllerName = client.Name();
    }
    Report("client " + client.Name() + " controls the port");
    return true;
}

Text ComPortLink::ControllerName() {
    std::lock_guard hold(m_clientsLock);
    return m_controllerName;
}

void ComPortLink::SendSerialBlock(const uint8_t* data, int32_t length) {
    if (length <= 0) return;
    std::lock_guard hold(m_sendLock);
    m_escaped.clear();
    telnet::AppendEscaped(data, static_cast<size_t>(length), m_escaped);
    m_bridge.SendToNetwork(m_escaped.data(), static_cast<int32_t>(m_escaped.size()));
}

void ComPortLink::ToNetwork(const uint8_t* data, size_t length) {
    // Under the send lock, so that the net-tx capture holds the blocks in the
    // order they went on the wire, replies and data alike.
    std::lock_guard hold(m_sendLock);
    m_bridge.SendToNetwork(data, static_cast<int32_t>(length));
}

void ComPortLink::ToSerial(const uint8_t* data, size_t length) {
    m_bridge.WriteToSerial(data, static_cast<int32_t>(length));
}

void ComPortLink::Report(const Text& line) { NotifyDiagnostic(line); }

void ComPortLink::Traced(const Text& change) {
    // Told to the trace only: a client sets its whole line on every open,
    // and the log would be full of it.
    const Text client = m_bridge.DeliveringClientName();
    m_bridge.TraceEvent("RFC 2217 client " + (client.empty() ? Text() : client + " ") +
                        "asked for " + change);
}

void ComPortLink::OnPeerConnected() {
    if (!IsActive()) return;
    if (const uint64_t id = m_bridge.DeliveringClient()) {
        auto client = std::make_shared<ComPortClient>(*this, id, m_bridge.DeliveringClientName());
        client->Session().Begin();
        std::lock_guard hold(m_clientsLock);
        m_clients[id] = std::move(client);
        return;
    }
    m_session.Begin();
    std::lock_guard hold(m_portLock);
    // The port is as opened: the lines low (see RestoreStartSettings).
    m_dtr = m_rts = m_break = false;
    m_withoutModemLines = false;
}

void ComPortLink::OnPeerDisconnected() {
    if (!IsActive()) return;
    if (const uint64_t id = m_bridge.DeliveringClient()) {
        Text controller;
        {
            std::lock_guard hold(m_clientsLock);
            m_clients.erase(id);
            if (m_controller != id) return;
            m_controller = 0;
            controller.swap(m_controllerName);
        }
        // The next client heard from that agreed the option takes control
        // of a port as opened.
        RestoreStartSettings();
        Report("client " + controller + " no longer controls the port; it has its start settings");
        return;
    }
    RestoreStartSettings();
}

void ComPortLink::RestoreStartSettings() {
    std::lock_guard hold(m_portLock);
    SerialLineTexts now;
    Text failure;
    const bool open = m_bridge.ChangePortLine(m_startTexts, now, failure);
    if (open) {
        if (!failure.empty()) {
            Report("cannot give the port back its start settings (" + Describe(m_startTexts) +
                   "): " + failure);
        }
        // As the opener leaves them. A device without modem lines refuses
        // (ENOTTY/EINVAL), which is no failure; nothing else is worth a retry.
        int error = 0;
        for (const ModemLine line : {ModemLineDtr, ModemLineRts}) {
            if (m_bridge.SetPortModemLine(line, false, error) && error != 0 &&
                !NoModemLines(error)) {
                Report(Text("cannot lower ") + (line == ModemLineDtr ? "DTR" : "RTS") + ": " +
                       DescribeErrno(error));
            }
        }
        if (m_bridge.SetPortBreak(false, error) && error != 0 && !NoModemLines(error)) {
            Report("cannot end the break: " + DescribeErrno(error));
        }
    }
    // A port that is away now comes back with the start settings too.
    m_bridge.FollowSerialLine(open && !now.baudRate.empty() ? now : m_startTexts);
    m_dtr = m_rts = m_break = false;
}

SerialLineTexts ComPortLink::ChangeLine(const std::function<void(SerialLineTexts&)>& edit,
                                        const Text& what) {
    std::lock_guard hold(m_portLock);
    SerialLineTexts now;
    Text failure;
    if (!m_bridge.ReadPortLine(now, failure)) return now;
    if (!failure.empty()) {
        Report(failure);
        return now;
    }
    if (!edit) return now;
    SerialLineTexts wanted = now;
    edit(wanted);
    if (!m_bridge.ChangePortLine(wanted, now, failure)) return now;
    if (!failure.empty()) {
        Report("the port cannot take " + what + ": " + failure + "; it runs at " + Describe(now));
    } else if (wanted != now) {
        // A pseudo-terminal keeps 8 data bits and no parity whatever it is given.
        Report("the port did not keep " + what + "; it runs at " + Describe(now));
    } else {
        Traced(what + "; the port runs at " + Describe(now));
    }
    if (!now.baudRate.empty()) m_bridge.FollowSerialLine(now);
    return now;
}

uint32_t ComPortLink::SetBaudRate(uint32_t rate) {
    const SerialLineTexts now =
        rate == 0 ? ChangeLine(nullptr, "")
                  : ChangeLine([rate](SerialLineTexts& t) { t.baudRate = std::to_string(rate); },
                               std::to_string(rate) + " baud");
    return NumberOf(now.baudRate);
}

uint8_t ComPortLink::SetDataSize(uint8_t bits) {
    SerialLineTexts now;
    if (bits == 0) {
        now = ChangeLine(nullptr, "");
    } else if (bits < 5 || bits > 8) {
        now = ChangeLine(nullptr, "");
        Report("refused " + std::to_string(bits) + " data bits (5 to 8); the port keeps " +
               now.dataBits);
    } else {
        now = ChangeLine([bits](SerialLineTexts& t) { t.dataBits = std::to_string(bits); },
                         std::to_string(bits) + " data bits");
    }
    return static_cast<uint8_t>(NumberOf(now.dataBits));
}

uint8_t ComPortLink::SetParity(uint8_t parity) {
    SerialLineTexts now;
    if (parity == 0) {
        now = ChangeLine(nullptr, "");
    } else if (parity > kParityNames.size()) {
        now = ChangeLine(nullptr, "");
        Report("refused parity code " + std::to_string(parity) + " (1 to 5); the port keeps " +
               now.parity);
    } else {
        const Text name = kParityNames[parity - 1];
        now = ChangeLine([&name](SerialLineTexts& t) { t.parity = name; }, "parity " + name);
    }
    return CodeOf(now.parity, kParityNames.data(), kParityNames.size());
}

uint8_t ComPortLink::SetStopSize(uint8_t stopSize) {
    SerialLineTexts now;
    if (stopSize == 0) {
        now = ChangeLine(nullptr, "");
    } else if (stopSize > kStopSizes.size()) {
        now = ChangeLine(nullptr, "");
        Report("refused stop size code " + std::to_string(stopSize) + " (1 to 3); the port keeps " +
               now.stopBits);
    } else {
        const Text bits = kStopSizes[stopSize - 1];
        now = ChangeLine([&bits](SerialLineTexts& t) { t.stopBits = bits; }, bits + " stop bits");
    }
    return CodeOf(now.stopBits, kStopSizes.data(), kStopSizes.size());
}

bool ComPortLink::SetOutputLine(ModemLine line, bool on, bool& recorded, const char* name) {
    std::lock_guard hold(m_portLock);
    int setError = 0;
    int readError = 0;
    ModemLineStates lines;
    if (!m_bridge.SetPortModemLine(line, on, setError) ||
        !m_bridge.ReadPortModemLines(lines, readError)) {
        return recorded;
    }
    const OutputLineAnswer answer =
        AnswerOutputLine(on, setError, readError, lines.Output(line), recorded);
    if (answer.refused) {
        Report(Text("cannot set ") + name + (on ? " on: " : " off: ") + DescribeErrno(setError) +
               "; it is " + (answer.on ? "on" : "off"));
    } else {
        Traced(Text(name) + (on ? " on" : " off"));
    }
    m_withoutModemLines = answer.withoutModemLines;
    recorded = answer.on;
    return recorded;
}

// The line as the port reports it; what was last set where it reports none.
bool ComPortLink::ReadOutputLine(ModemLine line, bool recorded) {
    if (m_withoutModemLines) return recorded;
    // A closed port reads as every line low.
    ModemLineStates lines;
    int error = 0;
    m_bridge.ReadPortModemLines(lines, error);
    if (error != 0) return recorded;
    return lines.Output(line);
}

bool ComPortLink::SetDtr(bool on) { return SetOutputLine(ModemLineDtr, on, m_dtr, "DTR"); }

bool ComPortLink::SetRts(bool on) { return SetOutputLine(ModemLineRts, on, m_rts, "RTS"); }

bool ComPortLink::Dtr() {
    std::lock_guard hold(m_portLock);
    return ReadOutputLine(ModemLineDtr, m_dtr);
}

bool ComPortLink::Rts() {
    std::lock_guard hold(m_portLock);
    return ReadOutputLine(ModemLineRts, m_rts);
}

bool ComPortLink::SetBreak(bool on) {
    std::lock_guard hold(m_portLock);
    int error = 0;
    if (!m_bridge.SetPortBreak(on, error)) return m_break;
    if (error != 0 && !NoModemLines(error)) {
        Report(Text("cannot ") + (on ? "start" : "end") + " a break: " + DescribeErrno(error));
        return m_break;
    }
    // The kernel has no call that reports a break; it is on from TIOCSBRK
    // until TIOCCBRK.
    m_break = on;
    Traced(on ? "a break started" : "the break ended");
    return m_break;
}

bool ComPortLink::Break() {
    std::lock_guard hold(m_portLock);
    return m_break;
}

void ComPortLink::Purge(bool receive, bool transmit) {
    {
        std::lock_guard hold(m_portLock);
        // A closed port has nothing to purge, which is no failure.
        int error = 0;
        m_bridge.PurgePortQueues(receive, transmit, error);
        if (error != 0) {
            Report("cannot purge the port: " + DescribeErrno(error));
        } else {
            Traced(Text("a purge of the port's ") + (receive && transmit ? "queues"
                                                     : receive           ? "receive queue"
                                                                         : "transmit queue"));
        }
    }
    // What the port received and the bridge holds for the next flush has not
    // reached the client either. Outside m_portLock, which comes after the
    // document's flush lock that the drop takes.
    if (receive) m_bridge.DropSerialBuffer();
}

uint8_t ComPortLink::ModemLines() {
    std::lock_guard hold(m_portLock);
    ModemLineStates lines;
    int error = 0;
    if (!m_bridge.ReadPortModemLines(lines, error) || error != 0) return 0;
    uint8_t state = 0;
    if (lines.carrier) state |= telnet::kModemCarrier;
    if (lines.ring) state |= telnet::kModemRing;
    if (lines.dsr) state |= telnet::kModemDsr;
    if (lines.cts) state |= telnet::kModemCts;
    return state;
}

bool ComPortLink::LineErrors(LineErrorCounts& counts) {
    std::lock_guard hold(m_portLock);
    int error = 0;
    // No counters (a pseudo-terminal) or no port: nothing to tell.
    return m_bridge.ReadPortErrorCounters(counts, error) && error == 0;
}

}  // namespace velmaro

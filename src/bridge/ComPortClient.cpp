// A client of an RFC 2217 server serving several: requests of the client
// that controls the port are carried out; another's set requests get the
// port's current value, so that each client sees the port as it really is.
#include "bridge/ComPortClient.h"

#include <string>

#include "bridge/ComPortLink.h"

namespace velmaro {

void ComPortClient::ToSerial(const uint8_t* data, size_t length) { m_link.ToSerial(data, length); }

void ComPortClient::ToNetwork(const uint8_t* data, size_t length) {
    // Goes to this client's connection alone, by its id, so one client's Telnet replies never
    // reach the others.
    m_link.ToClient(m_id, data, length);
}

void ComPortClient::Report(const Text& line) { m_link.Report(m_name + ": " + line); }

// Asked on every set request, so the first client to agree the option can take control here even
// before the link's FromNetwork hands it over.
bool ComPortClient::Controls() { return m_link.TakesControl(*this); }

void ComPortClient::Refused(const Text& what, const Text& kept) {
    // m_reports lives in this object, so the limit holds per connection and resets when the client
    // reconnects.
    if (m_reports >= telnet::ComPortSession::kReportLimit) return;
    ++m_reports;
    m_link.Report("client " + m_name + " asked for " + what + ", but client " +
                  m_link.ControllerName() + " controls the port; answered with " + kept);
}

uint32_t ComPortClient::SetBaudRate(uint32_t rate) {
    // A zero only asks for the current value (the link reads without changing), so any client may
    // send it. Otherwise a client without control gets the port's value through a zero: a request
    // for 9600 baud while the port runs at 115200 asks the link with 0, gets 115200, and reports
    // "answered with 115200".
    if (rate == 0 || Controls()) return m_link.SetBaudRate(rate);
    const uint32_t now = m_link.SetBaudRate(0);
    Refused(std::to_string(rate) + " baud", std::to_string(now));
    return now;
}

uint8_t ComPortClient::SetDataSize(uint8_t bits) {
    if (bits == 0 || Controls()) return m_link.SetDataSize(bits);
    const uint8_t now = m_link.SetDataSize(0);
    Refused(std::to_string(bits) + " data bits", std::to_string(now));
    return now;
}

uint8_t ComPortClient::SetParity(uint8_t parity) {
    if (parity == 0 || Controls()) return m_link.SetParity(parity);
    const uint8_t now = m_link.SetParity(0);
    Refused("parity code " + std::to_string(parity), "code " + std::to_string(now));
    return now;
}

uint8_t ComPortClient::SetStopSize(uint8_t stopSize) {
    if (stopSize == 0 || Controls()) return m_link.SetStopSize(stopSize);
    const uint8_t now = m_link.SetStopSize(0);
    Refused("stop size code " + std::to_string(stopSize), "code " + std::to_string(now));
    return now;
}

// The option has no zero for DTR, so a client without control is given the current state from
// Dtr() instead.
bool ComPortClient::SetDtr(bool on) {
    if (Controls()) return m_link.SetDtr(on);
    const bool now = m_link.Dtr();
    Refused(std::string("DTR ") + (on ? "on" : "off"), now ? "on" : "off");
    return now;
}

bool ComPortClient::SetRts(bool on) {
    if (Controls()) return m_link.SetRts(on);
    const bool now = m_link.Rts();
    Refused(std::string("RTS ") + (on ? "on" : "off"), now ? "on" : "off");
    return now;
}

bool ComPortClient::SetBreak(bool on) {
    if (Controls()) return m_link.SetBreak(on);
    const bool now = m_link.Break();
    Refused(std::string("a break ") + (on ? "on" : "off"), now ? "on" : "off");
    return now;
}

bool ComPortClient::Dtr() { return m_link.Dtr(); }

bool ComPortClient::Rts() { return m_link.Rts(); }

bool ComPortClient::Break() { return m_link.Break(); }

void ComPortClient::Purge(bool receive, bool transmit) {
    // Another client's bytes are in those buffers too.
    if (Controls()) {
        m_link.Purge(receive, transmit);
        return;
    }
    // The answer is the same as for any refused set request: the buffers stay as they are and the
    // refusal is only reported.
    Refused("a purge", "nothing purged");
}

// Reads go straight to the link without Controls(), so every client sees the same modem lines and
// line errors.
uint8_t ComPortClient::ModemLines() { return m_link.ModemLines(); }

bool ComPortClient::LineErrors(LineErrorCounts& counts) { return m_link.LineErrors(counts); }

}  // namespace velmaro

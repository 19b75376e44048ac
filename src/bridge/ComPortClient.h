#pragma once
// One client of an RFC 2217 server that serves several: its own Telnet
// session, whose answers go to it alone. The port has one controller: the
// first client that agreed the COM-PORT option. Its requests change the
// port; another client's set requests are answered with what the port has
// now, and the user is told. Reads (modem lines, the line's state) are
// everyone's.
// Thread contract: Begin and FromNetwork on the network receive thread,
// PollPortState on the thread that polls the port, as for the link's own
// session; the calls on the port go through the link and its locks.
#include <cstddef>
#include <cstdint>

#include "support/Types.h"
#include "telnet/ComPortSession.h"

namespace velmaro {

class ComPortLink;

class ComPortClient : public telnet::ComPortHost {
public:
    ComPortClient(ComPortLink& link, uint64_t id, Text name)
        : m_link(link), m_id(id), m_name(std::move(name)) {}

    uint64_t Id() const { return m_id; }
    const Text& Name() const { return m_name; }
    telnet::ComPortSession& Session() { return m_session; }

    // ComPortHost.
    void ToSerial(const uint8_t* data, size_t length) override;
    void ToNetwork(const uint8_t* data, size_t length) override;
    void Report(const Text& line) override;
    uint32_t SetBaudRate(uint32_t rate) override;
    uint8_t SetDataSize(uint8_t bits) override;
    uint8_t SetParity(uint8_t parity) override;
    uint8_t SetStopSize(uint8_t stopSize) override;
    bool SetDtr(bool on) override;
    bool SetRts(bool on) override;
    bool SetBreak(bool on) override;
    bool Dtr() override;
    bool Rts() override;
    bool Break() override;
    void Purge(bool receive, bool transmit) override;
    uint8_t ModemLines() override;
    bool LineErrors(LineErrorCounts& counts) override;

private:
    // True when this client may change the port (it controls it, or takes
    // control now as the first that agreed the option).
    bool Controls();
    // A set request of a client that does not control the port: told, at
    // most kReportLimit times per connection.
    void Refused(const Text& what, const Text& kept);

    ComPortLink& m_link;
    const uint64_t m_id;
    const Text m_name;
    telnet::ComPortSession m_session{*this};
    int m_reports = 0;
};

}  // namespace velmaro

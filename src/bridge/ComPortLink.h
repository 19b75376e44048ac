#pragma once
// The bridge's side of an RFC 2217 link (a TCP server whose client speaks
// Telnet with the COM-PORT option): the network's bytes go through the Telnet
// session, the client's port requests are carried out on the open serial port
// through the same settings code the opener uses, and the port's bytes go back
// with 0xFF doubled. The monitored streams keep the raw bytes: net-rx and
// net-tx the Telnet stream as it is on the wire, serial-rx and serial-tx
// exactly the port's bytes. When the client goes, the port gets back the
// settings the bridge opened it with.
// Thread contract: SetActive on the UI thread while the network side is
// closed; FromNetwork and the peer events on the network receive thread;
// SendSerialBlock on a flushing thread; PollPortState and
// RestoreStartSettings on the UI thread. Port changes are serialised by
// m_portLock, network sends (with their capture) by m_sendLock; both come
// after the device locks and the document's flush lock, are never held
// together, and neither is a leaf: m_portLock encloses the serial port's
// locks (its write lock in UsePort, its descriptor lock in QueryPort, the
// lock of the line it reopens with) and what a change reports (the network
// device's socket lock, the notifier, the trace); m_sendLock encloses the
// network side's send path and its capture. The port and the network are
// reached only through PortAndLink, which the document implements; a line
// change is handed back through it (FollowSerialLine): packing and reopening
// follow the client's line.
// A server serving several clients gives each its own session
// (ComPortClient); the first that agrees the option controls the port, and
// the port gets its start settings back when that one leaves. m_clientsLock
// guards only the list and the controller, and is never held while a
// session runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "bridge/ComPortClient.h"
#include "bridge/PortAndLink.h"
#include "device/DeviceNet.h"
#include "support/RankedMutex.h"
#include "support/Types.h"
#include "telnet/ComPortSession.h"
#include "transport/SerialLineSettings.h"
#include "transport/SerialPortControl.h"

namespace velmaro {

class ComPortLink : public telnet::ComPortHost, public NetPeerListener {
public:
    explicit ComPortLink(PortAndLink& bridge) : m_bridge(bridge) {}

    // startTexts: the line the port was opened with, restored after each client.
    void SetActive(bool active, const SerialLineTexts& startTexts);
    bool IsActive() const { return m_active.load(); }

    // A block as the network delivered it.
    void FromNetwork(const uint8_t* data, int32_t length);
    // A block the serial side received, for the client (escaped on the way).
    void SendSerialBlock(const uint8_t* data, int32_t length);
    void PollPortState();
    // Line settings as opened, DTR and RTS low, no break.
    void RestoreStartSettings();

    void OnPeerConnected() override;
    void OnPeerDisconnected() override;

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

    // For the clients of a server serving several: an answer for one
    // client alone, whether `client` may change the port (the first to
    // agree the option takes control), and who controls it.
    void ToClient(uint64_t client, const uint8_t* data, size_t length);
    bool TakesControl(ComPortClient& client);
    Text ControllerName();

private:
    // A change a client made to the port, for the trace.
    void Traced(const Text& change);
    std::shared_ptr<ComPortClient> ClientOf(uint64_t id);

    // Reads the port's line, lets `edit` change the texts (nothing: only
    // read), applies them and returns what the port has afterwards; empty
    // texts when the port is closed.
    SerialLineTexts ChangeLine(const std::function<void(SerialLineTexts&)>& edit, const Text& what);
    bool SetOutputLine(ModemLine line, bool on, bool& recorded, const char* name);
    bool ReadOutputLine(ModemLine line, bool recorded);

    PortAndLink& m_bridge;
    telnet::ComPortSession m_session{*this};
    std::atomic<bool> m_active{false};
    SerialLineTexts m_startTexts;

    RankedMutex m_portLock{kComPortLineLock};
    // What the client last set; the answer for a device without modem lines
    // (a pseudo-terminal), which refuses to set or report them.
    bool m_dtr = false;
    bool m_rts = false;
    bool m_break = false;
    bool m_withoutModemLines = false;

    RankedMutex m_sendLock{kComPortSendLock};
    ByteArray m_escaped;

    RankedMutex m_clientsLock{kComPortClientsLock};
    std::map<uint64_t, std::shared_ptr<ComPortClient>> m_clients;
    uint64_t m_controller = 0;
    Text m_controllerName;
};

}  // namespace velmaro

#pragma once
// What the RFC 2217 link asks of the bridge around it: the open serial port's
// line and controls, and the network link's clients. The document implements
// it; the link sees nothing else of the document, nor any descriptor.
// Thread contract: the port calls from any thread; a change (line, modem
// line, break, purge) waits for a serial write in flight, a reading never
// does. The link calls on the network receive thread, as the link's own.
#include <cstdint>

#include "support/Types.h"
#include "transport/SerialLineSettings.h"
#include "transport/SerialPortControl.h"

namespace velmaro {

class PortAndLink {
public:
    // Each port call returns false, having done nothing, when the serial
    // port is not open; else its outcome is in its last parameters: `failure`
    // empty or saying why, `error` 0 or the errno of the refused call.
    virtual bool ReadPortLine(SerialLineTexts& now, Text& failure) = 0;
    // `now`: what the port has afterwards (empty when it cannot be read).
    virtual bool ChangePortLine(const SerialLineTexts& wanted, SerialLineTexts& now,
                                Text& failure) = 0;
    virtual bool SetPortModemLine(ModemLine line, bool on, int& error) = 0;
    virtual bool ReadPortModemLines(ModemLineStates& lines, int& error) = 0;
    virtual bool SetPortBreak(bool on, int& error) = 0;
    virtual bool PurgePortQueues(bool receive, bool transmit, int& error) = 0;
    virtual bool ReadPortErrorCounters(LineErrorCounts& counters, int& error) = 0;

    // Bytes for the port, shown and captured as sent to it.
    virtual int32_t WriteToSerial(const uint8_t* data, int32_t length) = 0;
    // Drops what the port received and the bridge has not sent on yet.
    virtual void DropSerialBuffer() = 0;
    // The line a client gave the port: packing and a reopening follow it.
    virtual void FollowSerialLine(const SerialLineTexts& line) = 0;

    // The network link: a block for every client (shown and captured as
    // sent), one for a single client of a server serving several, and who
    // sent the block being delivered (0 and "" with one client at most).
    virtual int32_t SendToNetwork(const uint8_t* data, int32_t length) = 0;
    virtual int32_t WriteToClient(uint64_t client, const uint8_t* data, int32_t length) = 0;
    virtual uint64_t DeliveringClient() = 0;
    virtual Text DeliveringClientName() = 0;
    // An event in the trace, when one runs.
    virtual void TraceEvent(const Text& text) = 0;

protected:
    ~PortAndLink() = default;
};

}  // namespace velmaro

/*
 * Carries out the RFC 2217 link's requests on the open port and on its clients. Modem-line and
 * error-counter readings go through the serial device's QueryPort, and every other port request
 * goes through UsePort, each on the port's descriptor. Client writes and the delivering client's
 * identity come straight from the network device.
 */
#include "bridge/VelmaroDoc.h"
#include "transport/SerialPortControl.h"
#include "transport/SerialPortOpener.h"

// The document's answers to the RFC 2217 link (PortAndLink): each a call on
// the open port beside its bytes, or a word with the network device.
namespace velmaro {

bool CVelmaroDoc::ReadPortLine(SerialLineTexts& now, Text& failure) {
    failure.clear();
    // The result is UsePort's alone, because ReadSerialLine's own return is discarded. A read that
    // ran but failed therefore shows only through failure, which is cleared first for that reason.
    return m_serial.UsePort(
        [&](int descriptor) { static_cast<void>(ReadSerialLine(descriptor, now, failure)); });
}

bool CVelmaroDoc::ChangePortLine(const SerialLineTexts& wanted, SerialLineTexts& now,
                                 Text& failure) {
    failure.clear();
    return m_serial.UsePort([&](int descriptor) {
        static_cast<void>(ChangeSerialLine(descriptor, wanted, now, failure));
    });
}

bool CVelmaroDoc::SetPortModemLine(ModemLine line, bool on, int& error) {
    // error is zeroed before the call, so it still reads 0 whenever the lambda does not set it.
    error = 0;
    return m_serial.UsePort([&](int descriptor) { error = SetModemLine(descriptor, line, on); });
}

bool CVelmaroDoc::ReadPortModemLines(ModemLineStates& lines, int& error) {
    error = 0;
    return m_serial.QueryPort([&](int descriptor) { error = ReadModemLines(descriptor, lines); });
}

bool CVelmaroDoc::SetPortBreak(bool on, int& error) {
    error = 0;
    return m_serial.UsePort([&](int descriptor) { error = SetBreak(descriptor, on); });
}

bool CVelmaroDoc::PurgePortQueues(bool receive, bool transmit, int& error) {
    error = 0;
    return m_serial.UsePort(
        [&](int descriptor) { error = PurgePort(descriptor, receive, transmit); });
}

bool CVelmaroDoc::ReadPortErrorCounters(LineErrorCounts& counters, int& error) {
    error = 0;
    return m_serial.QueryPort(
        [&](int descriptor) { error = ReadErrorCounters(descriptor, counters); });
}

int32_t CVelmaroDoc::WriteToClient(uint64_t client, const uint8_t* data, int32_t length) {
    return m_net.WriteToClient(client, data, length);
}

uint64_t CVelmaroDoc::DeliveringClient() { return m_net.DeliveringClient(); }

Text CVelmaroDoc::DeliveringClientName() { return m_net.DeliveringClientName(); }

}  // namespace velmaro

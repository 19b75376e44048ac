// Network-to-serial relay: each block from the receive thread is written to
// the serial port at once, on that thread, without a copy.
#include "bridge/VelmaroDoc.h"

namespace velmaro {

void CVelmaroDoc::OnNetworkBlock(const uint8_t* data, int32_t length, void* context) {
    auto* doc = static_cast<CVelmaroDoc*>(context);
    if (doc->m_trace.IsRunning()) {
        doc->m_trace.AddBlock(TraceClock::now(), TraceKind::NetToSerial, data,
                              static_cast<size_t>(length));
    }
    doc->Stream(StreamId::NetRx).CaptureBlock(data, length);
    if (doc->m_comPort.IsActive()) {
        // Telnet: the data in it goes to the port, the commands to the link.
        doc->m_comPort.FromNetwork(data, length);
    } else {
        doc->WriteToSerial(data, length);
    }
    doc->RecordBytes(StreamId::NetRx, data, length);
}

void CVelmaroDoc::TraceEvent(const Text& text) {
    if (m_trace.IsRunning()) m_trace.Add(TraceRecord::Event(TraceClock::now(), text));
}

int32_t CVelmaroDoc::WriteToSerial(const uint8_t* data, int32_t length) {
    if (m_serialOpen != 1) return 0;
    // Only what the port took is shown and captured as sent.
    if (m_serial.Write(data, length) != 1) return 0;
    Stream(StreamId::SerialTx).CaptureBlock(data, length);
    RecordBytes(StreamId::SerialTx, data, length);
    return 1;
}

}  // namespace velmaro

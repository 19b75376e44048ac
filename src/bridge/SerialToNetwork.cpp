// Serial-to-network relay: bytes from the watch thread collect in a double
// buffer; a flush (the timed one, or a full buffer at once) sends what was
// collected as one block while the other buffer takes the next bytes.
#include "bridge/VelmaroDoc.h"

namespace velmaro {

void CVelmaroDoc::OnSerialByte(uint8_t byte, void* context) {
    auto* doc = static_cast<CVelmaroDoc*>(context);
    doc->m_serialBufferLock.lock();
    doc->m_serialBufferActive[doc->m_serialBufferFill.load(std::memory_order_relaxed)] = byte;
    const int32_t fill = doc->m_serialBufferFill.load(std::memory_order_relaxed) + 1;
    doc->m_serialBufferFill.store(fill, std::memory_order_relaxed);
    doc->m_serialBufferLock.unlock();
    // A full buffer goes out before the byte that filled it is shown.
    if (fill >= kSerialBufferSize) doc->FlushSerialBuffer();
    doc->RecordBytes(StreamId::SerialRx, &byte, 1);
}

void CVelmaroDoc::FlushSerialBuffer() {
    CCriticalSectionFuncation oneFlush(&m_flushLock);

    m_serialBufferLock.lock();
    uint8_t* const block = m_serialBufferActive;
    const int32_t length = m_serialBufferFill.load();
    if (length == 0) {
        m_serialBufferLock.unlock();
        return;
    }
    Stream(StreamId::SerialRx).CaptureBlock(block, length);
    if (m_serialBufferIndex == 1) {
        m_serialBufferActive = m_serialBuffer2.data();
        m_serialBufferIndex = 2;
    } else {
        m_serialBufferActive = m_serialBuffer1.data();
        m_serialBufferIndex = 1;
    }
    m_serialBufferFill = 0;
    m_serialBufferLock.unlock();

    // The block stays untouched until a later flush swaps back to it, and
    // that flush waits for m_flushLock.
    if (m_comPort.IsActive()) {
        m_comPort.SendSerialBlock(block, length);
        return;
    }
    SendToNetwork(block, length);
}

void CVelmaroDoc::SendToNetwork(const uint8_t* data, int32_t length) {
    if (m_netOpen != 1) return;
    if (m_net.Write(data, length) != 1) return;
    Stream(StreamId::NetTx).CaptureBlock(data, length);
    RecordBytes(StreamId::NetTx, data, length);
}

}  // namespace velmaro

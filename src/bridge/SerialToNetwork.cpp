// Serial-to-network relay: the blocks of the watch thread's reads collect in a
// double buffer; a flush (the timed one, or a full buffer at once) sends what was
// collected as one block while the other buffer takes the next bytes.
#include <algorithm>
#include <cstring>

#include "bridge/VelmaroDoc.h"

namespace velmaro {

void CVelmaroDoc::OnSerialBlock(const uint8_t* data, int32_t length, void* context) {
    auto* doc = static_cast<CVelmaroDoc*>(context);
    if (data == nullptr || length <= 0) return;
    // Into the buffer up to the space left; a buffer that is then full goes
    // out at once, at the same byte as when bytes came one at a time, and the
    // rest starts the other buffer.
    for (int32_t stored = 0; stored < length;) {
        doc->m_serialBufferLock.lock();
        const int32_t fill = doc->m_serialBufferFill.load(std::memory_order_relaxed);
        const int32_t run = std::min(length - stored, kSerialBufferSize - fill);
        std::memcpy(doc->m_serialBufferActive + fill, data + stored, static_cast<size_t>(run));
        doc->m_serialBufferFill.store(fill + run, std::memory_order_relaxed);
        doc->m_serialBufferLock.unlock();
        stored += run;
        if (fill + run >= kSerialBufferSize) doc->FlushSerialBuffer();
    }
    // Shown once, after a full buffer went out: the byte that filled it never
    // showed before the send.
    doc->RecordBytes(StreamId::SerialRx, data, length);
}

const uint8_t* CVelmaroDoc::TakeSerialBlock(int32_t* length) {
    std::lock_guard hold(m_serialBufferLock);
    uint8_t* const block = m_serialBufferActive;
    *length = m_serialBufferFill.load();
    if (*length == 0) return nullptr;
    Stream(StreamId::SerialRx).CaptureBlock(block, *length);
    if (m_serialBufferIndex == 1) {
        m_serialBufferActive = m_serialBuffer2.data();
        m_serialBufferIndex = 2;
    } else {
        m_serialBufferActive = m_serialBuffer1.data();
        m_serialBufferIndex = 1;
    }
    m_serialBufferFill = 0;
    return block;
}

void CVelmaroDoc::FlushSerialBuffer() {
    CCriticalSectionFuncation oneFlush(&m_flushLock);
    int32_t length = 0;
    const uint8_t* const block = TakeSerialBlock(&length);
    // The block stays untouched until a later flush swaps back to it, and
    // that flush waits for m_flushLock.
    if (block == nullptr || m_netOpen != 1) return;
    // The link copies the block; NetTx and its capture follow what really
    // went out (OnNetworkSent), not what was handed over.
    m_net.Write(block, length);
}

void CVelmaroDoc::OnNetworkSent(const uint8_t* data, int32_t length) {
    Stream(StreamId::NetTx).CaptureBlock(data, length);
    RecordBytes(StreamId::NetTx, data, length);
}

void CVelmaroDoc::OnNetworkPeerAccepted() {
    // Waits for a flush under way (its block was refused: no client yet).
    CCriticalSectionFuncation oneFlush(&m_flushLock);
    int32_t length = 0;
    static_cast<void>(TakeSerialBlock(&length));
}

}  // namespace velmaro

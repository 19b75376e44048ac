// Serial-to-network relay: the blocks of the watch thread's reads collect in a
// double buffer; a flush (on the packing's time, or a full buffer at once) sends
// what was collected as one block while the other buffer takes the next bytes.
#include <algorithm>
#include <cstring>

#include "bridge/VelmaroDoc.h"

namespace velmaro {
namespace {

int64_t Stamp(PackingTime time) { return time.time_since_epoch().count(); }
PackingTime FromStamp(int64_t stamp) { return PackingTime(PackingClock::duration(stamp)); }

}  // namespace

void CVelmaroDoc::OnSerialBlock(const uint8_t* data, int32_t length, void* context) {
    auto* doc = static_cast<CVelmaroDoc*>(context);
    if (data == nullptr || length <= 0) return;
    // One arrival time for the whole read: the gap is measured from it.
    const PackingTime now = PackingClock::now();
    // Into the buffer up to the space left; a buffer that is then full goes
    // out at once, at the same byte as when bytes came one at a time, and the
    // rest starts the other buffer.
    for (int32_t stored = 0; stored < length;) {
        doc->m_serialBufferLock.lock();
        const int32_t fill = doc->m_serialBufferFill.load(std::memory_order_relaxed);
        const int32_t run = std::min(length - stored, kSerialBufferSize - fill);
        doc->NoteArrival(fill, now);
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

void CVelmaroDoc::NoteArrival(int32_t fillBefore, PackingTime now) {
    if (fillBefore == 0) m_firstArrival.store(Stamp(now), std::memory_order_relaxed);
    m_lastArrival.store(Stamp(now), std::memory_order_relaxed);
}

PackingTimes CVelmaroDoc::GetPackingTimes() const {
    return PackingTimes{std::chrono::nanoseconds(m_packGap.load()),
                        std::chrono::nanoseconds(m_packLongest.load())};
}

PackingTime CVelmaroDoc::SerialDueTime(bool moreWaiting) const {
    const HeldBytes held{m_serialBufferFill.load() != 0, FromStamp(m_firstArrival.load()),
                         FromStamp(m_lastArrival.load()), moreWaiting};
    const int64_t tick = m_tickAt.load();
    return PackingDueTime(m_packingMode.load(), GetPackingTimes(), held,
                          tick == 0 ? PackingTime{} : FromStamp(tick));
}

void CVelmaroDoc::FlushSerialBuffer() { SendSerialBuffer(false); }

void CVelmaroDoc::OnFlushTick() {
    if (m_serialBufferFill.load() == 0) return;
    {
        CCriticalSectionFuncation oneFlush(&m_flushLock);
        if (m_packingMode.load() == PackingMode::FixedTick && m_tickAt.load() == 0) {
            m_tickAt.store(Stamp(PackingClock::now()));
        }
    }
    // Looked at after the tick is noted: a watch thread that woke at the end
    // of the gap before the note and went back to waiting leaves the bytes to
    // this call, which then finds the line quiet.
    SendSerialBuffer(true);
}

std::chrono::nanoseconds CVelmaroDoc::OnSerialWait(void* context) {
    auto* doc = static_cast<CVelmaroDoc*>(context);
    constexpr std::chrono::nanoseconds kUntilBytes(-1);
    // Only this thread adds bytes, so what it reads here stays true until it
    // reads again; the flush lock is taken only when something is due.
    PackingTime due = doc->SerialDueTime();
    PackingTime now = PackingClock::now();
    if (due <= now) {
        due = doc->SendSerialBuffer(true);
        now = PackingClock::now();
    }
    if (due != PackingTime::max()) return std::max(due - now, std::chrono::nanoseconds(0));
    // A fixed tick may come while the line is busy and leave the bytes to
    // this thread: look once more when the line has been quiet for the gap.
    if (doc->m_packingMode.load() == PackingMode::FixedTick &&
        doc->m_serialBufferFill.load() != 0) {
        const PackingTime quiet = FromStamp(doc->m_lastArrival.load()) + doc->GetPackingTimes().gap;
        if (quiet > now) return quiet - now;
    }
    return kUntilBytes;
}

const uint8_t* CVelmaroDoc::TakeSerialBlock(int32_t* length, bool onlyWhenDue, PackingTime* due,
                                            PackingTime* firstArrival) {
    std::lock_guard hold(m_serialBufferLock);
    uint8_t* const block = m_serialBufferActive;
    *length = 0;
    *due = PackingTime::max();
    const int32_t fill = m_serialBufferFill.load();
    if (fill == 0) {
        m_tickAt = 0;
        return nullptr;
    }
    if (onlyWhenDue) {
        PackingTime when = SerialDueTime();
        // The stamps are those of the watch thread's reads: one that was late
        // to read (descheduled on a busy machine) leaves bytes in the driver
        // that look like silence. Asked only once the stamps say the bytes are
        // due; under this lock no read in between can be stamped unseen.
        if (when <= PackingClock::now() && m_serial.InputWaiting()) when = SerialDueTime(true);
        if (when > PackingClock::now()) {
            *due = when;
            return nullptr;
        }
    }
    m_tickAt = 0;
    *length = fill;
    // Read here, under the lock: the next byte read starts a new block's time.
    *firstArrival = FromStamp(m_firstArrival.load());
    Stream(StreamId::SerialRx).CaptureBlock(block, fill);
    Stream(StreamId::SerialRx).EndBlock();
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

PackingTime CVelmaroDoc::SendSerialBuffer(bool onlyWhenDue) {
    CCriticalSectionFuncation oneFlush(&m_flushLock);
    int32_t length = 0;
    PackingTime due;
    PackingTime firstArrival;
    const uint8_t* const block = TakeSerialBlock(&length, onlyWhenDue, &due, &firstArrival);
    // The block stays untouched until a later flush swaps back to it, and
    // that flush waits for m_flushLock.
    if (block == nullptr || m_netOpen != 1) return due;
    if (m_trace.IsRunning()) {
        // The frame's time is its first byte's, on the wall clock.
        const auto age =
            std::chrono::duration_cast<TraceClock::duration>(PackingClock::now() - firstArrival);
        m_trace.AddBlock(TraceClock::now() - age, TraceKind::SerialToNet, block,
                         static_cast<size_t>(length));
    }
    if (m_comPort.IsActive()) {
        m_comPort.SendSerialBlock(block, length);
        return PackingTime::max();
    }
    SendToNetwork(block, length);
    return PackingTime::max();
}

int32_t CVelmaroDoc::SendToNetwork(const uint8_t* data, int32_t length) {
    if (m_netOpen != 1) return 0;
    // The link copies the block; NetTx and its capture follow what really
    // went out (OnNetworkSent), not what was handed over.
    return m_net.Write(data, length);
}

void CVelmaroDoc::OnNetworkSent(const uint8_t* data, int32_t length) {
    Stream(StreamId::NetTx).CaptureBlock(data, length);
    RecordBytes(StreamId::NetTx, data, length);
}

void CVelmaroDoc::OnNetworkPeerAccepted(const std::function<void()>& openSends,
                                        bool othersListening) {
    // Waits for a flush under way (its block was refused: no client yet).
    CCriticalSectionFuncation oneFlush(&m_flushLock);
    // What is held came before the new client: it goes to those already
    // there (a frame cut short rather than bytes lost), or to nobody.
    if (othersListening) {
        SendSerialBuffer(false);
    } else {
        DropSerialBuffer();
    }
    // Opened before any later flush can run: what is relayed from now on
    // reaches the new peer, and nothing from before it does.
    openSends();
}

void CVelmaroDoc::DropSerialBuffer() {
    CCriticalSectionFuncation oneFlush(&m_flushLock);
    int32_t length = 0;
    PackingTime due;
    PackingTime firstArrival;
    // Taken as a flush takes it (captured as received), and not sent.
    static_cast<void>(TakeSerialBlock(&length, false, &due, &firstArrival));
}

}  // namespace velmaro

#pragma once
// The bridge engine: owns the serial device, the network device, the serial
// receive double buffer, the network settings and the four monitored streams,
// and relays bytes between the two sides.
//   serial watch thread: OnSerialBlock, OnSerialWait, and FlushSerialBuffer
//     when a buffer fills or its bytes are due under the packing;
//   socket receive thread: OnNetworkBlock, WriteToSerial, OnNetworkPeerAccepted,
//     and for the RFC 2217 link DropSerialBuffer and FollowSerialLine;
//   socket send thread (UDP: the sending thread): OnNetworkSent;
//   UI thread: everything else (settings, opening, closing, the flush tick).
// Lock order: a device lock may enclose a document lock, never the reverse.
// The document holds both its locks only where a flush or a drop takes the
// block (TakeSerialBlock), always m_flushLock before m_serialBufferLock; a
// new peer's acceptance holds m_flushLock around the flush or drop it makes.
// Large (two 921,600-byte buffers inside): create it on the heap.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "bridge/ComPortLink.h"
#include "bridge/MonitorStream.h"
#include "bridge/PortAndLink.h"
#include "bridge/SerialPacking.h"
#include "device/DeviceNet.h"
#include "device/DeviceSerial.h"
#include "support/CriticalSection.h"
#include "support/RankedMutex.h"
#include "support/TraceWriter.h"

namespace velmaro {

class CVelmaroDoc : private NetLinkObserver, private PortAndLink {
public:
    static constexpr int32_t kSerialBufferSize = 921600;

    CVelmaroDoc();
    // Closes both sides first, so no delivery runs into a half-destroyed document.
    virtual ~CVelmaroDoc();
    CVelmaroDoc(const CVelmaroDoc&) = delete;
    CVelmaroDoc& operator=(const CVelmaroDoc&) = delete;

    // The defaults of a new document; closes nothing.
    virtual int32_t OnNewDocument();

    // 1 when the side is open. A failed serial opening tells the user
    // "串口打开失败，请检查！" and the system's reason through the notifier;
    // a failed network start tells nobody (m_net.GetLastOpenError says why).
    int32_t OpenSerialSide();
    int32_t OpenNetworkSide();
    // Close one side; a write that the other side's thread is blocked in here
    // is ended first, so closing never waits for ever. CloseSerialSide sends
    // what the buffer still holds before it clears the open flag.
    void CloseSerialSide();
    void CloseNetworkSide();
    // Both sides, for the end of the program.
    void CloseBothSides();
    // How long closing the link lets a serial write that is moving go on,
    // and how long one may take nothing before it counts as stuck (tests
    // under a sanitizer lengthen them).
    void SetCloseTimers(std::chrono::milliseconds grace, std::chrono::milliseconds stuck) {
        m_closeGrace = grace;
        m_stuckWrite = stuck;
    }

    // Hands what the buffer holds to the link now (NetTx records it once it
    // went out); with no link open it is only captured as received.
    void FlushSerialBuffer();
    // The fixed tick (the desktop's timer, the headless runner's period). It
    // sends the held bytes once the line is quiet: at once on a quiet line,
    // else from the watch thread when the gap has passed, at most the longest
    // hold later. Under idle-gap packing it only sends bytes already due.
    void OnFlushTick();
    // The watch thread's wait: sends the held bytes if they are due, and
    // returns how long the thread may wait before it must look again
    // (negative: until bytes arrive). The port calls it after every read and
    // when such a wait has run out.
    static std::chrono::nanoseconds OnSerialWait(void* context);

    // The packing of the serial receive buffer; may change while open.
    void SetPacking(PackingMode mode) { m_packingMode.store(mode); }
    PackingMode GetPacking() const { return m_packingMode.load(); }
    // The gap in character times (0: the default) and the longest hold in ms
    // (0: the default); they take effect when the serial side opens.
    double m_packGapCharacters = 0;
    uint32_t m_packLongestMs = 0;
    PackingTimes GetPackingTimes() const;
    // The frame view of all four streams (see MonitorStream); off in a new
    // document. Captures stay raw either way.
    void SetFrameView(bool on);
    bool GetFrameView() { return Stream(StreamId::SerialRx).frameFlag.load() != 0; }
    // 1 when the port took the block (then shown and captured as sent,
    // serial-tx); 0 when the serial side is closed or the write failed.
    int32_t WriteToSerial(const uint8_t* data, int32_t length) override;
    // The serial device's block receiver: the bytes of one read.
    static void OnSerialBlock(const uint8_t* data, int32_t length, void* context);
    // Sends a block on the link as it is, and shows and captures it as sent
    // (net-tx) once the link took it.
    // 1 when the link took it: 0 with no link open, or no peer to take it.
    int32_t SendToNetwork(const uint8_t* data, int32_t length) override;
    static void OnNetworkBlock(const uint8_t* data, int32_t length, void* context);

    void RecordBytes(StreamId stream, const uint8_t* data, int32_t length);
    MonitorStream& Stream(StreamId stream) { return m_streams[static_cast<int>(stream)]; }
    // Bytes in the buffer being filled; read without a lock by the timed flush.
    int32_t GetSerialBufferFill() const { return m_serialBufferFill.load(); }
    // Empties the buffer being filled without sending it.
    void ResetSerialBufferFill();
    // Drops what the buffer holds without sending it; the bytes were counted
    // as received, so they are captured as received too. Takes m_flushLock.
    void DropSerialBuffer() override;
    // The line an RFC 2217 client gave the open port (or the start one given
    // back): the packing times follow it, and so does a reopening of the port.
    void FollowSerialLine(const SerialLineTexts& line) override;

    // The trace of what passed, one timeline: every frame handed to the link
    // (stamped when its first byte was read from the port) and every block
    // received from it, beside the counts and captures; the front end starts
    // and stops it and adds its events (TraceEvent). Declared before the
    // devices, so it outlives their threads.
    TraceWriter m_trace;
    // An event in the trace, stamped now; nothing while no trace runs.
    void TraceEvent(const Text& text) override;

    // The RFC 2217 link's Telnet and port control, active while the network
    // side is an RFC 2217 server. Declared before the devices, so it outlives
    // their threads.
    ComPortLink m_comPort{*this};

    CDeviceSerial m_serial;
    // The port to open and its line, as the form or the options gave them.
    SerialSettingsRecord m_serialSettings;
    std::atomic<uint8_t> m_serialOpen{0};

    CDeviceNet m_net;
    std::atomic<uint8_t> m_netOpen{0};
    int32_t m_netProtocol = 0;
    uint16_t m_netLocalPort = 0;
    uint16_t m_netRemotePort = 0;
    Text m_netLocalAddress;
    Text m_netRemoteAddress;

private:
    // PortAndLink, for the RFC 2217 link: the open port through the serial
    // device (changes beside its writes, readings never waiting for one),
    // the clients through the network device.
    bool ReadPortLine(SerialLineTexts& now, Text& failure) override;
    bool ChangePortLine(const SerialLineTexts& wanted, SerialLineTexts& now,
                        Text& failure) override;
    bool SetPortModemLine(ModemLine line, bool on, int& error) override;
    bool ReadPortModemLines(ModemLineStates& lines, int& error) override;
    bool SetPortBreak(bool on, int& error) override;
    bool PurgePortQueues(bool receive, bool transmit, int& error) override;
    bool ReadPortErrorCounters(LineErrorCounts& counters, int& error) override;
    int32_t WriteToClient(uint64_t client, const uint8_t* data, int32_t length) override;
    uint64_t DeliveringClient() override;
    Text DeliveringClientName() override;

    void ResetDoubleBuffer();
    // Takes what the buffer holds (captured as received) and returns it; null
    // when empty, or, with onlyWhenDue, when the bytes are not due yet under
    // the packing (due then says when they are). Under m_flushLock.
    // firstArrival: when the block's first byte was read.
    const uint8_t* TakeSerialBlock(int32_t* length, bool onlyWhenDue, PackingTime* due,
                                   PackingTime* firstArrival);
    void OnNetworkSent(const uint8_t* data, int32_t length) override;
    // A new client must not get what the serial side received before it came;
    // the clients already there still get it.
    void OnNetworkPeerAccepted(const std::function<void()>& openSends,
                               bool othersListening) override;
    // Sends the held bytes; with onlyWhenDue, only if they are due now under
    // the packing, looked at while no byte can be added. Returns when the
    // bytes left behind are due (PackingTime::max(): nothing held or no time).
    PackingTime SendSerialBuffer(bool onlyWhenDue);
    // moreWaiting: the port holds bytes not delivered yet (see HeldBytes).
    PackingTime SerialDueTime(bool moreWaiting = false) const;
    // Notes the arrival of received bytes; under m_serialBufferLock, with the
    // fill from before them.
    void NoteArrival(int32_t fillBefore, PackingTime now);

    void TimePackingFor(const SerialLineTexts& line);

    // m_packGapCharacters and m_packLongestMs as the serial side opened with
    // them: read when a client changes the line, on the receive thread.
    std::atomic<double> m_openedGapCharacters{0};
    std::atomic<uint32_t> m_openedLongestMs{0};
    std::atomic<PackingMode> m_packingMode{PackingMode::FixedTick};
    std::atomic<int64_t> m_packGap{0};
    std::atomic<int64_t> m_packLongest{0};
    // Arrival times (steady clock, ns) of the first and last bytes held, and
    // of a tick that found bytes held and has not sent them (0: none).
    // Written under m_serialBufferLock (arrivals) or m_flushLock (tick).
    std::atomic<int64_t> m_firstArrival{0};
    std::atomic<int64_t> m_lastArrival{0};
    std::atomic<int64_t> m_tickAt{0};

    std::array<uint8_t, kSerialBufferSize> m_serialBuffer1{};
    std::array<uint8_t, kSerialBufferSize> m_serialBuffer2{};
    uint16_t m_serialBufferIndex = 1;
    uint8_t* m_serialBufferActive = m_serialBuffer1.data();
    std::atomic<int32_t> m_serialBufferFill{0};
    // Taken for every received block and never twice by one thread: a plain
    // mutex, which costs less than the recursive kind.
    RankedMutex m_serialBufferLock{kSerialBufferLock};
    // One flush at a time, blocks sent in the order they were taken: the timed
    // flush and a full buffer's flush on the watch thread would otherwise
    // interleave their sends on one TCP stream, or swap back into a buffer
    // that is still being sent.
    CCriticalSectionEx m_flushLock{kDocumentFlushLock};

    std::array<MonitorStream, kStreamCount> m_streams;
    std::chrono::milliseconds m_closeGrace{1000};
    std::chrono::milliseconds m_stuckWrite{150};
};

}  // namespace velmaro

#pragma once
// The bridge engine: owns the serial device, the network device, the serial
// receive double buffer, the network settings and the four monitored streams,
// and relays bytes between the two sides.
//   serial watch thread: OnSerialByte, and FlushSerialBuffer when a buffer fills;
//   socket receive thread: OnNetworkBlock and WriteToSerial;
//   UI thread: everything else (settings, opening, closing, the timed flush).
// Lock order: a device lock may enclose a document lock, never the reverse.
// The document holds two of its own locks only in FlushSerialBuffer, always
// m_flushLock before m_serialBufferLock.
// Large (two 921,600-byte buffers inside): create it on the heap.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "bridge/ComPortLink.h"
#include "bridge/MonitorStream.h"
#include "device/DeviceNet.h"
#include "device/DeviceSerial.h"
#include "support/CriticalSection.h"

namespace velmaro {

class CVelmaroDoc {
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

    void FlushSerialBuffer();
    void WriteToSerial(const uint8_t* data, int32_t length);
    // Sends a block on the link as it is, and shows and captures it as sent
    // (net-tx) once the link took it.
    void SendToNetwork(const uint8_t* data, int32_t length);
    static void OnSerialByte(uint8_t byte, void* context);
    static void OnNetworkBlock(const uint8_t* data, int32_t length, void* context);

    void RecordBytes(StreamId stream, const uint8_t* data, int32_t length);
    MonitorStream& Stream(StreamId stream) { return m_streams[static_cast<int>(stream)]; }
    // Bytes in the buffer being filled; read without a lock by the timed flush.
    int32_t GetSerialBufferFill() const { return m_serialBufferFill.load(); }
    // Empties the buffer being filled without sending it.
    void ResetSerialBufferFill();

    // The RFC 2217 link's Telnet and port control, active while the network
    // side is an RFC 2217 server. Declared before the devices, so it outlives
    // their threads.
    CComPortLink m_comPort{*this};

    CDeviceSerial m_serial;
    // Port name, baud rate, parity name, data bits, stop bits; the sixth stays empty.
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
    void ResetDoubleBuffer();

    std::array<uint8_t, kSerialBufferSize> m_serialBuffer1{};
    std::array<uint8_t, kSerialBufferSize> m_serialBuffer2{};
    uint16_t m_serialBufferIndex = 1;
    uint8_t* m_serialBufferActive = m_serialBuffer1.data();
    std::atomic<int32_t> m_serialBufferFill{0};
    // Taken for every received byte and never twice by one thread: a plain
    // mutex, which costs less than the recursive kind.
    std::mutex m_serialBufferLock;
    // One flush at a time, blocks sent in the order they were taken: the timed
    // flush and a full buffer's flush on the watch thread would otherwise
    // interleave their sends on one TCP stream, or swap back into a buffer
    // that is still being sent.
    CCriticalSectionEx m_flushLock;

    std::array<MonitorStream, kStreamCount> m_streams;
};

}  // namespace velmaro

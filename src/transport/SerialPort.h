#pragma once
// Drives one serial port: opens it by name with line settings given as texts,
// runs a watch thread that hands every received byte, one at a time and in
// arrival order, to the registered handler, writes blocks on the caller's
// thread until every byte is accepted, and closes again.
// Thread contract: Configure, ClosePort and SetByteHandler from one owning
// thread; Send/SendBytes/InterruptWrites/ResumeWrites from any thread; the
// handler runs on the watch thread.
#include <cstdint>

#include "support/CriticalSection.h"
#include "support/InterlockedValue.h"
#include "support/Types.h"

namespace velmaro {

class CSerialPort {
public:
    using ByteHandler = void (*)(uint8_t byte, void* context);

    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // 1: open and watched; 0: failed, nothing left open (GetLastError says why).
    // On an open port returns 1 and keeps the settings it was opened with.
    int32_t Configure(Text portName, Text baudRate, Text parity, Text dataBits, Text stopBits,
                      uint32_t eventMask);
    void SetByteHandler(ByteHandler handler, void* context);
    // 1 when every byte was written; 0 when closed, failed or interrupted.
    int32_t Send(const void* data, int32_t length);
    int32_t SendBytes(const ByteArray& bytes);
    // Stops the watch thread, ends a write in flight, closes the port. Idempotent.
    void ClosePort();

    // Latched: a write in flight or waiting, and every write started until
    // ResumeWrites, returns 0 at once. Lets the other side of the bridge close
    // while its thread is blocked writing here.
    void InterruptWrites();
    void ResumeWrites();

    // Why the last Configure failed, naming the port and the system's reason.
    // Owning thread only.
    Text GetLastError() const;

    // Called on the watch thread for every received byte.
    virtual void OnByteReceived(uint8_t byte);

    // Flag word 1 while the port is open and watched.
    InterlockedValue m_open;

private:
    // (private members: the implementer's choice)
};

}  // namespace velmaro

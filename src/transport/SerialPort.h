#pragma once
// Drives one serial port: opens it by name with line settings given as texts,
// runs a watch thread that hands every received byte, one at a time and in
// arrival order, to the registered handler, writes blocks on the caller's
// thread until every byte is accepted, and closes again.
// Thread contract: Configure, ClosePort and SetByteHandler from one owning
// thread; Send/SendBytes/InterruptWrites/ResumeWrites from any thread; the
// handler runs on the watch thread and must not call ClosePort or Configure.
// A class that overrides OnByteReceived calls ClosePort in its own destructor.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "support/CriticalSection.h"
#include "support/InterlockedValue.h"
#include "support/Types.h"
#include "support/WakeEvent.h"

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
    // The watch thread always wakes on received bytes; eventMask is accepted
    // for the callers' sake and has no further effect.
    int32_t Configure(Text portName, Text baudRate, Text parity, Text dataBits, Text stopBits,
                      uint32_t eventMask);
    // Survives ClosePort and a later Configure. Bytes that arrive while no
    // handler is registered are dropped. Going from no handler to one is safe
    // while bytes flow; replace one handler by another only while closed.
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

    // Runs `use` with the open port's descriptor, for a control beside the
    // byte stream (line settings, modem lines, purge); false, without calling
    // it, when the port is closed. Serialised with writes and with closing,
    // so the descriptor stays valid during the call; `use` must not block.
    bool UsePort(const std::function<void(int descriptor)>& use);

    // Why the last Configure failed, naming the port and the system's reason.
    // Owning thread only.
    Text GetLastError() const;

    // Called on the watch thread for every received byte.
    virtual void OnByteReceived(uint8_t byte);

    // Flag word 1 while the port is open and watched. It stays 1 when the
    // device goes away (adapter unplugged, pseudo-terminal master closed): the
    // watch thread then rests, writes fail, and ClosePort ends it as usual.
    InterlockedValue m_open;

protected:
    // Starts the watch thread; throws std::system_error when the system has
    // no thread to give, which Configure turns into a failed opening.
    virtual std::thread CreateWatchThread();
    // The watch thread's step after each read: the bytes go to OnByteReceived
    // one at a time, in order, until a stop request. Separate from the read so
    // that the per-byte path can be measured without a port.
    void DeliverBytes(const uint8_t* bytes, std::size_t count);

private:
    void WatchThreadProc();
    void ReadAndDeliver(short events);
    void RestUntilStopped();
    int32_t WriteAll(const uint8_t* data, std::size_t length);
    bool WriteRefused() const;
    bool WaitUntilWritable();

    // Read without a lock on the watch thread; stored context first, so a
    // handler that is seen always comes with its own context.
    std::atomic<void*> m_handlerContext{nullptr};
    std::atomic<ByteHandler> m_byteHandler{nullptr};
    CCriticalSectionEx m_handlerLock;
    // Held for the whole of a write, and by ClosePort around closing the port.
    CCriticalSectionEx m_writeLock;
    // Signalled by ClosePort: ends the watch thread and a write in flight.
    WakeEvent m_stopEvent;
    std::atomic<bool> m_stopRequested{false};
    // Signalled while writes are interrupted.
    WakeEvent m_writeAbort;
    std::atomic<bool> m_writesInterrupted{false};
    // Set by the watch thread when the device has gone away.
    std::atomic<bool> m_portGone{false};
    std::atomic<bool> m_watchStarted{false};
    // The open port, -1 when closed. Written by the owning thread under
    // m_writeLock; the watch thread uses it only between start and join.
    int m_port = -1;
    std::thread m_watchThread;
    Text m_lastError;
};

}  // namespace velmaro

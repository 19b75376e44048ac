#pragma once
// Drives one serial port: opens it by name with line settings given as texts,
// runs a watch thread that hands the bytes of each read, in arrival order, to
// the registered handler (as one block to a block handler, one at a time to a
// byte handler), writes blocks on the caller's thread until every byte is
// accepted, and closes again.
// Thread contract: Configure, ClosePort and the Set...Handler calls from one
// owning thread; Send/SendBytes/InterruptWrites/ResumeWrites/StopRequested,
// UsePort, QueryPort and InputWaiting from any thread; the handler runs on the watch thread and
// must not call ClosePort or Configure. A class that overrides OnBlockReceived or OnByteReceived
// calls ClosePort in its own destructor.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "support/CriticalSection.h"
#include "support/InterlockedValue.h"
#include "support/RankedMutex.h"
#include "support/Types.h"
#include "support/WakeEvent.h"
#include "transport/SerialLineSettings.h"
#include "transport/SerialPortIdentity.h"

namespace velmaro {

class CSerialPort {
public:
    using ByteHandler = void (*)(uint8_t byte, void* context);
    // The bytes of one read (at most a few KiB); they belong to the watch
    // thread and are valid only during the call.
    using BlockHandler = void (*)(const uint8_t* data, int32_t length, void* context);
    // Called on the watch thread before each wait (so after every read) and
    // again when a wait it limited has run out: how long the next wait for
    // bytes may last; negative: until bytes arrive. Lets the receiver act on
    // a quiet line without a timer thread or a system call per byte.
    using WaitHandler = std::chrono::nanoseconds (*)(void* context);

    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // 1: open and watched; 0: failed, nothing left open (GetLastError says why).
    // On an open port returns 1 and keeps the settings it was opened with.
    // The watch thread always wakes on received bytes; eventMask is accepted
    // for the callers' sake and has no further effect.
    int32_t Configure(const Text& portName, Text baudRate, Text parity, Text dataBits,
                      Text stopBits, uint32_t eventMask);
    // One handler at a time: registering either form removes the other. It
    // survives ClosePort and a later Configure. Bytes that arrive while no
    // handler is registered are dropped. Going from no handler to one is safe
    // while bytes flow; replace one handler by another only while closed.
    void SetBlockHandler(BlockHandler handler, void* context);
    void SetByteHandler(ByteHandler handler, void* context);
    // Same rules as SetByteHandler.
    void SetWaitHandler(WaitHandler handler, void* context);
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
    // Returns once no write is in flight, or the one in flight has moved
    // nothing for `stuck`, or `grace` has passed: a closer calls it before
    // InterruptWrites, so that a block that is moving is not cut.
    void LetMovingWriteFinish(std::chrono::milliseconds grace, std::chrono::milliseconds stuck);

    // Runs `use` with the open port's descriptor, for a control beside the
    // byte stream (line settings, modem lines, purge); false, without calling
    // it, when the port is closed. Serialised with writes and with closing,
    // so the descriptor stays valid during the call; `use` must not block.
    bool UsePort(const std::function<void(int descriptor)>& use);
    // Runs `query` with the open port's descriptor, for a look that changes
    // nothing (modem lines, error counters, the input queue); false, without
    // calling it, when the port is closed or gone. Serialised with closing and
    // reopening only, never with a write: a write to a device that does not
    // read lasts as long as the device pleases, and a poll of the port's state
    // must not wait for it. `query` must not block.
    bool QueryPort(const std::function<void(int descriptor)>& query);
    // True while bytes have arrived that no receiver has seen yet: held by the
    // driver, or read by the watch thread and being handed on. The stamp of
    // the last delivery cannot tell a quiet line from a watch thread that was
    // late to read. Any thread; a system call, so not for every byte.
    bool InputWaiting();

    // The line to reopen the port with once its device is back, in place of
    // the one Configure opened it with (a remote client changed it). Any thread.
    void SetReopenLine(const SerialLineTexts& line);

    // True while the open port's device is away and being waited for. Any thread.
    bool IsPortGone() const { return m_portGone.load(); }

    // Why the last Configure failed, naming the port and the system's reason.
    // Owning thread only.
    Text GetLastError() const;

    // True from ClosePort's stop request until the port is closed. A handler
    // that hands a block on piece by piece looks at it between two pieces, so
    // that closing never waits for the rest of a read.
    bool StopRequested() const { return m_stopRequested.load(); }

    // Called on the watch thread with the bytes of each read: to the block
    // handler as they are, else to OnByteReceived one at a time, looking at
    // the stop request between two bytes.
    virtual void OnBlockReceived(const uint8_t* data, int32_t length);
    // Called on the watch thread for every received byte when no block
    // handler is registered.
    virtual void OnByteReceived(uint8_t byte);

    // Flag word 1 while the port is open and watched. It stays 1 when the
    // device goes away (adapter unplugged, pseudo-terminal master closed):
    // writes then fail, and the watch thread tries once a second to open the
    // same path with the same settings again (a symbolic link followed to
    // wherever it points by then), and goes on reading once it is back. Only
    // the device that was opened is taken again (the same USB adapter, else
    // the same device number): something else under that name is left alone,
    // and said once. The user hears of each change as a diagnostic. ClosePort
    // ends the retries.
    InterlockedValue m_open;

protected:
    // Starts the watch thread; throws std::system_error when the system has
    // no thread to give, which Configure turns into a failed opening.
    virtual std::thread CreateWatchThread();
    // The watch thread's step after each read (count is what one read gave,
    // at most a few KiB): the bytes go to OnBlockReceived unless a stop was
    // requested. Separate from the read so that the receive path can be
    // measured without a port.
    void DeliverBytes(const uint8_t* bytes, std::size_t count);

private:
    void WatchThreadProc();
    void ReadAndDeliver(short events);
    // The watch thread's step after the device went away: gives the dead
    // descriptor back, then opens the port again once it is back, all the
    // while calling the wait handler as between reads. False when a stop was
    // requested first.
    bool ReopenWhenBack();
    // One try at opening the port again: the descriptor, or -1 while it is
    // away or something else answers to its name (said once per outage,
    // through `toldOther`).
    int OpenSameDeviceAgain(bool& toldOther);
    // How long the watch thread may wait before it must call the wait handler
    // again, at most `limit` (negative: no limit); negative: until woken.
    std::chrono::nanoseconds WaitFromHandler(std::chrono::nanoseconds limit);
    // Sets m_port under both locks that guard it.
    void SetDescriptor(int port);
    int32_t WriteAll(const uint8_t* data, std::size_t length);
    bool WriteRefused() const;
    bool WaitUntilWritable();

    // Read without a lock on the watch thread; stored context first, so a
    // handler that is seen always comes with its own context.
    std::atomic<void*> m_handlerContext{nullptr};
    std::atomic<BlockHandler> m_blockHandler{nullptr};
    std::atomic<ByteHandler> m_byteHandler{nullptr};
    std::atomic<void*> m_waitContext{nullptr};
    std::atomic<WaitHandler> m_waitHandler{nullptr};
    CCriticalSectionEx m_handlerLock{kSerialHandlerLock};
    // Held for the whole of a write, by ClosePort around closing the port,
    // and by UsePort while its caller uses the descriptor.
    CCriticalSectionEx m_writeLock{kSerialWriteLock};
    // Held by QueryPort for its look, and around every change of m_port
    // (always inside m_writeLock there): a leaf, never held for a write.
    CCriticalSectionEx m_descriptorLock{kSerialDescriptorLock};
    // True from just before the watch thread reads until the bytes of that
    // read have been handed on.
    std::atomic<bool> m_reading{false};
    // Signalled by ClosePort: ends the watch thread and a write in flight.
    WakeEvent m_stopEvent;
    std::atomic<bool> m_stopRequested{false};
    // Signalled while writes are interrupted.
    WakeEvent m_writeAbort;
    std::atomic<bool> m_writesInterrupted{false};
    // While a write is in flight: when the port last took bytes (steady
    // clock ticks); 0 when no write is in flight.
    std::atomic<int64_t> m_writeProgressAt{0};
    // Set by the watch thread when the device has gone away.
    std::atomic<bool> m_portGone{false};
    std::atomic<bool> m_watchStarted{false};
    // The open port, -1 when closed or gone. Written under m_writeLock and
    // m_descriptorLock: by the owning thread while no watch thread runs, by
    // the watch thread when it gives a gone device back and reopens it.
    int m_port = -1;
    // What Configure opened, for reopening: set before the watch thread
    // starts; the line may change later, under m_lineTextsLock (a leaf).
    Text m_portName;
    SerialLineTexts m_lineTexts;
    RankedMutex m_lineTextsLock{kSerialLineTextsLock};
    // The device Configure opened: a reopening takes only that one.
    std::optional<SerialPortIdentity> m_identity;
    std::thread m_watchThread;
    Text m_lastError;
};

}  // namespace velmaro

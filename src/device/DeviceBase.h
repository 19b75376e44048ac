#pragma once
// One interface over both sides of the bridge. Received data is pushed to the
// one registered receiver, on the transport's own thread, while the device
// lock is held; a plain CDeviceBase opens and closes without effect, is never
// open and refuses every write.
// Thread contract: registration, texts and opening from the UI thread;
// deliveries from the device's transport thread; writes from any thread and
// without the device lock, so a receiver may write to either device.
#include <atomic>
#include <cstdint>

#include "support/CriticalSection.h"
#include "support/InterlockedValue.h"
#include "support/Types.h"

namespace velmaro {

enum ReceiverMode : int32_t {
    ReceiveByte = 0,
    ReceiveBlock = 1,
    ReceiveBlockEx = 2,
};

// The bytes of a block belong to the transport and are valid only during the call.
using ByteReceiver = void (*)(uint8_t byte, void* context);
using BlockReceiver = void (*)(const uint8_t* data, int32_t length, void* context);
// Stored form of either receiver; the mode says which one it really is.
using ReceiverFunction = void (*)();

class CDeviceBase {
public:
    CDeviceBase() = default;
    virtual ~CDeviceBase() = default;
    CDeviceBase(const CDeviceBase&) = delete;
    CDeviceBase& operator=(const CDeviceBase&) = delete;

    virtual int32_t CanOpen() { return 1; }
    virtual int32_t CanClose() { return 1; }
    virtual int32_t CanWrite() { return 1; }
    virtual int32_t CanRead() { return 0; }
    virtual int32_t HasReceiver();
    virtual int32_t IsOpen() { return 0; }

    virtual void SetName(Text name);
    virtual Text GetName();
    virtual void SetDescription(Text description);
    virtual Text GetDescription();
    virtual Text GetTypeName();
    virtual void SetTypeName(Text typeName);

    virtual int32_t Open() { return 1; }
    virtual int32_t Close() { return 1; }

    virtual void SetBlockReceiverEx(BlockReceiver receiver, void* context);
    virtual void SetBlockReceiver(BlockReceiver receiver, void* context);
    virtual void SetByteReceiver(ByteReceiver receiver, void* context);
    // Returns only after a delivery under way has finished; no later delivery
    // reaches the old receiver.
    virtual void ClearReceiver();
    virtual ReceiverFunction GetReceiver();
    virtual void* GetReceiverContext();

    virtual void Idle() {}

    virtual int32_t Write(const void* data, int32_t length);
    virtual int32_t Write(const Text& text);
    virtual int32_t Write(const ByteArray& bytes);

    // Read without the lock by the delivering thread.
    ReceiverMode GetReceiverMode() const { return m_receiverMode.load(); }

protected:
    // For a delivery, which holds m_lock already: the registered receiver and
    // its context, read without taking the lock a second time.
    ByteReceiver GetByteReceiver() const { return reinterpret_cast<ByteReceiver>(m_receiver); }
    BlockReceiver GetBlockReceiver() const { return reinterpret_cast<BlockReceiver>(m_receiver); }
    void* GetDeliveryContext() const { return m_receiverContext; }
    void Register(ReceiverFunction receiver, void* context, ReceiverMode mode);

    // One delivery, or a call into the receiver's owner made like one: the
    // busy flag is raised and the device lock held for the scope's life, then
    // both let go in the reverse order. Runs for every read (every byte on a
    // slow line), so it pays for nothing the contract does not need: the flag
    // only tells a destroying thread that a delivery is under way, and that
    // thread takes the lock after it has seen the flag clear, so release
    // stores suffice.
    class DeliveryScope {
    public:
        explicit DeliveryScope(CDeviceBase& device) : m_device(device) {
            m_device.m_busy.SetCount(1, std::memory_order_release);
            m_device.m_lock.Lock();
        }
        ~DeliveryScope() {
            m_device.m_lock.Unlock();
            m_device.m_busy.SetCount(0, std::memory_order_release);
        }
        DeliveryScope(const DeliveryScope&) = delete;
        DeliveryScope& operator=(const DeliveryScope&) = delete;

    private:
        CDeviceBase& m_device;
    };

    // For a destructor, once its transport can start no delivery any more:
    // returns when the one already under way, if any, has finished.
    void WaitForDeliveryToEnd();

    CCriticalSectionEx m_lock{kDeviceDeliveryLock};

private:
    // Count word 1 while a delivery is under way (see DeliveryScope).
    InterlockedValue m_busy;
    Text m_typeName;
    Text m_name;
    Text m_description;
    void* m_receiverContext = nullptr;
    ReceiverFunction m_receiver = nullptr;
    std::atomic<ReceiverMode> m_receiverMode{ReceiveByte};
};

}  // namespace velmaro

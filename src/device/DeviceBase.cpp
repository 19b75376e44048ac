#include "device/DeviceBase.h"

#include <thread>

namespace velmaro {

int32_t CDeviceBase::HasReceiver() {
    CCriticalSectionFuncation hold(&m_lock);
    return m_receiver != nullptr ? 1 : 0;
}

void CDeviceBase::SetName(Text name) {
    CCriticalSectionFuncation hold(&m_lock);
    m_name = std::move(name);
}

Text CDeviceBase::GetName() {
    CCriticalSectionFuncation hold(&m_lock);
    return m_name;
}

void CDeviceBase::SetDescription(Text description) {
    CCriticalSectionFuncation hold(&m_lock);
    m_description = std::move(description);
}

Text CDeviceBase::GetDescription() {
    CCriticalSectionFuncation hold(&m_lock);
    return m_description;
}

Text CDeviceBase::GetTypeName() {
    CCriticalSectionFuncation hold(&m_lock);
    return m_typeName;
}

void CDeviceBase::SetTypeName(Text typeName) {
    CCriticalSectionFuncation hold(&m_lock);
    m_typeName = std::move(typeName);
}

void CDeviceBase::Register(ReceiverFunction receiver, void* context, ReceiverMode mode) {
    CCriticalSectionFuncation hold(&m_lock);
    m_receiverContext = context;
    m_receiver = receiver;
    m_receiverMode.store(mode);
}

void CDeviceBase::SetBlockReceiverEx(BlockReceiver receiver, void* context) {
    Register(reinterpret_cast<ReceiverFunction>(receiver), context, ReceiveBlockEx);
}

void CDeviceBase::SetBlockReceiver(BlockReceiver receiver, void* context) {
    Register(reinterpret_cast<ReceiverFunction>(receiver), context, ReceiveBlock);
}

void CDeviceBase::SetByteReceiver(ByteReceiver receiver, void* context) {
    Register(reinterpret_cast<ReceiverFunction>(receiver), context, ReceiveByte);
}

void CDeviceBase::ClearReceiver() {
    // The mode stays: the next registration sets it anew.
    CCriticalSectionFuncation hold(&m_lock);
    m_receiverContext = nullptr;
    m_receiver = nullptr;
}

ReceiverFunction CDeviceBase::GetReceiver() {
    CCriticalSectionFuncation hold(&m_lock);
    return m_receiver;
}

void* CDeviceBase::GetReceiverContext() {
    CCriticalSectionFuncation hold(&m_lock);
    return m_receiverContext;
}

void CDeviceBase::WaitForDeliveryToEnd() {
    // The flag goes up before the lock is taken and down after it is let go:
    // seeing it clear and then taking the lock once covers a delivery that
    // had raised it, and one that had only just taken the lock.
    while (m_busy.GetCount() == 1) std::this_thread::yield();
    m_lock.Lock();
    m_lock.Unlock();
}

int32_t CDeviceBase::Write(const void*, int32_t) { return 0; }
int32_t CDeviceBase::Write(const Text&) { return 0; }
int32_t CDeviceBase::Write(const ByteArray&) { return 0; }

}  // namespace velmaro

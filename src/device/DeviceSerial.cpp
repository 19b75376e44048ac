#include "device/DeviceSerial.h"

#include <cstdio>
#include <limits>
#include <thread>

#include "support/Notifier.h"
#include "support/Tick.h"

namespace velmaro {
namespace {

constexpr char kTypeName[] = "串口设备";
constexpr char kNotMeasured[] = "未测定";
// Received character and event character: what the device has always asked
// the port to wake for.
constexpr uint32_t kEventMask = 3;

}  // namespace

CDeviceSerial::CDeviceSerial() {
    SetTypeName(kTypeName);
    ResetStatistics();
}

CDeviceSerial::~CDeviceSerial() {
    // Closing joins the watch thread, so no delivery can start after it; the
    // wait then covers a delivery that was already running.
    m_serialPort.ClosePort();
    WaitForDeliveryToEnd();
}

int32_t CDeviceSerial::IsOpen() { return m_serialPort.m_open.GetFlag() != 0 ? 1 : 0; }

int32_t CDeviceSerial::SetPortSettings(const SerialSettingsRecord& settings, int32_t /*flag*/) {
    CCriticalSectionFuncation hold(&m_lock);
    m_settings = settings;
    SetName(m_settings.portName);
    SetDescription("无");
    return 1;
}

int32_t CDeviceSerial::Open(const SerialSettingsRecord& settings, int32_t report) {
    CCriticalSectionFuncation hold(&m_lock);
    if (SetPortSettings(settings, report) != 1) return 0;
    return Open(report);
}

int32_t CDeviceSerial::Open(int32_t report) {
    CCriticalSectionFuncation hold(&m_lock);
    const SerialLineTexts& line = m_settings.line;
    if (m_serialPort.Configure(m_settings.portName, line.baudRate, line.parity, line.dataBits,
                               line.stopBits, kEventMask) == 1) {
        m_serialPort.SetBlockHandler(OnPortBlock, this);
        m_serialPort.SetWaitHandler(OnPortWait, this);
        m_lastOpenError.clear();
        return 1;
    }
    m_lastOpenError = m_serialPort.GetLastError();
    if (report != 0) {
        NotifyDiagnostic(Text("[") + kTypeName + "] {" + GetName() +
                         "} 串口打开错误[端口:" + m_settings.portName + " 波特率:" + line.baudRate +
                         " 奇偶校验:" + line.parity + " 数据位:" + line.dataBits +
                         " 停止位:" + line.stopBits + "]");
    }
    return 0;
}

int32_t CDeviceSerial::Close(const SerialSettingsRecord& /*settings*/, int32_t flag) {
    return Close(flag);
}

int32_t CDeviceSerial::Close(int32_t /*flag*/) {
    // Not under m_lock: ClosePort waits for the watch thread, whose delivery
    // may be waiting for that lock.
    m_serialPort.ClosePort();
    ResetStatistics();
    return 1;
}

void CDeviceSerial::ResetStatistics() {
    CCriticalSectionFuncation hold(&m_lock);
    m_received.SetCount(0);
    m_rateBase.SetCount(0);
    m_delivered.SetCount(0);
    m_sent.SetCount(0);
    m_rateFirst = 1;
    m_rateTick = 0;
    m_rateText = kNotMeasured;
}

void CDeviceSerial::OnPortBlock(const uint8_t* data, int32_t length, void* context) {
    auto* device = static_cast<CDeviceSerial*>(context);
    if (device->GetReceiverMode() != ReceiveByte) {
        device->Deliver(data, length);
        return;
    }
    // A byte receiver gets each byte in a delivery of its own, and closing
    // still ends the watch thread between two of them.
    for (int32_t i = 0; i < length; ++i) {
        if (device->m_serialPort.StopRequested()) return;
        device->Deliver(data + i, 1);
    }
}

void CDeviceSerial::Deliver(const uint8_t* data, int32_t length) {
    // Runs for every read, so it pays for nothing the contract does not need.
    // Both counters are written only under m_lock (here and in
    // ResetStatistics), so they need no locked addition.
    DeliveryScope delivery(*this);
    m_received.AddCountUnderLock(length);
    // The mode was read without the lock, and a registration since then may
    // have changed it: each receiver is called in its own form only.
    if (GetReceiverMode() == ReceiveByte) {
        if (const ByteReceiver receiver = GetByteReceiver()) {
            m_delivered.AddCountUnderLock(length);
            for (int32_t i = 0; i < length; ++i) receiver(data[i], GetDeliveryContext());
        }
    } else if (const BlockReceiver receiver = GetBlockReceiver()) {
        m_delivered.AddCountUnderLock(length);
        receiver(data, length, GetDeliveryContext());
    }
}

void CDeviceSerial::SetWaitReceiver(WaitReceiver receiver, void* context) {
    CCriticalSectionFuncation hold(&m_lock);
    m_waitContext = context;
    m_waitReceiver = receiver;
}

std::chrono::nanoseconds CDeviceSerial::OnPortWait(void* context) {
    // Under the lock like a delivery, so ClearReceiver, which takes it, also
    // ends the calls into the receiver's owner.
    auto* device = static_cast<CDeviceSerial*>(context);
    std::chrono::nanoseconds wait(-1);
    DeliveryScope call(*device);
    if (device->m_waitReceiver != nullptr && device->GetByteReceiver() != nullptr) {
        wait = device->m_waitReceiver(device->m_waitContext);
    }
    return wait;
}

int32_t CDeviceSerial::Write(const void* data, int32_t length) {
    if (CanWrite() == 0 || IsOpen() == 0) return 0;
    if (length < 0 || (data == nullptr && length > 0)) return 0;
    const int32_t result = m_serialPort.Send(data, length);
    m_sent.AddCount(length);
    return result;
}

int32_t CDeviceSerial::Write(const Text& text) {
    if (CanWrite() == 0 || IsOpen() == 0) return 0;
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
    const auto length = static_cast<int32_t>(text.size());
    const int32_t result = m_serialPort.Send(text.data(), length);
    m_sent.AddCount(length);
    return result;
}

int32_t CDeviceSerial::Write(const ByteArray& bytes) {
    if (CanWrite() == 0 || IsOpen() == 0) return 0;
    const int32_t result = m_serialPort.SendBytes(bytes);
    // The counter wraps modulo 2^32 like every statistics word.
    m_sent.AddCount(static_cast<int32_t>(static_cast<uint32_t>(bytes.size())));
    return result;
}

void CDeviceSerial::GetStatus(DeviceStatusRow& row) {
    CCriticalSectionFuncation hold(&m_lock);
    row[0] = kTypeName;
    row[1] = GetName();
    row[2] = GetDescription();
    row[3] = CanClose() == 1 ? "是" : "否";
    row[4] = CanWrite() == 1 ? "是" : "否";
    row[5] = "";
    // Entry 6 is the caller's: the row has never written it.
    row[7] = HasReceiver() == 1 ? "已连接" : "未连接";
    row[8] = kNotMeasured;
    TakeRateSample();
}

void CDeviceSerial::TakeRateSample() {
    const uint32_t now = GetTickCount();
    const int32_t received = m_received.GetCount();
    if (m_rateFirst == 1) {
        m_rateFirst = 0;
        m_rateTick = now;
        m_rateBase.SetCount(received);
        m_rateText = kNotMeasured;
        return;
    }
    // As unsigned 32-bit numbers both differences stay right across a wrap.
    const uint32_t elapsed = now - m_rateTick;
    // A second request within the same millisecond has no interval to divide
    // by: the last rate stands and the sample keeps its start.
    if (elapsed == 0) return;
    const uint32_t bytes =
        static_cast<uint32_t>(received) - static_cast<uint32_t>(m_rateBase.GetCount());
    char text[64];
    std::snprintf(text, sizeof text, "%3.3f", bytes * 1000.0 / elapsed);
    m_rateText = text;
    m_rateTick = now;
    m_rateBase.SetCount(received);
}

Text CDeviceSerial::GetReceiveRate() {
    CCriticalSectionFuncation hold(&m_lock);
    return m_rateText;
}

void CDeviceSerial::InterruptWrites() { m_serialPort.InterruptWrites(); }

void CDeviceSerial::ResumeWrites() { m_serialPort.ResumeWrites(); }

Text CDeviceSerial::GetLastOpenError() const { return m_lastOpenError; }

}  // namespace velmaro

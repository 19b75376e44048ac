#pragma once
// The serial side of the bridge: keeps the five line-setting texts, opens and
// closes one CSerialPort, hands the bytes of each read to the registered
// receiver under the device lock (as one block to a block receiver, one byte
// per call to a byte receiver), writes blocks and counts what passes.
// Thread contract: settings, opening, closing and registration from the UI
// thread; deliveries on the port's watch thread; writes from any thread,
// without the device lock.
#include <array>
#include <chrono>
#include <cstdint>

#include "device/DeviceBase.h"
#include "transport/SerialLineSettings.h"
#include "transport/SerialPort.h"

namespace velmaro {

// What the serial device opens: the port's name and the texts of its line.
struct SerialSettingsRecord {
    Text portName;
    SerialLineTexts line;
    bool operator==(const SerialSettingsRecord&) const = default;
};
using DeviceStatusRow = std::array<Text, 9>;

class CDeviceSerial : public CDeviceBase {
public:
    CDeviceSerial();
    ~CDeviceSerial() override;

    int32_t CanOpen() override { return 1; }
    int32_t CanClose() override { return 1; }
    int32_t CanWrite() override { return 1; }
    int32_t CanRead() override { return 0; }
    int32_t IsOpen() override;

    using CDeviceBase::Close;
    using CDeviceBase::Open;
    using CDeviceBase::Write;
    int32_t Write(const void* data, int32_t length) override;
    int32_t Write(const Text& text) override;
    int32_t Write(const ByteArray& bytes) override;

    virtual void GetStatus(DeviceStatusRow& row);
    virtual int32_t Open(const SerialSettingsRecord& settings, int32_t report);
    // report != 0: a failed opening sends the open-error text to the notifier
    // as a diagnostic.
    virtual int32_t Open(int32_t report);
    virtual int32_t Close(const SerialSettingsRecord& settings, int32_t flag);
    virtual int32_t Close(int32_t flag);
    virtual int32_t SetPortSettings(const SerialSettingsRecord& settings, int32_t flag);

    // The port's handler: the bytes of one read.
    static void OnPortBlock(const uint8_t* data, int32_t length, void* context);

    // The watch thread's wait, handed to the receiver's owner while a
    // receiver is registered: it returns how long the next wait may last
    // (negative: until bytes arrive). See CSerialPort::SetWaitHandler.
    using WaitReceiver = std::chrono::nanoseconds (*)(void* context);
    void SetWaitReceiver(WaitReceiver receiver, void* context);
    static std::chrono::nanoseconds OnPortWait(void* context);
    void ResetStatistics();

    // See CSerialPort: lets the network side close while its thread is blocked
    // in a write here.
    void InterruptWrites();
    void ResumeWrites();
    void LetMovingWriteFinish(std::chrono::milliseconds grace, std::chrono::milliseconds stuck) {
        m_serialPort.LetMovingWriteFinish(grace, stuck);
    }
    // See CSerialPort::UsePort: a control of the open port beside its bytes.
    bool UsePort(const std::function<void(int descriptor)>& use) {
        return m_serialPort.UsePort(use);
    }
    // See CSerialPort::SetReopenLine.
    void SetReopenLine(const SerialLineTexts& line) { m_serialPort.SetReopenLine(line); }
    // See CSerialPort::QueryPort: a look at the port that never waits for a write.
    bool QueryPort(const std::function<void(int descriptor)>& query) {
        return m_serialPort.QueryPort(query);
    }
    // See CSerialPort::InputWaiting: bytes arrived that no receiver saw yet.
    bool InputWaiting() { return m_serialPort.InputWaiting(); }
    // Why the last Open failed (port and system reason). UI thread only, like Open.
    Text GetLastOpenError() const;
    // True while the open port's device is away; it is reopened once back.
    bool IsPortGone() const { return m_serialPort.IsPortGone(); }
    // The receive rate in bytes per second over the interval between the last
    // two status requests ("%3.3f"); "未测定" until there are two.
    Text GetReceiveRate();

    int32_t GetReceivedCount() const { return m_received.GetCount(); }
    int32_t GetDeliveredCount() const { return m_delivered.GetCount(); }
    int32_t GetSentCount() const { return m_sent.GetCount(); }

protected:
    // The port driver; tests may reach it through a derived class.
    CSerialPort m_serialPort;

private:
    // One delivery under the device lock, in the receiver's own form.
    void Deliver(const uint8_t* data, int32_t length);
    void TakeRateSample();

    // Written only under m_lock (deliveries, ResetStatistics); read from any thread.
    InterlockedValue m_received;
    InterlockedValue m_delivered;
    InterlockedValue m_sent;
    // The rate sample; under m_lock.
    uint32_t m_rateTick = 0;
    int32_t m_rateFirst = 1;
    InterlockedValue m_rateBase;
    Text m_rateText;
    // The port and line to open, under m_lock; the last opening's failure,
    // written and read on the UI thread.
    SerialSettingsRecord m_settings;
    Text m_lastOpenError;
    // Under m_lock; called only while a receiver is registered too.
    WaitReceiver m_waitReceiver = nullptr;
    void* m_waitContext = nullptr;
};

}  // namespace velmaro

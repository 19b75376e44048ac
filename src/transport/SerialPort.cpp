#include "transport/SerialPort.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "support/Notifier.h"
#include "support/PosixWait.h"
#include "support/SystemError.h"
#include "transport/SerialPortName.h"
#include "transport/SerialPortOpener.h"

namespace velmaro {
namespace {

// One read takes what the kernel holds, up to this much, and hands it on as
// one block: closing waits for at most one such delivery.
constexpr std::size_t kReadChunk = 4096;

// An absent device costs one look a second, and a device that hangs up again
// at once cannot make the reopening spin.
constexpr std::chrono::seconds kReopenPeriod{1};

}  // namespace

CSerialPort::CSerialPort() = default;

CSerialPort::~CSerialPort() { ClosePort(); }

int32_t CSerialPort::Configure(const Text& portName, Text baudRate, Text parity, Text dataBits,
                               Text stopBits, uint32_t /*eventMask*/) {
    if (m_open.GetFlag() == 1) return 1;
    if (!m_stopEvent.IsValid() || !m_writeAbort.IsValid()) {
        m_lastError = portName + ": no wake event for the watch thread (descriptor limit reached?)";
        return 0;
    }
    m_portName = portName;
    {
        std::lock_guard hold(m_lineTextsLock);
        m_lineTexts = SerialLineTexts{std::move(baudRate), std::move(parity), std::move(dataBits),
                                      std::move(stopBits)};
    }
    const int port = OpenSerialDevice(portName, m_lineTexts, m_lastError);
    if (port < 0) return 0;
    m_identity = IdentifyOpenPort(port);
    SetDescriptor(port);
    m_stopRequested.store(false);
    m_portGone.store(false);
    m_watchStarted.store(false);
    m_stopEvent.Reset();
    try {
        m_watchThread = CreateWatchThread();
    } catch (const std::system_error& error) {
        SetDescriptor(-1);
        CloseSerialDevice(port);
        m_lastError =
            portName + ": cannot start the watch thread: " + DescribeErrno(error.code().value());
        return 0;
    }
    // The thread sets m_open before it reads anything.
    m_watchStarted.wait(false);
    m_lastError.clear();
    return 1;
}

std::thread CSerialPort::CreateWatchThread() {
    return std::thread([this] { WatchThreadProc(); });
}

void CSerialPort::SetBlockHandler(BlockHandler handler, void* context) {
    CCriticalSectionFuncation hold(&m_handlerLock);
    m_handlerContext.store(context);
    m_byteHandler.store(nullptr);
    m_blockHandler.store(handler);
}

void CSerialPort::SetByteHandler(ByteHandler handler, void* context) {
    CCriticalSectionFuncation hold(&m_handlerLock);
    m_handlerContext.store(context);
    m_blockHandler.store(nullptr);
    m_byteHandler.store(handler);
}

void CSerialPort::SetWaitHandler(WaitHandler handler, void* context) {
    CCriticalSectionFuncation hold(&m_handlerLock);
    m_waitContext.store(context);
    m_waitHandler.store(handler);
}

void CSerialPort::OnBlockReceived(const uint8_t* data, int32_t length) {
    if (const BlockHandler handler = m_blockHandler.load()) {
        handler(data, length, m_handlerContext.load());
        return;
    }
    for (int32_t i = 0; i < length; ++i) {
        // Looked at between two bytes, so closing never waits for a byte
        // handler to work through the rest of a read.
        if (m_stopRequested.load()) return;
        OnByteReceived(data[i]);
    }
}

void CSerialPort::OnByteReceived(uint8_t byte) {
    if (const ByteHandler handler = m_byteHandler.load()) handler(byte, m_handlerContext.load());
}

void CSerialPort::WatchThreadProc() {
    m_open.SetFlag(1);
    m_watchStarted.store(true);
    m_watchStarted.notify_one();
    while (!m_stopRequested.load()) {
        if (m_portGone.load()) {
            if (!ReopenWhenBack()) return;
            continue;
        }
        const std::chrono::nanoseconds wait = WaitFromHandler(std::chrono::nanoseconds(-1));
        // ppoll, not poll: a gap at a fast rate is a fraction of a millisecond.
        const timespec limit = ToPosixWait(wait);
        pollfd waits[2] = {{m_port, POLLIN, 0}, {m_stopEvent.Descriptor(), POLLIN, 0}};
        const int ready = ppoll(waits, 2, wait.count() >= 0 ? &limit : nullptr, nullptr);
        if (ready == 0) continue;  // the limited wait ran out: the handler looks again
        if (ready < 0) {
            // EINTR: wait again. Anything else (ENOMEM) would come back at
            // once on every retry: give the port up instead of spinning.
            if (errno != EINTR) m_portGone.store(true);
            continue;
        }
        if (waits[1].revents != 0) return;
        if (waits[0].revents != 0) ReadAndDeliver(waits[0].revents);
    }
}

std::chrono::nanoseconds CSerialPort::WaitFromHandler(std::chrono::nanoseconds limit) {
    const WaitHandler handler = m_waitHandler.load();
    if (handler == nullptr) return limit;
    const std::chrono::nanoseconds wait = handler(m_waitContext.load());
    if (wait.count() < 0) return limit;
    return limit.count() < 0 ? wait : std::min(wait, limit);
}

void CSerialPort::ReadAndDeliver(short events) {
    std::array<uint8_t, kReadChunk> bytes;
    // Raised before the read empties the driver's queue and lowered once the
    // bytes are handed on: InputWaiting looks at the queue first, then here.
    m_reading.store(true);
    const ssize_t count = read(m_port, bytes.data(), bytes.size());
    if (count > 0) {
        DeliverBytes(bytes.data(), static_cast<std::size_t>(count));
        m_reading.store(false);
        return;
    }
    m_reading.store(false);
    if (count < 0) {
        const int error = errno;
        if (error == EINTR) return;
        if (error == EAGAIN && (events & (POLLHUP | POLLERR | POLLNVAL)) == 0) return;
    }
    // The device has gone: a hung-up tty reads 0 (with VMIN 1 an empty queue
    // gives EAGAIN, never 0), a pulled USB adapter gives EIO, and a
    // pseudo-terminal whose master closed reports POLLHUP on every poll. Polling
    // it again would return at once, forever.
    m_portGone.store(true);
}

void CSerialPort::DeliverBytes(const uint8_t* bytes, std::size_t count) {
    static_assert(kReadChunk <= static_cast<std::size_t>(INT32_MAX));
    // Looked at between two reads, so closing never waits for a sender that
    // keeps the queue full.
    if (count == 0 || m_stopRequested.load()) return;
    OnBlockReceived(bytes, static_cast<int32_t>(count));
}

bool CSerialPort::ReopenWhenBack() {
    // A pseudo-terminal named by its own /dev/pts path never comes back: its
    // number goes to the next pseudo-terminal anyone opens, another program's
    // device, which must not be taken. One behind a link of its own is
    // reopened like an adapter.
    const bool comesBack = m_portName.rfind("/dev/pts/", 0) != 0;
    NotifyDiagnostic(m_portName + (comesBack ? ": serial port gone; reopening it once it is back"
                                             : ": serial port gone"));
    // A write that was waiting has been woken by the hang-up and refused, so
    // this comes at once; giving the descriptor back releases the exclusive
    // lock, which the reopening below would otherwise meet.
    const int gone = m_port;
    SetDescriptor(-1);
    CloseSerialDevice(gone);
    using Clock = std::chrono::steady_clock;
    auto nextTry = Clock::now() + kReopenPeriod;
    bool toldOther = false;
    pollfd stop{m_stopEvent.Descriptor(), POLLIN, 0};
    for (;;) {
        // The receiver's wait goes on while the port is away: bytes read just
        // before it went are due on their own time, not when it comes back.
        const std::chrono::nanoseconds untilTry =
            comesBack ? std::max<std::chrono::nanoseconds>(nextTry - Clock::now(), {})
                      : std::chrono::nanoseconds(-1);
        const std::chrono::nanoseconds wait = WaitFromHandler(untilTry);
        const timespec limit = ToPosixWait(wait);
        const int ready = ppoll(&stop, 1, wait.count() >= 0 ? &limit : nullptr, nullptr);
        if (m_stopRequested.load()) return false;
        if (ready < 0 && errno != EINTR) {
            // Only ENOMEM is possible here: keep the pace without the poll.
            std::this_thread::sleep_for(kReopenPeriod);
            continue;
        }
        if (!comesBack || Clock::now() < nextTry) continue;
        nextTry = Clock::now() + kReopenPeriod;
        const int port = OpenSameDeviceAgain(toldOther);
        if (port < 0) continue;  // still away; said once already
        SetDescriptor(port);
        m_portGone.store(false);
        NotifyDiagnostic(m_portName + ": serial port back; relaying again");
        return true;
    }
}

void CSerialPort::SetReopenLine(const SerialLineTexts& line) {
    std::lock_guard hold(m_lineTextsLock);
    m_lineTexts = line;
}

int CSerialPort::OpenSameDeviceAgain(bool& toldOther) {
    const std::optional<Text> path = DevicePathForPort(m_portName);
    if (!path) return -1;
    // Looked at before the opening, which would lower the modem lines of, and
    // purge, whatever answers to the name.
    if (m_identity) {
        const std::optional<SerialPortIdentity> now = IdentifyPortPath(*path);
        if (!now) return -1;
        if (!IsSameDevice(*m_identity, *now)) {
            if (!toldOther) {
                NotifyDiagnostic(m_portName +
                                 ": another device answers to this name now; it is left alone "
                                 "and the serial port that went away is waited for");
                toldOther = true;
            }
            return -1;
        }
    }
    Text reason;
    SerialLineTexts line;
    {
        std::lock_guard hold(m_lineTextsLock);
        line = m_lineTexts;
    }
    const int port = OpenSerialDevice(m_portName, line, reason);
    if (port < 0) return -1;
    // The name may have moved between the look and the opening.
    if (m_identity) {
        const std::optional<SerialPortIdentity> opened = IdentifyOpenPort(port);
        if (!opened || !IsSameDevice(*m_identity, *opened)) {
            CloseSerialDevice(port);
            return -1;
        }
    }
    return port;
}

void CSerialPort::SetDescriptor(int port) {
    CCriticalSectionFuncation write(&m_writeLock);
    CCriticalSectionFuncation look(&m_descriptorLock);
    m_port = port;
}

int32_t CSerialPort::Send(const void* data, int32_t length) {
    if (length < 0 || (data == nullptr && length > 0)) return 0;
    return WriteAll(static_cast<const uint8_t*>(data), static_cast<std::size_t>(length));
}

int32_t CSerialPort::SendBytes(const ByteArray& bytes) {
    return WriteAll(bytes.data(), bytes.size());
}

bool CSerialPort::WriteRefused() const {
    return m_stopRequested.load() || m_writesInterrupted.load() || m_portGone.load();
}

int32_t CSerialPort::WriteAll(const uint8_t* data, std::size_t length) {
    CCriticalSectionFuncation hold(&m_writeLock);
    if (m_open.GetFlag() != 1 || WriteRefused()) return 0;
    struct InFlight {
        std::atomic<int64_t>& at;
        explicit InFlight(std::atomic<int64_t>& progress) : at(progress) { Touch(); }
        ~InFlight() { at.store(0); }
        void Touch() { at.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    } inFlight(m_writeProgressAt);
    // Once the last byte is taken the write has succeeded, whatever refusal
    // comes after: it only stops what is left.
    while (length > 0) {
        if (WriteRefused()) return 0;
        const ssize_t written = write(m_port, data, length);
        if (written > 0) {
            inFlight.Touch();
            data += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN) return 0;
        } else {
            // A tty never accepts 0 of a non-empty write; retrying would spin.
            return 0;
        }
        if (!WaitUntilWritable()) return 0;
    }
    return 1;
}

bool CSerialPort::WaitUntilWritable() {
    pollfd waits[3] = {{m_port, POLLOUT, 0},
                       {m_stopEvent.Descriptor(), POLLIN, 0},
                       {m_writeAbort.Descriptor(), POLLIN, 0}};
    while (poll(waits, 3, -1) < 0) {
        if (errno != EINTR) return false;
    }
    if (waits[1].revents != 0 || waits[2].revents != 0) return false;
    // POLLHUP or POLLERR without POLLOUT: the device has gone.
    return (waits[0].revents & POLLOUT) != 0;
}

void CSerialPort::InterruptWrites() {
    m_writesInterrupted.store(true);
    m_writeAbort.Signal();
}

void CSerialPort::LetMovingWriteFinish(std::chrono::milliseconds grace,
                                       std::chrono::milliseconds stuck) {
    using Clock = std::chrono::steady_clock;
    const auto giveUp = Clock::now() + grace;
    // Bounded by the grace: a few dozen looks at most.
    while (Clock::now() < giveUp) {
        const int64_t at = m_writeProgressAt.load();
        if (at == 0) return;
        if (Clock::now() - Clock::time_point(Clock::duration(at)) >= stuck) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CSerialPort::ResumeWrites() {
    m_writesInterrupted.store(false);
    m_writeAbort.Reset();
}

void CSerialPort::ClosePort() {
    if (!m_watchThread.joinable() && m_port < 0) return;
    m_stopRequested.store(true);
    m_stopEvent.Signal();
    if (m_watchThread.joinable()) m_watchThread.join();
    // A write in flight has been woken by the stop event; once this lock is
    // ours none is left, so the descriptor's number can be given back (the next
    // open() reuses it at once).
    CCriticalSectionFuncation hold(&m_writeLock);
    m_open.SetFlag(0);
    const int port = m_port;
    SetDescriptor(-1);
    CloseSerialDevice(port);
    m_stopEvent.Reset();
    m_stopRequested.store(false);
    m_portGone.store(false);
}

bool CSerialPort::UsePort(const std::function<void(int descriptor)>& use) {
    CCriticalSectionFuncation hold(&m_writeLock);
    if (m_open.GetFlag() != 1 || m_port < 0) return false;
    use(m_port);
    return true;
}

bool CSerialPort::QueryPort(const std::function<void(int descriptor)>& query) {
    CCriticalSectionFuncation hold(&m_descriptorLock);
    if (m_open.GetFlag() != 1 || m_port < 0) return false;
    query(m_port);
    return true;
}

bool CSerialPort::InputWaiting() {
    int queued = 0;
    // A failed look counts as an empty queue: the stamp then decides, as it
    // always did.
    QueryPort([&queued](int descriptor) {
        if (ioctl(descriptor, TIOCINQ, &queued) < 0) queued = 0;
    });
    // After the queue: bytes a read took from it between the two looks are
    // still being handed on.
    return queued > 0 || m_reading.load();
}

Text CSerialPort::GetLastError() const { return m_lastError; }

}  // namespace velmaro

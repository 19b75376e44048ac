#include "transport/SerialPort.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "support/Notifier.h"
#include "support/SystemError.h"
#include "transport/SerialPortOpener.h"

namespace velmaro {
namespace {

// One read takes what the kernel holds, up to this much, and hands it on as
// one block: closing waits for at most one such delivery.
constexpr std::size_t kReadChunk = 4096;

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
    {
        CCriticalSectionFuncation hold(&m_writeLock);
        m_port = port;
    }
    m_stopRequested.store(false);
    m_portGone.store(false);
    m_watchStarted.store(false);
    m_stopEvent.Reset();
    try {
        m_watchThread = CreateWatchThread();
    } catch (const std::system_error& error) {
        {
            CCriticalSectionFuncation hold(&m_writeLock);
            m_port = -1;
        }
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
        std::chrono::nanoseconds wait(-1);
        if (const WaitHandler handler = m_waitHandler.load()) wait = handler(m_waitContext.load());
        // ppoll, not poll: a gap at a fast rate is a fraction of a millisecond.
        timespec limit{};
        if (wait.count() >= 0) {
            limit.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
            limit.tv_nsec = static_cast<long>(wait.count() % 1000000000);
        }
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

void CSerialPort::ReadAndDeliver(short events) {
    std::array<uint8_t, kReadChunk> bytes;
    const ssize_t count = read(m_port, bytes.data(), bytes.size());
    if (count > 0) {
        DeliverBytes(bytes.data(), static_cast<std::size_t>(count));
        return;
    }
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
    {
        // A write that was waiting has been woken by the hang-up and refused,
        // so this lock comes at once; giving the descriptor back releases the
        // exclusive lock, which the reopening below would otherwise meet.
        CCriticalSectionFuncation hold(&m_writeLock);
        CloseSerialDevice(m_port);
        m_port = -1;
    }
    pollfd stop{m_stopEvent.Descriptor(), POLLIN, 0};
    for (;;) {
        // Once a second at most: an absent device costs one failed open() a
        // second, and a device that hangs up again at once cannot make this
        // spin.
        const int ready = poll(&stop, 1, comesBack ? 1000 : -1);
        if (m_stopRequested.load()) return false;
        if (ready < 0 && errno != EINTR) {
            // Only ENOMEM is possible here: keep the pace without the poll.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (!comesBack) continue;
        Text reason;
        SerialLineTexts line;
        {
            std::lock_guard hold(m_lineTextsLock);
            line = m_lineTexts;
        }
        const int port = OpenSerialDevice(m_portName, line, reason);
        if (port < 0) continue;  // still away; said once already
        {
            CCriticalSectionFuncation hold(&m_writeLock);
            m_port = port;
        }
        m_portGone.store(false);
        NotifyDiagnostic(m_portName + ": serial port back; relaying again");
        return true;
    }
}

void CSerialPort::SetReopenLine(const SerialLineTexts& line) {
    std::lock_guard hold(m_lineTextsLock);
    m_lineTexts = line;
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
    CloseSerialDevice(m_port);
    m_port = -1;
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

Text CSerialPort::GetLastError() const { return m_lastError; }

}  // namespace velmaro

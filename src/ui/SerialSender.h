#pragma once
// The send panel's writes to the serial port, on a thread of their own. A
// write to the port waits for as long as the line holds it back (a device
// that raised flow control or stopped reading can hold it for good), and the
// UI thread must never wait with it: the panel queues a block here and hears
// how its write went from `done`.
// Thread contract: Queue, IsIdle and the destructor on the owner's (UI)
// thread; `write` and `done` run on the sender's thread, one block at a time,
// in the order queued.
#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmaro {

class SerialSender {
public:
    // True when every byte of the block was written.
    using Write = std::function<bool(const QByteArray&)>;
    // After each write; a failed one also drops the blocks queued behind it,
    // which belong to the same send.
    using Done = std::function<void(bool written)>;
    // Ends a write that is waiting on the line, and lets writes go again.
    struct Interrupt {
        std::function<void()> end;
        std::function<void()> resume;
    };
    // Lines typed faster than the port takes them wait, up to this many.
    static constexpr std::size_t kMostWaiting = 64;

    SerialSender(Write write, Done done, Interrupt interrupt);
    // Drops what waits, ends a write in flight (through `interrupt`), joins.
    ~SerialSender();
    SerialSender(const SerialSender&) = delete;
    SerialSender& operator=(const SerialSender&) = delete;

    // False, with nothing queued, when kMostWaiting blocks wait already.
    bool Queue(QByteArray block);
    // Nothing waiting and nothing being written.
    bool IsIdle() const;

private:
    void Run();

    Write m_write;
    Done m_done;
    Interrupt m_interrupt;
    mutable std::mutex m_lock;  // a leaf: never held while writing or calling out
    std::condition_variable m_wake;
    std::deque<QByteArray> m_waiting;
    bool m_writing = false;
    bool m_stopping = false;
    std::thread m_thread;  // last: started once the rest is set up
};

}  // namespace velmaro

#include "ui/SerialSender.h"

#include <utility>

namespace velmaro {

SerialSender::SerialSender(Write write, Done done, Interrupt interrupt)
    : m_write(std::move(write)),
      m_done(std::move(done)),
      m_interrupt(std::move(interrupt)),
      m_thread([this] { Run(); }) {}

SerialSender::~SerialSender() {
    bool writing = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
        m_waiting.clear();
        writing = m_writing;
    }
    m_wake.notify_one();
    // A write held back by the line would keep the join waiting for good.
    // Ending it ends any write to the port until the resume just after,
    // which is why it is done only when one of ours is in flight.
    if (writing) m_interrupt.end();
    m_thread.join();
    if (writing) m_interrupt.resume();
}

bool SerialSender::Queue(QByteArray block) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_waiting.size() >= kMostWaiting) return false;
        m_waiting.push_back(std::move(block));
    }
    m_wake.notify_one();
    return true;
}

bool SerialSender::IsIdle() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_waiting.empty() && !m_writing;
}

void SerialSender::Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_stopping || !m_waiting.empty(); });
        if (m_stopping) return;
        QByteArray block = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_writing = true;
        hold.unlock();
        const bool written = m_write(block);
        hold.lock();
        if (!written) m_waiting.clear();
        // Idle before the owner hears of it, so that what it does on hearing
        // (the next piece of a file) finds the sender free.
        m_writing = false;
        hold.unlock();
        m_done(written);
        hold.lock();
    }
}

}  // namespace velmaro

// The send queue of one TCP connection: a connection carries an exact prefix
// of what was queued for it, never a stream with a gap, and a peer that stops
// taking data is judged here, so that it ends its own connection rather than
// holding up whoever queues.
#include "transport/TcpSendQueue.h"

#include <algorithm>
#include <new>
#include <utility>

namespace velmaro {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void TcpSendQueue::Open() {
    std::lock_guard hold(m_lock);
    m_open = true;
    m_tooMuchWaiting = false;
    NoteActivity();
}

void TcpSendQueue::Close() {
    std::lock_guard hold(m_lock);
    m_open = false;
    m_tooMuchWaiting = false;
    m_blocks.clear();
    m_queuedBytes = 0;
    ++m_connection;
}

bool TcpSendQueue::Push(const uint8_t* data, size_t length) {
    Block block;
    try {
        block = std::make_shared<const ByteArray>(data, data + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return Push(block);
}

bool TcpSendQueue::Push(const Block& block) {
    const size_t length = block->size();
    std::lock_guard hold(m_lock);
    if (!m_open || m_finishing || m_tooMuchWaiting) return false;
    const size_t waiting = HeldLocked();
    if (waiting > 0 && waiting + length + kBlockOverhead > 2 * m_limits.holdBytes) {
        m_tooMuchWaiting = true;
        if (m_wakesSender) m_wake.Signal();
        return false;
    }
    try {
        m_blocks.push_back(block);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_queuedBytes += length;
    NoteActivity();
    if (m_wakesSender) m_wake.Signal();
    return true;
}

void TcpSendQueue::Finish(Deadline finishBy) {
    {
        std::lock_guard hold(m_lock);
        m_finishing = true;
        m_finishBy = finishBy;
    }
    m_wake.Signal();
}

size_t TcpSendQueue::Unsent() const {
    std::lock_guard hold(m_lock);
    return UnsentLocked();
}

uint64_t TcpSendQueue::Connection() const {
    std::lock_guard hold(m_lock);
    return m_connection;
}

Deadline TcpSendQueue::LastActivity() const {
    return Deadline{Deadline::duration(m_lastActivity.load())};
}

void TcpSendQueue::NoteActivity() { m_lastActivity.store(Clock::now().time_since_epoch().count()); }

size_t TcpSendQueue::HeldLocked() const {
    const size_t blocks = m_blocks.size() + (m_inFlightLeft > 0 ? 1 : 0);
    return UnsentLocked() + blocks * kBlockOverhead;
}

TcpSendQueue::Take TcpSendQueue::TakeNext(Block* block, uint64_t* connection) {
    std::lock_guard hold(m_lock);
    // Cleared under the lock: a Push after this signals again and is seen.
    m_wake.Reset();
    if (!m_blocks.empty()) {
        *block = std::move(m_blocks.front());
        m_blocks.pop_front();
        m_queuedBytes -= (*block)->size();
        m_inFlightLeft = (*block)->size();
        *connection = m_connection;
        return Take::Block;
    }
    return m_finishing ? Take::Finished : Take::Empty;
}

void TcpSendQueue::BlockDone() {
    std::lock_guard hold(m_lock);
    m_inFlightLeft = 0;
}

TcpSendQueue::State TcpSendQueue::Look(uint64_t connection) const {
    std::lock_guard hold(m_lock);
    return State{connection == m_connection,
                 m_tooMuchWaiting,
                 m_finishing,
                 m_finishBy,
                 HeldLocked(),
                 UnsentLocked()};
}

void TcpSendQueue::NoteProgress(size_t left) {
    m_lastProgress = Clock::now();
    NoteActivity();
    std::lock_guard hold(m_lock);
    m_inFlightLeft = left;
    if (HeldLocked() <= m_limits.holdBytes) m_overSince = kNoDeadline;
}

TcpSendQueue::Step TcpSendQueue::JudgeStall(const State& state, Deadline now) {
    if (state.finishing) {
        // Closing: a send that moves may go on for the grace; one that has
        // moved nothing for the stuck bound is ended now.
        if (now >= state.finishBy || now - m_lastProgress >= m_limits.stuckBound) {
            return Step{Step::Kind::Finished, {}, nullptr};
        }
    }
    // A reader that pauses within the hold is not a dead one: keepalive and
    // the user timeout judge that.
    Deadline wakeAt = now + m_limits.stallBound;
    if (state.held > m_limits.holdBytes) {
        if (m_overSince == kNoDeadline) m_overSince = now;
        const Deadline stalledAt = std::max(m_overSince, m_lastProgress) + m_limits.stallBound;
        if (now >= stalledAt) return Step{Step::Kind::TooSlow, {}, kTookNothing};
        wakeAt = stalledAt;
    } else {
        m_overSince = kNoDeadline;
    }
    if (state.finishing) {
        wakeAt = std::min({wakeAt, state.finishBy, m_lastProgress + m_limits.stuckBound});
    }
    return Step{Step::Kind::Wait, wakeAt, nullptr};
}

}  // namespace velmaro

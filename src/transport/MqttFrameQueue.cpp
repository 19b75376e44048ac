/*
 * Keeps frames in a deque with a running byte total. Push drops the oldest frames through
 * TakeFront until the total fits the bound. Dropped counts accumulate until TakeDropped resets
 * them.
 */
#include "transport/MqttFrameQueue.h"

#include <utility>

namespace velmaro {

void MqttFrameQueue::Push(const uint8_t* data, size_t length) {
    m_frames.emplace_back(data, data + length);
    m_bytes += length;
    while (m_bytes > m_bound && m_frames.size() > 1) {
        m_dropped.frames += 1;
        m_dropped.bytes += m_frames.front().size();
        TakeFront();
    }
}

ByteArray MqttFrameQueue::TakeFront() {
    ByteArray frame = std::move(m_frames.front());
    m_frames.pop_front();
    m_bytes -= frame.size();
    return frame;
}

// This adds to the byte total but drops nothing, so the queue may exceed its bound until the next
// Push.
void MqttFrameQueue::PushFront(ByteArray frame) {
    m_bytes += frame.size();
    m_frames.push_front(std::move(frame));
}

MqttFrameQueue::Dropped MqttFrameQueue::TakeDropped() { return std::exchange(m_dropped, {}); }

}  // namespace velmaro

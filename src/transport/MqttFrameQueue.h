#pragma once
// The frames waiting to be published while the broker is away (or while
// the broker has not yet acknowledged enough of the earlier ones): kept in
// order up to a bound in payload bytes, past which the oldest go first, so
// that a short outage loses nothing and a long one keeps the newest data.
// Thread contract: none of its own; the MQTT link guards it with its lock.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "support/Types.h"

namespace velmaro {

class MqttFrameQueue {
public:
    static constexpr size_t kDefaultBound = 4 * 1024 * 1024;

    explicit MqttFrameQueue(size_t bound = kDefaultBound) : m_bound(bound) {}

    // Appends a frame; the oldest frames are dropped (and counted) until the
    // queue fits its bound again. A frame larger than the bound alone is
    // kept: it is the newest data, and a message may be that large.
    void Push(const uint8_t* data, size_t length);
    bool IsEmpty() const { return m_frames.empty(); }
    // The oldest frame, taken out of the queue; not for an empty queue.
    ByteArray TakeFront();
    // Puts a frame the broker did not take back at the front.
    void PushFront(ByteArray frame);
    size_t Bytes() const { return m_bytes; }
    size_t Frames() const { return m_frames.size(); }
    // Frames and bytes dropped for the bound since the last TakeDropped.
    struct Dropped {
        uint64_t frames = 0;
        uint64_t bytes = 0;
    };
    Dropped TakeDropped();

private:
    size_t m_bound;
    std::deque<ByteArray> m_frames;
    size_t m_bytes = 0;
    Dropped m_dropped;
};

}  // namespace velmaro

#pragma once
// Thread contract: Open, Close, Push, Finish, Unsent, Connection and the activity calls from any
// thread; SetLimits before the send thread starts; the rest from the one send thread only.
//
// The blocks one TCP connection has not taken yet, in order, and the rule for
// a peer that stops taking them. The queue knows nothing of descriptors or
// protocols: its owner puts the blocks on the wire and reports what moved.
// Its lock is a leaf: nothing is called out, and no other lock taken, under it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "support/RankedMutex.h"
#include "support/Types.h"
#include "support/WakeEvent.h"
#include "transport/SocketCalls.h"

namespace velmaro {

// What a TCP peer that stops taking data is allowed. Everything it has not
// taken waits in order, up to `holdBytes` of memory beyond what the kernel
// buffers (each block counts its own cost beside its payload);
// past that the peer has `stallBound` to take something, and never more than
// twice the hold may wait. A peer that does neither is too slow: its
// connection is ended (what it got is a whole prefix of the stream) and the
// user is told. `closeGrace` is how long Stop lets a send that is moving go
// on; one that has moved nothing for `stuckBound` is ended at once.
// `unacknowledgedTimeout` ends a connection whose sent data the peer has not
// acknowledged for that long (a peer gone with data waiting for it). It is
// set only while data is waiting: far above the pause a live reader may take
// (Linux counts zero-window probes against it), and off while all is
// acknowledged, so that keepalive still finds a dead idle peer in 25 s.
struct SendLimits {
    size_t holdBytes = 4u << 20;
    std::chrono::milliseconds unacknowledgedTimeout{180000};
    std::chrono::milliseconds stallBound{2000};
    std::chrono::milliseconds closeGrace{1000};
    std::chrono::milliseconds stuckBound{150};
};

class TcpSendQueue {
public:
    // What a queued block costs beside its payload: the ByteArray in the
    // deque's node and the allocator's header and rounding of its buffer.
    // Charged against the hold, so that a slow peer fed 1-byte blocks (a
    // byte-wise flush) cannot make the queue hold fifty times what it counts.
    static constexpr size_t kBlockOverhead = 64;
    // Why a peer is too slow, as the user is told.
    static constexpr const char* kTwiceTheHold =
        "twice what the send queue holds was waiting for it";
    static constexpr const char* kTookNothing =
        "it took nothing while more was waiting for it than the send queue holds";

    // Where the queue stands for the block the send thread holds.
    struct State {
        bool current = false;         // its connection has not ended
        bool tooMuchWaiting = false;  // a Push found no room even past the hold
        bool finishing = false;       // Finish came: send what is queued, then end
        Deadline finishBy{};
        size_t held = 0;    // memory: payload and each block's own cost
        size_t unsent = 0;  // payload not yet sent
    };

    // What the send thread does when the peer takes nothing just now.
    struct Step {
        enum class Kind { Wait, Finished, TooSlow };
        Kind kind = Kind::Wait;
        Deadline until{};           // Wait: look again by then
        const char* why = nullptr;  // TooSlow
    };

    enum class Take { Block, Empty, Finished };
    // A queued block, shared by every queue it was pushed into: a server of
    // several clients copies a block once, not once per client.
    using Block = std::shared_ptr<const ByteArray>;

    // Before the send thread starts.
    void SetLimits(const SendLimits& limits) { m_limits = limits; }
    const SendLimits& Limits() const { return m_limits; }
    // False when the kernel had no descriptor for the wake event.
    bool IsValid() const { return m_wake.IsValid(); }

    // A new connection: blocks are taken from now on.
    void Open();
    // The connection has ended: what waits is dropped, nothing more is taken,
    // and the block in flight belongs to a connection that is no longer current.
    void Close();
    // False when closed, finishing, latched too full, or out of memory. One
    // block always fits into an empty queue, however large it is; a block
    // that does not fit latches the queue (dropping it and taking the next
    // would splice the stream) and wakes the send thread to end the peer.
    bool Push(const uint8_t* data, size_t length);
    bool Push(const Block& block);
    // Whether Push signals Wake(); an owner that polls several queues wakes
    // its sender once per block itself. Before the first Push.
    void SetWakesSender(bool wakes) { m_wakesSender = wakes; }
    // Stop: what is queued may still go out until `finishBy`.
    void Finish(Deadline finishBy);
    // Payload queued or in flight.
    size_t Unsent() const;
    // Which connection blocks are taken for; every Close moves it on.
    uint64_t Connection() const;
    // When a block was last queued or bytes went out, or NoteActivity.
    Deadline LastActivity() const;
    void NoteActivity();

    // Send thread: the next block and the connection it was queued for;
    // Finished once Finish came and nothing is left. Clears the wake event.
    Take TakeNext(Block* block, uint64_t* connection);
    // Send thread: the block taken last is done with (sent or dropped).
    void BlockDone();
    State Look(uint64_t connection) const;
    // Send thread: the peer took bytes of the block in flight; `left` remain.
    void NoteProgress(size_t left);
    // Send thread: the peer took nothing just now. Within the hold it may
    // pause as long as it likes; past it, it has the stall bound.
    Step JudgeStall(const State& state, Deadline now);
    // Signalled by a new block, too much waiting, or Finish.
    const WakeEvent& Wake() const { return m_wake; }
    void ClearWake() { m_wake.Reset(); }

private:
    // Under m_lock.
    size_t UnsentLocked() const { return m_queuedBytes + m_inFlightLeft; }
    size_t HeldLocked() const;

    SendLimits m_limits;
    mutable RankedMutex m_lock{kSendQueueLock};
    std::deque<Block> m_blocks;
    bool m_wakesSender = true;
    size_t m_queuedBytes = 0;   // payload in m_blocks
    size_t m_inFlightLeft = 0;  // of the block the send thread holds
    uint64_t m_connection = 1;
    bool m_open = false;
    bool m_tooMuchWaiting = false;
    bool m_finishing = false;
    Deadline m_finishBy{};
    WakeEvent m_wake;
    // Send thread only: when the peer last took bytes, and since when more
    // than the hold has been waiting.
    Deadline m_lastProgress{};
    Deadline m_overSince = kNoDeadline;
    // Steady clock ticks: a half-closed peer is kept while this moves.
    std::atomic<Deadline::rep> m_lastActivity{0};
};

}  // namespace velmaro

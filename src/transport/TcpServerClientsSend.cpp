// Sending to a server's several clients: a block is copied into every open
// queue under one lock, so all clients see the blocks in the same order, and
// the one send thread puts each queue on its own connection as fast as that
// client takes it. A client that stops taking data is judged by its own
// queue's rule and ended; the others never wait for it.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "support/Notifier.h"
#include "support/SystemError.h"
#include "transport/NetSocket.h"
#include "transport/TcpServerClient.h"

namespace velmaro {
namespace {

using Clock = std::chrono::steady_clock;

// The most one client is given in one pass, so that a fast reader of a full
// queue does not keep the others waiting for their turn.
constexpr size_t kPassBudget = 256 * 1024;
// How often an idle client's sent data is looked at for its acknowledgement.
constexpr std::chrono::milliseconds kAcknowledgementCheck{500};
constexpr std::chrono::milliseconds kRetryPause{100};

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

bool TcpServerClients::Send(const uint8_t* data, size_t length) {
    // One copy, shared by every queue: the serial side's pace must not fall
    // with the number of clients.
    TcpSendQueue::Block block;
    try {
        block = std::make_shared<const ByteArray>(data, data + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    bool taken = false;
    bool anyone = false;
    {
        std::lock_guard hold(m_lock);
        anyone = !m_clients.empty();
        for (const auto& client : m_clients) taken |= client->queue.Push(block);
        // Recorded once, in the order the blocks were queued, whoever got it.
        if (taken && m_owner != nullptr && length > 0)
            m_owner->OnSent(data, static_cast<int32_t>(length));
    }
    // Also when no queue took it: one may have latched too full. With
    // nobody connected there is nothing to wake for.
    if (anyone) m_wake.Signal();
    return taken;
}

bool TcpServerClients::SendTo(ClientId id, const uint8_t* data, size_t length) {
    bool taken = false;
    {
        std::lock_guard hold(m_lock);
        for (const auto& client : m_clients) {
            if (client->id == id) taken = client->queue.Push(data, length);
        }
    }
    m_wake.Signal();
    return taken;
}

void TcpServerClients::Finish(Deadline finishBy) {
    {
        std::lock_guard hold(m_lock);
        m_finishing = true;
        m_finishBy = finishBy;
        for (const auto& client : m_clients) client->queue.Finish(finishBy);
    }
    m_wake.Signal();
}

TcpServerClients::ClientList TcpServerClients::Snapshot() const {
    std::lock_guard hold(m_lock);
    return m_clients;
}

void TcpServerClients::SendLoop() {
    std::vector<pollfd> entries;
    ClientList waiting;
    for (;;) {
        // Cleared before the pass: a block queued during it signals again.
        m_wake.Reset();
        bool finishing = false;
        Deadline finishBy{};
        {
            std::lock_guard hold(m_lock);
            finishing = m_finishing;
            finishBy = m_finishBy;
        }
        const ClientList clients = Snapshot();
        const Deadline now = Clock::now();
        Deadline wakeAt = kNoDeadline;
        entries.assign(1, pollfd{m_wake.Descriptor(), POLLIN, 0});
        waiting.clear();
        bool allFinished = true;
        for (const auto& client : clients) {
            if (SendWhatWaits(*client, now, &wakeAt)) {
                entries.push_back({client->stream->Descriptor(), client->stream->SendEvents(), 0});
                waiting.push_back(client);
            }
            allFinished &= client->finished;
        }
        if (finishing && (allFinished || now >= finishBy)) return;
        if (finishing) wakeAt = std::min(wakeAt, finishBy);
        // Only the clients waited for are held through the wait: one that
        // ends meanwhile lets its descriptor go with the last holder.
        const int ready = poll(entries.data(), entries.size(), RemainingMilliseconds(wakeAt));
        if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(kRetryPause);
    }
}

bool TcpServerClients::SendWhatWaits(Client& client, Deadline now, Deadline* wakeAt) {
    if (client.finished) return false;
    const int fd = client.stream->Descriptor();
    size_t budget = kPassBudget;
    for (;;) {
        if (!client.hasBlock) {
            switch (client.queue.TakeNext(&client.block, &client.blockConnection)) {
                case TcpSendQueue::Take::Block:
                    client.hasBlock = true;
                    client.done = 0;
                    break;
                case TcpSendQueue::Take::Finished:
                    client.finished = true;
                    return false;
                case TcpSendQueue::Take::Empty:
                    DisarmWhenAcknowledged(client, now, wakeAt);
                    return false;
            }
        }
        const TcpSendQueue::State state = client.queue.Look(client.blockConnection);
        // Its connection has ended: the block was for nobody.
        if (!state.current) {
            DropBlock(client);
            continue;
        }
        if (state.tooMuchWaiting) {
            CutOff(client, TcpSendQueue::kTwiceTheHold, state.unsent);
            DropBlock(client);
            return false;
        }
        if (budget == 0) {
            *wakeAt = now;  // its turn again at once, after the others
            return false;
        }
        int error = 0;
        const ByteArray& bytes = *client.block;
        const size_t piece = std::min(bytes.size() - client.done, budget);
        // Never fewer bytes than a TLS record begun before: the same bytes
        // are offered again, as many or more (the pass budget starts whole).
        const ssize_t sent = client.stream->Send(bytes.data() + client.done, piece, &error);
        if (sent > 0) {
            client.done += static_cast<size_t>(sent);
            budget -= static_cast<size_t>(sent);
            client.got.fetch_add(static_cast<uint64_t>(sent));
            if (!client.timeoutArmed) {
                // Cannot fail on a connected socket; were it to, a dead peer
                // with data waiting would be found by the system's retries.
                static_cast<void>(SetUnacknowledgedTimeout(fd, m_sendLimits.unacknowledgedTimeout));
                client.timeoutArmed = true;
            }
            client.queue.NoteProgress(bytes.size() - client.done);
            if (client.done == bytes.size()) DropBlock(client);
            continue;
        }
        if (sent < 0 && error == EINTR) continue;
        if (sent < 0 && !IsWouldBlock(error)) {
            // EPIPE, ECONNRESET...: it has gone; nothing more is queued for it.
            CutOff(client, "lost its connection (" + DescribeErrno(error) + ")", 0);
            DropBlock(client);
            return false;
        }
        const TcpSendQueue::Step step = client.queue.JudgeStall(state, now);
        if (step.kind == TcpSendQueue::Step::Kind::Finished) {
            client.finished = true;
            DropBlock(client);
            return false;
        }
        if (step.kind == TcpSendQueue::Step::Kind::TooSlow) {
            CutOff(client, step.why, state.unsent);
            DropBlock(client);
            return false;
        }
        *wakeAt = std::min(*wakeAt, step.until);
        return true;
    }
}

void TcpServerClients::DropBlock(Client& client) {
    client.hasBlock = false;
    client.done = 0;
    client.block.reset();
    client.queue.BlockDone();
}

void TcpServerClients::DisarmWhenAcknowledged(Client& client, Deadline now, Deadline* wakeAt) {
    if (!client.timeoutArmed) return;
    if (now < client.nextAcknowledgementCheck) {
        *wakeAt = std::min(*wakeAt, client.nextAcknowledgementCheck);
        return;
    }
    const int fd = client.stream->Descriptor();
    if (UnacknowledgedBytes(fd) != 0) {
        client.nextAcknowledgementCheck = now + kAcknowledgementCheck;
        *wakeAt = std::min(*wakeAt, client.nextAcknowledgementCheck);
        return;
    }
    // Off while all is acknowledged, so that keepalive finds a dead idle peer.
    static_cast<void>(SetUnacknowledgedTimeout(fd, std::chrono::milliseconds(0)));
    client.timeoutArmed = false;
}

void TcpServerClients::CutOff(Client& client, const Text& why, size_t unsent) {
    // shutdown sends the client a FIN after what the kernel already holds for
    // it, so it still has a whole prefix, and wakes the receive thread, which
    // takes it from the list and tells how it ended.
    client.queue.Close();
    client.cutOffWhy = "was ended because " + why;
    client.cutOff.store(true);
    client.stream->Shutdown(false);
    if (unsent != 0) {
        NotifyUser(Text(m_protocolName) + ": the connection to " + client.name +
                   " was ended because " + why + " (" + std::to_string(unsent) +
                   " bytes not sent)");
    }
}

}  // namespace velmaro

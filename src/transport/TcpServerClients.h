#pragma once
// The clients of a TCP server that serves several at once, and of its monitor
// port. Every client has its own send queue and slow-peer rule: a block is
// copied into each open queue, and one client that stops reading is ended by
// its own rule while the others, and the caller, go on at their pace. One
// receive thread polls both listeners and every client; one send thread polls
// every client that has something waiting. No client ever waits for another.
// Thread contract: OpenMonitor before the threads start; Serve on the
// transport's receive thread, SendLoop on its send thread; Send, Finish and
// the counts from any thread; DeliveringClient and SendTo from the receive
// thread (while it delivers); CloseAll once both threads have been joined.
// Lock order: m_lock encloses each queue's leaf lock and the owner's OnSent
// (which only records); the owner is never called back otherwise under it.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "support/RankedMutex.h"
#include "support/Types.h"
#include "support/WakeEvent.h"
#include "transport/AllowList.h"
#include "transport/ClientLimits.h"
#include "transport/ConnectionStream.h"
#include "transport/RefusalLog.h"
#include "transport/SocketCalls.h"
#include "transport/TcpSendQueue.h"

namespace velmaro {

class NetSocketOwner;
class TlsContext;
struct PeerTimers;

class TcpServerClients {
public:
    // Identifies a client for as long as the transport runs; 0 is nobody.
    using ClientId = uint64_t;

    TcpServerClients(const char* protocolName, const ClientLimits& limits,
                     const SendLimits& sendLimits, const PeerTimers& timers, NetSocketOwner* owner);
    ~TcpServerClients();
    TcpServerClients(const TcpServerClients&) = delete;
    TcpServerClients& operator=(const TcpServerClients&) = delete;

    // A connection whose TLS handshake is not done yet is not a client: it
    // is not counted, gets nothing and gives nothing. At most this many wait
    // at once; more stay in the backlog.
    static constexpr size_t kMostHandshakes = 16;

    bool IsValid() const { return m_wake.IsValid(); }
    // Before the threads start: every connection speaks TLS (null: plain).
    // The context outlives this.
    void SetTls(const TlsContext* tls) { m_tls = tls; }
    // Before the threads start: who may connect, and where refusals are
    // counted (the transport's, which outlive this).
    void SetAllowList(const AllowList* allow, RefusalLog* refusals) {
        m_allow = allow;
        m_refusals = refusals;
    }
    // Binds and listens on the monitor port at `local`'s address; 0 or the
    // errno, with `what` saying which step failed.
    int OpenMonitor(const sockaddr_in& local, int backlog, Text* what);
    int32_t MonitorPort() const { return m_monitorPort.load(); }

    // Receive thread: accepts, reads and ends clients until `stop` is signalled.
    void Serve(int listener, const WakeEvent& stop, uint8_t* buffer, size_t capacity);
    // Send thread: puts every client's queue on its connection until Finish
    // came and everything went out or was given up.
    void SendLoop();

    // Queues the block for every client and monitor whose queue is open, in
    // the same order for all; the owner records it once (OnSent). False when
    // no queue took it.
    bool Send(const uint8_t* data, size_t length);
    // Stop: what is queued may still go out until `finishBy`.
    void Finish(Deadline finishBy);
    // After the threads are joined: every connection is closed.
    void CloseAll();

    int32_t Clients() const { return m_clientCount.load(); }
    int32_t Monitors() const { return m_monitorCount.load(); }
    // The client whose block the receive thread is delivering now; 0 outside a delivery.
    ClientId DeliveringClient() const { return m_delivering; }
    const Text& DeliveringClientName() const { return m_deliveringName; }
    // Queues a block for one client only (an answer to what it sent); false
    // when it is gone or its queue refused the block. The owner is not told.
    bool SendTo(ClientId client, const uint8_t* data, size_t length);

private:
    struct Client;
    using ClientList = std::vector<std::shared_ptr<Client>>;
    // A TLS connection accepted but not yet shaken hands. Receive thread only.
    struct Handshake {
        std::unique_ptr<ConnectionStream> stream;
        sockaddr_in peer{};
        bool monitor = false;
        Deadline until{};
        short events = 0;
    };

    // Receive thread. Accept is false when the system had nothing to give
    // (no descriptor or memory left): the caller pauses before trying again.
    void ServeUntilStopped(int listener, const WakeEvent& stop, uint8_t* buffer, size_t capacity);
    bool Accept(int listener, bool monitor);
    // A connection ready to be served (its handshake made): it becomes a
    // client under the limits, or is refused or replaces the oldest.
    void Admit(std::unique_ptr<ConnectionStream> stream, const sockaddr_in& peer, bool monitor);
    // Steps the handshakes poll found ready (by their index in `ready`), and
    // refuses those whose time is over.
    void StepHandshakes(const std::vector<bool>& ready, Deadline now);
    void RefuseHandshake(const Handshake& handshake, const Text& why);
    size_t HandshakesOf(bool monitor) const;
    void ReadFrom(Client& client, uint8_t* buffer, size_t capacity);
    // Takes the client from the list, closes its queue and connection and
    // tells the user how it ended and what it got.
    void End(std::shared_ptr<Client> client, const Text& why);
    void EndOldest(bool monitor);
    int32_t CountOf(bool monitor) const;
    int32_t LimitOf(bool monitor) const;
    // Whether a listener is polled: full under WhenFull::Wait, it is not.
    bool Takes(bool monitor) const;
    // Ends the half-closed clients whose quiet time is over; when the next
    // one's is, or the next handshake's bound.
    Deadline NextQuietEnd(Deadline now);
    static Text Kind(bool monitor);
    // Which client the owner is being told of (null: none).
    void Delivering(const Client* client);

    // Send thread: what waits for one client; true when it waits for room.
    bool SendWhatWaits(Client& client, Deadline now, Deadline* wakeAt);
    void DropBlock(Client& client);
    void DisarmWhenAcknowledged(Client& client, Deadline now, Deadline* wakeAt);
    // Ends the connection from the send thread; the receive thread then
    // takes the client from the list.
    void CutOff(Client& client, const Text& why, size_t unsent);
    ClientList Snapshot() const;

    const char* m_protocolName;
    ClientLimits m_limits;
    SendLimits m_sendLimits;
    KeepAlive m_keepAlive;
    std::chrono::milliseconds m_halfClosedQuiet;
    std::chrono::milliseconds m_handshakeBound;
    const TlsContext* m_tls = nullptr;
    NetSocketOwner* m_owner;
    const AllowList* m_allow = nullptr;
    RefusalLog* m_refusals = nullptr;

    SocketDescriptor m_monitorListener;
    std::atomic<int32_t> m_monitorPort{0};

    // Guards the list, the finishing state and each block's fan-out.
    mutable RankedMutex m_lock{kServerClientsLock};
    ClientList m_clients;
    bool m_finishing = false;
    Deadline m_finishBy{};
    ClientId m_lastId = 0;
    // Signalled by every fan-out, SendTo and Finish: the send thread looks.
    WakeEvent m_wake;

    std::atomic<int32_t> m_clientCount{0};
    std::atomic<int32_t> m_monitorCount{0};
    // Receive thread only.
    std::vector<Handshake> m_handshakes;
    ClientId m_delivering = 0;
    Text m_deliveringName;
};

}  // namespace velmaro

#pragma once
// The lock order, written once. Every lock the order names carries one of
// these ranks; a thread may take a lock only while each lock it already holds
// has a lower rank (taking again a critical section it holds is allowed: it
// is recursive). Outer locks come first; a leaf encloses no ranked lock, so
// leaves share the highest rank and never nest. docs/ARCHITECTURE.md tells why
// the order is what it is.
// Checked where VELMARO_LOCK_RANKS is 1 (the sanitizer builds define it, and
// a build without NDEBUG turns it on): a wrong order aborts, naming both
// locks. Elsewhere the check is compiled out and a rank costs nothing.
#include <cstdint>

#ifndef VELMARO_LOCK_RANKS
#ifdef NDEBUG
#define VELMARO_LOCK_RANKS 0
#else
#define VELMARO_LOCK_RANKS 1
#endif
#endif

namespace velmaro {

struct LockRank {
    uint8_t rank;
    const char* name;
};

inline constexpr uint8_t kLeafRank = 255;

// Outer to inner.
inline constexpr LockRank kDeviceDeliveryLock{10, "a device's delivery lock (CDeviceBase)"};
inline constexpr LockRank kDocumentFlushLock{20, "the document's flush lock"};
inline constexpr LockRank kComPortLineLock{30, "the RFC 2217 link's port lock"};
inline constexpr LockRank kComPortSendLock{40, "the RFC 2217 link's send lock"};
inline constexpr LockRank kSerialBufferLock{50, "the document's serial buffer lock"};
inline constexpr LockRank kSerialWriteLock{60, "the serial port's write lock"};
inline constexpr LockRank kNetDeviceSocketLock{70, "the network device's socket lock"};
inline constexpr LockRank kTransportSendLock{80, "the transport's send lock (CNetSocket)"};
inline constexpr LockRank kServerClientsLock{80, "the server's clients lock (TcpServerClients)"};
inline constexpr LockRank kMonitorStreamLock{90, "a monitored stream's lock"};

// Leaves.
inline constexpr LockRank kCapturePathLock{kLeafRank, "a monitored stream's capture path lock"};
inline constexpr LockRank kSerialDescriptorLock{kLeafRank, "the serial port's descriptor lock"};
inline constexpr LockRank kSerialHandlerLock{kLeafRank, "the serial port's handler lock"};
inline constexpr LockRank kSerialLineTextsLock{kLeafRank, "the serial port's line texts lock"};
inline constexpr LockRank kSendQueueLock{kLeafRank, "a TCP send queue's lock"};
inline constexpr LockRank kConnectionStreamLock{kLeafRank, "a connection stream's lock"};
inline constexpr LockRank kTransportPeerLock{kLeafRank, "the transport's peer lock"};
inline constexpr LockRank kTransportInterruptLock{kLeafRank, "the transport's interrupt lock"};
inline constexpr LockRank kTransportStateLock{kLeafRank, "the transport's state lock"};
inline constexpr LockRank kComPortClientsLock{kLeafRank, "the RFC 2217 link's clients lock"};
inline constexpr LockRank kMqttQueueLock{kLeafRank, "the MQTT link's queue lock"};
inline constexpr LockRank kMqttStateLock{kLeafRank, "the MQTT link's state lock"};

#if VELMARO_LOCK_RANKS
// Before taking `lock`: aborts when a lock of equal or higher rank is held
// by this thread, or when `lock` itself is held and cannot be taken again
// (a std::mutex would wait on itself for good); else notes it as held.
void NoteLockTaking(const LockRank& rank, const void* lock, bool recursive);
// After letting `lock` go (the latest hold of it, if taken more than once).
void NoteLockReleased(const void* lock);
#endif

}  // namespace velmaro

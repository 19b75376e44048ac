#pragma once
// One client of a server that serves several: its connection, its own send
// queue and what the two threads know of it. Shared by the list, the send
// thread's pass and the receive thread's poll: the descriptor is closed when
// the last of them lets go, so no thread ever sends to a reused number.
#include <atomic>
#include <cstdint>
#include <memory>

#include "transport/TcpServerClients.h"

namespace velmaro {

struct TcpServerClients::Client {
    // Plain or TLS, its handshake made; never null once in the list.
    std::unique_ptr<ConnectionStream> stream;
    ClientId id = 0;
    Text name;  // address:port, as the lines about it say
    bool monitor = false;
    TcpSendQueue queue;
    std::atomic<uint64_t> got{0};      // bytes the kernel took for it
    std::atomic<uint64_t> dropped{0};  // a monitor's own bytes, read and dropped
    // Set by the send thread once it ended the connection, before its shutdown.
    std::atomic<bool> cutOff{false};
    Text cutOffWhy;

    // Send thread only: the block in flight and how far it went.
    TcpSendQueue::Block block;
    size_t done = 0;
    uint64_t blockConnection = 0;
    bool hasBlock = false;
    bool finished = false;
    bool timeoutArmed = false;
    Deadline nextAcknowledgementCheck{};

    // Receive thread only.
    bool halfClosed = false;
    bool gone = false;
    Text goneWhy;
};

}  // namespace velmaro

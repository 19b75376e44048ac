#pragma once
// Keeps a pseudo-terminal's input full from a thread of its own, in chunks of
// random bytes, until stopped. The thread is joined on every path out of the
// test: an early assertion that returned past a bare std::thread would leave
// it joinable, and its destructor would abort the process.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "PseudoTerminal.h"

namespace velmaro::test {

class FloodSender {
public:
    // Starts at once; gives up by itself after the hang bound twice over.
    FloodSender(PseudoTerminal& terminal, size_t chunkSize, uint32_t seed);
    ~FloodSender() { Stop(); }
    FloodSender(const FloodSender&) = delete;
    FloodSender& operator=(const FloodSender&) = delete;

    // Ends the flood and waits for the sender; safe to call again.
    void Stop();

private:
    std::atomic<bool> m_stop{false};
    std::thread m_sender;
};

}  // namespace velmaro::test

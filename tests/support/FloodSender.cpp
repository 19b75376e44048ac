/*
 * Runs the flood on its own thread, writing one fixed random chunk again and again, each write
 * bounded to 20 ms, until Stop or twice kHangBound passes.
 */
#include "FloodSender.h"

#include "TestBytes.h"

namespace velmaro::test {

FloodSender::FloodSender(PseudoTerminal& terminal, size_t chunkSize, uint32_t seed) {
    // m_stop is declared before m_sender, so it is initialised before the thread can read it.
    m_sender = std::thread([this, &terminal, chunkSize, seed] {
        const Bytes chunk = RandomBytes(chunkSize, seed);
        const auto deadline = std::chrono::steady_clock::now() + 2 * kHangBound;
        while (!m_stop && std::chrono::steady_clock::now() < deadline) {
            terminal.Write(chunk, std::chrono::milliseconds(20));
        }
    });
}

void FloodSender::Stop() {
    m_stop = true;
    if (m_sender.joinable()) m_sender.join();
}

}  // namespace velmaro::test

#pragma once
// The far ends the relay benchmarks write into: a pseudo-terminal whose master
// a thread keeps reading, and a loopback listener whose one client a thread
// keeps reading, so that neither fills up and stalls the path being measured.
// Thread contract: construct, use and destroy on one thread; the reader
// thread is woken, joined, and only then are the descriptors closed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "bridge/VelmaroDoc.h"
#include "support/WakeEvent.h"

namespace velmaro::bench {

class DrainedTerminal {
public:
    DrainedTerminal();
    ~DrainedTerminal();
    DrainedTerminal(const DrainedTerminal&) = delete;
    DrainedTerminal& operator=(const DrainedTerminal&) = delete;

    // Empty when no pseudo-terminal could be had.
    const std::string& SlavePath() const { return m_slavePath; }
    uint64_t BytesRead() const { return m_read.load(); }

private:
    void Drain();

    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    WakeEvent m_stop;
    std::atomic<uint64_t> m_read{0};
    std::thread m_reader;
};

class DrainedListener {
public:
    DrainedListener();
    ~DrainedListener();
    DrainedListener(const DrainedListener&) = delete;
    DrainedListener& operator=(const DrainedListener&) = delete;

    // 0 when no listening socket could be had.
    uint16_t Port() const { return m_port; }

private:
    void Drain();

    int m_listener = -1;
    uint16_t m_port = 0;
    WakeEvent m_stop;
    std::thread m_reader;
};

// A document as the desktop program or the headless runner leaves it after
// "new": nothing open, the form's defaults.
std::unique_ptr<CVelmaroDoc> NewDocument();

// Random bytes from a fixed seed, like the data the relay harness sends.
ByteArray SampleBytes(std::size_t size);

}  // namespace velmaro::bench

#pragma once
// Byte helpers shared by the transport and device tests: random binary data
// holding every byte value, and a receiver that collects what it is handed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

namespace velmaro::test {

using Bytes = std::vector<uint8_t>;

// All 256 values in shuffled order first, then random bytes.
inline Bytes RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    std::shuffle(bytes.begin(), bytes.end(), random);
    std::uniform_int_distribution<int> value(0, 255);
    while (bytes.size() < count) bytes.push_back(static_cast<uint8_t>(value(random)));
    bytes.resize(count);
    return bytes;
}

// Registered as a byte handler or receiver with itself as the context: bytes
// that come with another context never land here.
class ByteCollector {
public:
    static void Receive(uint8_t byte, void* context) {
        static_cast<ByteCollector*>(context)->Add(byte);
    }

    void Add(uint8_t byte) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_bytes.push_back(byte);
        m_changed.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_changed.wait_for(hold, bound, [&] { return m_bytes.size() >= count; });
    }
    Bytes Received() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_bytes;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_bytes.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Bytes m_bytes;
};

}  // namespace velmaro::test

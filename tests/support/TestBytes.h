#pragma once
// Byte helpers shared by the suites: random binary data
// holding every byte value, and a receiver that collects what it is handed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "HangBound.h"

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

// Registered as a byte or block handler or receiver with itself as the
// context: bytes that come with another context never land here.
class ByteCollector {
public:
    static void Receive(uint8_t byte, void* context) {
        static_cast<ByteCollector*>(context)->Add(&byte, 1);
    }
    static void ReceiveBlock(const uint8_t* data, int32_t length, void* context) {
        static_cast<ByteCollector*>(context)->Add(data, static_cast<size_t>(length));
    }

    void Add(const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + length);
        m_callLengths.push_back(length);
        m_changed.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds bound = kHangBound) {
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
    // How many bytes each call brought, in order.
    std::vector<size_t> CallLengths() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_callLengths;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Bytes m_bytes;
    std::vector<size_t> m_callLengths;
};

}  // namespace velmaro::test

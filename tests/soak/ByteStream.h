#pragma once
// Random binary data that need not be kept: the byte at any offset of a
// stream follows from the stream's seed, so a receiver checks what arrives
// against what was sent however long the run, and a capture file can be
// compared with any stretch of the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velmaro::soak {

class ByteStream {
public:
    explicit ByteStream(uint64_t seed = 0) : m_seed(seed) {}

    uint8_t At(uint64_t offset) const {
        return static_cast<uint8_t>(Word(offset >> 3) >> ((offset & 7) * 8));
    }
    void Fill(uint64_t offset, uint8_t* out, size_t count) const {
        for (size_t i = 0; i < count; ++i) out[i] = At(offset + i);
    }

private:
    // splitmix64: every byte value turns up, and a shifted stretch never
    // lines up with the stream again.
    uint64_t Word(uint64_t index) const {
        uint64_t z = m_seed + (index + 1) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    uint64_t m_seed;
};

// What one end receives of one stream: the bytes are compared as they come.
class StreamCheck {
public:
    explicit StreamCheck(ByteStream stream) : m_stream(stream) {}

    void Feed(const uint8_t* data, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (data[i] != m_stream.At(m_received + i)) {
                if (m_wrong == 0) m_firstWrong = m_received + i;
                ++m_wrong;
            }
        }
        m_received += count;
    }
    uint64_t Received() const { return m_received; }
    // Bytes that differ from the stream at their offset; a byte lost, added or
    // moved makes every later one differ too.
    uint64_t Wrong() const { return m_wrong; }
    uint64_t FirstWrong() const { return m_firstWrong; }
    const ByteStream& Stream() const { return m_stream; }

private:
    ByteStream m_stream;
    uint64_t m_received = 0;
    uint64_t m_wrong = 0;
    uint64_t m_firstWrong = 0;
};

}  // namespace velmaro::soak

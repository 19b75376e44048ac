#pragma once
// Modbus RTU frames for the tests that speak it: the CRC-16, and a slave
// that answers "read holding registers" on the far end of a port.
#include <cstdint>
#include <vector>

namespace velmaro::test {

// Modbus RTU's CRC-16, low byte first on the wire.
inline std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame) {
    uint16_t crc = 0xFFFF;
    for (const uint8_t byte : frame) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// Function 3 to `slave`: `count` registers from `start`.
inline std::vector<uint8_t> ReadRegistersRequest(uint8_t slave, uint16_t start, uint8_t count) {
    return WithCrc(
        {slave, 0x03, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start), 0x00, count});
}

// What a slave whose register N holds N * 3 + 1 answers to that request.
inline std::vector<uint8_t> ReadRegistersAnswer(uint8_t slave, uint16_t start, uint8_t count) {
    std::vector<uint8_t> frame{slave, 0x03, static_cast<uint8_t>(count * 2)};
    for (uint16_t i = 0; i < count; ++i) {
        const auto value = static_cast<uint16_t>((start + i) * 3 + 1);
        frame.push_back(static_cast<uint8_t>(value >> 8));
        frame.push_back(static_cast<uint8_t>(value));
    }
    return WithCrc(frame);
}

}  // namespace velmaro::test

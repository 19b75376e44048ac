/*
 * Turns trace files back into records a test can compare with ==. ReadTextTrace reads a header
 * line, then event lines starting "# " and record lines of "time direction length", each record
 * line followed by hex dump lines until `length` bytes are collected. ReadPcapng walks the blocks,
 * checks both copies of each block's length, requires a section header first and collects
 * interface descriptions and enhanced packets. RecordsOf maps those packets to records, and
 * Expected gives a written TraceRecord the same shape.
 */
#pragma once
// Reads trace files back for the trace suites: the text layout and pcapng,
// each checked as it is read, so a test compares what came out with what went
// in. A reader that meets something malformed says what and where.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/TraceRecord.h"
#include "support/TraceText.h"

namespace velmaro::test {

// A record as a file holds it: kind, the timestamp as the text format writes
// it, and the bytes (an event's text).
struct ReadRecord {
    TraceKind kind = TraceKind::Event;
    std::string time;
    std::string bytes;
    bool operator==(const ReadRecord&) const = default;
};

// The time goes through TraceTimestamp, so times are compared exactly as the text format writes
// them.
inline ReadRecord Expected(const TraceRecord& record) {
    return ReadRecord{record.kind, TraceTimestamp(record.time),
                      std::string(record.bytes.begin(), record.bytes.end())};
}

// The text layout: a header line, then records. Event texts are returned as
// written (escaped). False with `error` set on anything out of place.
inline bool ReadTextTrace(const std::string& file, std::vector<ReadRecord>& records,
                          std::string& error) {
    std::istringstream lines(file);
    std::string line;
    // rfind with position 0 tests for a prefix.
    if (!std::getline(lines, line) || line.rfind("# Velmaro trace", 0) != 0) {
        error = "no header line";
        return false;
    }
    size_t expectBytes = 0;
    ReadRecord* open = nullptr;
    while (std::getline(lines, line)) {
        // While the open record still lacks bytes, each line must be a dump line whose hex offset
        // equals the bytes collected so far; a 20-byte record needs offsets 00000000 and then
        // 00000010.
        if (open != nullptr && open->bytes.size() < expectBytes) {
            // "  OOOOOOOO  hh hh ... |ascii|"
            if (line.size() < 12 || line.compare(0, 2, "  ") != 0 ||
                std::strtoul(line.substr(2, 8).c_str(), nullptr, 16) != open->bytes.size()) {
                error = "bad dump line: " + line;
                return false;
            }
            // Only the last dump line is short: 20 bytes are read as 16 and then 4.
            const size_t count = std::min<size_t>(16, expectBytes - open->bytes.size());
            for (size_t i = 0; i < count; ++i) {
                // Byte i's two hex digits start at column 12 + 3*i, one column later from the
                // ninth byte on; byte 8 starts at column 37.
                const size_t at = 12 + i * 3 + (i >= 8 ? 1 : 0);
                open->bytes +=
                    static_cast<char>(std::strtoul(line.substr(at, 2).c_str(), nullptr, 16));
            }
            continue;
        }
        // Any line that is not a dump line closes the open record.
        open = nullptr;
        if (line.rfind("# ", 0) == 0) {
            // An event line is "# time text": the time runs to the next space and the rest is the
            // text.
            const size_t space = line.find(' ', 2);
            records.push_back(
                {TraceKind::Event, line.substr(2, space - 2), line.substr(space + 1)});
            continue;
        }
        std::istringstream header(line);
        std::string time, direction;
        size_t length = 0;
        if (!(header >> time >> direction >> length) ||
            (direction != "S>N" && direction != "N>S")) {
            error = "bad record line: " + line;
            return false;
        }
        records.push_back(
            {direction == "S>N" ? TraceKind::SerialToNet : TraceKind::NetToSerial, time, ""});
        open = &records.back();
        expectBytes = length;
    }
    // End of input in the middle of a record's dump is an error.
    if (open != nullptr && open->bytes.size() < expectBytes) {
        error = "the last record is cut short";
        return false;
    }
    return true;
}

// One Enhanced Packet Block and what its options said.
struct PcapngPacket {
    uint32_t interface = 0;
    uint64_t micros = 0;
    uint32_t originalLength = 0;
    std::string bytes;
    bool hasFlags = false;
    uint32_t flags = 0;
    std::vector<std::string> comments;
};

struct PcapngFile {
    int sections = 0;
    std::vector<uint16_t> linkTypes;
    std::vector<uint32_t> snapLengths;
    std::vector<int> tsresol;  // -1: the option was missing
    std::vector<PcapngPacket> packets;
};

inline uint32_t Le32(const std::string& data, size_t at) {
    uint32_t value = 0;
    // Little-endian: bytes 01 02 03 04 read as 0x04030201.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(data[at + i]);
    return value;
}

inline uint16_t Le16(const std::string& data, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(data[at]) |
                                 (static_cast<uint8_t>(data[at + 1]) << 8));
}

// Options from `at` to `end`; false when they overrun the block or do not end
// with opt_endofopt.
template <class Each>
bool ReadOptions(const std::string& data, size_t at, size_t end, Each each) {
    // Each option is a 2-byte code, a 2-byte length and a value padded to 4 bytes; a length of 5
    // takes 8 bytes.
    while (at + 4 <= end) {
        const uint16_t code = Le16(data, at);
        const uint16_t length = Le16(data, at + 2);
        // Code 0 ends the options; it must have length 0 and end exactly where the block's
        // trailing length starts.
        if (code == 0) return length == 0 && at + 4 == end;
        const size_t padded = (length + 3u) & ~3u;
        if (at + 4 + padded > end) return false;
        each(code, data.substr(at + 4, length));
        at += 4 + padded;
    }
    // Running out of room without that end marker fails, so a block with no options at all is
    // rejected too.
    return false;
}

inline bool ReadPcapng(const std::string& data, PcapngFile& file, std::string& error) {
    size_t at = 0;
    while (at < data.size()) {
        if (at + 12 > data.size()) {
            error = "a block is cut short at " + std::to_string(at);
            return false;
        }
        // Every block is a type, a total length, a body, and the total length again.
        const uint32_t type = Le32(data, at);
        const uint32_t total = Le32(data, at + 4);
        // The total must be a multiple of 4, at least 12, inside the data, and equal to its
        // trailing copy.
        if (total % 4 != 0 || total < 12 || at + total > data.size() ||
            Le32(data, at + total - 4) != total) {
            error = "block lengths disagree at " + std::to_string(at);
            return false;
        }
        // `end` is where the trailing length starts; options must stop there.
        const size_t end = at + total - 4;
        bool optionsGood = true;
        if (type == 0x0A0D0D0A) {
            // Section header: byte-order magic and major version 1; its options start after the
            // 8-byte section length, at offset 24.
            if (Le32(data, at + 8) != 0x1A2B3C4D || Le16(data, at + 12) != 1) {
                error = "section header not little-endian version 1";
                return false;
            }
            ++file.sections;
            optionsGood = ReadOptions(data, at + 24, end, [](uint16_t, const std::string&) {});
        } else if (file.sections == 0) {
            error = "a block before the section header";
            return false;
        } else if (type == 1) {
            // Interface description: link type at +8, snap length at +12, options at +16; option 9
            // is one byte of timestamp resolution.
            file.linkTypes.push_back(Le16(data, at + 8));
            file.snapLengths.push_back(Le32(data, at + 12));
            int resolution = -1;
            optionsGood = ReadOptions(data, at + 16, end, [&](uint16_t code, const std::string& v) {
                if (code == 9 && v.size() == 1) resolution = static_cast<uint8_t>(v[0]);
            });
            file.tsresol.push_back(resolution);
        } else if (type == 6) {
            PcapngPacket packet;
            // Enhanced packet: interface, timestamp high and low halves, captured and original
            // lengths, then data padded to 4 bytes.
            packet.interface = Le32(data, at + 8);
            packet.micros = (uint64_t{Le32(data, at + 12)} << 32) | Le32(data, at + 16);
            const uint32_t captured = Le32(data, at + 20);
            packet.originalLength = Le32(data, at + 24);
            // A 5-byte capture pads to 8, so its options start at at + 36.
            const size_t options = at + 28 + ((captured + 3u) & ~3u);
            if (options > end) {
                error = "packet data overruns its block";
                return false;
            }
            packet.bytes = data.substr(at + 28, captured);
            optionsGood = ReadOptions(data, options, end, [&](uint16_t code, const std::string& v) {
                // Option 2 is four bytes of flags; option 1 is a comment, and several comments are
                // kept in order.
                if (code == 2 && v.size() == 4) {
                    packet.hasFlags = true;
                    packet.flags = Le32(v, 0);
                }
                if (code == 1) packet.comments.push_back(v);
            });
            file.packets.push_back(packet);
        } else {
            error = "unexpected block type " + std::to_string(type);
            return false;
        }
        if (!optionsGood) {
            error = "options of the block at " + std::to_string(at) + " are malformed";
            return false;
        }
        at += total;
    }
    return true;
}

// The packets as records: comments joined back into the event text.
inline std::vector<ReadRecord> RecordsOf(const PcapngFile& file) {
    std::vector<ReadRecord> records;
    for (const PcapngPacket& packet : file.packets) {
        // The packet timestamp is taken as microseconds since TraceClock's epoch.
        const auto time = TraceClock::time_point(std::chrono::microseconds(packet.micros));
        ReadRecord record{TraceKind::Event, TraceTimestamp(time), packet.bytes};
        if (packet.hasFlags) {
            // A packet with flags is data: the low two bits equal to 1 mean NetToSerial, anything
            // else SerialToNet. Without flags it is an event, and its text is the comments joined
            // together.
            record.kind = (packet.flags & 3) == 1 ? TraceKind::NetToSerial : TraceKind::SerialToNet;
        } else {
            record.bytes.clear();
            for (const std::string& comment : packet.comments) record.bytes += comment;
        }
        records.push_back(record);
    }
    return records;
}

}  // namespace velmaro::test

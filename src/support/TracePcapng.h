#pragma once
// The trace as pcapng, for Wireshark and tshark: little-endian, every block
// padded to 32 bits with its total length at both ends. A file (and, after a
// rotation, each new file) starts a section with one interface of link type
// USER0 (147): tshark's user link-type table can then hand the bytes to a
// dissector such as Modbus RTU. Timestamps are in microseconds.
// Thread contract: pure functions; any thread.
#include <cstddef>
#include <cstdint>

#include "support/TraceRecord.h"
#include "support/Types.h"

namespace velmaro {

inline constexpr uint32_t kPcapngLinkTypeUser0 = 147;
// Wireshark refuses a packet larger than this as a damaged file, so a larger
// block is written as several packets with the same time and direction.
inline constexpr size_t kPcapngMaxPacket = 262144;

// The epb_flags direction bits (0-1) as Wireshark reads them.
inline constexpr uint32_t kPcapngInbound = 1;   // N>S
inline constexpr uint32_t kPcapngOutbound = 2;  // S>N

// Section Header Block and Interface Description Block: the start of a file.
ByteArray PcapngSectionStart();

// One record as Enhanced Packet Blocks, appended to `out`. A block carries its
// direction in epb_flags. An event is a packet of no bytes whose comment is
// the event's text: it keeps its own time and place among the packets, and
// tshark and Wireshark show it (frame.comment, the expert "Comments" list).
// A comment on the next packet would move the event to that packet's time and
// be lost when none follows; a Custom Block is skipped by tshark unseen; and
// with the Modbus RTU dissector on USER0 an empty packet is dissected as
// nothing, with no warning.
void AppendPcapngRecord(const TraceRecord& record, ByteArray& out);

}  // namespace velmaro

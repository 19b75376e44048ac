/*
 * Writes trace records as little-endian pcapng: a file opens with a section header block and one
 * interface description block, and each record becomes one or more enhanced packet blocks for
 * interface 0. BeginBlock leaves a total length of zero, which EndBlock fills in at the head and
 * repeats at the tail after padding to 32 bits, so each block body sits between that pair of
 * calls. Events carry their text as comment options; data records carry their bytes and a
 * direction flag.
 */
#include "support/TracePcapng.h"

#include <chrono>
#include <cstring>

#include "support/Utf8Boundary.h"

namespace velmaro {
namespace {

constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescriptionBlock = 1;
constexpr uint32_t kEnhancedPacketBlock = 6;
// Put32 writes this as the bytes 4D 3C 2B 1A, which tells a reader that the file is little-endian.
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kOptEndOfOpt = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfTsresol = 9;
constexpr uint16_t kEpbFlags = 2;
// The longest option value whose padding still fits the 16-bit length.
constexpr size_t kMaxOption = 65532;
// 10^-6 s: the resolution of the timestamps written.
constexpr uint8_t kMicroseconds = 6;

void Put16(ByteArray& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(ByteArray& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void Put64(ByteArray& out, uint64_t value) {
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
}

void PadTo32Bits(ByteArray& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// The length field holds the unpadded length; callers keep it within kMaxOption, so the 16-bit
// cast keeps it whole.
void PutOption(ByteArray& out, uint16_t code, const void* value, size_t length) {
    Put16(out, code);
    Put16(out, static_cast<uint16_t>(length));
    const auto* bytes = static_cast<const uint8_t*>(value);
    out.insert(out.end(), bytes, bytes + length);
    PadTo32Bits(out);
}

// Starts a block at the end of `out`; EndBlock writes its total length.
size_t BeginBlock(ByteArray& out, uint32_t type) {
    const size_t start = out.size();
    Put32(out, type);
    Put32(out, 0);
    return start;
}

void EndBlock(ByteArray& out, size_t start) {
    PadTo32Bits(out);
    // Counts from the block's start through the trailing length still to be written: a block with
    // only its 8 header bytes gives 12.
    const uint32_t total = static_cast<uint32_t>(out.size() - start + 4);
    Put32(out, total);
    // Put32 only appends, so the header slot is patched byte by byte.
    for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<uint8_t>(total >> (8 * i));
}

void PutEnhancedPacket(ByteArray& out, uint64_t micros, const uint8_t* data, size_t size,
                       const TraceRecord& record) {
    const size_t start = BeginBlock(out, kEnhancedPacketBlock);
    Put32(out, 0);  // the one interface
    Put32(out, static_cast<uint32_t>(micros >> 32));
    Put32(out, static_cast<uint32_t>(micros));
    Put32(out, static_cast<uint32_t>(size));  // captured
    Put32(out, static_cast<uint32_t>(size));  // original: nothing is cut
    out.insert(out.end(), data, data + size);
    PadTo32Bits(out);
    if (record.kind == TraceKind::Event) {
        // An option's length is 16 bits: a longer text goes on in further
        // comments, each cut between characters (Wireshark shows every one).
        const auto* text = reinterpret_cast<const char*>(record.bytes.data());
        const size_t length = record.bytes.size();
        size_t offset = 0;
        while (offset < length) {
            // Each comment takes at most kMaxOption bytes: a 70000-byte text goes out as 65532 and
            // 4468 bytes when no cut falls inside a character.
            size_t count = length - offset < kMaxOption ? length - offset : kMaxOption;
            // Backs the cut off over up to three UTF-8 continuation bytes so that no character is
            // split, but never down to an empty piece.
            for (int i = 0; i < 3 && offset + count < length && count > 1 &&
                            IsUtf8Continuation(text[offset + count]);
                 ++i)
                --count;
            PutOption(out, kOptComment, text + offset, count);
            offset += count;
        }
    } else {
        // NetToSerial is marked inbound, and every other data kind outbound.
        const uint32_t flags =
            record.kind == TraceKind::NetToSerial ? kPcapngInbound : kPcapngOutbound;
        uint8_t value[4];
        for (int i = 0; i < 4; ++i) value[i] = static_cast<uint8_t>(flags >> (8 * i));
        PutOption(out, kEpbFlags, value, sizeof value);
    }
    PutOption(out, kOptEndOfOpt, nullptr, 0);
    EndBlock(out, start);
}

}  // namespace

ByteArray PcapngSectionStart() {
    ByteArray out;
    size_t start = BeginBlock(out, kSectionHeaderBlock);
    Put32(out, kByteOrderMagic);
    Put16(out, 1);  // major version
    Put16(out, 0);  // minor version
    // The section's length is not known while it is written.
    Put64(out, ~uint64_t{0});
    static constexpr char kApplication[] = "Velmaro";
    // sizeof counts the terminating zero, which the option leaves out.
    PutOption(out, kShbUserAppl, kApplication, sizeof kApplication - 1);
    PutOption(out, kOptEndOfOpt, nullptr, 0);
    EndBlock(out, start);

    start = BeginBlock(out, kInterfaceDescriptionBlock);
    Put16(out, static_cast<uint16_t>(kPcapngLinkTypeUser0));
    Put16(out, 0);  // reserved
    Put32(out, 0);  // snap length: none
    PutOption(out, kIfTsresol, &kMicroseconds, 1);
    PutOption(out, kOptEndOfOpt, nullptr, 0);
    EndBlock(out, start);
    return out;
}

void AppendPcapngRecord(const TraceRecord& record, ByteArray& out) {
    using namespace std::chrono;
    const auto since = duration_cast<microseconds>(record.time.time_since_epoch()).count();
    // pcapng's times count up from 1970; an earlier clock is written as 1970.
    const uint64_t micros = since > 0 ? static_cast<uint64_t>(since) : 0;
    // An event is one block with no packet bytes; its text goes into comments.
    if (record.kind == TraceKind::Event) {
        PutEnhancedPacket(out, micros, nullptr, 0, record);
        return;
    }
    const size_t length = record.bytes.size();
    size_t offset = 0;
    // A do-while, so an empty data record still gives one zero-length block; longer data is split
    // over several blocks that share one timestamp.
    do {
        const size_t count =
            length - offset < kPcapngMaxPacket ? length - offset : kPcapngMaxPacket;
        PutEnhancedPacket(out, micros, record.bytes.data() + offset, count, record);
        offset += count;
    } while (offset < length);
}

}  // namespace velmaro

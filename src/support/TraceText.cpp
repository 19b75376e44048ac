#include "support/TraceText.h"

#include <cstdio>

namespace velmaro {
namespace {

constexpr size_t kBytesPerLine = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(Text& out, uint8_t byte) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

constexpr bool IsPrintable(uint8_t byte) { return byte >= 0x20 && byte < 0x7F; }

// Both hex digits of every byte value side by side, and the character each
// byte is shown as: a line's bytes are then a few loads each, no branches.
struct ByteTables {
    char pairs[512];
    char shown[256];
    constexpr ByteTables() : pairs(), shown() {
        for (int byte = 0; byte < 256; ++byte) {
            pairs[2 * byte] = kHexDigits[byte >> 4];
            pairs[2 * byte + 1] = kHexDigits[byte & 0x0F];
            shown[byte] = IsPrintable(static_cast<uint8_t>(byte)) ? static_cast<char>(byte) : '.';
        }
    }
};
constexpr ByteTables kBytes;

void PutPair(uint8_t* at, uint8_t byte) {
    at[0] = static_cast<uint8_t>(kBytes.pairs[2 * byte]);
    at[1] = static_cast<uint8_t>(kBytes.pairs[2 * byte + 1]);
}

// A full line's layout: its spaces and bars never change, so a full line is
// this copied whole with the offset, the digits and the characters filled in.
constexpr char kFullLine[] =
    "  00000000  .. .. .. .. .. .. .. ..  .. .. .. .. .. .. .. ..  |................|\n";
constexpr size_t kFullLineSize = sizeof kFullLine - 1;
static_assert(kFullLineSize == 81);
constexpr size_t kFullLineOffset = 2;
constexpr size_t kFullLineChars = 63;

// Where byte `i`'s two digits go: a space between each, two in the middle.
constexpr size_t FullLineDigits(size_t i) { return i < 8 ? 12 + 3 * i : 13 + 3 * i; }

// The bulk of a flood: a full line below 4 GiB into the block.
void AppendFullLine(ByteArray& out, uint32_t offset, const uint8_t* data) {
    const size_t at = out.size();
    const auto* layout = reinterpret_cast<const uint8_t*>(kFullLine);
    out.insert(out.end(), layout, layout + kFullLineSize);
    uint8_t* line = out.data() + at;
    for (size_t i = 0; i < 4; ++i)
        PutPair(line + kFullLineOffset + 2 * i, static_cast<uint8_t>(offset >> (24 - 8 * i)));
    for (size_t i = 0; i < kBytesPerLine; ++i) {
        PutPair(line + FullLineDigits(i), data[i]);
        line[kFullLineChars + i] = static_cast<uint8_t>(kBytes.shown[data[i]]);
    }
}

// One line of `hexdump -C`, indented: a short last line keeps the bars in the
// same column as the full lines above it. Built in place, not with snprintf,
// and appended straight to the file's buffer: a network flood is traced at
// five bytes of text per byte, so every pass over the text counts.
void AppendDumpLine(ByteArray& out, size_t offset, const uint8_t* data, size_t count) {
    if (count == kBytesPerLine && (offset >> 32) == 0) {
        AppendFullLine(out, static_cast<uint32_t>(offset), data);
        return;
    }
    uint8_t line[96];
    uint8_t* next = line;
    *next++ = ' ';
    *next++ = ' ';
    // Eight digits, more only past 4 GiB, as hexdump does.
    int digits = 8;
    while (digits < 16 && (offset >> (4 * digits)) != 0) ++digits;
    for (int digit = digits - 1; digit >= 0; --digit)
        *next++ = static_cast<uint8_t>(kHexDigits[(offset >> (4 * digit)) & 0x0F]);
    *next++ = ' ';
    for (size_t i = 0; i < kBytesPerLine; ++i) {
        if (i == kBytesPerLine / 2) *next++ = ' ';
        *next++ = ' ';
        if (i < count) {
            PutPair(next, data[i]);
        } else {
            next[0] = next[1] = ' ';
        }
        next += 2;
    }
    *next++ = ' ';
    *next++ = ' ';
    *next++ = '|';
    for (size_t i = 0; i < count; ++i) *next++ = static_cast<uint8_t>(kBytes.shown[data[i]]);
    *next++ = '|';
    *next++ = '\n';
    out.insert(out.end(), line, next);
}

void AppendText(ByteArray& out, const Text& text) {
    out.insert(out.end(), text.begin(), text.end());
}

void AppendEscaped(Text& out, const ByteArray& text) {
    for (const uint8_t byte : text) {
        switch (byte) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Bytes from 0x80 up are UTF-8 and pass as they are.
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    AppendHexByte(out, byte);
                } else {
                    out += static_cast<char>(byte);
                }
        }
    }
}

}  // namespace

Text TraceTimestamp(TraceClock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

Text TraceTextHeader() {
    return "# Velmaro trace, times in UTC. Blocks: TIME DIRECTION LENGTH, then the bytes as "
           "hexdump -C lines. S>N: serial bytes sent to the network, timed when the first byte "
           "was read from the port. N>S: network bytes as received, timed on arrival. Events: "
           "# TIME TEXT.\n";
}

void AppendTraceTextRecord(const TraceRecord& record, ByteArray& out) {
    if (record.kind == TraceKind::Event) {
        Text line = "# " + TraceTimestamp(record.time) + ' ';
        AppendEscaped(line, record.bytes);
        line += '\n';
        AppendText(out, line);
        return;
    }
    const size_t length = record.bytes.size();
    AppendText(out, TraceTimestamp(record.time) + ' ' + TraceKindName(record.kind) + ' ' +
                        std::to_string(length) + '\n');
    for (size_t offset = 0; offset < length; offset += kBytesPerLine) {
        const size_t count = length - offset < kBytesPerLine ? length - offset : kBytesPerLine;
        AppendDumpLine(out, offset, record.bytes.data() + offset, count);
    }
}

Text TraceTextRecord(const TraceRecord& record) {
    ByteArray lines;
    AppendTraceTextRecord(record, lines);
    return Text(lines.begin(), lines.end());
}

}  // namespace velmaro

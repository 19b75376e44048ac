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

bool IsPrintable(uint8_t byte) { return byte >= 0x20 && byte < 0x7F; }

// Both hex digits of every byte value, side by side: a line's bytes are then
// two loads each rather than two look-ups and a branch.
struct HexPairs {
    char digits[512];
    constexpr HexPairs() : digits() {
        for (int byte = 0; byte < 256; ++byte) {
            digits[2 * byte] = kHexDigits[byte >> 4];
            digits[2 * byte + 1] = kHexDigits[byte & 0x0F];
        }
    }
};
constexpr HexPairs kHexPairs;

// One line of `hexdump -C`, indented: a short last line keeps the bars in the
// same column as the full lines above it. Built in place, not with snprintf,
// and appended straight to the file's buffer: a network flood is traced at
// five bytes of text per byte, so every pass over the text counts.
void AppendDumpLine(ByteArray& out, size_t offset, const uint8_t* data, size_t count) {
    char line[96];
    char* next = line;
    *next++ = ' ';
    *next++ = ' ';
    // Eight digits, more only past 4 GiB, as hexdump does.
    int digits = 8;
    while (digits < 16 && (offset >> (4 * digits)) != 0) ++digits;
    for (int digit = digits - 1; digit >= 0; --digit)
        *next++ = kHexDigits[(offset >> (4 * digit)) & 0x0F];
    *next++ = ' ';
    for (size_t i = 0; i < kBytesPerLine; ++i) {
        if (i == kBytesPerLine / 2) *next++ = ' ';
        *next++ = ' ';
        if (i < count) {
            const char* pair = &kHexPairs.digits[2 * data[i]];
            *next++ = pair[0];
            *next++ = pair[1];
        } else {
            *next++ = ' ';
            *next++ = ' ';
        }
    }
    *next++ = ' ';
    *next++ = ' ';
    *next++ = '|';
    for (size_t i = 0; i < count; ++i)
        *next++ = IsPrintable(data[i]) ? static_cast<char>(data[i]) : '.';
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

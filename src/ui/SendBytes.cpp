/*
 * Turns what the send panel typed into the bytes of one block. ParseHexBytes reads hex digit
 * pairs, ModbusCrc16 computes the Modbus checksum, and FinishBlock appends that checksum and the
 * chosen line ending, in that order, so the line ending is never covered by the CRC.
 */
#include "ui/SendBytes.h"

#include <QRegularExpression>
#include <QStringList>

#include "ui/FormTexts.h"

namespace velmaro {

bool ParseHexBytes(const QString& line, QByteArray& bytes, QString& error) {
    bytes.clear();
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList groups = line.split(blanks, Qt::SkipEmptyParts);
    for (const QString& group : groups) {
        for (const QChar c : group) {
            // The second test keeps out every non-ASCII character, whatever isxdigit makes of its
            // Latin-1 form.
            if (!isxdigit(c.toLatin1()) || c.unicode() > 0x7F) {
                error = QString::fromUtf8(text::kHexNotDigit).arg(group, QString(c));
                // The output is cleared on failure, so a caller never sends half a line.
                bytes.clear();
                return false;
            }
        }
        // "0A1" stops here with the odd-digits message, because fromHex needs whole pairs.
        if (group.size() % 2 != 0) {
            error = QString::fromUtf8(text::kHexOddDigits).arg(group);
            bytes.clear();
            return false;
        }
        bytes += QByteArray::fromHex(group.toLatin1());
    }
    return true;
}

uint16_t ModbusCrc16(const QByteArray& bytes) {
    // Empty input leaves the start value 0xFFFF. For 01 03 00 00 00 0A the result is 0xCDC5, which
    // is sent as C5 CD.
    uint16_t crc = 0xFFFF;
    for (const char byte : bytes) {
        crc ^= static_cast<uint8_t>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u)
                                  : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

QByteArray FinishBlock(QByteArray bytes, bool appendCrc, LineEnding ending) {
    if (appendCrc) {
        const uint16_t crc = ModbusCrc16(bytes);
        // The low byte goes first, as Modbus frames carry it.
        bytes += static_cast<char>(crc & 0xFF);
        bytes += static_cast<char>(crc >> 8);
    }
    switch (ending) {
        case LineEnding::None:
            break;
        case LineEnding::Cr:
            bytes += '\r';
            break;
        case LineEnding::Lf:
            bytes += '\n';
            break;
        case LineEnding::CrLf:
            bytes += "\r\n";
            break;
    }
    return bytes;
}

}  // namespace velmaro

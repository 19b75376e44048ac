#pragma once
// What the send panel makes of a typed line: hex or text, an optional
// Modbus CRC-16 and line ending. Pure functions.
// Thread contract: stateless; any thread.
#include <QByteArray>
#include <QString>
#include <cstdint>

namespace velmaro {

enum class LineEnding { None, Cr, Lf, CrLf };

// Pairs of hex digits, in groups separated by blanks: "01 03 00 0A" and
// "0103000A" give the same bytes. False, with `error` saying which group is
// wrong and why, for anything else (a stray digit, a letter beyond F);
// an empty or blank line gives no bytes.
bool ParseHexBytes(const QString& line, QByteArray& bytes, QString& error);

// CRC-16 as Modbus RTU frames carry it: polynomial 0xA001 (reflected
// 0x8005), start 0xFFFF.
uint16_t ModbusCrc16(const QByteArray& bytes);

// The block to send: the bytes, then their CRC (low byte first, as Modbus
// sends it) when asked, then the line ending.
QByteArray FinishBlock(QByteArray bytes, bool appendCrc, LineEnding ending);

}  // namespace velmaro

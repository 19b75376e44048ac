/*
 * Decodes a pane's byte stream one batch at a time. UnfinishedCharacterLength finds the tail of a
 * UTF-8 character that a batch cut short. Decode keeps that tail in m_unfinished and puts it in
 * front of the next batch, and it joins a CR LF that was split between two batches.
 * NewestPartStart picks where a trimmed view of a stream text may begin. Decode and Reset share
 * the held tail and the line-end flag.
 */
#include "ui/PaneDecoder.h"

#include "support/Utf8Boundary.h"

namespace velmaro {
namespace {

// Length of the character a lead byte starts; 0 for a byte that starts none.
size_t SequenceLength(uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The second byte's range narrows after some lead bytes (no overlong forms,
// no surrogates, nothing past U+10FFFF).
bool SecondByteFits(uint8_t lead, uint8_t second) {
    switch (lead) {
        case 0xE0:
            return second >= 0xA0 && second <= 0xBF;
        case 0xED:
            return second >= 0x80 && second <= 0x9F;
        case 0xF0:
            return second >= 0x90 && second <= 0xBF;
        case 0xF4:
            return second >= 0x80 && second <= 0x8F;
        default:
            return IsUtf8Continuation(static_cast<char>(second));
    }
}

}  // namespace

size_t UnfinishedCharacterLength(const char* data, size_t length) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // The loop walks back over at most three bytes, because a lead byte needs at most three more.
    // Example: "A\xE4\xB8" skips B8, finds lead E4 at back 2, which needs 3 bytes, so it returns
    // 2.
    for (size_t back = 1; back <= 3 && back <= length; ++back) {
        const uint8_t byte = bytes[length - back];
        if (IsUtf8Continuation(static_cast<char>(byte))) continue;
        const size_t needed = SequenceLength(byte);
        // An ASCII or invalid byte gives needed 0, and a sequence already whole gives needed <=
        // back, so nothing is held back.
        if (needed <= back) return 0;
        // A second byte no sequence could use (E0 80) is not held back, so the decoder shows it at
        // once as U+FFFD.
        if (back >= 2 && !SecondByteFits(byte, bytes[length - back + 1])) return 0;
        return back;
    }
    return 0;
}

PaneDecoder::PaneDecoder()
    : m_decoder(QStringDecoder::Utf8,
                QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom) {}

QString PaneDecoder::Decode(const char* data, size_t length) {
    Text bytes;
    bytes.reserve(m_unfinished.size() + length);
    bytes.append(m_unfinished).append(data, length);
    const size_t unfinished = UnfinishedCharacterLength(bytes.data(), bytes.size());
    m_unfinished = bytes.substr(bytes.size() - unfinished);
    bytes.resize(bytes.size() - unfinished);

    QString text =
        m_decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // When the whole batch was held back, the line-end flag is kept for the next batch.
    if (text.isEmpty()) return text;
    if (m_endedInReturn && text.front() == u'\n') text.remove(0, 1);
    m_endedInReturn = !text.isEmpty() && text.back() == u'\r';
    return text;
}

void PaneDecoder::Reset() {
    m_unfinished.clear();
    m_endedInReturn = false;
}

size_t NewestPartStart(const Text& text, size_t limit, bool hexForm) {
    if (text.size() <= limit) return 0;
    size_t start = text.size() - limit;
    start = NextCharacterStart(text.data(), text.size(), start);
    if (hexForm) {
        // This moves forward at most two bytes, until the byte before is a space. In "41 42 43 "
        // with limit 5, start goes from 4 to 6, the beginning of "43 ".
        for (int i = 0; i < 2 && start < text.size() && text[start - 1] != ' '; ++i) ++start;
    }
    return start;
}

}  // namespace velmaro

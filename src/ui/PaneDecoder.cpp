#include "ui/PaneDecoder.h"

namespace velmaro {

PaneDecoder::PaneDecoder()
    : m_decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom) {}

QString PaneDecoder::Decode(const char* data, size_t length) {
    QString text = m_decoder.decode(QByteArrayView(data, static_cast<qsizetype>(length)));
    if (text.isEmpty()) return text;
    if (m_endedInReturn && text.front() == u'\n') text.remove(0, 1);
    m_endedInReturn = !text.isEmpty() && text.back() == u'\r';
    return text;
}

void PaneDecoder::Reset() {
    m_decoder.resetState();
    m_endedInReturn = false;
}

size_t NewestPartStart(const Text& text, size_t limit, bool hexForm) {
    if (text.size() <= limit) return 0;
    size_t start = text.size() - limit;
    const auto continuation = [&text](size_t at) {
        return (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
    };
    // A UTF-8 sequence is at most four bytes: three continuations to skip.
    for (int i = 0; i < 3 && start < text.size() && continuation(start); ++i) ++start;
    if (hexForm) {
        for (int i = 0; i < 2 && start < text.size() && text[start - 1] != ' '; ++i) ++start;
    }
    return start;
}

}  // namespace velmaro

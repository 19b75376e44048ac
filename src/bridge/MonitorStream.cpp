#include "bridge/MonitorStream.h"

#include "support/CaptureFile.h"

namespace velmaro {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsUtf8Continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

void MonitorStream::RecordBytes(const uint8_t* data, int32_t length) {
    CCriticalSectionFuncation hold(&lock);
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        // Read for every byte, so a switch takes effect mid-block.
        if (hexFlag.load(std::memory_order_relaxed) != 0) {
            const char group[3] = {kHexDigits[byte >> 4], kHexDigits[byte & 0x0F], ' '};
            text.append(group, 3);
        } else if (byte != 0) {
            text.push_back(static_cast<char>(byte));
        }
    }
    byteCount += static_cast<uint32_t>(length);
    paneCount += static_cast<uint32_t>(length);
    if (text.size() > kTextLimit) TrimText();
}

void MonitorStream::TrimText() {
    // Drop down to three quarters of the limit, so the cost of moving the
    // rest is shared by the next quarter of appends instead of paid per byte.
    size_t cut = text.size() - kTextLimit * 3 / 4;
    // Start at a character boundary: never inside a UTF-8 sequence...
    for (int i = 0; i < 3 && cut < text.size() && IsUtf8Continuation(text[cut]); ++i) ++cut;
    // ...and in hex form at the start of a "XX " group.
    if (hexFlag.load(std::memory_order_relaxed) != 0) {
        for (int i = 0; i < 3 && cut > 0 && cut < text.size() && text[cut - 1] != ' '; ++i) ++cut;
    }
    text.erase(0, cut);
}

Text MonitorStream::TakeText() {
    CCriticalSectionFuncation hold(&lock);
    Text taken;
    taken.swap(text);
    return taken;
}

void MonitorStream::ClearText() {
    CCriticalSectionFuncation hold(&lock);
    text.clear();
}

uint32_t MonitorStream::GetByteCount() {
    CCriticalSectionFuncation hold(&lock);
    return byteCount;
}

void MonitorStream::SetByteCount(uint32_t count) {
    CCriticalSectionFuncation hold(&lock);
    byteCount = count;
}

uint32_t MonitorStream::GetPaneCount() {
    CCriticalSectionFuncation hold(&lock);
    return paneCount;
}

void MonitorStream::SetPaneCount(uint32_t count) {
    CCriticalSectionFuncation hold(&lock);
    paneCount = count;
}

Text MonitorStream::GetCapturePath() const {
    std::lock_guard<std::mutex> hold(m_pathLock);
    return m_capturePath;
}

void MonitorStream::SetCapturePath(Text path) {
    std::lock_guard<std::mutex> hold(m_pathLock);
    m_capturePath = std::move(path);
}

void MonitorStream::CaptureBlock(const uint8_t* data, int32_t length) const {
    if (captureFlag.load() != 1) return;
    AppendCapture(GetCapturePath(), data, length);
}

}  // namespace velmaro

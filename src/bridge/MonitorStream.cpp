#include "bridge/MonitorStream.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "support/CaptureFile.h"
#include "support/Notifier.h"
#include "support/Utf8Boundary.h"

namespace velmaro {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// A block is recorded in runs of this many bytes, the form read afresh for
// each, so a switch of the hex flag takes effect within a block while a run
// is appended in one go rather than byte by byte.
constexpr int32_t kFormRun = 256;

}  // namespace

MonitorStream::MonitorStream() {
    // Room for the bound and one run past it, taken once: the text is trimmed
    // before it outgrows this, so it never grows by reallocation, which would
    // copy it and hold the old and the new block at once. Pages are only
    // resident once written.
    text.reserve(kTextLimit + 3 * kFormRun);
}

void MonitorStream::RecordBytes(const uint8_t* data, int32_t length) {
    CCriticalSectionFuncation hold(&lock);
    if (!m_lineOpen && length > 0 && frameFlag.load(std::memory_order_relaxed) != 0) StartLine();
    if (length == 1) {
        // A slow serial line gives one byte per read: no run machinery for it.
        if (hexFlag.load(std::memory_order_relaxed) != 0) {
            const char group[3] = {kHexDigits[data[0] >> 4], kHexDigits[data[0] & 0x0F], ' '};
            text.append(group, 3);
        } else if (data[0] != 0) {
            text.push_back(static_cast<char>(data[0]));
        }
    } else {
        int32_t done = 0;
        // A block long enough to pass the bound by itself leaves only its own
        // newest part: format just that part, three quarters of the bound as
        // a trim leaves, rather than megabytes that a trim would then drop.
        // The bytes before it are counted all the same. (In character form a
        // zero adds nothing, so the text may then hold a little less.)
        const size_t perByte = hexFlag.load(std::memory_order_relaxed) != 0 ? 3 : 1;
        if (static_cast<size_t>(length) * perByte > kTextLimit) {
            text.clear();
            done = length - static_cast<int32_t>(kTextLimit * 3 / 4 / perByte);
            // In character form, start on a character, as a trim would.
            if (perByte == 1) {
                done = static_cast<int32_t>(NextCharacterStart(reinterpret_cast<const char*>(data),
                                                               static_cast<size_t>(length),
                                                               static_cast<size_t>(done)));
            }
        }
        for (; done < length; done += kFormRun) {
            const auto run = static_cast<size_t>(std::min(length - done, kFormRun));
            if (hexFlag.load(std::memory_order_relaxed) != 0) {
                AppendHex(data + done, run);
            } else {
                AppendCharacters(data + done, run);
            }
            // Within the block too, should the form change in it.
            if (text.size() > kTextLimit) TrimText();
        }
    }
    byteCount += static_cast<uint32_t>(length);
    paneCount += static_cast<uint32_t>(length);
    if (text.size() > kTextLimit) TrimText();
    // Empty text appended nothing since it was taken: what came before stands.
    if (!text.empty()) m_atLineStart = text.back() == '\n';
}

void MonitorStream::StartLine() {
    // Text recorded before the view was switched on may have left its line
    // open: the time would be glued to its end.
    if (!m_atLineStart) text.push_back('\n');
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    tm local{};
    localtime_r(&seconds, &local);
    char stamp[20];
    const int length = std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour,
                                     local.tm_min, local.tm_sec, static_cast<int>(millis));
    text.append(stamp, static_cast<size_t>(length));
    m_lineOpen = true;
}

void MonitorStream::EndBlock() {
    CCriticalSectionFuncation hold(&lock);
    if (!m_lineOpen) return;
    text.push_back('\n');
    m_lineOpen = false;
    m_atLineStart = true;
}

void MonitorStream::AppendCharacters(const uint8_t* data, size_t length) {
    // Every byte as itself except 0x00, which the character form leaves
    // out: the stretches between zeros go in whole.
    const uint8_t* const end = data + length;
    while (data < end) {
        const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, end - data));
        const uint8_t* const stop = zero != nullptr ? zero : end;
        text.append(reinterpret_cast<const char*>(data), stop - data);
        data = zero != nullptr ? zero + 1 : end;
    }
}

void MonitorStream::AppendHex(const uint8_t* data, size_t length) {
    const size_t at = text.size();
    text.resize(at + 3 * length);
    char* group = text.data() + at;
    for (size_t i = 0; i < length; ++i, group += 3) {
        group[0] = kHexDigits[data[i] >> 4];
        group[1] = kHexDigits[data[i] & 0x0F];
        group[2] = ' ';
    }
}

void MonitorStream::TrimText() {
    // Drop down to three quarters of the limit, so the cost of moving the
    // rest is shared by the next quarter of appends instead of paid per byte.
    size_t cut = text.size() - kTextLimit * 3 / 4;
    // Start at a character boundary: never inside a UTF-8 sequence...
    cut = NextCharacterStart(text.data(), text.size(), cut);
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
    // The rest of a block being recorded starts a line of its own.
    m_lineOpen = false;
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
    std::lock_guard hold(m_pathLock);
    return m_capturePath;
}

void MonitorStream::SetCapturePath(Text path) {
    std::lock_guard hold(m_pathLock);
    m_capturePath = std::move(path);
}

void MonitorStream::CaptureBlock(const uint8_t* data, int32_t length) {
    if (captureFlag.load() != 1) return;
    Text refusal;
    if (AppendCapture(GetCapturePath(), data, length, &refusal) == 1 || refusal.empty()) return;
    // Something other than a regular file took the path's place: the capture
    // stops (once, should two relay threads meet it), the relay goes on.
    uint8_t on = 1;
    if (captureFlag.compare_exchange_strong(on, 0)) {
        NotifyUser("The capture has stopped: " + refusal);
    }
}

}  // namespace velmaro

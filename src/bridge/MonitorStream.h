#pragma once
// One monitored stream of the bridge: what its relay recorded since the
// display last took it (as characters or hex), its counts, and its capture
// settings.
// Thread contract: the relay records from its worker thread; the front end
// takes and resets from the UI thread; the flags and path may be changed from
// the UI thread while the relay runs (they take effect from the next byte or
// block on). The path lock is a leaf: nothing else is taken while it is held.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "support/CriticalSection.h"
#include "support/RankedMutex.h"
#include "support/Types.h"

namespace velmaro {

enum class StreamId : int { SerialRx = 0, SerialTx = 1, NetTx = 2, NetRx = 3 };
inline constexpr int kStreamCount = 4;

class MonitorStream {
public:
    // The pending text keeps at most this many of its newest characters:
    // nothing takes it in the headless runner, or while a display is paused.
    static constexpr size_t kTextLimit = 1u << 20;

    MonitorStream();
    MonitorStream(const MonitorStream&) = delete;
    MonitorStream& operator=(const MonitorStream&) = delete;

    // Appends each byte as "%02X " in hex form, else as itself (0x00 appends
    // nothing); both counts grow by the length, 0x00 included.
    void RecordBytes(const uint8_t* data, int32_t length);

    // Moves the pending text out (under the lock) and returns it.
    Text TakeText();
    void ClearText();
    uint32_t GetByteCount();
    void SetByteCount(uint32_t count);
    uint32_t GetPaneCount();
    void SetPaneCount(uint32_t count);

    Text GetCapturePath() const;
    void SetCapturePath(Text path);
    // Appends a block to the capture file when the capture is on; a path that
    // is no longer a regular file turns the capture off and tells the user.
    void CaptureBlock(const uint8_t* data, int32_t length);

    // The frame view: each block on a line of its own, after the local time
    // (hh:mm:ss.mmm) its first bytes were recorded. EndBlock ends the line of
    // the block being recorded; it does nothing while the view is off.
    void EndBlock();
    std::atomic<uint8_t> frameFlag{0};

    std::atomic<uint8_t> hexFlag{0};
    std::atomic<uint8_t> captureFlag{0};
    // Guards text, byteCount and paneCount.
    CCriticalSectionEx lock{kMonitorStreamLock};
    Text text;
    uint32_t byteCount = 0;
    uint32_t paneCount = 0;

private:
    void AppendCharacters(const uint8_t* data, size_t length);
    void AppendHex(const uint8_t* data, size_t length);
    void TrimText();

    void StartLine();
    // Under lock: a frame-view line has been started and not yet ended.
    bool m_lineOpen = false;
    // Under lock: the last character appended ended a line (or none was
    // appended yet). The text is taken away by the display, so this is all
    // that says whether the pane's last line is still open.
    bool m_atLineStart = true;

    mutable RankedMutex m_pathLock{kCapturePathLock};
    Text m_capturePath;
};

}  // namespace velmaro

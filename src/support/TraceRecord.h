#pragma once
// One record of a trace: what passed the bridge in one direction, or
// something that happened to it, and when. A trace interleaves both
// directions and the events in one timeline.
// Thread contract: a plain value; build it on any thread and hand it over.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "support/Types.h"

namespace velmaro {

enum class TraceKind : uint8_t {
    // Serial bytes as they left for the network, one record per packed frame;
    // stamped when the frame's first byte was read from the port.
    SerialToNet,
    // Network bytes as received, one record per received block.
    NetToSerial,
    // A line of text: a link came up, a port went away, records were dropped.
    Event,
};

using TraceClock = std::chrono::system_clock;

struct TraceRecord {
    TraceClock::time_point time{};
    TraceKind kind = TraceKind::Event;
    // The bytes of a block, or the text of an event.
    ByteArray bytes;

    static TraceRecord Block(TraceClock::time_point time, TraceKind direction, const uint8_t* data,
                             size_t length) {
        return TraceRecord{time, direction, ByteArray(data, data + length)};
    }
    static TraceRecord Event(TraceClock::time_point time, const Text& text) {
        return TraceRecord{time, TraceKind::Event, ByteArray(text.begin(), text.end())};
    }
};

// "S>N", "N>S" or "event": the direction as both formats and the user see it.
constexpr const char* TraceKindName(TraceKind kind) {
    switch (kind) {
        case TraceKind::SerialToNet:
            return "S>N";
        case TraceKind::NetToSerial:
            return "N>S";
        case TraceKind::Event:
            break;
    }
    return "event";
}

}  // namespace velmaro

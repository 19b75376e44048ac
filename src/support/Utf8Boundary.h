#pragma once
// Character boundaries in UTF-8 text, for the cuts that bound a stream's text
// and what a pane shows of it: a cut never lands inside a character.
#include <cstddef>
#include <cstdint>

namespace velmaro {

inline bool IsUtf8Continuation(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

// The first character start at or after `at`. A UTF-8 sequence is at most
// four bytes, so at most three continuations are passed over: bytes that are
// no UTF-8 at all move the cut no further than that.
inline size_t NextCharacterStart(const char* text, size_t length, size_t at) {
    for (int i = 0; i < 3 && at < length && IsUtf8Continuation(text[at]); ++i) ++at;
    return at;
}

}  // namespace velmaro

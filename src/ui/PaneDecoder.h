#pragma once
// Turns a stream's raw text into what its pane shows: UTF-8, with a character
// split by a refresh tick held back until its last byte arrives, so it shows
// whole; invalid bytes show as U+FFFD. A byte order mark is shown, not
// swallowed: the pane shows every byte it was given.
// Thread contract: one decoder per pane, UI thread only.
#include <QString>
#include <QStringDecoder>

#include "support/Types.h"

namespace velmaro {

class PaneDecoder {
public:
    PaneDecoder();
    QString Decode(const char* data, size_t length);
    QString Decode(const Text& bytes) { return Decode(bytes.data(), bytes.size()); }
    // Forgets a partial character and a pending line end: for a stream whose
    // next bytes do not follow the last ones.
    void Reset();

private:
    // The decoder is used without state, and the unfinished character is
    // kept here: Qt 6.4's own state loses the byte after an unfinished
    // three-byte character ("\xE4\xB8" then "A" decodes to U+FFFD alone).
    QStringDecoder m_decoder;
    Text m_unfinished;
    // The pane turns "\r", "\n" and "\r\n" each into one line break; when a
    // batch ends in "\r", a "\n" that opens the next belongs to the same break.
    bool m_endedInReturn = false;
};

// How many bytes at the end of the text are the start of a UTF-8 character
// that more bytes could still complete (0 to 3).
size_t UnfinishedCharacterLength(const char* data, size_t length);

// Where the newest part of at most limit bytes of a stream text begins: never
// inside a UTF-8 sequence, and in hex form at the start of an "XX " group.
size_t NewestPartStart(const Text& text, size_t limit, bool hexForm);

}  // namespace velmaro

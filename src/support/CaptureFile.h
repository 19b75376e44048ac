#pragma once
// Capture files hold the raw bytes of one stream: blocks appended one after
// the other, nothing added. Every call opens and closes the file, so another
// program can read it while the capture runs and a deleted file comes back
// with the next block.
// Thread contract: stateless; any thread, also several at once on one file.
#include <cstdint>

#include "support/Types.h"

namespace velmaro {

// 1 when the whole block was written at the end of the file; 0 when the file
// cannot be opened or the write failed (the bytes not written are lost; the
// caller's relay goes on). No component of the path is followed as a
// symbolic link (the path ResolveCapturePath gives has none), so a link
// planted in the folder, or in place of a folder on the way, cannot redirect
// the capture.
// Only a regular file is written: a FIFO, device or socket at the path is
// refused without waiting (refusal, when given, then names the path and what
// it is), and the caller stops its capture.
int32_t AppendCapture(const Text& path, const void* data, int32_t length, Text* refusal = nullptr);

// 1 when the file was created or emptied; 0 when it cannot be or is not a
// regular file (error, when given, then names the path and the reason).
int32_t CreateCaptureFile(const Text& path, Text* error = nullptr);

// A descriptor for writing to the file at `path`, opened by the same rules
// as the calls above (no symbolic link anywhere on the path, regular files
// only, never waiting on a FIFO or device), for a writer that keeps one file
// open for long: emptied when `empty`, else positioned for appending. -1 when
// it cannot be or is not a regular file (error then names the path and the
// reason). The caller owns and closes the descriptor.
int OpenCaptureDescriptor(const Text& path, bool empty, Text& error);

// The chosen path with its folder's symbolic links resolved once, when a
// capture starts; false (error set) when the folder does not exist or the
// path names a folder.
bool ResolveCapturePath(const Text& chosen, Text& resolved, Text& error);

}  // namespace velmaro

#pragma once
// Making room for a new trace file: FILE becomes FILE.1, FILE.1 becomes
// FILE.2 and so on up to FILE.keep; what was FILE.keep is removed.
// Thread contract: stateless; one writer per trace at a time.
#include "support/Types.h"

namespace velmaro {

// `folder` is a descriptor of the trace's folder, held since the trace
// started, so the files are moved where they were written even if the folder
// is renamed or a link is put in its place meanwhile. A missing FILE.n is
// skipped. False (error names the file and the reason) when a file cannot be
// moved or removed; what was moved before stays moved.
bool ShiftTraceFiles(int folder, const Text& name, int keep, Text& error);

}  // namespace velmaro

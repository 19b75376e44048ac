/*
 * Rotates trace files through a held folder descriptor: the file numbered `keep` is removed, then
 * each lower-numbered file is renamed one number up, from the top down.
 */
#include "support/TraceRotation.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "support/SystemError.h"

namespace velmaro {
namespace {

// Number 0 is the bare name; "trace" with 2 gives "trace.2".
Text Numbered(const Text& name, int number) {
    return number == 0 ? name : name + "." + std::to_string(number);
}

}  // namespace

bool ShiftTraceFiles(int folder, const Text& name, int keep, Text& error) {
    // With keep 0 this is the bare name itself, so the current file is removed and nothing is
    // renamed.
    const Text oldest = Numbered(name, keep);
    // ENOENT: fewer files than kept so far.
    if (unlinkat(folder, oldest.c_str(), 0) != 0 && errno != ENOENT) {
        const int saved = errno;
        error = oldest + ": " + DescribeErrno(saved);
        return false;
    }
    // Top down, because renameat replaces its target: moving FILE.1 first would overwrite FILE.2.
    for (int number = keep - 1; number >= 0; --number) {
        const Text from = Numbered(name, number);
        const Text to = Numbered(name, number + 1);
        if (renameat(folder, from.c_str(), folder, to.c_str()) != 0 && errno != ENOENT) {
            const int saved = errno;
            error = from + ": " + DescribeErrno(saved);
            return false;
        }
    }
    return true;
}

}  // namespace velmaro

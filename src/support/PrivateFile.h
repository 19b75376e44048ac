#pragma once
// Whether a file that holds a secret (a private key, a password) is private
// to its owner, as ssh holds for a key: a secret that group or others may
// read is no longer one.
// Thread contract: a pure function; any thread.
#include <sys/types.h>

#include "support/Types.h"

namespace velmaro {

// Empty when `mode` gives group and others nothing; else the reason, opening
// with `named` (how the caller names the file) and ending with the command
// that mends it for `path`.
Text NotPrivateBecause(mode_t mode, const Text& named, const Text& path);

}  // namespace velmaro

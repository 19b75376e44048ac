/*
 * Turns a mode that is open to group or others into a reason that names the fix.
 */
#include "support/PrivateFile.h"

#include <sys/stat.h>

#include <cstdio>

namespace velmaro {

Text NotPrivateBecause(mode_t mode, const Text& named, const Text& path) {
    if ((mode & (S_IRWXG | S_IRWXO)) == 0) return {};
    char octal[8];
    // Masking with 07777 keeps the special bits: 0644 prints as 0644, and 04755 as 4755.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return named + " may be read by group or others (mode " + octal +
           "); make it private to its owner: chmod 600 " + path;
}

}  // namespace velmaro

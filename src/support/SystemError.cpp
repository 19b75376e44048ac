/*
 * Builds errno text from glibc's description and symbolic name, and falls back to the number when
 * no name is known.
 */
#include "support/SystemError.h"

#include <cstring>

namespace velmaro {

Text DescribeErrno(int error) {
    const char* name = strerrorname_np(error);
    Text text = strerrordesc_np(error) != nullptr ? strerrordesc_np(error) : "Unknown error";
    if (name != nullptr) {
        text += " (";
        text += name;
        text += ")";
    } else {
        text += " (errno " + std::to_string(error) + ")";
    }
    return text;
}

}  // namespace velmaro

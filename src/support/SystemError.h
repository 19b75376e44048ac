#pragma once
// errno turned into words in one place. Read errno once, right after the call
// that returned -1, and hand the saved value here.
#include "support/Types.h"

namespace velmaro {

// "Permission denied (EACCES)" style text for an errno value.
Text DescribeErrno(int error);

}  // namespace velmaro

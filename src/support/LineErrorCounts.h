#pragma once
// How many of each line error a serial port has met since it opened, as its
// driver counts them (TIOCGICOUNT): the port reads them, the RFC 2217 session
// reports what changed. Each count wraps as the driver's does.
// Thread contract: a plain value.
#include <cstdint>

namespace velmaro {

struct LineErrorCounts {
    uint32_t breaks = 0;
    uint32_t framing = 0;
    uint32_t parity = 0;
    uint32_t overrun = 0;  // the UART's and the driver's buffer overruns together
};

}  // namespace velmaro

#pragma once
// Thread contract: a pure function of the buffer it is given; any thread.
//
// Room for a block, with its pages there before the block is copied in. A
// page first touched costs a fault, and on a virtual machine that fault is a
// trip through the hypervisor: some 11 us a page against under 1 us when the
// kernel is asked for the pages in one call, so copying a megabyte into fresh
// memory cost 3 ms in faults and 25 us in the copy.
#include <cstddef>

#include "support/Types.h"

namespace velmaro {

// Reserves `size` bytes in `buffer` (emptied) and asks the kernel for their
// pages at once. A kernel without the request (before Linux 5.14) leaves them
// to fault in as they are touched, as before.
void ReservePresent(ByteArray& buffer, size_t size);

}  // namespace velmaro

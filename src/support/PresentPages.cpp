#include "support/PresentPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace velmaro {
namespace {

size_t PageSize() {
    static const size_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : size_t{4096};
    }();
    return size;
}

}  // namespace

void ReservePresent(ByteArray& buffer, size_t size) {
    buffer.clear();
    buffer.reserve(size);
    // Only the whole pages inside the buffer: the edges may share a page
    // with other memory, and are faulted in, if at all, as usual.
    const size_t page = PageSize();
    uint8_t* const data = buffer.data();
    const size_t skip = (page - reinterpret_cast<uintptr_t>(data) % page) % page;
    if (skip >= size) return;
    const size_t length = (size - skip) / page * page;
    if (length == 0) return;
    // Pages already there are left as they are. Failing (an older kernel, or
    // no memory just now) only leaves the pages to fault in later.
    static_cast<void>(madvise(data + skip, length, MADV_POPULATE_WRITE));
}

}  // namespace velmaro

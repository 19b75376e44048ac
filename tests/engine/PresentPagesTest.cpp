#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "support/PresentPages.h"

using namespace velmaro;

namespace {

// Whether this kernel takes the request at all (Linux 5.14 on).
bool KernelPopulates() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    const bool taken = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    munmap(probe, page);
    return taken;
}

// The whole pages inside the first `size` bytes of `data` that are not in memory.
size_t PagesMissing(const uint8_t* data, size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (from + page - 1) & ~(page - 1);
    const uintptr_t end = (from + size) & ~(page - 1);
    if (end <= first) return 0;
    std::vector<unsigned char> resident((end - first) / page);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(first), end - first, resident.data()), 0) << errno;
    size_t missing = 0;
    for (const unsigned char flags : resident) missing += (flags & 1) == 0 ? 1 : 0;
    return missing;
}

// Fresh room for a large block has its pages before anything is copied in,
// and comes back empty; a small one (inside one page) is just reserved.
TEST(PresentPages, LargeRoomHasItsPagesBeforeTheCopy) {
    if (!KernelPopulates()) GTEST_SKIP() << "the kernel does not populate on request";
    for (const size_t size : {size_t{100}, size_t{1} << 20, (size_t{4} << 20) + 123}) {
        ByteArray buffer{1, 2, 3};
        ReservePresent(buffer, size);
        EXPECT_TRUE(buffer.empty()) << size;
        ASSERT_GE(buffer.capacity(), size);
        EXPECT_EQ(PagesMissing(buffer.data(), size), 0u) << size;
    }
}

}  // namespace

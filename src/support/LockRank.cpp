#include "support/LockRank.h"

#if VELMARO_LOCK_RANKS

#include <array>
#include <cstdio>
#include <cstdlib>

namespace velmaro {
namespace {

struct Held {
    const LockRank* rank;
    const void* lock;
    // Times this thread took it (a critical section is recursive).
    int depth;
};

// Each lock enters only above every lock held, and leaves from wherever it
// is, so ranks rise up the stack and the top is the highest held.
struct HeldLocks {
    std::array<Held, 32> held{};
    size_t count = 0;
};

thread_local HeldLocks t_held;

[[noreturn]] void Abort(const char* why, const LockRank& taking, const LockRank* holding) {
    if (holding != nullptr) {
        std::fprintf(stderr, "velmaro: %s: taking %s (rank %u) while holding %s (rank %u)\n", why,
                     taking.name, static_cast<unsigned>(taking.rank), holding->name,
                     static_cast<unsigned>(holding->rank));
    } else {
        std::fprintf(stderr, "velmaro: %s: taking %s\n", why, taking.name);
    }
    std::abort();
}

}  // namespace

void NoteLockTaking(const LockRank& rank, const void* lock, bool recursive) {
    HeldLocks& held = t_held;
    for (size_t i = 0; i < held.count; ++i) {
        if (held.held[i].lock == lock) {
            if (!recursive) Abort("a lock taken again by its holder", rank, held.held[i].rank);
            ++held.held[i].depth;
            return;
        }
    }
    if (held.count > 0 && held.held[held.count - 1].rank->rank >= rank.rank) {
        Abort("lock order broken", rank, held.held[held.count - 1].rank);
    }
    if (held.count == held.held.size()) Abort("too many locks held at once", rank, nullptr);
    held.held[held.count++] = Held{&rank, lock, 1};
}

void NoteLockReleased(const void* lock) {
    HeldLocks& held = t_held;
    for (size_t i = held.count; i > 0; --i) {
        Held& entry = held.held[i - 1];
        if (entry.lock != lock) continue;
        if (--entry.depth > 0) return;
        for (size_t j = i; j < held.count; ++j) held.held[j - 1] = held.held[j];
        --held.count;
        return;
    }
}

}  // namespace velmaro

#endif

// Short jump stubs copied over exception-vector slots by the test-only
// vectors, and the old words put back after. Written through the cached
// kernel window, then pushed out of the data cache and dropped from the
// instruction cache, so the next fetch sees them whether it goes through
// the cache or not.
#pragma once

#include <ulvek/types.h>

namespace vector_slot {

inline void sync(u32 addr, u32 len) {
    for (u32 a = addr & ~15u; a < addr + len; a += 16)
        __asm__ __volatile__(
            "	.set	push\n"
            "	.set	noreorder\n"
            "	cache	0x15, 0(%0)\n"
            "	cache	0x10, 0(%0)\n"
            "	.set	pop\n" ::"r"(a)
            : "memory");
    __asm__ __volatile__("sync" ::: "memory");
}

// The words of a stub between its start and end labels.
inline u32 words(const u32* start, const u32* end) { return static_cast<u32>(end - start); }

// Puts stub[0, n) at slot, keeping what was there in saved[0, n).
inline void install(u32 slot, const u32* stub, u32 n, u32* saved) {
    auto* v = reinterpret_cast<volatile u32*>(slot);
    for (u32 w = 0; w < n; w++) {
        saved[w] = v[w];
        v[w] = stub[w];
    }
    sync(slot, 4 * n);
}

inline void restore(u32 slot, const u32* saved, u32 n) {
    auto* v = reinterpret_cast<volatile u32*>(slot);
    for (u32 w = 0; w < n; w++) v[w] = saved[w];
    sync(slot, 4 * n);
}

}  // namespace vector_slot

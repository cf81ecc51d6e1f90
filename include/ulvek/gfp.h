// Allocation flags: the one word every caller of the page and slab
// allocators passes, saying where the memory may come from and how hard the
// allocator may try.
#pragma once

#include <ulvek/types.h>

constexpr gfp_t gfp_zone_dma = 0x1;        // no DMA zone exists: ignored by the zone choice
constexpr gfp_t gfp_zone_high = 0x2;       // with gfp_movable: the Movable zone is usable
constexpr gfp_t gfp_zone_dma32 = 0x4;      // ignored by the zone choice
constexpr gfp_t gfp_movable = 0x8;         // page-block class Movable
constexpr gfp_t gfp_may_sleep = 0x10;      // direct reclaim allowed
constexpr gfp_t gfp_high = 0x20;           // may use half of the min watermark
constexpr gfp_t gfp_may_io = 0x40;
constexpr gfp_t gfp_may_fs = 0x80;
constexpr gfp_t gfp_cold = 0x100;          // cold end of the per-CPU list
constexpr gfp_t gfp_no_warn = 0x200;
constexpr gfp_t gfp_repeat = 0x400;
constexpr gfp_t gfp_no_fail = 0x800;
constexpr gfp_t gfp_no_retry = 0x1000;
constexpr gfp_t gfp_use_reserves = 0x2000;  // may ignore watermarks entirely
constexpr gfp_t gfp_compound = 0x4000;
constexpr gfp_t gfp_zero = 0x8000;
constexpr gfp_t gfp_no_reserves = 0x10000;
constexpr gfp_t gfp_hardwall = 0x20000;
constexpr gfp_t gfp_this_node = 0x40000;
constexpr gfp_t gfp_reclaimable = 0x80000;
constexpr gfp_t gfp_no_kswapd = 0x400000;
constexpr gfp_t gfp_write = 0x1000000;
constexpr gfp_t gfp_all_bits = 0x1FFFFFF;
constexpr gfp_t gfp_zone_mask = 0xF;
// What reclaim and placement may see of a caller's flags.
constexpr gfp_t gfp_reclaim_mask = 0x13ef0;

constexpr gfp_t gfp_kernel = gfp_may_sleep | gfp_may_io | gfp_may_fs;
constexpr gfp_t gfp_atomic = gfp_high;
constexpr gfp_t gfp_nofs = gfp_may_sleep | gfp_may_io;
constexpr gfp_t gfp_noio = gfp_may_sleep;
constexpr gfp_t gfp_highuser_movable = gfp_kernel | gfp_hardwall | gfp_zone_high | gfp_movable;

// The names the rest of the kernel already uses.
#define __GFP_WAIT gfp_may_sleep
#define __GFP_HIGH gfp_high
#define __GFP_IO gfp_may_io
#define __GFP_FS gfp_may_fs
#define __GFP_NOWARN gfp_no_warn
#define __GFP_NORETRY gfp_no_retry
#define __GFP_NOFAIL gfp_no_fail
#define __GFP_ZERO gfp_zero
#define __GFP_COMP gfp_compound

#define GFP_ATOMIC gfp_atomic
#define GFP_NOIO gfp_noio
#define GFP_NOFS gfp_nofs
#define GFP_KERNEL gfp_kernel

extern "C" {
// ANDed into every page allocation; start-up widens it once the scheduler
// can block, suspend narrows it.
extern gfp_t gfp_allowed_mask;
}

// Before the scheduler can block: everything but sleeping, I/O and FS.
constexpr gfp_t gfp_boot_mask = gfp_all_bits & ~(gfp_may_sleep | gfp_may_io | gfp_may_fs);

// Whether an allocation with these flags, by the current task, may dip
// into the emergency reserves (a task freeing memory, or gfp_use_reserves).
bool gfp_pfmemalloc_allowed(gfp_t gfp);

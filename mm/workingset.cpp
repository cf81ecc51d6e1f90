// Working-set detection: a page-cache page evicted from the file LRU leaves
// a shadow entry holding its zone's eviction clock; when it is read back,
// the distance on that clock since the eviction says whether it would
// still have been in memory had the active list been that much smaller,
// and so whether it goes straight to the active list.
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

namespace {

// Shadow entry: bit 1 marks it exceptional, bit 2 is the zone index, bits
// 3-31 the zone's eviction clock (29 bits, wrapping).
constexpr unsigned SHADOW_ZONE_SHIFT = 2;
constexpr unsigned SHADOW_CLOCK_SHIFT = 3;
constexpr unsigned long SHADOW_CLOCK_MASK = (1UL << (32 - SHADOW_CLOCK_SHIFT)) - 1;

zone* shadow_zone(unsigned idx) { return &NODE_DATA(0)->node_zones[idx]; }

}  // namespace

void* workingset_eviction(address_space*, page* p) {
    zone* z = page_zone(p);
    unsigned long clock = static_cast<unsigned long>(atomic_add_return(1, &z->eviction_clock));
    return reinterpret_cast<void*>((((clock << 1) | zone_idx(z)) << SHADOW_ZONE_SHIFT) | 2);
}

bool workingset_refault(void* shadow) {
    unsigned long e = reinterpret_cast<unsigned long>(shadow);
    zone* z = shadow_zone((e >> SHADOW_ZONE_SHIFT) & 1);
    unsigned long eviction = e >> SHADOW_CLOCK_SHIFT;
    unsigned long now = static_cast<unsigned long>(atomic_read(&z->eviction_clock));
    // Masking absorbs the clock's wrap-around.
    unsigned long distance = (now - eviction) & SHADOW_CLOCK_MASK;
    inc_zone_state(z, WORKINGSET_REFAULT);
    if (distance <= static_cast<unsigned long>(zone_page_state(z, NR_ACTIVE_FILE))) {
        inc_zone_state(z, WORKINGSET_ACTIVATE);
        return true;
    }
    return false;
}

void workingset_activation(page* p) { atomic_inc(&page_zone(p)->eviction_clock); }

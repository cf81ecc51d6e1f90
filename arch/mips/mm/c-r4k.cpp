// R4000-style primary caches: the geometry probe.
//
// The geometry goes into the boot CPU's description (the second thread
// shares the core's caches); the maintenance routines built on it arrive
// with the cache-maintenance code.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>

namespace {

// One primary cache from its Config1 fields: line size, sets and ways.
void probe_one(cache_geometry& c, u32 l, u32 s, u32 a, const char* invalid) {
    if (l == 7) panic("%s", invalid);
    if (l == 0) {
        c = {};
        c.flags = MIPS_CACHE_NOT_PRESENT;
        return;
    }
    c.linesz = static_cast<u8>(2u << l);
    c.sets = static_cast<u16>(32u << ((s + 1) & 7));
    c.ways = static_cast<u8>(a + 1);
    u32 size = static_cast<u32>(c.sets) * c.ways * c.linesz;
    c.waysize = size / c.ways;
    c.waybit = static_cast<u8>(__builtin_ctz(c.waysize));
}

u32 cache_size(const cache_geometry& c) { return c.waysize * c.ways; }

const char* ways_text(unsigned ways) {
    static constexpr const char* text[] = {"direct mapped", "2-way", "3-way", "4-way",
                                           "5-way",         "6-way", "7-way", "8-way"};
    return ways >= 1 && ways <= 8 ? text[ways - 1] : "fully associative";
}

}  // namespace

extern "C" void __init r4k_cache_init() {
    u32 config = read_c0_config();
    if (!(config & (1u << 31))) panic("Don't know how to probe P-caches on this cpu.");
    u32 config1 = read_c0_config1();
    mips_cpu_info& c = boot_cpu_data();

    probe_one(c.icache, (config1 >> 19) & 7, (config1 >> 22) & 7, (config1 >> 16) & 7,
              "Invalid icache line size");
    if (config & (1u << 3)) c.icache.flags |= MIPS_CACHE_VTAG;
    probe_one(c.dcache, (config1 >> 10) & 7, (config1 >> 13) & 7, (config1 >> 7) & 7,
              "Invalid dcache line size");
    c.dcache.flags &= MIPS_CACHE_NOT_PRESENT;
    c.options |= CPU_OPT_PREFETCH;
    if (c.dcache.waysize > 4096) c.dcache.flags |= MIPS_CACHE_ALIASES;

    printk("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n",
           static_cast<long>(cache_size(c.icache) / 1024),
           (c.icache.flags & MIPS_CACHE_VTAG) ? "VIVT" : "VIPT", ways_text(c.icache.ways),
           c.icache.linesz);
    printk("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n",
           static_cast<long>(cache_size(c.dcache) / 1024), ways_text(c.dcache.ways),
           (c.dcache.flags & MIPS_CACHE_PINDEX) ? "PIPT" : "VIPT",
           (c.dcache.flags & MIPS_CACHE_ALIASES) ? "cache aliases" : "no aliases", c.dcache.linesz);

    if ((c.isa_levels & 0x3f0) && !(c.scache.flags & MIPS_CACHE_NOT_PRESENT))
        panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
}

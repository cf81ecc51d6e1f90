// The boot CPU's description as the probe filled it.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/segment.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

KTEST_SUITE(cpu_description) {
    const mips_cpu_info& c = cpu_data[0];
    u32 config1 = read_c0_config1();

    KT_EXPECT_EQ(t, c.prid, read_c0_prid());
    KT_EXPECT_EQ(t, c.cpu_model, static_cast<u32>(CPU_BMIPS4380));
    KT_ASSERT(t, __cpu_name[0] != nullptr);
    KT_EXPECT_STREQ(t, __cpu_name[0], "Broadcom BMIPS4380");
    KT_ASSERT(t, __elf_platform != nullptr);
    KT_EXPECT_STREQ(t, __elf_platform, "bmips4380");
    KT_EXPECT_EQ(t, c.isa_levels, MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_II);

    // The MIPS32 base set, a TLB, prefetch (from the cache probe) and what
    // Config1 announces; nothing of the later releases.
    u64 want = CPU_OPT_4KEX | CPU_OPT_4K_CACHE | CPU_OPT_COUNTER | CPU_OPT_DIVEC |
               CPU_OPT_MCHECK | CPU_OPT_LLSC | CPU_OPT_TLB | CPU_OPT_PREFETCH;
    if (config1 & (1u << 3)) want |= CPU_OPT_WATCH;
    if (config1 & (1u << 1)) want |= CPU_OPT_EJTAG;
    if (config1 & 1u) want |= CPU_OPT_FPU | CPU_OPT_32FPR;
    KT_EXPECT_EQ(t, c.options, want);
    KT_EXPECT_EQ(t, c.ase_flags, (config1 & (1u << 2)) ? MIPS_ASE_MIPS16 : 0u);

    KT_EXPECT_EQ(t, c.tlb_entries, static_cast<s32>((config1 >> 25) & 0x3f) + 1);
    KT_EXPECT_EQ(t, c.vtlb_entries, c.tlb_entries);
    KT_EXPECT_EQ(t, c.ftlb_sets, 0);
    KT_EXPECT_EQ(t, c.shadow_sets, 1);
    KT_EXPECT_EQ(t, c.writecombine_attr, 0x200u);
    KT_EXPECT_EQ(t, c.fpu_impl_rev, 0u);
    KT_EXPECT(t, c.scache.flags & MIPS_CACHE_NOT_PRESENT);

    // Primary caches from Config1: line 2 << L, sets 32 << ((S + 1) & 7), A + 1 ways.
    auto check_cache = [&](const cache_geometry& g, unsigned shift) {
        u32 l = (config1 >> (shift + 3)) & 7, s = (config1 >> (shift + 6)) & 7, a = (config1 >> shift) & 7;
        KT_EXPECT_EQ(t, g.linesz, static_cast<u8>(2u << l));
        KT_EXPECT_EQ(t, g.sets, static_cast<u16>(32u << ((s + 1) & 7)));
        KT_EXPECT_EQ(t, g.ways, static_cast<u8>(a + 1));
        KT_EXPECT_EQ(t, g.waysize, static_cast<u32>(g.sets) * g.linesz);
        KT_EXPECT_EQ(t, 1u << g.waybit, g.waysize);
    };
    check_cache(c.icache, 16);
    check_cache(c.dcache, 7);
    KT_EXPECT_EQ(t, !!(c.dcache.flags & MIPS_CACHE_ALIASES), c.dcache.waysize > 4096);
}

// One line of the "segments" file per configuration: access mode, then the
// physical base and cache attribute of unmapped modes, then the EU bit.
KTEST_SUITE(segment_config) {
    struct {
        unsigned cfg;
        const char* text;
    } const cases[] = {
        {0x0000, "UK            000         0       0\n"},
        {0x0010, "MK            UND         U       0\n"},
        {0xfe28, "MSK           UND         U       1\n"},
        {0x0030, "MUSK          UND         U       0\n"},
        {0xfe43, "MUSUK         07f         3       0\n"},
        {0x0052, "USK           000         2       0\n"},
        {0x0065, "RSRVD         000         5       0\n"},
        {0x027a, "UUSK          001         2       1\n"},
    };
    char buf[SEGMENT_CONFIG_BUF];
    for (const auto& c : cases) {
        build_segment_config(buf, c.cfg);
        KT_EXPECT_STREQ(t, buf, c.text);
    }
}

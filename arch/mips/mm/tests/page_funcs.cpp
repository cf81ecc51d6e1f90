// The generated clear_page and copy_page: their shape for this CPU, and
// what they do at every cache colour, with guard pages on both sides.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "../page-funcs.h"

namespace {

// The pages follow one another in memory, so eight in a row show each of eight colours once,
// whatever colour the first one has.
constexpr unsigned COLOURS = 8;
// A guard page, eight pages of every colour, a guard page.
alignas(PAGE_SIZE) u8 area[(COLOURS + 2) * PAGE_SIZE];
alignas(PAGE_SIZE) u8 source[PAGE_SIZE];

u8* page(unsigned i) { return area + (i + 1) * PAGE_SIZE; }

// The term i * 7 repeats every 256 bytes, so i >> 8 is added to make the blocks differ: p[0] is
// seed, while p[256] is seed + 1792 + 1, which as a byte is seed + 1. A copy taken from the wrong
// block of the page therefore shows.
void fill(u8* p, unsigned long n, u32 seed) {
    for (unsigned long i = 0; i < n; i++) p[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
}

bool all(const u8* p, unsigned long n, u8 v) {
    for (unsigned long i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}

// The mask keeps a negative offset out of the hint and base fields. word_pref(30, 64, A0) gives
// 0xcc9e0040.
constexpr u32 word_pref(u32 hint, s32 off, u32 base) { return 0xcc000000 | base << 21 | hint << 16 | (off & 0xffff); }
// The immediate is not masked, so it must fit in 16 bits.
constexpr u32 word_ori(u32 rt, u32 rs, u32 imm) { return 0x34000000 | rs << 21 | rt << 16 | imm; }
constexpr u32 A0 = 4, A1 = 5, A2 = 6;
constexpr u32 JR_RA = 0x03e00008;

}  // namespace

// Loops of 42 and 118 instructions with the prefetch distances of a 64-byte
// line: stores two lines ahead, loads four.
KTEST_SUITE(page_funcs_shape) {
    KT_ASSERT(t, boot_cpu_data().options & CPU_OPT_PREFETCH);
    static u32 buf[400];
    u32* end = page_funcs_emit_clear(buf, buf + 400);
    KT_EXPECT_EQ(t, end - buf, 43);
    // A page address has its low 12 bits clear, so the OR acts as an addition: A2 becomes page +
    // 0xf80, 128 bytes short of the page's end.
    KT_EXPECT_EQ(t, buf[0], word_ori(A2, A0, 0xf80));
    KT_EXPECT_EQ(t, buf[1], word_pref(30, 0, A0));
    KT_EXPECT_EQ(t, buf[2], word_pref(30, 64, A0));
    KT_EXPECT_EQ(t, buf[3], word_pref(30, 128, A0));
    // The jump is the last word but one because MIPS still executes the word after it, in the
    // delay slot.
    KT_EXPECT_EQ(t, end[-2], JR_RA);
    // The generated routine is what start-up installed.
    KT_EXPECT(t, memcmp(buf, __clear_page_start, (end - buf) * 4) == 0);

    end = page_funcs_emit_copy(buf, buf + 400);
    KT_EXPECT_EQ(t, end - buf, 119);
    KT_EXPECT_EQ(t, buf[0], word_ori(A2, A0, 0xf00));
    // A loop that prefetches 256 bytes ahead on loads and 128 on stores would miss the first
    // lines, so these are fetched before it.
    const u32 priming[] = {word_pref(4, 0, A1), word_pref(4, 64, A1), word_pref(4, 128, A1),
                           word_pref(4, 192, A1), word_pref(30, 0, A0), word_pref(30, 64, A0),
                           word_pref(4, 256, A1)};
    for (unsigned i = 0; i < sizeof(priming) / 4; i++) KT_EXPECT_EQ(t, buf[1 + i], priming[i]);
    KT_EXPECT_EQ(t, buf[12], word_pref(30, 128, A0));
    KT_EXPECT(t, memcmp(buf, __copy_page_start, (end - buf) * 4) == 0);
    KT_EXPECT_EQ(t, page_params.pref_bias_copy_load, 256u);
    KT_EXPECT_EQ(t, page_params.pref_bias_copy_store, 128u);
}

// The parameters for each kind of processor the generators know.
KTEST_SUITE(page_funcs_parameters) {
    // The first three fields are written into the CPU record; the rest are the results expected.
    // In each row a half loop is the larger of half the line and four words: a 32-byte line with
    // 8-byte words gives 32 for clearing, but 16 for copying, whose word stays 4.
    struct row {
        u64 options;
        u32 isa;
        u8 linesz;
        u32 word, line, half_clear, half_copy, bias_clear, dst_hint;
    };
    static constexpr row rows[] = {
        {CPU_OPT_PREFETCH, MIPS_CPU_ISA_M32R1, 16, 4, 64, 32, 32, 128, 30},
        {CPU_OPT_PREFETCH, MIPS_CPU_ISA_M32R6, 16, 4, 64, 32, 32, 128, 5},
        {CPU_OPT_PREFETCH, MIPS_CPU_ISA_M64R1, 16, 8, 64, 32, 32, 128, 30},
        {0x1000, MIPS_CPU_ISA_M32R1, 32, 4, 0, 16, 16, 0, 0},
        {0x1000, MIPS_CPU_ISA_M64R1, 32, 8, 0, 32, 16, 0, 0},
        {0x800, MIPS_CPU_ISA_M32R1, 16, 4, 64, 32, 32, 0, 0},
        {0, MIPS_CPU_ISA_M32R1, 16, 4, 16, 16, 16, 0, 0},
        {0, MIPS_CPU_ISA_M32R1, 128, 4, 128, 64, 64, 0, 0},
        {0, MIPS_CPU_ISA_M64R1, 32, 8, 32, 32, 16, 0, 0},
    };
    mips_cpu_info& c = boot_cpu_data();
    const mips_cpu_info saved = c;
    const u64 kinds = CPU_OPT_PREFETCH | 0x1000 | 0x800;
    for (const row& r : rows) {
        c.options = (saved.options & ~kinds) | r.options;
        c.isa_levels = r.isa;
        c.dcache.linesz = r.linesz;
        set_prefetch_parameters();
        const page_func_params& k = page_params;
        // The results are joined with &=, which does not short-circuit, so a failed check does not
        // skip the later ones.
        bool ok = KT_EXPECT_EQ(t, k.clear_word_size, r.word);
        ok &= KT_EXPECT_EQ(t, k.copy_word_size, 4u);
        ok &= KT_EXPECT_EQ(t, k.cache_line_size, r.line);
        ok &= KT_EXPECT_EQ(t, k.half_clear_loop_size, r.half_clear);
        ok &= KT_EXPECT_EQ(t, k.half_copy_loop_size, r.half_copy);
        ok &= KT_EXPECT_EQ(t, k.pref_bias_clear_store, r.bias_clear);
        ok &= KT_EXPECT_EQ(t, k.pref_dst_mode, r.dst_hint);
        if (!ok) printk("ktest: page_funcs_parameters: options %llx isa %x line %u\n", r.options, r.isa, r.linesz);
    }
    // The record goes back first, since the parameters are worked out from it; otherwise the last
    // row's values would stay in force.
    c = saved;
    set_prefetch_parameters();
}

// Every colour: the whole page and nothing beside it.
KTEST_SUITE(page_funcs_every_colour) {
    for (unsigned c = 0; c < COLOURS; c++) {
        memset(area, 0x5a, sizeof(area));
        fill(page(c), PAGE_SIZE, c);
        clear_page(page(c));
        KT_EXPECT(t, all(page(c), PAGE_SIZE, 0));
        // With c = 2 this covers three pages before the cleared one and the next check six after
        // it, ten in all with the page itself.
        KT_EXPECT(t, all(area, (c + 1) * PAGE_SIZE, 0x5a));
        KT_EXPECT(t, all(page(c) + PAGE_SIZE, (COLOURS - c) * PAGE_SIZE, 0x5a));
    }
    for (unsigned c = 0; c < COLOURS; c++) {
        unsigned from = (c + 3) % COLOURS;  // a different colour for the source
        memset(area, 0x5a, sizeof(area));
        fill(page(from), PAGE_SIZE, 100 + c);
        // The separate copy also reveals a copy_page that alters its own source.
        memcpy(source, page(from), PAGE_SIZE);
        copy_page(page(c), page(from));
        KT_EXPECT(t, memcmp(page(c), source, PAGE_SIZE) == 0);
        KT_EXPECT(t, memcmp(page(from), source, PAGE_SIZE) == 0);
        // The source may lie on either side of the target: c = 6 takes page 1, so lo is 1 and hi
        // is 6.
        unsigned lo = c < from ? c : from, hi = c < from ? from : c;
        KT_EXPECT(t, all(area, (lo + 1) * PAGE_SIZE, 0x5a));
        KT_EXPECT(t, all(page(hi) + PAGE_SIZE, (COLOURS - hi) * PAGE_SIZE, 0x5a));
    }
}

// Figures: instructions per 4 KiB (CP0 Count runs at half the instruction
// rate).
KTEST_SUITE(page_funcs_figures) {
    // Unsigned differences stay right if the counter wraps once between two reads.
    u32 c0 = read_c0_count();
    clear_page(page(0));
    u32 c1 = read_c0_count();
    copy_page(page(1), page(0));
    u32 c2 = read_c0_count();
    printk("figure: clear_page %u instructions per 4 KiB, copy_page %u\n", 2 * (c1 - c0), 2 * (c2 - c1));
    KT_EXPECT(t, c1 - c0 > 0);
}

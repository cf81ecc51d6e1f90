// clear_page and copy_page, generated at start-up for the cache line and
// prefetch support found: loops of one cache line per iteration with the
// pointer update in the middle, prefetches running ahead, and the last
// lines handled by loops without prefetch so nothing beyond the page is
// touched.
#include "page-funcs.h"

#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/uasm.h>
#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

constinit page_func_params page_params = {};

namespace {

constexpr u32 CPU_OPT_CDEX_S = 0x1000;  // create-dirty-exclusive, secondary cache
constexpr u32 CPU_OPT_CDEX_P = 0x800;   // create-dirty-exclusive, primary cache
constexpr u32 ISA_64BIT = 0x2ce;
constexpr u32 PREF_LOAD_STREAMED = 4;
constexpr u32 PREF_STORE_STREAMED = 5;
constexpr u32 PREF_PREPARE_FOR_STORE = 30;

enum label_id { label_invalid = 0, label_clear_pref, label_clear_nopref, label_copy_pref_both,
                label_copy_pref_store, label_copy_nopref };

constinit uasm_label labels[5 + 1] = {};
constinit uasm_reloc relocs[5 + 1] = {};
constinit bool clear_run_once = false, copy_run_once = false;

u32 clamp(u32 v, u32 lo, u32 hi) { return v < lo ? lo : v > hi ? hi : v; }

constexpr unsigned A0 = UASM_a0, A1 = UASM_a1, A2 = UASM_a2;
constexpr unsigned T[4] = {UASM_t0, UASM_t1, UASM_t2, UASM_t3};

bool line_start(s32 off, u32 line) { return line && (static_cast<u32>(off) & (line - 1)) == 0; }

// a2 = a0 + n, with an ORI when a0 is page-aligned and n fits below the page.
void set_loop_end(u32** p, u32 n, bool aligned) {
    if (aligned) uasm_i_ori(p, A2, A0, static_cast<s32>(n));
    else uasm_i_addiu(p, A2, A0, static_cast<s32>(n));
}

// One loop iteration of the clear: stores of zero over 2 x half bytes.
void clear_body(u32** p, uasm_reloc** r, int lid, bool prefetch) {
    const page_func_params& k = page_params;
    const s32 half = static_cast<s32>(k.half_clear_loop_size), ws = static_cast<s32>(k.clear_word_size);
    for (s32 off = 0; off < half; off += ws) {
        if (prefetch && line_start(off, k.cache_line_size))
            uasm_i_pref(p, k.pref_dst_mode, off + static_cast<s32>(k.pref_bias_clear_store), A0);
        uasm_i_sw(p, UASM_zero, off, A0);
    }
    uasm_i_addiu(p, A0, A0, 2 * half);
    for (s32 off = -half; off < 0; off += ws) {
        if (prefetch && line_start(off, k.cache_line_size))
            uasm_i_pref(p, k.pref_dst_mode, off + static_cast<s32>(k.pref_bias_clear_store), A0);
        if (off + ws == 0) uasm_il_bne(p, r, A0, A2, lid);
        uasm_i_sw(p, UASM_zero, off, A0);
    }
}

// One loop iteration of the copy: four words at a time over 2 x half bytes.
void copy_body(u32** p, uasm_reloc** r, int lid, bool load_pref, bool store_pref) {
    const page_func_params& k = page_params;
    const s32 half = static_cast<s32>(k.half_copy_loop_size), ws = static_cast<s32>(k.copy_word_size);
    auto group = [&](s32 off, bool last) {
        if (load_pref && line_start(off, k.cache_line_size))
            uasm_i_pref(p, k.pref_src_mode, off + static_cast<s32>(k.pref_bias_copy_load), A1);
        for (int i = 0; i < 4; i++) uasm_i_lw(p, T[i], off + i * ws, A1);
        if (store_pref && line_start(off, k.cache_line_size))
            uasm_i_pref(p, k.pref_dst_mode, off + static_cast<s32>(k.pref_bias_copy_store), A0);
        for (int i = 0; i < 4; i++) {
            if (last && i == 3) uasm_il_bne(p, r, A0, A2, lid);
            uasm_i_sw(p, T[i], off + i * ws, A0);
        }
    };
    for (s32 off = 0; off < half; off += 4 * ws) group(off, false);
    uasm_i_addiu(p, A1, A1, 2 * half);
    uasm_i_addiu(p, A0, A0, 2 * half);
    for (s32 off = -half; off < 0; off += 4 * ws) group(off, off + 4 * ws == 0);
}

void finish(u32** p, u32* start, u32* end) {
    uasm_i_jr(p, UASM_ra);
    uasm_i_nop(p);
    BUG_ON(*p > end);
    uasm_resolve_relocs(relocs, labels);
    (void)start;
}

}  // namespace

void set_prefetch_parameters() {
    page_func_params& k = page_params;
    k = {};
    const mips_cpu_info& c = boot_cpu_data();
    const bool wide = c.isa_levels & ISA_64BIT;
    k.clear_word_size = wide ? 8 : 4;
    k.copy_word_size = 4;
    const u32 min_clear = wide ? 32 : 16, max_clear = wide ? 128 : 64;
    if (c.options & CPU_OPT_PREFETCH) {
        k.cache_line_size = 64;
        k.pref_bias_clear_store = 128;
        k.pref_bias_copy_load = 256;
        k.pref_bias_copy_store = 128;
        k.pref_src_mode = PREF_LOAD_STREAMED;
        // Release 6 dropped prepare-for-store.
        k.pref_dst_mode = (c.isa_levels & MIPS_CPU_ISA_R6) ? PREF_STORE_STREAMED : PREF_PREPARE_FOR_STORE;
        k.half_copy_loop_size = 32;
        k.half_clear_loop_size = clamp(32, min_clear, max_clear);
    } else if (c.options & CPU_OPT_CDEX_S) {
        k.cache_line_size = 0;
        k.half_copy_loop_size = 16;
        k.half_clear_loop_size = min_clear;
    } else if (c.options & CPU_OPT_CDEX_P) {
        k.cache_line_size = 64;
        k.half_copy_loop_size = 32;
        k.half_clear_loop_size = clamp(32, min_clear, max_clear);
    } else {
        k.cache_line_size = c.dcache.linesz;
        k.half_copy_loop_size = clamp(k.cache_line_size / 2, 16, 64);
        k.half_clear_loop_size = clamp(k.cache_line_size / 2, min_clear, max_clear);
    }
}

u32* page_funcs_emit_clear(u32* buf, u32* end) {
    set_prefetch_parameters();
    const page_func_params& k = page_params;
    const u32 bias = k.pref_bias_clear_store, line = k.cache_line_size;
    BUG_ON(bias % (2 * k.clear_word_size) || bias > PAGE_SIZE);
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
    u32* p = buf;
    uasm_label* l = labels;
    uasm_reloc* r = relocs;
    set_loop_end(&p, PAGE_SIZE - bias, true);
    if (bias && line)
        for (u32 n = bias / line < 8 ? bias / line : 8; n >= 1; n--)
            uasm_i_pref(&p, k.pref_dst_mode, static_cast<s32>(bias - n * line), A0);
    uasm_build_label(&l, p, label_clear_pref);
    clear_body(&p, &r, label_clear_pref, bias != 0);
    if (bias) {
        uasm_i_addiu(&p, A2, A0, static_cast<s32>(bias));
        uasm_build_label(&l, p, label_clear_nopref);
        clear_body(&p, &r, label_clear_nopref, false);
    }
    finish(&p, buf, end);
    return p;
}

u32* page_funcs_emit_copy(u32* buf, u32* end) {
    set_prefetch_parameters();
    const page_func_params& k = page_params;
    const u32 load = k.pref_bias_copy_load, store = k.pref_bias_copy_store, line = k.cache_line_size;
    BUG_ON(load % (2 * k.copy_word_size) || load > PAGE_SIZE || store > load);
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
    u32* p = buf;
    uasm_label* l = labels;
    uasm_reloc* r = relocs;
    set_loop_end(&p, PAGE_SIZE - load, true);
    if (line) {
        for (u32 n = load / line < 8 ? load / line : 8; n >= 1; n--)
            uasm_i_pref(&p, k.pref_src_mode, static_cast<s32>(load - n * line), A1);
        for (u32 n = store / line < 8 ? store / line : 8; n >= 1; n--)
            uasm_i_pref(&p, k.pref_dst_mode, static_cast<s32>(store - n * line), A0);
    }
    uasm_build_label(&l, p, label_copy_pref_both);
    copy_body(&p, &r, label_copy_pref_both, load != 0, store != 0);
    if (load > store) {
        uasm_i_addiu(&p, A2, A0, static_cast<s32>(load - store));
        uasm_build_label(&l, p, label_copy_pref_store);
        copy_body(&p, &r, label_copy_pref_store, false, store != 0);
    }
    if (store) {
        uasm_i_addiu(&p, A2, A0, static_cast<s32>(store));
        uasm_build_label(&l, p, label_copy_nopref);
        copy_body(&p, &r, label_copy_nopref, false, false);
    }
    finish(&p, buf, end);
    return p;
}

void build_clear_page() {
    if (__atomic_exchange_n(&clear_run_once, true, __ATOMIC_SEQ_CST)) return;
    page_funcs_emit_clear(__clear_page_start, __clear_page_end);
}

void build_copy_page() {
    if (__atomic_exchange_n(&copy_run_once, true, __ATOMIC_SEQ_CST)) return;
    page_funcs_emit_copy(__copy_page_start, __copy_page_end);
}

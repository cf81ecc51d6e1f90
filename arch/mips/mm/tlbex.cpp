// The TLB refill handler and the fast TLB-load, TLB-store and TLB-modified
// handlers, generated at start-up for the CPU found: here a CPU without
// KScratch registers, page-table walker or read/execute inhibit, with two
// possible CPUs told apart by the PTEBase field of Context (CPU << 25).
#include "tlbex.h"

#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbmisc.h>
#include <asm/uasm.h>
#include <ulvek/cpumask.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

// Every CPU walks the kernel's directory until its first address-space
// switch.
constinit pgd_t* pgd_current[NR_CPUS] = {swapper_pg_dir, swapper_pg_dir};
// Per CPU 64 bytes: words 0 and 1 keep at and v0 while a fast handler runs.
alignas(64) constinit u32 handler_reg_save[NR_CPUS * 16] = {};
constinit unsigned tlbex_refill_words = 0;

namespace {

constexpr unsigned REFILL_MAX_WORDS = 64;  // the refill vector's 256 bytes
constexpr unsigned HANDLER_REG_SAVE_SHIFT = 6;
constexpr unsigned EHB_SHIFT = 3;  // sll $0, $0, 3: a hazard barrier, a no-op before release 2
constexpr unsigned CONTEXT_CPU_SHIFT = 25;      // PTEBase holds CPU << 25
constexpr unsigned CONTEXT_CPU_WORD_SHIFT = 23; // Context >> 23 = CPU x 4

enum label_id {
    label_invalid = 0,
    label_reload,
    label_slow,
    label_exit,
    label_kernel_refill,
    label_kernel_lock,
    label_kernel_done
};

constinit u32 tlb_handler[128] = {};
constinit u32 final_handler[REFILL_MAX_WORDS] = {};
constinit uasm_label labels[128] = {};
constinit uasm_reloc relocs[128] = {};
constinit bool run_once = false;
constinit bool dump_handlers = false;

s32 addr_of(const void* p) { return static_cast<s32>(reinterpret_cast<u32>(p)); }

void clear_tables() {
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
}

// Leaves in y the address of the directory entry of BadVAddr; x is
// clobbered.
void build_get_pgde32(u32** p, unsigned x, unsigned y) {
    uasm_i_mfc0(p, y, C0_CONTEXT, 0);
    UASM_i_LA_mostly(p, x, addr_of(pgd_current));
    uasm_i_srl(p, y, y, CONTEXT_CPU_WORD_SHIFT);
    uasm_i_addu(p, y, x, y);
    uasm_i_mfc0(p, x, C0_BADVADDR, 0);
    uasm_i_lw(p, y, uasm_rel_lo(addr_of(pgd_current)), y);
    uasm_i_srl(p, x, x, PGDIR_SHIFT);
    uasm_i_sll(p, x, x, 2);
    uasm_i_addu(p, y, y, x);
}

// EntryLo0/1 from the even and odd PTEs in even/odd.
void build_update_entries(u32** p, unsigned even, unsigned odd) {
    uasm_i_srl(p, even, even, PTE_TO_ENTRYLO_SHIFT);
    uasm_i_mtc0(p, even, C0_ENTRYLO0, 0);
    uasm_i_srl(p, odd, odd, PTE_TO_ENTRYLO_SHIFT);
    uasm_i_mtc0(p, odd, C0_ENTRYLO1, 0);
}

// The fast handlers' work registers after the head: w1 = k1 (the PTE),
// w2 = at (its address), w3 = v0; k0 keeps the save area.
constexpr unsigned W1 = UASM_k1, W2 = UASM_at, W3 = UASM_v0;

void build_restore_work_registers(u32** p) {
    uasm_i_lw(p, UASM_at, 0, UASM_k0);
    uasm_i_lw(p, UASM_v0, 4, UASM_k0);
}

void build_handler_head(u32** p, uasm_label** l, uasm_reloc** r) {
    uasm_i_mfc0(p, UASM_k0, C0_CONTEXT, 0);
    uasm_i_srl(p, UASM_k0, UASM_k0, CONTEXT_CPU_SHIFT);
    uasm_i_sll(p, UASM_k0, UASM_k0, HANDLER_REG_SAVE_SHIFT);
    UASM_i_LA(p, UASM_k1, addr_of(handler_reg_save));
    uasm_i_addu(p, UASM_k0, UASM_k0, UASM_k1);
    uasm_i_sw(p, UASM_at, 0, UASM_k0);
    uasm_i_sw(p, UASM_v0, 4, UASM_k0);
    build_get_pgde32(p, W1, W2);
    uasm_i_mfc0(p, W1, C0_BADVADDR, 0);
    uasm_i_lw(p, W2, 0, W2);
    uasm_i_srl(p, W1, W1, PAGE_SHIFT - 2);
    uasm_i_andi(p, W1, W1, (PTRS_PER_PTE - 1) << 2);
    uasm_i_addu(p, W2, W2, W1);
    uasm_build_label(l, *p, label_reload);
    uasm_i_ll(p, W1, 0, W2);
    uasm_i_tlbp(p);
    // The other thread processor's random write may have replaced the entry
    // that faulted since the exception: an indexed write after a missed
    // probe would land on entry 0, a wired one. Return and let the access
    // refill instead.
    uasm_i_sll(p, 0, 0, EHB_SHIFT);
    uasm_i_mfc0(p, W3, C0_INDEX, 0);
    uasm_il_bltz(p, r, W3, label_exit);
    uasm_i_nop(p);
}

// Stores the updated PTE; a lost store-conditional starts over from the
// load-linked.
void build_pte_update(u32** p, uasm_reloc** r) {
    uasm_i_sc(p, W1, 0, W2);
    uasm_il_beqz(p, r, W1, label_reload);
    uasm_i_nop(p);
}

void build_handler_tail(u32** p, uasm_label** l, uasm_reloc**, void (*slow)()) {
    uasm_i_ori(p, W2, W2, sizeof(pte_t));
    uasm_i_xori(p, W2, W2, sizeof(pte_t));
    uasm_i_lw(p, W1, 0, W2);
    uasm_i_lw(p, W2, sizeof(pte_t), W2);
    build_update_entries(p, W1, W2);
    uasm_i_tlbwi(p);
    uasm_build_label(l, *p, label_exit);
    build_restore_work_registers(p);
    uasm_i_eret(p);
    uasm_build_label(l, *p, label_slow);
    build_restore_work_registers(p);
    uasm_i_j(p, reinterpret_cast<u32>(slow));
    uasm_i_nop(p);
}

using handler_body = void (*)(u32** p, uasm_reloc** r);

u32* emit_fast_handler(u32* buf, handler_body check, void (*slow)()) {
    clear_tables();
    u32* p = buf;
    uasm_label* l = labels;
    uasm_reloc* r = relocs;
    build_handler_head(&p, &l, &r);
    check(&p, &r);
    build_pte_update(&p, &r);
    build_handler_tail(&p, &l, &r, slow);
    uasm_resolve_relocs(relocs, labels);
    return p;
}

void check_load(u32** p, uasm_reloc** r) {
    uasm_i_andi(p, W3, W1, _PAGE_PRESENT | _PAGE_READ);
    uasm_i_xori(p, W3, W3, _PAGE_PRESENT | _PAGE_READ);
    uasm_il_bnez(p, r, W3, label_slow);
    uasm_i_ori(p, W1, W1, _PAGE_ACCESSED | _PAGE_VALID);
}

void check_store(u32** p, uasm_reloc** r) {
    uasm_i_andi(p, W3, W1, _PAGE_PRESENT | _PAGE_WRITE);
    uasm_i_xori(p, W3, W3, _PAGE_PRESENT | _PAGE_WRITE);
    uasm_il_bnez(p, r, W3, label_slow);
    uasm_i_nop(p);
    uasm_i_ori(p, W1, W1, _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY);
}

void check_modify(u32** p, uasm_reloc** r) {
    uasm_i_andi(p, W3, W1, _PAGE_WRITE);
    uasm_il_beqz(p, r, W3, label_slow);
    uasm_i_ori(p, W1, W1, _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY);
}

void dump(const char* name, const u32* start, const u32* end) {
    if (!dump_handlers) return;
    printk(KERN_DEBUG "LEAF(%s)\n", name);
    for (const u32* w = start; w < end; w++) printk(KERN_DEBUG "\t.word\t0x%08x\n", *w);
    printk(KERN_DEBUG "END(%s)\n", name);
}

void install(const char* name, u32* (*emit)(u32*), u32* start, u32* end, const char* overflow) {
    memset(start, 0, (end - start) * sizeof(u32));
    u32* p = emit(start);
    if (p > end) panic("%s", overflow);
    dump(name, start, p);
}

}  // namespace

alignas(64) constinit u32 tlb_kernel_refill_lock = 0;

namespace {

// Kernel addresses on the shared TLB. Their entries are global, so both
// thread processors missing one pair at once would each write it, and two
// matching entries are a machine check. The refill of a kernel address is
// therefore serialised by a lock word (the lock holder runs a few dozen
// instructions with exceptions off) and probes first: an entry the other
// thread wrote meanwhile is left as it is. The pair comes from the kernel's
// own directory, which always has it, and is made global whatever the PTEs
// say, so that no non-global copy can sit beside a global one.
void build_kernel_refill(u32** p, uasm_label** l, uasm_reloc** r) {
    const s32 lock = addr_of(&tlb_kernel_refill_lock);
    uasm_build_label(l, *p, label_kernel_refill);
    UASM_i_LA_mostly(p, UASM_k1, lock);
    uasm_build_label(l, *p, label_kernel_lock);
    uasm_i_ll(p, UASM_k0, uasm_rel_lo(lock), UASM_k1);
    uasm_il_bnez(p, r, UASM_k0, label_kernel_lock);
    uasm_i_addiu(p, UASM_k0, 0, 1);
    uasm_i_sc(p, UASM_k0, uasm_rel_lo(lock), UASM_k1);
    uasm_il_beqz(p, r, UASM_k0, label_kernel_lock);
    uasm_i_nop(p);
    uasm_i_tlbp(p);
    uasm_i_sll(p, 0, 0, EHB_SHIFT);
    uasm_i_mfc0(p, UASM_k0, C0_INDEX, 0);
    uasm_il_bgez(p, r, UASM_k0, label_kernel_done);
    uasm_i_mfc0(p, UASM_k0, C0_BADVADDR, 0);
    uasm_i_srl(p, UASM_k0, UASM_k0, PGDIR_SHIFT);
    uasm_i_sll(p, UASM_k0, UASM_k0, 2);
    UASM_i_LA_mostly(p, UASM_k1, addr_of(swapper_pg_dir));
    uasm_i_addu(p, UASM_k1, UASM_k1, UASM_k0);
    uasm_i_lw(p, UASM_k1, uasm_rel_lo(addr_of(swapper_pg_dir)), UASM_k1);
    uasm_i_mfc0(p, UASM_k0, C0_CONTEXT, 0);
    uasm_i_srl(p, UASM_k0, UASM_k0, 1);
    uasm_i_andi(p, UASM_k0, UASM_k0, ((PTRS_PER_PTE - 1) << 2) & ~7u);
    uasm_i_addu(p, UASM_k1, UASM_k1, UASM_k0);
    uasm_i_lw(p, UASM_k0, 0, UASM_k1);
    uasm_i_lw(p, UASM_k1, sizeof(pte_t), UASM_k1);
    uasm_i_srl(p, UASM_k0, UASM_k0, PTE_TO_ENTRYLO_SHIFT);
    uasm_i_ori(p, UASM_k0, UASM_k0, ENTRYLO_G);
    uasm_i_mtc0(p, UASM_k0, C0_ENTRYLO0, 0);
    uasm_i_srl(p, UASM_k1, UASM_k1, PTE_TO_ENTRYLO_SHIFT);
    uasm_i_ori(p, UASM_k1, UASM_k1, ENTRYLO_G);
    uasm_i_mtc0(p, UASM_k1, C0_ENTRYLO1, 0);
    uasm_i_sll(p, 0, 0, EHB_SHIFT);
    uasm_i_tlbwr(p);
    uasm_build_label(l, *p, label_kernel_done);
    UASM_i_LA_mostly(p, UASM_k1, lock);
    uasm_i_sw(p, 0, uasm_rel_lo(lock), UASM_k1);
    uasm_i_eret(p);
}

}  // namespace

u32* tlbex_emit_refill(u32* buf) {
    clear_tables();
    u32* p = buf;
    uasm_label* l = labels;
    uasm_reloc* r = relocs;
    // User addresses go straight on (each CPU's entries carry its own
    // ASIDs, so they cannot collide); the delay slot starts their walk.
    uasm_i_mfc0(&p, UASM_k0, C0_BADVADDR, 0);
    uasm_il_bltz(&p, &r, UASM_k0, label_kernel_refill);
    build_get_pgde32(&p, UASM_k0, UASM_k1);
    uasm_i_mfc0(&p, UASM_k0, C0_CONTEXT, 0);
    uasm_i_lw(&p, UASM_k1, 0, UASM_k1);
    uasm_i_srl(&p, UASM_k0, UASM_k0, 1);
    uasm_i_andi(&p, UASM_k0, UASM_k0, ((PTRS_PER_PTE - 1) << 2) & ~7u);
    uasm_i_addu(&p, UASM_k1, UASM_k1, UASM_k0);
    uasm_i_lw(&p, UASM_k0, 0, UASM_k1);
    uasm_i_lw(&p, UASM_k1, sizeof(pte_t), UASM_k1);
    build_update_entries(&p, UASM_k0, UASM_k1);
    uasm_i_tlbwr(&p);
    uasm_i_eret(&p);
    build_kernel_refill(&p, &l, &r);
    uasm_resolve_relocs(relocs, labels);
    return p;
}

u32* tlbex_emit_setup_pgd(u32* buf) {
    clear_tables();
    u32* p = buf;
    uasm_i_mfc0(&p, UASM_a1, C0_CONTEXT, 0);
    uasm_i_srl(&p, UASM_a1, UASM_a1, CONTEXT_CPU_WORD_SHIFT);
    UASM_i_LA_mostly(&p, UASM_a2, addr_of(pgd_current));
    uasm_i_addu(&p, UASM_a2, UASM_a2, UASM_a1);
    uasm_i_sw(&p, UASM_a0, uasm_rel_lo(addr_of(pgd_current)), UASM_a2);
    uasm_i_jr(&p, UASM_ra);
    uasm_i_nop(&p);
    return p;
}

u32* tlbex_emit_load(u32* buf) { return emit_fast_handler(buf, check_load, tlb_do_page_fault_0); }
u32* tlbex_emit_store(u32* buf) { return emit_fast_handler(buf, check_store, tlb_do_page_fault_1); }
u32* tlbex_emit_modify(u32* buf) { return emit_fast_handler(buf, check_modify, tlb_do_page_fault_1); }

void build_tlb_refill_handler() {
    if (!run_once) {
        install("tlbmiss_handler_setup_pgd", tlbex_emit_setup_pgd, tlbmiss_handler_setup_pgd_start,
                tlbmiss_handler_setup_pgd_end, "tlbmiss_handler_setup_pgd space exceeded");
        install("handle_tlbl", tlbex_emit_load, handle_tlbl, handle_tlbl_end,
                "TLB load handler fastpath space exceeded");
        install("handle_tlbs", tlbex_emit_store, handle_tlbs, handle_tlbs_end,
                "TLB store handler fastpath space exceeded");
        install("handle_tlbm", tlbex_emit_modify, handle_tlbm, handle_tlbm_end,
                "TLB modify handler fastpath space exceeded");
        local_flush_icache_range(reinterpret_cast<unsigned long>(tlbmiss_handler_setup_pgd_start),
                                 reinterpret_cast<unsigned long>(handle_tlbl_end));
        run_once = true;
    }
    memset(tlb_handler, 0, sizeof(tlb_handler));
    memset(final_handler, 0, sizeof(final_handler));
    u32* p = tlbex_emit_refill(tlb_handler);
    if (p - tlb_handler > static_cast<long>(REFILL_MAX_WORDS)) panic("TLB refill handler space exceeded");
    uasm_copy_handler(relocs, labels, tlb_handler, p, final_handler);
    uasm_resolve_relocs(relocs, labels);
    tlbex_refill_words = static_cast<unsigned>(p - tlb_handler);
    dump("handle_tlb_refill", final_handler, final_handler + tlbex_refill_words);
    if (!&ebase) return;
    memcpy(reinterpret_cast<void*>(ebase), final_handler, sizeof(final_handler));
    local_flush_icache_range(ebase, ebase + sizeof(final_handler));
}

static int set_tlbex_dump(char*) {
    dump_handlers = true;
    return 1;
}
__setup("tlbex_dump", set_tlbex_dump);

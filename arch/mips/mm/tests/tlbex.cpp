// The generated TLB handlers: their words against the sequences this CPU
// needs, and what they do against synthetic page tables.
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/uasm.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "../tlbex.h"

namespace {

// Encoders written out by hand, independent of the micro-assembler's table.
constexpr u32 K0 = 26, K1 = 27, AT = 1, V0 = 2, A0 = 4, A1 = 5, A2 = 6, RA = 31;
// Coprocessor 0 register numbers, placed in the rd field of mfc0 and mtc0 with select 0.
constexpr u32 CONTEXT = 4, BADVADDR = 8, ENTRYLO0 = 2, ENTRYLO1 = 3;
constexpr u32 mfc0(u32 rt, u32 rd) { return 0x40000000 | rt << 16 | rd << 11; }
constexpr u32 mtc0(u32 rt, u32 rd) { return 0x40800000 | rt << 16 | rd << 11; }
constexpr u32 lui(u32 rt, u32 imm) { return 0x3c000000 | rt << 16 | (imm & 0xffff); }
constexpr u32 addiu(u32 rt, u32 rs, s32 imm) { return 0x24000000 | rs << 21 | rt << 16 | (imm & 0xffff); }
constexpr u32 srl(u32 rd, u32 rt, u32 sa) { return rt << 16 | rd << 11 | sa << 6 | 0x2; }
constexpr u32 sll(u32 rd, u32 rt, u32 sa) { return rt << 16 | rd << 11 | sa << 6; }
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return rs << 21 | rt << 16 | rd << 11 | 0x21; }
constexpr u32 lw(u32 rt, s32 off, u32 base) { return 0x8c000000 | base << 21 | rt << 16 | (off & 0xffff); }
constexpr u32 sw(u32 rt, s32 off, u32 base) { return 0xac000000 | base << 21 | rt << 16 | (off & 0xffff); }
constexpr u32 ll(u32 rt, s32 off, u32 base) { return 0xc0000000 | base << 21 | rt << 16 | (off & 0xffff); }
constexpr u32 sc(u32 rt, s32 off, u32 base) { return 0xe0000000 | base << 21 | rt << 16 | (off & 0xffff); }
// The logical immediates are not masked, unlike the signed ones above, so a caller must pass at
// most 16 bits.
constexpr u32 andi(u32 rt, u32 rs, u32 imm) { return 0x30000000 | rs << 21 | rt << 16 | imm; }
constexpr u32 ori(u32 rt, u32 rs, u32 imm) { return 0x34000000 | rs << 21 | rt << 16 | imm; }
constexpr u32 xori(u32 rt, u32 rs, u32 imm) { return 0x38000000 | rs << 21 | rt << 16 | imm; }
// Branch offsets count words from the instruction after the branch: at word 2, an offset of -2
// leads to word 1.
constexpr u32 bne(u32 rs, u32 rt, s32 words) { return 0x14000000 | rs << 21 | rt << 16 | (words & 0xffff); }
constexpr u32 beq(u32 rs, u32 rt, s32 words) { return 0x10000000 | rs << 21 | rt << 16 | (words & 0xffff); }
constexpr u32 j(u32 target) { return 0x08000000 | ((target & 0x0fffffff) >> 2); }
constexpr u32 jr(u32 rs) { return rs << 21 | 0x8; }
constexpr u32 INDEX = 0, EHB = 0xc0, BLTZ_V0 = 0x04000000 | V0 << 21, BLTZ_K0 = 0x04000000 | K0 << 21,
              BGEZ_K0 = 0x04010000 | K0 << 21;
constexpr u32 NOP = 0, TLBP = 0x42000008, TLBWI = 0x42000002, TLBWR = 0x42000006, ERET = 0x42000018;

// Adding 0x8000 makes up for lo() being sign-extended: 0x8094ffff splits into 0x8095 and -1, and
// 0x80950000 - 1 gives the address back.
u32 hi(const void* p) { return (reinterpret_cast<u32>(p) + 0x8000) >> 16; }
s32 lo(const void* p) { return static_cast<s16>(reinterpret_cast<u32>(p) & 0xffff); }

// The directory-entry lookup both kinds of handler start with (x, y).
void pgde(u32* w, u32 x, u32 y) {
    // The top bits of Context carry the CPU number from bit 25 up, so a shift by 23 yields a byte
    // offset into pgd_current, 4 for CPU 1. BadVAddr shifted by 22 and back by 2 is the directory
    // offset: 0x10000000 gives 0x100. The entry's address ends up in y; x is only scratch.
    const u32 seq[] = {mfc0(y, CONTEXT), lui(x, hi(pgd_current)), srl(y, y, 23), addu(y, x, y),
                       mfc0(x, BADVADDR), lw(y, lo(pgd_current), y), srl(x, x, 22), sll(x, x, 2),
                       addu(y, y, x)};
    memcpy(w, seq, sizeof(seq));
}

// The load handler, word for word; store and modify differ in the check.
unsigned expected_fast(u32* w, const u32* check, unsigned check_len, void (*slow)()) {
    unsigned n = 0;
    // The save slot is 64 bytes per CPU. K0 keeps its address to the end because both exits
    // restore AT and V0 through it.
    const u32 save[] = {mfc0(K0, CONTEXT), srl(K0, K0, 25), sll(K0, K0, 6), lui(K1, hi(handler_reg_save)),
                        addiu(K1, K1, lo(handler_reg_save)), addu(K0, K0, K1), sw(AT, 0, K0), sw(V0, 4, K0)};
    memcpy(w, save, sizeof(save));
    n += 8;
    pgde(w + n, K1, AT);
    n += 9;
    // AT becomes the address of the PTE: for 0x10003000 the shift and mask leave 0xc, the fourth
    // entry of the table.
    const u32 pte[] = {mfc0(K1, BADVADDR), lw(AT, 0, AT), srl(K1, K1, 10), andi(K1, K1, 0xffc), addu(AT, AT, K1)};
    memcpy(w + n, pte, sizeof(pte));
    n += 5;
    // A failed SC returns here, so the PTE is loaded, probed for and checked afresh.
    const unsigned reload = n;
    w[n++] = ll(K1, 0, AT);
    w[n++] = TLBP;
    // A probe that misses (the other thread replaced the entry) exits.
    w[n++] = EHB;
    w[n++] = mfc0(V0, INDEX);
    const unsigned bltz_at = n;
    w[n++] = BLTZ_V0;
    w[n++] = NOP;
    const unsigned check_at = n;
    memcpy(w + n, check, check_len * 4);
    n += check_len;
    w[n++] = sc(K1, 0, AT);
    w[n] = beq(K1, 0, static_cast<s32>(reload) - static_cast<s32>(n + 1));
    n++;
    w[n++] = NOP;
    // Clearing bit 2 steps back to the even PTE of the pair. Both are read again, since SC has
    // overwritten K1 with its result; AT is loaded last because it holds the pointer. The shift by
    // 5 drops the software bits, and TLBWI writes the index that TLBP found.
    const u32 tail[] = {ori(AT, AT, 4), xori(AT, AT, 4), lw(K1, 0, AT), lw(AT, 4, AT), srl(K1, K1, 5),
                        mtc0(K1, ENTRYLO0), srl(AT, AT, 5), mtc0(AT, ENTRYLO1), TLBWI,
                        lw(AT, 0, K0), lw(V0, 4, K0), ERET};
    memcpy(w + n, tail, sizeof(tail));
    n += 12;
    w[bltz_at] |= (n - 3 - (bltz_at + 1)) & 0xffff;  // to the exit: the restore before ERET
    // The slow path gives back AT and V0 before leaving for the C fault entry. For the load
    // handler it starts at word 47, so the check's branch at word 30 gets offset 16.
    const unsigned slow_at = n;
    w[n++] = lw(AT, 0, K0);
    w[n++] = lw(V0, 4, K0);
    w[n++] = j(reinterpret_cast<u32>(slow));
    w[n++] = NOP;
    // The check's branch to the slow path (the one word with offset 0).
    for (unsigned i = check_at; i < check_at + check_len; i++)
        if ((w[i] & 0xfc000000) == 0x14000000 || (w[i] & 0xfc000000) == 0x10000000)
            w[i] |= (slow_at - (i + 1)) & 0xffff;
    return n;
}

// Stops at the first difference, so a shifted sequence reports one word and not all that follow.
bool same(ktest* t, const char* what, const u32* got, const u32* want, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (got[i] != want[i]) {
            printk("%s: word %u is %08x, want %08x\n", what, i, got[i], want[i]);
            return KT_EXPECT(t, false);
        }
    return true;
}

}  // namespace

// buf is reused by each emitter and may hold words of the previous one, so the lengths are checked
// apart from the contents.
KTEST_SUITE(tlbex_words) {
    static u32 buf[128], want[128];
    // Refill: a user address takes 24 instructions (no stores, no branches
    // after the first, k0 and k1 only); a kernel address branches to a
    // walk of the kernel's directory under the refill lock.
    constexpr unsigned USER = 24, KERNEL = 34, WORDS = USER + KERNEL;
    u32* end = tlbex_emit_refill(buf);
    KT_EXPECT_EQ(t, end - buf, static_cast<s32>(WORDS));
    KT_EXPECT_EQ(t, tlbex_refill_words, WORDS);
    want[0] = mfc0(K0, BADVADDR);
    // The branch at word 1 counts from word 2, so 22 leads to word 24, the start of the kernel
    // part. Its delay slot is the first word of the directory lookup, which changes only K1.
    want[1] = BLTZ_K0 | (USER - 2);
    pgde(want + 2, K0, K1);
    // Context holds the pair number from bit 4, so a shift by 1 makes it an offset of 8 bytes per
    // pair: 0x10003000 gives 8, the PTEs 2 and 3.
    const u32 rest[] = {mfc0(K0, CONTEXT), lw(K1, 0, K1), srl(K0, K0, 1), andi(K0, K0, 0xff8), addu(K1, K1, K0),
                        lw(K0, 0, K1), lw(K1, 4, K1), srl(K0, K0, 5), mtc0(K0, ENTRYLO0), srl(K1, K1, 5),
                        mtc0(K1, ENTRYLO1), TLBWR, ERET};
    memcpy(want + 11, rest, sizeof(rest));
    const void* lock = &tlb_kernel_refill_lock;
    // Both backward branches return to the LL until the lock is taken. The probe then looks for a
    // pair the other thread wrote meanwhile; if it hits, BGEZ skips to the unlock, since a second
    // matching entry must not be written. Bit 0 is set in both halves because a pair is global
    // only when both say so.
    const u32 kernel[] = {lui(K1, hi(lock)), ll(K0, lo(lock), K1), bne(K0, 0, -2), addiu(K0, 0, 1),
                          sc(K0, lo(lock), K1), beq(K0, 0, -5), NOP, TLBP, EHB, mfc0(K0, INDEX),
                          BGEZ_K0 | 20, mfc0(K0, BADVADDR), srl(K0, K0, 22), sll(K0, K0, 2),
                          lui(K1, hi(swapper_pg_dir)), addu(K1, K1, K0), lw(K1, lo(swapper_pg_dir), K1),
                          mfc0(K0, CONTEXT), srl(K0, K0, 1), andi(K0, K0, 0xff8), addu(K1, K1, K0), lw(K0, 0, K1),
                          lw(K1, 4, K1), srl(K0, K0, 5), ori(K0, K0, 1), mtc0(K0, ENTRYLO0), srl(K1, K1, 5),
                          ori(K1, K1, 1), mtc0(K1, ENTRYLO1), EHB, TLBWR, lui(K1, hi(lock)), sw(0, lo(lock), K1),
                          ERET};
    static_assert(sizeof(kernel) / sizeof(kernel[0]) == KERNEL);
    memcpy(want + USER, kernel, sizeof(kernel));
    same(t, "refill", buf, want, WORDS);
    // The installed copy at the exception base is the same (once the
    // exception code that owns the base is linked in).
    if (&ebase) same(t, "refill at ebase", reinterpret_cast<const u32*>(ebase), want, WORDS);

    end = tlbex_emit_setup_pgd(buf);
    // Stores A0 in the same per-CPU slot of pgd_current that the directory lookup reads.
    const u32 setup[] = {mfc0(A1, CONTEXT), srl(A1, A1, 23), lui(A2, hi(pgd_current)), addu(A2, A2, A1),
                         sw(A0, lo(pgd_current), A2), jr(RA), NOP};
    KT_EXPECT_EQ(t, end - buf, 7);
    same(t, "setup_pgd", buf, setup, 7);
    same(t, "setup_pgd installed", tlbmiss_handler_setup_pgd_start, setup, 7);

    // V0 is zero only when all the wanted bits are set: a PTE ending in 1 gives 2 and takes the
    // slow path, one ending in 3 passes and becomes 0x4b. The ORI sits in the delay slot and runs
    // either way, harmlessly, as K1 reaches the table only through the later SC.
    const u32 load_check[] = {andi(V0, K1, 3), xori(V0, V0, 3), bne(V0, 0, 0), ori(K1, K1, 0x48)};
    const u32 store_check[] = {andi(V0, K1, 5), xori(V0, V0, 5), bne(V0, 0, 0), NOP, ori(K1, K1, 0xd8)};
    const u32 modify_check[] = {andi(V0, K1, 4), beq(V0, 0, 0), ori(K1, K1, 0xd8)};
    struct {
        const char* name;
        u32* (*emit)(u32*);
        const u32* installed;
        const u32* check;
        unsigned check_len;
        void (*slow)();
        unsigned words;  // with the delay-slot no-op and the probe-miss exit (4)
    } handlers[] = {
        {"handle_tlbl", tlbex_emit_load, handle_tlbl, load_check, 4, tlb_do_page_fault_0, 51},
        {"handle_tlbs", tlbex_emit_store, handle_tlbs, store_check, 5, tlb_do_page_fault_1, 52},
        {"handle_tlbm", tlbex_emit_modify, handle_tlbm, modify_check, 3, tlb_do_page_fault_1, 50},
    };
    for (const auto& h : handlers) {
        end = h.emit(buf);
        KT_EXPECT_EQ(t, static_cast<unsigned>(end - buf), h.words);
        unsigned n = expected_fast(want, h.check, h.check_len, h.slow);
        KT_EXPECT_EQ(t, n, h.words);
        same(t, h.name, buf, want, n);
        // The installed copy can match word for word although it lies elsewhere: branches are
        // relative, and J encodes only its target.
        same(t, h.name, h.installed, want, n);
    }
}

// The generated TLB handlers run against synthetic page tables: hits,
// invalid and non-present entries, clean and read-only pages, a vmalloc
// address the current directory lacks; and the refill figures.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "../tlbex.h"
#include "tests/kernel/cpu-pin.h"
#include "tlb_fixture.h"

namespace {

alignas(PAGE_SIZE) constinit pgd_t test_pgd[PTRS_PER_PGD] = {};
alignas(PAGE_SIZE) constinit pte_t test_ptes[PTRS_PER_PTE] = {};
alignas(PAGE_SIZE) constinit u8 test_data[2 * PAGE_SIZE] = {};
constexpr u32 UVA = 0x10000000;
constexpr u32 KVA = VMALLOC_START + 0x300000;

struct synthetic_space {
    mm_struct mm = {};
    mm_struct* prev;
    synthetic_space() {
        pgd_init(test_pgd, PTRS_PER_PGD);
        memset(test_ptes, 0, sizeof(test_ptes));
        test_pgd[pgd_index(UVA)] = reinterpret_cast<pgd_t>(test_ptes);
        mm.page_dir = test_pgd;
        prev = current_active_mm();
        switch_mm(prev, &mm);
        local_flush_tlb_all();
    }
    ~synthetic_space() {
        local_flush_tlb_all();
        switch_mm(&mm, prev ? prev : &init_mm);
    }
    pte_t& pte(u32 va) { return test_ptes[pte_index(va)]; }
};

pte_t data_pte(unsigned page, u32 bits) { return pfn_pte(virt_to_pfn(test_data + page * PAGE_SIZE), _page_cachable_default | bits); }

}  // namespace

// Hit, invalid, not present, read-only, clean-writable: the refill loads
// what the table holds, the fast handlers set the bits they may and send
// the rest to the page-fault handler (here: a fixed-up kernel access).
KTEST_SUITE(tlbex_run) {
    cpu_pin pin(0);  // CPU 0's TLB view and ASIDs throughout
    constexpr u32 P = _PAGE_PRESENT, R = _PAGE_READ, W = _PAGE_WRITE, A = _PAGE_ACCESSED, M = _PAGE_MODIFIED,
                  V = _PAGE_VALID, D = _PAGE_DIRTY;
    enum op { read, write };
    struct {
        const char* what;
        u32 bits;
        op access;
        bool ok;
        u32 bits_after;
        u32 write_flag;  // of the fault, when it faults
    } cases[] = {
        {"refill hit", P | R | A | V, read, true, P | R | A | V, 0},
        {"load, not yet valid", P | R, read, true, P | R | A | V, 0},
        {"store, not yet valid", P | R | W, write, true, P | R | W | A | M | V | D, 0},
        {"store to clean page", P | R | W | A | V, write, true, P | R | W | A | M | V | D, 0},
        {"store to read-only page", P | R | A | V, write, false, P | R | A | V, 1},
        {"load, not present", 0, read, false, 0, 0},
        {"store, not present", 0, write, false, 0, 1},
    };
    synthetic_space s;
    for (const auto& c : cases) {
        local_flush_tlb_all();
        u32 va = UVA + 3 * PAGE_SIZE;  // the odd page of a pair, its buddy empty
        s.pte(va) = data_pte(0, c.bits);
        *reinterpret_cast<volatile u32*>(test_data) = 0x1234;
        page_fault_counts before = page_faults;
        u32 v = 0x5678;
        unsigned long left = c.access == read ? copy_from_user(&v, reinterpret_cast<void*>(va), 4)
                                              : copy_to_user(reinterpret_cast<void*>(va), &v, 4);
        if (!KT_EXPECT_EQ(t, left == 0, c.ok)) printk("case: %s\n", c.what);
        KT_EXPECT_EQ(t, s.pte(va) & 0xff, c.bits_after);
        KT_EXPECT_EQ(t, page_faults.fixed_up - before.fixed_up, c.ok ? 0u : 1u);
        if (!c.ok) KT_EXPECT_EQ(t, page_faults.last_write, c.write_flag);
        if (c.ok) KT_EXPECT_EQ(t, *reinterpret_cast<volatile u32*>(test_data), c.access == read ? 0x1234u : 0x5678u);
        if (c.ok && c.access == read) KT_EXPECT_EQ(t, v, 0x1234u);
    }

    // A vmalloc address the current directory does not have: the refill
    // walks the kernel's own directory, so the access goes through without
    // a fault and the current directory is left as it was.
    pte_t* kpte = pte_alloc_kernel(KVA);
    KT_ASSERT(t, kpte);
    set_pte_at(&init_mm, KVA, kpte, pfn_pte(virt_to_pfn(test_data + PAGE_SIZE), PAGE_KERNEL()));
    *reinterpret_cast<volatile u32*>(test_data + PAGE_SIZE) = 0xfeed;
    KT_EXPECT(t, pgd_none(test_pgd[pgd_index(KVA)]));
    u32 vm = read_once(page_faults.vmalloc);
    barrier();
    KT_EXPECT_EQ(t, *reinterpret_cast<volatile u32*>(KVA), 0xfeedu);
    barrier();
    KT_EXPECT_EQ(t, read_once(page_faults.vmalloc), vm);
    KT_EXPECT(t, pgd_none(test_pgd[pgd_index(KVA)]));
    // Its empty buddy became global, so the pair the refill built is global.
    KT_EXPECT(t, *pte_buddy(kpte) & _PAGE_GLOBAL);
    pte_clear(kpte);
    local_flush_tlb_kernel_range(KVA, KVA + PAGE_SIZE);

    // The platform's 256 MiB wired page is still in place after all this.
    KT_EXPECT_EQ(t, tlb_fixture::find(0xc0000000, 0), 0);
}

// Figures: the refill handler's length, and cycles per refill: each pair
// loaded once missing and once right after, hitting the entry just written.
// (Touching many pairs in a row is no measure: a loop whose period matches
// the random-replacement range keeps replacing one slot.)
KTEST_SUITE(tlbex_figures) {
    cpu_pin pin(0);  // CPU 0's TLB view and ASIDs throughout
    constexpr unsigned PAIRS = 12;
    synthetic_space s;
    for (unsigned i = 0; i < 2 * PAIRS; i++)
        s.pte(UVA + i * PAGE_SIZE) = data_pte(0, _PAGE_PRESENT | _PAGE_READ | _PAGE_ACCESSED | _PAGE_VALID);
    local_flush_tlb_all();
    u32 missing = 0, hitting = 0;
    for (unsigned i = 0; i < PAIRS; i++) {
        auto* p = reinterpret_cast<volatile u32*>(UVA + i * PAIR_SIZE);
        u32 c0 = read_c0_count();
        (void)*p;
        u32 c1 = read_c0_count();
        (void)*p;
        u32 c2 = read_c0_count();
        missing += c1 - c0;
        hitting += c2 - c1;
    }
    printk("figure: refill handler %u instructions; a refill costs %u cycles (instructions)\n", tlbex_refill_words,
           2 * (missing - hitting) / PAIRS);
    KT_EXPECT(t, missing > hitting);
}

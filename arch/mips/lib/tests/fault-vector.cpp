// Counting the faults of the copy tests on their way to the kernel's
// handlers, and the TLB slot the tests map their half-present user page
// pair with.
#include "fault-vector.h"

#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <asm/tlbmisc.h>
#include <asm/traps.h>
#include <ulvek/kernel.h>

extern "C" {
void fault_count_entry();
// The handlers the counting entry replaced, by exception code.
constinit unsigned long fault_count_next[32];
constinit fault_record ktest_faults = {};
}

namespace {
// TLB modified, load and store; address error on load and store.
constexpr int counted[] = {1, 2, 3, 4, 5};
}  // namespace

extern "C" {

void fault_vectors_install(fault_vector_state* s) {
    ktest_faults = {};
    for (int code : counted)
        fault_count_next[code] =
            reinterpret_cast<unsigned long>(set_except_vector(code, reinterpret_cast<void*>(fault_count_entry)));
    s->installed = 1;
}

void fault_vectors_remove(const fault_vector_state* s) {
    if (!s->installed) return;
    for (int code : counted) (void)set_except_vector(code, reinterpret_cast<void*>(fault_count_next[code]));
    // Refills leave (invalid) entries behind: the next test starts from a
    // TLB where its first access to any page faults the same way.
    local_flush_tlb_all();
}

void tlb_map_test_pair(tlb_slot_state* s, u32 va, void* page) {
    u32 entryhi = read_c0_entryhi();
    s->index = read_c0_wired();
    // A refill during an earlier run may have left an entry for this page
    // in the current address space: a second matching entry would be a
    // machine check.
    __write_c0(10, 0, (va & ~0x1fffu) | (entryhi & 0xff));
    __asm__ __volatile__("tlbp; ehb" ::: "memory");
    u32 hit = read_c0_index();
    if (!(hit & 0x80000000u) && hit != s->index) tlb_invalidate_index(hit);
    __write_c0(6, 0, s->index + 1);
    __write_c0(0, 0, s->index);
    __asm__ __volatile__("tlbr; ehb" ::: "memory");
    s->entryhi = read_c0_entryhi();
    s->entrylo0 = __read_c0(2, 0);
    s->entrylo1 = __read_c0(3, 0);
    s->pagemask = __read_c0(5, 0);

    u32 pfn = (reinterpret_cast<u32>(page) - 0x80000000u) >> 12;
    __write_c0(5, 0, 0);
    __write_c0(10, 0, (va & ~0x1fffu) | (entryhi & 0xff));
    __write_c0(2, 0, (pfn << 6) | (3 << 3) | 0x4 | 0x2);  // cacheable, dirty, valid
    __write_c0(3, 0, 0);                                  // the odd page is invalid
    __asm__ __volatile__("tlbwi; ehb" ::: "memory");
    __write_c0(10, 0, entryhi);
}

void tlb_unmap_test_pair(const tlb_slot_state* s) {
    u32 entryhi = read_c0_entryhi();
    __write_c0(0, 0, s->index);
    __write_c0(5, 0, s->pagemask);
    __write_c0(10, 0, s->entryhi);
    __write_c0(2, 0, s->entrylo0);
    __write_c0(3, 0, s->entrylo1);
    __asm__ __volatile__("tlbwi; ehb" ::: "memory");
    __write_c0(6, 0, s->index);
    __write_c0(10, 0, entryhi);
}

bool tlb_unmapped(u32 va) {
    u32 saved = read_c0_entryhi();
    __write_c0(10, 0, (va & ~0x1fffu) | (saved & 0xff));
    __asm__ __volatile__("tlbp; ehb" ::: "memory");
    u32 index = read_c0_index();
    __write_c0(10, 0, saved);
    return index & 0x80000000u;
}

}  // extern "C"

// Installing and removing the test exception vectors, and the TLB slot the
// copy tests map their half-present user page pair with.
#include "fault-vector.h"

#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ulvek/extable.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>

#include "tests/kernel/vector-slot.h"

extern "C" {
extern const u32 fault_vector_stub[];
extern const u32 fault_vector_stub_end[];
u32 fault_vector_fixup(u32 epc, u32 cause, u32 badvaddr);
constinit fault_record ktest_faults = {};
}

namespace {

// Refill (+0x000) and general (+0x180) slots, both for the unrelocated base
// and for the base the trap set-up moves the vectors to (+0x400).
constexpr u32 slots[4] = {0x80000000, 0x80000180, 0x80000400, 0x80000580};

}  // namespace

extern "C" {

u32 fault_vector_fixup(u32 epc, u32 cause, u32 badvaddr) {
    u32 code = CAUSE_EXCCODE(cause);
    const ex_table_entry* e = nullptr;
    if (code >= 2 && code <= 5 && !(cause & CAUSEF_BD)) e = search_exception_tables(epc);
    if (!e) panic("test vector: unexpected exception %u at %08x (bad address %08x)", code, epc, badvaddr);
    ktest_faults.count++;
    ktest_faults.last_cause_code = code;
    ktest_faults.last_badvaddr = badvaddr;
    ktest_faults.last_epc = epc;
    return e->fixup_addr;
}

void fault_vectors_install(fault_vector_state* s) {
    u32 n = static_cast<u32>(fault_vector_stub_end - fault_vector_stub);
    s->status = arch_local_irq_save();
    for (int i = 0; i < 4; i++) vector_slot::install(slots[i], fault_vector_stub, n, s->saved[i]);
    ktest_faults = {};
    write_c0_status(read_c0_status() & ~ST0_BEV);
}

void fault_vectors_remove(const fault_vector_state* s) {
    u32 n = static_cast<u32>(fault_vector_stub_end - fault_vector_stub);
    write_c0_status((read_c0_status() & ~ST0_BEV) | (s->status & ST0_BEV));
    for (int i = 0; i < 4; i++) vector_slot::restore(slots[i], s->saved[i], n);
    arch_local_irq_restore(s->status);
}

void tlb_map_test_pair(tlb_slot_state* s, u32 va, void* page) {
    u32 entryhi = read_c0_entryhi();
    s->index = (read_c0_config1() >> 25) & 0x3f;  // the last slot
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

// Counting the faults of the user-copy tests: while installed, every TLB
// and address-error exception is recorded in ktest_faults on its way to the
// kernel's own handler, which resumes at the exception-table fix-up.
#pragma once

#include <ulvek/types.h>

struct fault_vector_state {
    int installed;
};

struct fault_record {
    unsigned count;  // TLB and address-error exceptions since install
    u32 last_cause_code;
    u32 last_badvaddr;
    u32 last_epc;
};

extern "C" {
extern fault_record ktest_faults;
void fault_vectors_install(fault_vector_state* s);
void fault_vectors_remove(const fault_vector_state* s);

// Maps the even page of the pair at va (8 KiB aligned) onto page (4 KiB
// aligned, kseg0) with the odd page invalid; unmap restores the slot.
// The pair lives in the first unwired slot, which is wired for the test's
// duration: random replacement by refills must not evict it.
struct tlb_slot_state {
    u32 index, entryhi, entrylo0, entrylo1, pagemask;
};
void tlb_map_test_pair(tlb_slot_state* s, u32 va, void* page);
void tlb_unmap_test_pair(const tlb_slot_state* s);
// True when no TLB entry translates va for the current ASID.
bool tlb_unmapped(u32 va);
}

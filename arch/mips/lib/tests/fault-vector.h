// Test-only exception vectors: until the kernel's trap handlers exist, a
// suite that makes the user-copy routines fault installs these. A TLB
// refill or a TLB/address-error exception whose EPC has an exception-table
// row resumes at the row's fix-up; anything else panics.
#pragma once

#include <ulvek/types.h>

struct fault_vector_state {
    u32 saved[4][4];  // the words each installed stub replaced
    u32 status;
};

struct fault_record {
    unsigned count;  // faults resolved through the table since install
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
struct tlb_slot_state {
    u32 index, entryhi, entrylo0, entrylo1, pagemask;
};
void tlb_map_test_pair(tlb_slot_state* s, u32 va, void* page);
void tlb_unmap_test_pair(const tlb_slot_state* s);
// True when no TLB entry translates va for the current ASID.
bool tlb_unmapped(u32 va);
}

// The TLB handler generators, for the start-up code and the tests.
#pragma once

#include <asm/page.h>
#include <ulvek/types.h>

extern "C" {
extern u32 tlbmiss_handler_setup_pgd_start[], tlbmiss_handler_setup_pgd_end[];
extern u32 handle_tlbl[], handle_tlbl_end[], handle_tlbs[], handle_tlbs_end[];
extern u32 handle_tlbm[], handle_tlbm_end[];
extern pgd_t* pgd_current[];
extern u32 handler_reg_save[];
// The slow-path entries and the exception base belong to the exception
// code, referenced weakly until it is linked in.
[[gnu::weak]] void tlb_do_page_fault_0();
[[gnu::weak]] void tlb_do_page_fault_1();
[[gnu::weak]] extern unsigned long ebase;
void build_tlb_refill_handler();
}

// What the page-fault handler did, for the tests.
struct page_fault_counts {
    u32 vmalloc;   // kernel directory entries copied in
    u32 user;      // user-mode faults signalled
    u32 fixed_up;  // kernel accesses resumed at their fix-up
    u32 last_write;
};
extern page_fault_counts page_faults;

// Each emits one routine at buf (resolving its own branches) and returns
// the end of what it emitted.
u32* tlbex_emit_refill(u32* buf);
u32* tlbex_emit_setup_pgd(u32* buf);
u32* tlbex_emit_load(u32* buf);
u32* tlbex_emit_store(u32* buf);
u32* tlbex_emit_modify(u32* buf);

// The refill handler's length in instructions as installed.
extern unsigned tlbex_refill_words;

// Held by a thread processor while it refills a kernel address.
extern u32 tlb_kernel_refill_lock;

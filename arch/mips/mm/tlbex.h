// The TLB handler generators, for the start-up code and the tests.
#pragma once

#include <ulvek/types.h>

extern "C" {
extern u32 tlbmiss_handler_setup_pgd_start[], tlbmiss_handler_setup_pgd_end[];
extern u32 handle_tlbl[], handle_tlbl_end[], handle_tlbs[], handle_tlbs_end[];
extern u32 handle_tlbm[], handle_tlbm_end[];
extern u32 pgd_current[];
extern u32 handler_reg_save[];
void tlb_do_page_fault_0();
void tlb_do_page_fault_1();
void build_tlb_refill_handler();
}

// Each emits one routine at buf (resolving its own branches) and returns
// the end of what it emitted.
u32* tlbex_emit_refill(u32* buf);
u32* tlbex_emit_setup_pgd(u32* buf);
u32* tlbex_emit_load(u32* buf);
u32* tlbex_emit_store(u32* buf);
u32* tlbex_emit_modify(u32* buf);

// The refill handler's length in instructions as installed.
extern unsigned tlbex_refill_words;

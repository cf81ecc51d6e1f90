// Exception set-up and the trap handlers' shared interfaces.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/notifier.h>
#include <ulvek/types.h>

struct entry_regs;

extern "C" {
// One handler address per exception code; the general vector jumps
// through it.
extern unsigned long exception_handlers[32];
extern unsigned long ebase;

// Board hooks, each may be empty.
extern void (*board_ebase_setup)();
extern void (*board_ejtag_handler_setup)();
extern void (*board_be_init)();
extern void (*board_nmi_handler_setup)();
extern void (*board_cache_error_setup)();
// Bus-error policy: 0 discard, 1 fix up, 2 fatal.
extern int (*board_be_handler)(entry_regs* regs, int is_fixup);

extern int raw_show_trace;
extern int cp0_compare_irq, cp0_compare_irq_shift, cp0_perfcount_irq;

void per_cpu_trap_init(bool is_boot_cpu);
void* set_except_vector(int n, void* addr);
void set_handler(unsigned long offset, const void* addr, unsigned long size);
void set_uncached_handler(unsigned long offset, const void* addr, unsigned long size);
void set_vi_handler(int n, void* addr);

// Software link of emulated ll/sc; the scheduler clears ll_bit on a switch.
extern unsigned long ll_bit;
extern struct task_struct* ll_task;

int simulate_llsc(entry_regs* regs, u32 opcode);
int simulate_rdhwr_normal(entry_regs* regs, u32 opcode);
int process_fpemu_return(int sig, void* fault_addr);

int register_cu2_notifier(notifier* nb);
int cu2_notifier_call_chain(unsigned long val, void* v);
int register_nmi_notifier(notifier* nb);

// Oops reports (the kernel fault cannot be survived by the task).
__noreturn void die(const char* str, entry_regs* regs);
void show_regs(entry_regs* regs);
void show_registers(entry_regs* regs);
void show_stack(struct task_struct* task, unsigned long* sp);
void show_code(unsigned int* pc);
__noreturn void cache_parity_error();

// Branch emulation.
int __compute_return_epc(entry_regs* regs);
int __compute_return_epc_for_insn(entry_regs* regs, u32 insn);

// Exception-table fix-up of a kernel fault: true when epc was moved.
int fixup_exception(entry_regs* regs);
}

static inline void die_if_kernel(const char* str, entry_regs* regs);

#include <asm/entry_regs.h>
static inline void die_if_kernel(const char* str, entry_regs* regs) {
    if (unlikely(!user_mode(regs))) die(str, regs);
}

// Steps epc past the faulting instruction (through the branch when it sat
// in a delay slot); negative when a signal was sent instead.
static inline int compute_return_epc(entry_regs* regs) {
    if (regs->cause & 0x80000000u) return __compute_return_epc(regs);
    regs->epc += 4;
    return 0;
}

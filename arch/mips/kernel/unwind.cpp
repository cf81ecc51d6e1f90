// Kernel stack unwinding without frame pointers: the function holding a
// return address is found in the symbol table, its prologue tells the
// frame size and where ra was saved, and that steps one frame outwards.
#include <asm/entry_regs.h>
#include <asm/thread_info.h>
#include <asm/unwind.h>
#include <ulvek/export.h>
#include <ulvek/extable.h>
#include <ulvek/init.h>
#include <ulvek/kallsyms.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>

extern "C" {
// Steps through a sleeping or interrupted kernel stack, turning a pc, sp and ra into those of the
// caller. unwind_stack_by_address scans the current function's prologue with get_frame_info, or
// reads the saved registers where the pc is an exception return point; a result of 0 ends the
// walk. The prologue of the task switch function is analysed once at boot into schedule_mfi, which
// thread_saved_pc and get_wchan use to start from a task that is not running.
void ret_from_irq();
void ret_from_exception();
void ret_from_fork();
}

namespace {

// The slot of -1 makes thread_saved_pc return 0 until frame_info_init has found the real one.
constinit prologue_facts schedule_mfi = {0, 0, 0, -1};

// Instruction patterns of the prologue.
constexpr u32 op_of(u32 i) { return i >> 26; }
constexpr u32 rs_of(u32 i) { return (i >> 21) & 31; }
constexpr u32 rt_of(u32 i) { return (i >> 16) & 31; }
constexpr s32 simm_of(u32 i) { return static_cast<s16>(i & 0xffff); }
constexpr u32 OP_J = 2, OP_JAL = 3, OP_ADDIU = 9, OP_DADDIU = 25, OP_SW = 43, OP_SD = 63;
constexpr u32 FUNC_JR = 8, FUNC_JALR = 9;
constexpr u32 REG_SP = 29, REG_RA = 31;

// Conditional branches do not count as jumps, so a prologue scan continues past them.
bool is_jump(u32 i) {
    u32 op = op_of(i);
    if (op == OP_J || op == OP_JAL) return true;
    return op == 0 && ((i & 0x3f) == FUNC_JR || (i & 0x3f) == FUNC_JALR);
}
bool is_sp_move(u32 i) {
    return (op_of(i) == OP_ADDIU || op_of(i) == OP_DADDIU) && rs_of(i) == REG_SP && rt_of(i) == REG_SP;
}
bool is_ra_save(u32 i) {
    return (op_of(i) == OP_SW || op_of(i) == OP_SD) && rs_of(i) == REG_SP && rt_of(i) == REG_RA;
}

// Where the user frame ends: the top 32 bytes of a stack stay unused.
constexpr unsigned long kStackLimit = THREAD_SIZE - 32;

bool is_exception_return(unsigned long pc) {
    return pc == reinterpret_cast<unsigned long>(ret_from_irq) ||
           pc == reinterpret_cast<unsigned long>(ret_from_exception);
}

}  // namespace

int get_frame_info(prologue_facts* info) {
    // Returns 0 when the ra save was found, 1 when it was not (treated as a leaf), and -1 for a
    // null function.
    info->ra_slot = -1;
    info->frame_bytes = 0;
    if (!info->func) return -1;
    auto* ip = reinterpret_cast<const u32*>(info->func);
    // Sizes from 4 to 515 bytes give 1 to 128 instructions; a size outside that range, including
    // an unknown 0, falls back to 128.
    unsigned long max_insns = (info->func_size >= 4 && info->func_size <= 515) ? info->func_size / 4 : 128;
    for (unsigned long i = 0; i < max_insns; i++, ip++) {
        u32 insn = *ip;
        if (is_jump(insn)) break;
        // Stores ahead of the stack adjustment are skipped, as their offsets would be relative to
        // the old sp. An addiu of -32 to sp gives a frame of 32 bytes.
        if (!info->frame_bytes) {
            if (is_sp_move(insn)) info->frame_bytes = -simm_of(insn);
            continue;
        }
        if (is_ra_save(insn)) {
            // The slot is an index in words from the adjusted sp: sw ra, 28(sp) gives 7.
            info->ra_slot = simm_of(insn) / 4;
            return 0;
        }
    }
    return 1;
}

unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long* sp, unsigned long pc,
                                      unsigned long* ra) {
    if (!stack_page) return 0;

    if (is_exception_return(pc)) {
        auto* regs = reinterpret_cast<const entry_regs*>(*sp);
        unsigned long r = reinterpret_cast<unsigned long>(regs);
        // The whole register frame must lie within the stack before any of it is read.
        if (r < stack_page || r + sizeof(*regs) > stack_page + kStackLimit) return 0;
        pc = regs->epc;
        if (!__kernel_text_address(pc)) return 0;
        *sp = regs->gpr[29];
        *ra = regs->gpr[31];
        return pc;
    }

    unsigned long size, ofs;
    if (!kallsyms_lookup_size_offset(pc, &size, &ofs)) return 0;
    // The exception hit the function's first instruction: ra is the caller.
    if (ofs == 0) {
        pc = *ra;
        *ra = 0;
        return pc;
    }
    // Passing ofs as the size limits the scan to instructions before pc. At offset 4 only the
    // first has run, so an ra save further on is not taken as done and ra itself is used.
    prologue_facts info = {pc - ofs, ofs, 0, -1};
    int leaf = get_frame_info(&info);
    if (leaf < 0) return 0;
    if (*sp < stack_page || *sp + info.frame_bytes > stack_page + kStackLimit) return 0;

    if (leaf) {
        // Would repeat for ever.
        if (pc == *ra) return 0;
        // A step leaves ra at 0, so a function without a saved ra further out yields pc 0 and ends
        // the walk.
        pc = *ra;
    } else {
        pc = reinterpret_cast<const unsigned long*>(*sp)[info.ra_slot];
    }
    *sp += info.frame_bytes;
    *ra = 0;
    return __kernel_text_address(pc) ? pc : 0;
}
EXPORT_SYMBOL(unwind_stack_by_address);

unsigned long unwind_stack(task_struct* task, unsigned long* sp, unsigned long pc, unsigned long* ra) {
    return unwind_stack_by_address(reinterpret_cast<unsigned long>(task->stack), sp, pc, ra);
}

unsigned long thread_saved_pc(task_struct* task) {
    // A task that has not run yet has no switch frame to read a slot from.
    if (task_switch_ra(task) == reinterpret_cast<unsigned long>(ret_from_fork))
        return reinterpret_cast<unsigned long>(ret_from_fork);
    if (schedule_mfi.ra_slot < 0) return 0;
    return reinterpret_cast<const unsigned long*>(task_switch_sp(task))[schedule_mfi.ra_slot];
}

unsigned long get_wchan(task_struct* task) {
    if (!task || task == current || task->state == TASK_RUNNING || !task->stack) return 0;
    unsigned long pc = thread_saved_pc(task);
    // Drops the switch function's frame so that sp matches the caller's pc just obtained.
    unsigned long sp = task_switch_sp(task) + schedule_mfi.frame_bytes;
    unsigned long ra = 0;
    while (pc && in_sched_functions(pc)) pc = unwind_stack(task, &sp, pc, &ra);
    return pc;
}

namespace {
int __init frame_info_init() {
    unsigned long size = 0, ofs = 0;
    unsigned long func = sched_switch_function();
    // If the lookup fails, size stays 0 and the scan uses its default length.
    kallsyms_lookup_size_offset(func, &size, &ofs);
    schedule_mfi.func = func;
    schedule_mfi.func_size = size;
    get_frame_info(&schedule_mfi);
    if (schedule_mfi.ra_slot < 0)
        printk("Can't analyze schedule() prologue at %p\n", reinterpret_cast<void*>(schedule));
    return 0;
}
arch_initcall(frame_info_init);
}  // namespace

// The system call a task is in, read from its entry frame: the number,
// the six arguments and the user stack and program counters.
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/task_syscall.h>

namespace {

constexpr u32 EXCCODE_SYS = 8;
constexpr unsigned REG_V0 = 2, REG_A0 = 4, REG_SP = 29;
constexpr unsigned ARGS_IN_REGS = 4;  // a0-a3; the entry copies the rest from the user stack

void collect_syscall(task_struct* target, long* callno, unsigned long* args, unsigned maxargs, unsigned long* sp,
                     unsigned long* pc) {
    entry_regs* regs = task_entry_regs(target);
    *sp = regs->gpr[REG_SP];
    *pc = regs->epc;
    // A frame entered by the system-call exception holds the call number in
    // v0 until the call stores its result on the way out.
    *callno = CAUSE_EXCCODE(regs->cause) == EXCCODE_SYS ? static_cast<long>(regs->gpr[REG_V0]) : -1;
    if (*callno == -1) return;
    for (unsigned i = 0; i < maxargs; i++)
        args[i] = i < ARGS_IN_REGS ? regs->gpr[REG_A0 + i] : regs->arg_area[i];
}

}  // namespace

int task_current_syscall(task_struct* target, long* callno, unsigned long* args, unsigned maxargs, unsigned long* sp,
                         unsigned long* pc) {
    if (maxargs > TASK_SYSCALL_MAX_ARGS) return -EINVAL;
    if (target == current) {
        collect_syscall(target, callno, args, maxargs, sp, pc);
        return 0;
    }
    long state = target->state;
    if (!state) return -EAGAIN;
    // Read only while the task stays off every CPU: the same switch count
    // before and after.
    unsigned long ncsw = wait_task_inactive(target, state);
    if (!ncsw) return -EAGAIN;
    collect_syscall(target, callno, args, maxargs, sp, pc);
    if (wait_task_inactive(target, state) != ncsw) return -EAGAIN;
    return 0;
}

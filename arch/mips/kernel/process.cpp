// A new task's kernel stack and switch state.
#include <asm/entry_regs.h>
#include <asm/uaccess.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/unwind.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

static_assert(__builtin_offsetof(thread_info, cpu) == 12, "TI_CPU in switch.S");
static_assert(__builtin_offsetof(task_struct, thread) == 0, "resume() reaches the thread state at 0");

namespace {
constexpr u32 ST0_CU2 = 0x40000000;
}  // namespace

entry_regs* task_entry_regs(task_struct* p) {
    return reinterpret_cast<entry_regs*>(static_cast<char*>(p->stack) + THREAD_SIZE - 32 -
                                         sizeof(entry_regs));
}

extern "C" void ret_from_fork();

int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, task_struct* p) {
    entry_regs* childregs = task_entry_regs(p);
    p->thread.switch_status = read_c0_status() & ~(ST0_CU1 | ST0_CU2);
    if (!(p->flags & PF_KTHREAD)) {
        // A user thread returns from the same system call with 0 (a3 = 0:
        // no error), on the new stack when one is given.
        *childregs = *task_entry_regs(current);
        childregs->gpr[7] = 0;
        childregs->gpr[2] = 0;
        if (usp) childregs->gpr[29] = static_cast<u32>(usp);
        // Its own limit, not the one its parent ran under at the fork.
        task_thread_info(p)->user_limit = USER_DS.seg;
        p->thread.saved_ra = reinterpret_cast<u32>(ret_from_fork);
        p->thread.saved_sp = reinterpret_cast<u32>(childregs);
        // The parent's coprocessor and vector state stays with the parent:
        // the child's first FP instruction traps and takes a context of its own.
        childregs->status &= ~(ST0_CU1 | ST0_CU2);
        clear_tsk_thread_flag(p, TF_FPU_USED);
        clear_tsk_thread_flag(p, TF_MSA_USED);
        clear_tsk_thread_flag(p, TF_MSA_LIVE);
        // The thread pointer is clone's fourth argument, still in the
        // caller's a3 slot of the frame it copied.
        if (clone_flags & 0x00080000) task_thread_info(p)->tls_value = task_entry_regs(current)->gpr[7];
        (void)arg;
        return 0;
    }
    memset(childregs, 0, sizeof *childregs);
    task_thread_info(p)->user_limit = 0;
    p->thread.saved_ra = reinterpret_cast<u32>(ret_from_kernel_thread);
    p->thread.saved_s[0] = usp;
    p->thread.saved_s[1] = arg;
    p->thread.saved_sp = reinterpret_cast<u32>(childregs);
    childregs->status = p->thread.switch_status | ST0_EXL;
    return 0;
}

// The switch state of a task that is not running, for stack walks and
// state dumps: the stack pointer inside the scheduler's frame and the
// address it resumes at.
extern "C" unsigned long task_switch_sp(task_struct* task) { return task->thread.saved_sp; }
extern "C" unsigned long task_switch_ra(task_struct* task) { return task->thread.saved_ra; }

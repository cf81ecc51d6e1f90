// A new task's kernel stack and switch state.
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

static_assert(__builtin_offsetof(thread_info, cpu) == 12, "TI_CPU in switch.S");
static_assert(__builtin_offsetof(task_struct, thread) == 0, "resume() reaches the thread state at 0");

namespace {
constexpr u32 ST0_CU2 = 0x40000000;

entry_regs* task_entry_regs(task_struct* p) {
    return reinterpret_cast<entry_regs*>(static_cast<char*>(p->stack) + THREAD_SIZE - 32 -
                                         sizeof(entry_regs));
}
}  // namespace

int copy_thread(unsigned long, unsigned long usp, unsigned long arg, task_struct* p) {
    entry_regs* childregs = task_entry_regs(p);
    p->thread.switch_status = read_c0_status() & ~(ST0_CU1 | ST0_CU2);
    // Only kernel threads exist until programs can be executed.
    memset(childregs, 0, sizeof *childregs);
    task_thread_info(p)->user_limit = 0;
    p->thread.saved_ra = reinterpret_cast<u32>(ret_from_kernel_thread);
    p->thread.saved_s[0] = usp;
    p->thread.saved_s[1] = arg;
    p->thread.saved_sp = reinterpret_cast<u32>(childregs);
    childregs->status = p->thread.switch_status | ST0_EXL;
    return 0;
}

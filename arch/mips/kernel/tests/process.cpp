// A new task's switch state and user frame as copy_thread leaves them.
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

extern "C" void ret_from_fork();

KTEST_SUITE(copy_thread_user_child) {
    // The child of a user fork gets the user address limit of its own, even
    // when its parent forked inside a set_fs(KERNEL_DS) window: the copied
    // thread_info would otherwise hand a user program kernel-wide access.
    auto* stack = static_cast<thread_union*>(kzalloc(sizeof(thread_union), GFP_KERNEL));
    auto* p = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    if (!KT_EXPECT(t, stack && p)) {
        kfree(stack);
        kfree(p);
        return;
    }
    mm_segment_t seg = get_fs();
    set_fs(KERNEL_DS);
    p->stack = stack;
    stack->info = *current_thread_info();  // as the fork's copy leaves it
    // Coprocessor and vector state the parent held is not the child's.
    stack->info.flags |= (1u << TF_FPU_USED) | (1u << TF_MSA_USED) | (1u << TF_MSA_LIVE);
    p->flags = 0;  // a user task
    entry_regs* parent = task_entry_regs(current);
    u32 parent_status = parent->status;
    parent->status |= ST0_CU1 | 0x40000000;
    int r = copy_thread(0, 0x7fff0000, 0, p);
    parent->status = parent_status;
    set_fs(seg);

    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_EQ(t, task_thread_info(p)->user_limit, USER_DS.seg);
    KT_EXPECT_EQ(t, p->thread.saved_ra, reinterpret_cast<u32>(ret_from_fork));
    const entry_regs* regs = task_entry_regs(p);
    KT_EXPECT_EQ(t, regs->gpr[2], 0u);
    KT_EXPECT_EQ(t, regs->gpr[7], 0u);
    KT_EXPECT_EQ(t, regs->gpr[29], 0x7fff0000u);
    KT_EXPECT_EQ(t, regs->status & (ST0_CU1 | 0x40000000), 0u);
    KT_EXPECT_EQ(t, task_thread_info(p)->flags & ((1u << TF_FPU_USED) | (1u << TF_MSA_USED) | (1u << TF_MSA_LIVE)), 0u);
    kfree(p);
    kfree(stack);
}

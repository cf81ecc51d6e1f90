// The tracer's register block as the processor's requests read and write it.
#include <asm/entry_regs.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/ktest.h>
#include <ulvek/ptrace.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

KTEST_SUITE(ptrace_register_block) {
    // Register 0 of the block is the frame's restart mark: a debugger that
    // moves the pc clears it so that no system-call restart rewinds it.
    // badvaddr, status and cause stay the kernel's.
    entry_regs* regs = task_entry_regs(current);
    const entry_regs saved = *regs;
    regs->gpr[0] = 4003;  // a restartable call was interrupted
    regs->status = 0x12345678;

    static u64 block[38];
    mm_segment_t seg = get_fs();
    set_fs(KERNEL_DS);
    KT_EXPECT_EQ(t, arch_ptrace(current, 12, 0, reinterpret_cast<unsigned long>(block)), 0L);
    KT_EXPECT_EQ(t, block[0], 4003ull);
    block[0] = 0;
    block[5] = 0xfffffffffffffff0ull;  // a1, sign-extended -16
    block[34] = 0x00400100;            // epc
    block[36] = 0;                     // status: not written
    KT_EXPECT_EQ(t, arch_ptrace(current, 13, 0, reinterpret_cast<unsigned long>(block)), 0L);
    set_fs(seg);

    KT_EXPECT_EQ(t, regs->gpr[0], 0u);
    KT_EXPECT_EQ(t, regs->gpr[5], 0xfffffff0u);
    KT_EXPECT_EQ(t, regs->epc, 0x00400100u);
    KT_EXPECT_EQ(t, regs->status, 0x12345678u);
    *regs = saved;
}

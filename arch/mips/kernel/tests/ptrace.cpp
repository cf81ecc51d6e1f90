// The tracer's register block as the processor's requests read and write it.
#include <asm/entry_regs.h>
#include <asm/processor.h>
#include <asm/regset.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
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

// The general register set as a core file and a tracer see it: the words
// before register 1, k0 and k1 read as zero; a write of the words the
// kernel keeps (badvaddr here) changes nothing, one past the set fails.
KTEST_SUITE(ptrace_general_register_set) {
    entry_regs* regs = task_entry_regs(current);
    const entry_regs saved = *regs;
    regs->gpr[26] = 0x1111;
    regs->gpr[27] = 0x2222;
    regs->gpr[5] = 0x5555;
    regs->badvaddr = 0xbad;
    const user_regset& gpr = task_user_regset_view(current)->regsets[0];
    u32 image[ELF_NGREG];
    memset(image, 0xa5, sizeof image);
    KT_EXPECT_EQ(t, gpr.get(current, 0, sizeof image, image), 0);
    static constexpr unsigned zero_words[] = {0, 1, 2, 3, 4, 5, 6, 32, 33, 44};
    for (unsigned w : zero_words) KT_EXPECT_EQ(t, image[w], 0u);
    KT_EXPECT_EQ(t, image[EF_R0 + 5], 0x5555u);
    KT_EXPECT_EQ(t, image[41], 0xbadu);
    const u32 word = 0x1234;
    KT_EXPECT_EQ(t, gpr.set(current, 164, 4, &word), 0);
    KT_EXPECT_EQ(t, regs->badvaddr, 0xbadu);
    KT_EXPECT_EQ(t, gpr.set(current, 44 * 4, 8, image), -EIO);
    *regs = saved;
}

// What the boot entry and start_kernel leave behind.
#include <asm/fw/cfe.h>
#include <asm/mipsregs.h>
#include <asm/entry_regs.h>
#include <asm/thread_info.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>

KTEST_SUITE(entry_state) {
    u32 status = read_c0_status();
    KT_EXPECT(t, status & ST0_CU0);
    KT_EXPECT_EQ(t, status & (ST0_KSU | ST0_ERL | ST0_EXL), 0u);
    KT_EXPECT(t, status & ST0_IE);  // enabled again by start_kernel
    // Process 1 may run on either CPU once both are up. Context's page-table
    // base field (bits 31-23) carries the number of the CPU it was set up
    // on; the bits below it record the last TLB miss.
    constexpr u32 context_ptebase = 0xff800000;
    KT_EXPECT_EQ(t, read_c0_context() & context_ptebase, static_cast<u32>(smp_processor_id()) << 25);

    // The suites run in process 1 on its own stack: gp is its
    // thread_info, the stack lies inside it, and kernelsp names its top.
    thread_info* ti = current_thread_info();
    KT_EXPECT(t, ti == task_thread_info(current));
    KT_EXPECT_EQ(t, current->pid, 1);
    unsigned long sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    KT_EXPECT_EQ(t, sp & ~static_cast<unsigned long>(THREAD_MASK),
                 reinterpret_cast<unsigned long>(ti));
    // kernelsp is the stack top less 32: an entry from user mode builds its
    // frame right below it, above everything the running thread uses.
    KT_EXPECT_EQ(t, kernelsp[smp_processor_id()], reinterpret_cast<unsigned long>(ti) + THREAD_SIZE - 32);
    KT_EXPECT(t, sp < kernelsp[smp_processor_id()] - sizeof(entry_regs));
    KT_EXPECT_EQ(t, *reinterpret_cast<unsigned long*>(ti + 1), static_cast<unsigned long>(STACK_END_MAGIC));
    // The boot context became CPU 0's idle task.
    KT_EXPECT_STREQ(t, init_task.comm, "swapper/0");
    KT_EXPECT_EQ(t, *reinterpret_cast<unsigned long*>(&init_thread_union.info + 1),
                 static_cast<unsigned long>(STACK_END_MAGIC));
}

// The firmware's handle, entry and seal survive the clearing of .bss.
KTEST_SUITE(firmware_handoff) {
    KT_EXPECT_EQ(t, cfe_seal, static_cast<u32>(CFE_EPTSEAL));
    KT_EXPECT(t, cfe_entry != 0);
}

KTEST_SUITE(command_line_copies) {
    KT_ASSERT(t, saved_command_line != nullptr);
    KT_EXPECT_STREQ(t, saved_command_line, boot_command_line);
    // Boot memory hands out 64-byte aligned copies.
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(saved_command_line) & 63, 0ul);
    // A test may pass a line ending in "cmdline_end=<total length>": the
    // line must then have arrived whole.
    const char* end = strstr(boot_command_line, "cmdline_end=");
    if (end) {
        unsigned want = 0;
        for (const char* p = end + 12; *p >= '0' && *p <= '9'; ++p) want = want * 10 + (*p - '0');
        KT_EXPECT_EQ(t, strlen(boot_command_line), want);
        KT_EXPECT_EQ(t, strlen(saved_command_line), want);
    }
}

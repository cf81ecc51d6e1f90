// The exception road in kernel mode: each class raised on purpose, with its
// fix-up or its oops report.
#include <asm/entry_regs.h>
#include <asm/fpu.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/tlbmisc.h>
#include <asm/traps.h>
#include <ulvek/kallsyms.h>
#include <ulvek/kdebug.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>

#include "tests/kernel/cpu-pin.h"
#include "trap-harness.h"

using namespace trap_harness;

namespace {

char log[kLogSize];

// Addresses that fault in kernel mode: no TLB entry, and a physical hole.
// The memory controller wraps every address of its windows onto the DRAM,
// so the hole is physical 0x50000000, between two windows, reached through
// a wired entry at the top of the vmalloc area (clear of the upper-memory
// pair, 0xc0000000-0xdfffffff) while a suite needs it.
// The unmapped ones are chosen where nothing lands while the suites run:
// vmalloc hands out its area from the bottom, and the first pages of a user
// space stay unmapped (a lazily borrowed address space's entries may still
// be in the TLB).
constexpr u32 kUnmappedKernel = 0xfc000000;
constexpr u32 kUnmappedUser = 0x00001000;
constexpr u32 kBusHole = 0xfd000000;
constexpr u32 kHolePhys = 0x50000000;

class bus_hole_mapping {
public:
    bus_hole_mapping() {
        unsigned long flags;
        local_irq_save(flags);
        index_ = read_c0_wired();
        write_c0_wired(index_ + 1);
        const u32 lo = ((kHolePhys >> 12) << 6) | ENTRYLO_UNCACHED | ENTRYLO_D | ENTRYLO_V | ENTRYLO_G;
        u32 hi = read_c0_entryhi();
        tlb_write_indexed(index_, kBusHole, lo, ENTRYLO_G, 0);
        write_c0_entryhi(hi);
        local_irq_restore(flags);
    }
    ~bus_hole_mapping() {
        unsigned long flags;
        local_irq_save(flags);
        u32 hi = read_c0_entryhi();
        tlb_invalidate_index(index_);
        write_c0_entryhi(hi);
        write_c0_wired(index_);
        local_irq_restore(flags);
    }

private:
    u32 index_;
};


// The code the last DIE_TRAP event carried (the decoded break/trap code).
constinit long last_trap_code = -1;
int trap_code_watch(notifier*, unsigned long event, void* data) {
    if (event == DIE_TRAP) last_trap_code = static_cast<die_event_data*>(data)->fault_code;
    return NOTIFY_DONE;
}
constinit notifier trap_watch = {trap_code_watch, nullptr, 0};

struct oops_case {
    const char* name;
    u32 (*fn)(u32, u32);
    u32 a0;
    const u32* at;
    const char* message;
    u32 exccode;
    long trap_code;  // -1: no DIE_TRAP event expected
};

}  // namespace

KTEST_SUITE(kernel_faults_oops) {
    bus_hole_mapping hole;
    const oops_case cases[] = {
        {"break 7", fx_break7, 0, fx_break7_at, "Break instruction in kernel code", 9, 7},
        {"break 12", fx_break_bug, 0, fx_break_bug_at, "Kernel bug detected", 9, 12},
        {"break 13,0", fx_break_hi, 0, fx_break_hi_at, "Break instruction in kernel code", 9, 13},
        {"teq 7", fx_teq, 0, fx_teq_at, "Trap instruction in kernel code", 13, 7},
        {"teqi", fx_teqi, 0, fx_teqi_at, "Trap instruction in kernel code", 13, 0},
        {"add overflow", fx_overflow, 0x40000000, fx_overflow_at, "Integer overflow", 12, -1},
        {"64-bit store", fx_reserved, 0, fx_reserved_at, "Reserved instruction in kernel code", 10, -1},
        {"unmapped load", fx_load, kUnmappedKernel, fx_load_at, "Oops", 2, -1},
        {"bus error", fx_load, kBusHole, fx_load_at, "Oops", 7, -1},
    };
    KT_ASSERT(t, register_die_notifier(&trap_watch) == 0);
    int counter = -1;
    char line[160], want[160];
    for (const oops_case& c : cases) {
        last_trap_code = -1;
        outcome o = run_kernel(c.fn, c.a0, 0, log, sizeof(log));
        if (!KT_EXPECT(t, o.died)) {
            pr_err("ktest: %s did not die\n", c.name);
            continue;
        }
        KT_EXPECT_EQ(t, o.exit_sig, SIGSEGV);
        // The task exits with interrupts on, whatever state the fault left.
        KT_EXPECT(t, !o.irqs_off_at_exit);
        KT_EXPECT_EQ(t, last_trap_code, c.trap_code);

        // "<message>[#n]:" with n counting up by one per report.
        snprintf(want, sizeof(want), "%s[#", c.message);
        if (KT_EXPECT(t, find_line(log, want, line, sizeof(line)))) {
            int n = static_cast<int>(simple_strtol(line + strlen(want), nullptr, 10));
            if (counter >= 0) KT_EXPECT_EQ(t, n, counter + 1);
            counter = n;
        }
        u32 epc = reinterpret_cast<u32>(c.at);
        snprintf(want, sizeof(want), "epc   : %08x %pS", epc, reinterpret_cast<void*>(epc));
        KT_EXPECT(t, find_line(log, want, line, sizeof(line)) && strcmp(line, want) == 0);
        KT_EXPECT(t, strstr(line, "fx_") != nullptr);
        KT_EXPECT(t, find_line(log, "$ 0   : 00000000 ", line, sizeof(line)));
        // k0 and k1 are never shown.
        KT_EXPECT(t, find_line(log, "$24   : ", line, sizeof(line)) && strlen(line) == 43 &&
                         strcmp(line + 25, "                  ") == 0);
        KT_EXPECT(t, find_line(log, "Status: ", line, sizeof(line)) && strstr(line, "KERNEL EXL "));
        snprintf(want, sizeof(want), "Cause : ");
        if (KT_EXPECT(t, find_line(log, want, line, sizeof(line))))
            KT_EXPECT_EQ(t, (simple_strtoul(line + 8, nullptr, 16) >> 2) & 0x1f, c.exccode);
        snprintf(want, sizeof(want), "Process %s (pid: %d, threadinfo=", current->comm, current->pid);
        KT_EXPECT(t, find_line(log, want, line, sizeof(line)));
        KT_EXPECT(t, find_line(log, "Call Trace:", line, sizeof(line)));
        snprintf(want, sizeof(want), "<%08x>", *c.at);
        KT_EXPECT(t, find_line(log, "Code:", line, sizeof(line)) && strstr(line, want));
        KT_EXPECT(t, find_line(log, "---[ end trace ", line, sizeof(line)));
    }
    KT_EXPECT(t, unregister_die_notifier(&trap_watch) == 0);

    // The paging and bus-error reports say what failed before the oops.
    cpu_pin on_cpu0(0);
    run_kernel(fx_load, kUnmappedKernel, 0, log, sizeof(log));
    snprintf(want, sizeof(want),
             "CPU 0 Unable to handle kernel paging request at virtual address %08x, epc == %08x, ra == ",
             kUnmappedKernel, reinterpret_cast<u32>(fx_load_at));
    KT_EXPECT(t, find_line(log, want, line, sizeof(line)));
    run_kernel(fx_load, kBusHole, 0, log, sizeof(log));
    snprintf(want, sizeof(want), "Data bus error, epc == %08x, ra == ", reinterpret_cast<u32>(fx_load_at));
    KT_EXPECT(t, find_line(log, want, line, sizeof(line)));
}

KTEST_SUITE(kernel_faults_fixup) {
    bus_hole_mapping hole;
    // A kernel fault with an exception-table row resumes at the row's fix-up.
    static constexpr struct {
        u32 (*fn)(u32, u32);
        u32 addr;
        u32 result;
    } cases[] = {
        {fx_load_fixup, kUnmappedKernel, static_cast<u32>(-14)},
        {fx_load_fixup, kUnmappedUser, static_cast<u32>(-14)},
        {fx_dbe_fixup, kBusHole, static_cast<u32>(-5)},
    };
    for (const auto& c : cases) {
        outcome o = run_kernel(c.fn, c.addr, 0, log, sizeof(log));
        KT_EXPECT(t, !o.died);
        KT_EXPECT_EQ(t, o.value, c.result);
        KT_EXPECT(t, !strstr(log, "Oops"));
    }
}

KTEST_SUITE(fixed_up_fault_figure) {
    // Guest instructions from a faulting kernel load at a user address to
    // the fix-up and back (CP0 Count runs at half the instruction rate),
    // less the same call without a fault.
    static u32 word;
    constexpr int kRuns = 20;
    u32 faulting = 0, plain = 0;
    for (int i = 0; i < kRuns; i++) {
        u32 c0 = read_c0_count();
        u32 r = fx_load_fixup(kUnmappedUser, 0);
        u32 c1 = read_c0_count();
        fx_load_fixup(reinterpret_cast<u32>(&word), 0);
        u32 c2 = read_c0_count();
        KT_EXPECT_EQ(t, r, static_cast<u32>(-14));
        faulting += c1 - c0;
        plain += c2 - c1;
    }
    u32 per_fault = 2 * (faulting - plain) / kRuns;
    pr_info("figure: fixed-up kernel fault, entry to fix-up and return: %u guest instructions\n", per_fault);
    KT_EXPECT(t, per_fault > 20 && per_fault < 5000);
}

extern "C" void do_fpe(entry_regs* regs, u32 fcr31);

// An FP exception for an operation the hardware left to software: the
// emulator runs the instruction and its causes are cleared before the FPU
// is handed back (they would trap again), the sticky flags kept.
KTEST_SUITE(fpe_unimplemented_is_emulated) {
    // div.s $f0, $f2, $f4, then an integer instruction.
    alignas(8) static u32 code[2] = {17u << 26 | 16u << 21 | 4u << 16 | 2u << 11 | 3u, 0x00421021};
    mips_fpu_struct& fpu = current->thread.fpu;
    const mips_fpu_struct saved = fpu;
    const unsigned long saved_flags = current->flags;
    memset(&fpu, 0, sizeof(fpu));
    current->flags |= PF_USED_MATH;
    fpu.fpr[2] = 0x3F800000;  // 1.0
    fpu.fpr[4] = 0x40400000;  // 3.0: the quotient is inexact
    entry_regs regs = {};
    regs.status = 0x10;  // taken from user mode
    regs.cause = 15 << 2;
    regs.epc = reinterpret_cast<u32>(code);
    do_fpe(&regs, 0x20000);
    KT_EXPECT_EQ(t, static_cast<u32>(fpu.fpr[0]), 0x3EAAAAABu);
    KT_EXPECT_EQ(t, regs.epc, reinterpret_cast<u32>(&code[1]));
    KT_EXPECT_EQ(t, fpu.fcsr & 0x3f000, 0u);  // no cause left
    KT_EXPECT_EQ(t, fpu.fcsr & 0x4, 0x4u);    // inexact flagged
    KT_EXPECT(t, !signal_pending(current));
    fpu = saved;
    current->flags = saved_flags;
}

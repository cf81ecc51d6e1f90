// Oops reports: the register dump, the task, the raw stack, the call trace
// and the code around the faulting instruction; die() ends the task or
// panics.
#include <asm/cpu-info.h>
#include <asm/entry_regs.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/unwind.h>
#include <ulvek/bug.h>
#include <ulvek/debug_locks.h>
#include <ulvek/delay.h>
#include <ulvek/extable.h>
#include <ulvek/kdebug.h>
#include <ulvek/kernel.h>
#include <ulvek/panic.h>
#include <ulvek/preempt.h>
#include <ulvek/reboot.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>

extern "C" {
[[gnu::weak]] void print_modules();
[[gnu::weak]] __noreturn void do_exit(long code);
void (*die_exit_hook)(int sig);
void ejtag_exception_handler(entry_regs* regs);
}

namespace {

constexpr int W = 8;  // register print width
constexpr u32 HARDIRQ_SOFTIRQ_NMI = 0x1fff00;

DEFINE_SPINLOCK(die_lock);  // guards: one oops report at a time

void print_status(u32 status) {
    printk("Status: %08x\t", status);
    if (cpu_has_opt(CPU_OPT_4KEX)) {
        if (status & 0x80) printk("KX ");
        if (status & 0x40) printk("SX ");
        if (status & 0x20) printk("UX ");
        switch (status & 0x18) {
        case 0x10: printk("USER "); break;
        case 0x08: printk("SUPERVISOR "); break;
        case 0x00: printk("KERNEL "); break;
        default: printk("BAD_MODE "); break;
        }
        if (status & 4) printk("ERL ");
        if (status & 2) printk("EXL ");
        if (status & 1) printk("IE ");
    } else {
        if (status & 0x20) printk("KUo ");
        if (status & 0x10) printk("IEo ");
        if (status & 0x08) printk("KUp ");
        if (status & 0x04) printk("IEp ");
        if (status & 0x02) printk("KUc ");
        if (status & 0x01) printk("IEc ");
    }
    printk("\n");
}

// Reads a word through the user-access path: the caller's user_limit
// decides whether kernel addresses may be read.
bool peek(const void* p, u32* out) { return get_user(*out, static_cast<const u32*>(p)) == 0; }

void show_raw_backtrace(unsigned long reg29) {
    printk("Call Trace:");
    printk("\n");
    auto* sp = reinterpret_cast<const u32*>(reg29 & ~3ul);
    while ((reinterpret_cast<unsigned long>(sp) + 3) & (THREAD_SIZE - 4)) {
        u32 addr;
        if (!peek(sp++, &addr)) {
            printk(" (Bad stack address)");
            break;
        }
        if (__kernel_text_address(addr))
            printk("[<%p>] %pS\n", reinterpret_cast<void*>(addr), reinterpret_cast<void*>(addr));
    }
    printk("\n");
}

void show_backtrace(task_struct* task, const entry_regs* regs) {
    unsigned long sp = regs->gpr[29];
    unsigned long ra = regs->gpr[31];
    unsigned long pc = regs->epc;
    if (raw_show_trace || !__kernel_text_address(pc)) {
        show_raw_backtrace(sp);
        return;
    }
    if (!task) task = current;
    printk("Call Trace:\n");
    do {
        printk("[<%p>] %pS\n", reinterpret_cast<void*>(pc), reinterpret_cast<void*>(pc));
        pc = unwind_stack(task, &sp, pc, &ra);
    } while (pc);
    printk("\n");
}

}  // namespace

extern "C" void show_stacktrace(task_struct* task, const entry_regs* regs) {
    printk("Stack :");
    auto* sp = reinterpret_cast<const u32*>(regs->gpr[29]);
    for (int i = 0; reinterpret_cast<unsigned long>(sp) & 0xfff; i++, sp++) {
        if (i && (i % 8) == 0) printk("\n\t ");
        if (i == 40) {
            printk(" ...");
            break;
        }
        u32 word;
        if (!peek(sp, &word)) {
            printk(" (Bad stack address)");
            break;
        }
        printk(" %0*lx", W, static_cast<unsigned long>(word));
    }
    printk("\n");
    show_backtrace(task, regs);
}

void show_stack(task_struct* task, unsigned long* sp) {
    entry_regs regs = {};
    if (sp) {
        regs.gpr[29] = reinterpret_cast<u32>(sp);
    } else if (task && task != current) {
        regs.gpr[29] = task_switch_sp(task);
        regs.epc = task_switch_ra(task);
    } else {
        regs.gpr[29] = reinterpret_cast<u32>(__builtin_frame_address(0));
        regs.gpr[31] = reinterpret_cast<u32>(__builtin_return_address(0));
        __asm__ __volatile__(
            "	.set	push\n"
            "	.set	noreorder\n"
            "	bal	1f\n"
            "	 nop\n"
            "1:	move	%0, $31\n"
            "	.set	pop\n"
            : "=r"(regs.epc)
            :
            : "$31");
    }
    show_stacktrace(task, &regs);
}

void show_code(unsigned int* pc) {
    unsigned long a = reinterpret_cast<unsigned long>(pc);
    printk("\nCode:");
    if (a & 1) {
        auto* pc16 = reinterpret_cast<const u16*>(a & ~1ul);
        for (int i = -3; i < 6; i++) {
            u16 insn;
            if (get_user(insn, pc16 + i)) {
                printk(" (Bad address in epc)\n");
                break;
            }
            printk("%c%0*x%c", i ? ' ' : '<', 4, insn, i ? ' ' : '>');
        }
        return;
    }
    for (int i = -3; i < 6; i++) {
        u32 insn;
        if (!peek(pc + i, &insn)) {
            printk(" (Bad address in epc)\n");
            break;
        }
        printk("%c%0*x%c", i ? ' ' : '<', 8, insn, i ? ' ' : '>');
    }
}

namespace {
void __show_regs(const entry_regs* regs) {
    show_regs_print_info(KERN_DEFAULT);
    for (int i = 0; i < 32;) {
        if ((i % 4) == 0) printk("$%2d   :", i);
        if (i == 0)
            printk(" %0*lx", W, 0ul);
        else if (i == 26 || i == 27)
            printk(" %*s", W, "");
        else
            printk(" %0*lx", W, static_cast<unsigned long>(regs->gpr[i]));
        i++;
        if ((i % 4) == 0) printk("\n");
    }
    printk("Hi    : %0*lx\n", W, static_cast<unsigned long>(regs->hi));
    printk("Lo    : %0*lx\n", W, static_cast<unsigned long>(regs->lo));
    printk("epc   : %0*lx %pS\n", W, static_cast<unsigned long>(regs->epc), reinterpret_cast<void*>(regs->epc));
    printk("    %s\n", print_tainted());
    printk("ra    : %0*lx %pS\n", W, static_cast<unsigned long>(regs->gpr[31]),
           reinterpret_cast<void*>(regs->gpr[31]));
    print_status(regs->status);
    printk("Cause : %08x\n", regs->cause);
    u32 code = (regs->cause >> 2) & 0x1f;
    if (code >= 1 && code <= 5) printk("BadVA : %0*lx\n", W, static_cast<unsigned long>(regs->badvaddr));
    printk("PrId  : %08x (%s)\n", read_c0_prid(), __cpu_name[smp_processor_id()]);
}
}  // namespace

void show_regs(entry_regs* regs) { __show_regs(regs); }

void show_registers(entry_regs* regs) {
    mm_segment_t old_fs = get_fs();
    __show_regs(regs);
    if (print_modules) print_modules();
    thread_info* ti = current_thread_info();
    printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", current->comm, current->pid,
           static_cast<void*>(ti), static_cast<void*>(current), W, static_cast<unsigned long>(ti->tls_value));
    if (cpu_has_opt(CPU_OPT_ULRI) && __read_c0(4, 2) != ti->tls_value)
        printk("*HwTLS: %0*lx\n", W, static_cast<unsigned long>(__read_c0(4, 2)));
    if (!user_mode(regs)) set_fs(KERNEL_DS);
    show_stacktrace(current, regs);
    show_code(reinterpret_cast<unsigned int*>(regs->epc));
    printk("\n");
    set_fs(old_fs);
}

void die(const char* str, entry_regs* regs) {
    static int die_counter;
    int sig = SIGSEGV;

    oops_enter();
    if (notify_die(DIE_OOPS, str, regs, 0, (regs->cause >> 2) & 0x1f, SIGSEGV) == NOTIFY_STOP) sig = 0;
    if (console_level) console_level = 15;

    spin_lock_irq(&die_lock);
    bust_spinlocks(1);
    printk("%s[#%d]:\n", str, ++die_counter);
    show_registers(regs);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    bust_spinlocks(0);
    // Interrupts on even when the fault came with them off (a bus error,
    // a fault under a spinlock): the task's exit may sleep.
    spin_unlock_irq(&die_lock);
    oops_exit();

    if (preempt_count() & HARDIRQ_SOFTIRQ_NMI) panic("Fatal exception in interrupt");
    if (panic_on_oops) {
        printk(KERN_EMERG "Fatal exception: panic in 5 seconds");
        mdelay(5000);
        panic("Fatal exception");
    }
    if (die_exit_hook) die_exit_hook(sig);
    if (do_exit) do_exit(sig);
    panic("Fatal exception: no task exit");
}

void __noreturn cache_parity_error() {
    u32 reg_val = __read_c0(27, 0);
    printk("Cache error exception:\n");
    printk("cp0_errorepc == %0*lx\n", W, static_cast<unsigned long>(__read_c0(30, 0)));
    printk("c0_cacheerr == %08x\n", reg_val);
    printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n", (reg_val & (1u << 30)) ? "secondary" : "primary",
           (reg_val & (1u << 31)) ? "data" : "insn");
    const mips_cpu_info& c = boot_cpu_data();
    if ((c.isa_levels & 0x300) && ((read_c0_prid() >> 16) & 0xff) == 1)
        pr_err("Error bits: %s%s%s%s%s%s%s%s\n", (reg_val & (1u << 29)) ? "ED " : "",
               (reg_val & (1u << 28)) ? "ET " : "", (reg_val & (1u << 27)) ? "ES " : "",
               (reg_val & (1u << 26)) ? "EE " : "", (reg_val & (1u << 25)) ? "EB " : "",
               (reg_val & (1u << 24)) ? "EI " : "", (reg_val & (1u << 23)) ? "E1 " : "",
               (reg_val & (1u << 22)) ? "E0 " : "");
    else
        pr_err("Error bits: %s%s%s%s%s%s%s\n", (reg_val & (1u << 29)) ? "ED " : "",
               (reg_val & (1u << 28)) ? "ET " : "", (reg_val & (1u << 26)) ? "EE " : "",
               (reg_val & (1u << 25)) ? "EB " : "", (reg_val & (1u << 24)) ? "EI " : "",
               (reg_val & (1u << 23)) ? "E1 " : "", (reg_val & (1u << 22)) ? "E0 " : "");
    printk("IDX: 0x%08x\n", reg_val & ((1u << 22) - 1));
    if (reg_val & (1u << 22)) printk("DErrAddr0: 0x%0*lx\n", W, static_cast<unsigned long>(__read_c0(26, 1)));
    if (reg_val & (1u << 23)) printk("DErrAddr1: 0x%0*lx\n", W, static_cast<unsigned long>(__read_c0(27, 1)));
    panic("Can't handle the cache error!");
}

void ejtag_exception_handler(entry_regs* regs) {
    u32 depc = __read_c0(24, 0);
    u32 debug = __read_c0(23, 0);
    printk(KERN_DEBUG "SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
    printk(KERN_DEBUG "c0_depc = %0*lx, DEBUG = %08x\n", W, static_cast<unsigned long>(depc), debug);
    if (debug & 0x80000000u) {
        u32 old_epc = regs->epc, old_ra = regs->gpr[31];
        regs->epc = depc;
        (void)__compute_return_epc(regs);
        depc = regs->epc;
        regs->epc = old_epc;
        regs->gpr[31] = old_ra;
    } else {
        depc += 4;
    }
    __write_c0(24, 0, depc);
}

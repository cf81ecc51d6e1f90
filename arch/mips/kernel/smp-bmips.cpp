// SMP operations of the BMIPS4380's two thread processors: starting and
// parking the second thread, and the inter-processor interrupts carried by
// the two software interrupt lines.
#include <asm/bmips.h>
#include <asm/cacheflush.h>
#include <asm/entry_regs.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/smp-ops.h>
#include <asm/time.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/panic.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

extern "C" {
extern const u32 bmips_reset_nmi_vec[], bmips_reset_nmi_vec_end[];
extern const u32 bmips_smp_int_vec[], bmips_smp_int_vec_end[];
__attribute__((noreturn)) void bmips_park_wait();
// Read by the reset code of the started thread (bmips_vec.S).
constinit unsigned long bmips_smp_boot_sp;
constinit unsigned long bmips_smp_boot_gp;
}

namespace {

constexpr u32 kRoutingMask = 0xf8018000;
// Software interrupts 0 and 1 cross over to the other thread; hardware
// line 0 is TP0's level-1 controller output, line 1 TP1's.
constexpr u32 kRoutingOnTp0 = 0x10018000;
constexpr u32 kRoutingOnTp1 = 0xe8018000;

// Relocation registers of the threads' reset and boot-exception vectors,
// in the core's register block.
constexpr u32 kRelocTp0 = 0x30000;
constexpr u32 kRelocTp1 = 0x38000;
constexpr u32 kRelocCachedZero = 0x80080800;
constexpr u32 kRelocUncachedZero = 0xa0080800;
constexpr u32 kCmtCtrlReleaseTp1 = 1;

constexpr unsigned long kResetVec = 0x80000000;
constexpr unsigned long kWarmRestartVec = 0x80000380;
constexpr unsigned long kEbase = 0x80000400;

constexpr unsigned int kIpi0Irq = MIPS_CPU_IRQ_BASE;  // software line 0
constexpr u32 kCauseSw0 = 1u << 8;
constexpr u32 kStatusSw0 = 1u << 8, kStatusSw1 = 1u << 9, kStatusTimer = 1u << 15;
// Status mask bit of TP1's level-1 controller output (CPU line 3).
constexpr u32 bmips_tp1_irqs = 0x800;

constinit unsigned int max_cpus = 1;
constinit cpumask bmips_booted_mask;
// Threads parked by play_dead: out of their idle task's address space, with
// interrupts off, touching no kernel data until woken again.
constinit cpumask bmips_parked_mask;
constinit DEFINE_SPINLOCK(ipi_lock);  // guards: ipi_action_mask, the software-interrupt Cause bits
DEFINE_PER_CPU(u32, ipi_action_mask);

volatile u32* core_reg(u32 offset) {
    return reinterpret_cast<volatile u32*>(((read_c0_brcm_cbr() & 0xfffc0000) | 0x80000000) + offset);
}

// Both threads fetch through the core's shared caches.
void bmips_wr_vec(unsigned long dst, const u32* start, const u32* end) {
    size_t len = (end - start) * sizeof(u32);
    memcpy(reinterpret_cast<void*>(dst), start, len);
    local_flush_icache_range(dst, dst + len);
}

void bmips_nmi_handler_setup() {
    bmips_wr_vec(kResetVec, bmips_reset_nmi_vec, bmips_reset_nmi_vec_end);
    bmips_wr_vec(kWarmRestartVec, bmips_smp_int_vec, bmips_smp_int_vec_end);
}


void bmips_smp_setup() {
    write_c0_brcm_cmt_ctrl(read_c0_brcm_cmt_ctrl() & ~0x30u);  // arbitration priority
    write_c0_brcm_config_0(read_c0_brcm_config_0() | (3u << 16));  // non-blocking, weak order

    bool boot_on_tp1 = read_c0_brcm_cmt_local() >> 31;
    u32 routing = boot_on_tp1 ? kRoutingOnTp1 : kRoutingOnTp0;
    write_c0_brcm_cmt_intr((read_c0_brcm_cmt_intr() & ~kRoutingMask) | routing);

    max_cpus = bmips_smp_enabled ? 2 : 1;
    if (!board_ebase_setup) board_ebase_setup = bmips_ebase_setup;

    int boot_thread = boot_on_tp1 ? 1 : 0;
    __cpu_logical_map[0] = boot_thread;
    __cpu_logical_map[1] = 1 - boot_thread;
    __cpu_number_map[boot_thread] = 0;
    __cpu_number_map[1 - boot_thread] = 1;

    for (unsigned int cpu = 0; cpu < max_cpus; ++cpu) {
        set_cpu_possible(cpu, true);
        set_cpu_present(cpu, true);
    }
}

// Software line n is routed to thread n.
u32 sw_cause_bit(int thread) { return kCauseSw0 << thread; }

void bmips43xx_send_ipi_single(int cpu, unsigned int action) {
    spin_irqsave_guard g(&ipi_lock);
    write_c0_cause(read_c0_cause() | sw_cause_bit(__cpu_logical_map[cpu]));
    per_cpu(ipi_action_mask, cpu) |= action;
}

void bmips43xx_send_ipi_mask(const cpumask* mask, unsigned int action) {
    unsigned cpu;
    for_each_cpu(cpu, mask) bmips43xx_send_ipi_single(cpu, action);
}

irqreturn_t bmips43xx_ipi_interrupt(int irq, void*) {
    int line = irq - kIpi0Irq;
    u32 action;
    {
        spin_irqsave_guard g(&ipi_lock);
        action = this_cpu(ipi_action_mask);
        this_cpu(ipi_action_mask) = 0;
        write_c0_cause(read_c0_cause() & ~sw_cause_bit(line));
    }
    if (action & SMP_RESCHEDULE_YOURSELF) scheduler_ipi();
    if (action & SMP_CALL_FUNCTION) smp_call_function_interrupt();
    return IRQ_RET_HANDLED;
}

void bmips_prepare_cpus(unsigned int) {
    if (request_irq(kIpi0Irq, bmips43xx_ipi_interrupt, IRQA_PER_CPU | IRQA_NO_SUSPEND, "smp_ipi0", nullptr))
        panic("Can't request IPI0 interrupt");
    if (request_irq(kIpi0Irq + 1, bmips43xx_ipi_interrupt, IRQA_PER_CPU | IRQA_NO_SUSPEND, "smp_ipi1", nullptr))
        panic("Can't request IPI1 interrupt");
}

void bmips_boot_secondary(int cpu, task_struct* idle) {
    bmips_smp_boot_sp = reinterpret_cast<unsigned long>(idle->stack) + THREAD_SIZE - 32 - ENTRY_REGS_SIZE;
    bmips_smp_boot_gp = reinterpret_cast<unsigned long>(task_thread_info(idle));
    mb();
    pr_info("SMP: Booting CPU%d...\n", cpu);
    int thread = __cpu_logical_map[cpu];
    volatile u32* reloc = core_reg(thread ? kRelocTp1 : kRelocTp0);
    if (cpumask_test_cpu(cpu, &bmips_booted_mask)) {
        // Parked in play_dead: an IPI through the warm-restart vector.
        cpumask_clear_cpu(cpu, &bmips_parked_mask);
        *reloc = kRelocCachedZero;
        (void)*reloc;
        bmips43xx_send_ipi_single(cpu, 0);
    } else {
        *reloc = kRelocUncachedZero;
        (void)*reloc;
        if (thread == 1) write_c0_brcm_cmt_ctrl(read_c0_brcm_cmt_ctrl() | kCmtCtrlReleaseTp1);
        cpumask_set_cpu(cpu, &bmips_booted_mask);
    }
}

void bmips_init_secondary() {
    write_c0_cause(read_c0_cause() & ~sw_cause_bit(__cpu_logical_map[smp_processor_id()]));
}

void bmips_smp_finish() {
    pr_info("SMP: CPU%d is running\n", smp_processor_id());
    write_c0_compare(read_c0_count() + mips_hpt_frequency / HZ);
    write_c0_status(read_c0_status() | kStatusSw0 | kStatusSw1 | kStatusTimer | bmips_tp1_irqs | ST0_IE);
}

int bmips_cpu_disable() {
    unsigned cpu = smp_processor_id();
    if (cpu == 0) return -EBUSY;
    pr_info("SMP: CPU%d is offline\n", cpu);
    set_cpu_online(cpu, false);
    cpumask_clear_cpu(cpu, &cpu_callin_map);
    write_c0_status(read_c0_status() & ~kStatusTimer);
    local_flush_tlb_all();
    if (flush_icache_all) flush_icache_all();
    return 0;
}

// The CPU_DEAD work that follows takes over the dying thread's per-CPU
// frames and counters, so the thread must have stopped touching them: wait
// until play_dead has parked it (it drops its last address space on the
// way, which can free frames into its own lists).
void bmips_cpu_die(unsigned int cpu) {
    unsigned long end = jiffies + HZ;
    while (!cpumask_test_cpu(cpu, &bmips_parked_mask)) {
        if (time_after(jiffies, end)) {
            pr_err("CPU%u didn't die\n", cpu);
            return;
        }
        cpu_relax();
    }
    smp_mb();
}

}  // namespace

// The exception base sits above the reset/NMI code (0x80000000) and the
// warm-restart vector (0x80000380) written into low memory: TP0's
// relocation register names cached physical 0, which puts its normal
// vectors 0x400 above.
void bmips_ebase_setup() {
    *core_reg(kRelocTp0) = kRelocCachedZero;
    (void)*core_reg(kRelocTp0);
    board_nmi_handler_setup = bmips_nmi_handler_setup;
    ebase = kEbase;
}

// After S3 both threads start from reset again: none counts as booted.
void bmips_forget_booted() { cpumask_clear(&bmips_booted_mask); }

void bmips_cpu_reset(int cpu) {
    if (cpu_online(cpu) || __cpu_logical_map[cpu] != 1) return;
    write_c0_brcm_cmt_ctrl(read_c0_brcm_cmt_ctrl() & ~kCmtCtrlReleaseTp1);
    cpumask_clear_cpu(cpu, &bmips_booted_mask);
}

void play_dead() {
    idle_task_exit();
    local_irq_disable();
    // Nothing this thread wrote may wait in the data cache while it sleeps.
    if (r4k_blast_dcache) r4k_blast_dcache();
    write_c0_cause(read_c0_cause() & ~(CAUSEF_IV | kCauseSw0 | (kCauseSw0 << 1)));
    u32 status = read_c0_status();
    status |= ST0_BEV | ST0_IE | kStatusSw0 | kStatusSw1;
    status &= ~(kStatusTimer | bmips_tp1_irqs);
    write_c0_status(status);
    smp_mb();
    cpumask_set_cpu(smp_processor_id(), &bmips_parked_mask);
    bmips_park_wait();
}

constinit const plat_smp_ops bmips43xx_smp_ops = {
    .send_ipi_single = bmips43xx_send_ipi_single,
    .send_ipi_mask = bmips43xx_send_ipi_mask,
    .init_secondary = bmips_init_secondary,
    .smp_finish = bmips_smp_finish,
    .boot_secondary = bmips_boot_secondary,
    .smp_setup = bmips_smp_setup,
    .prepare_cpus = bmips_prepare_cpus,
    .cpu_disable = bmips_cpu_disable,
    .cpu_die = bmips_cpu_die,
};

// SMP operations of the BMIPS4380's two thread processors.
#include <asm/mipsregs.h>
#include <asm/smp-ops.h>
#include <asm/bmips.h>
#include <asm/traps.h>
#include <ulvek/cpumask.h>
#include <ulvek/sched.h>

namespace {

constexpr u32 kRoutingMask = 0xf8018000;
// Software interrupts 0 and 1 cross over to the other thread; hardware
// line 0 is TP0's level-1 controller output, line 1 TP1's.
constexpr u32 kRoutingOnTp0 = 0x10018000;
constexpr u32 kRoutingOnTp1 = 0xe8018000;

constinit unsigned int max_cpus = 1;

// The exception base sits above the reset/NMI code (0x80000000) and the
// warm-restart vector (0x80000380) that the thread start-up writes into
// low memory: TP0's relocation register names cached physical 0, which puts
// its normal vectors 0x400 above.
constexpr u32 kRelocTp0 = 0x30000;
constexpr u32 kRelocCachedZero = 0x80080800;

void bmips_ebase_setup() {
    auto* reloc = reinterpret_cast<volatile u32*>(((read_c0_brcm_cbr() & 0xfffc0000) | 0x80000000) + kRelocTp0);
    *reloc = kRelocCachedZero;
    (void)*reloc;
    ebase = 0x80000400;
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

}  // namespace

// Only the set-up step exists so far; starting the second thread and the
// cross-CPU interrupts arrive with its bring-up.
constinit const plat_smp_ops bmips43xx_smp_ops = {
    .send_ipi_single = nullptr,
    .send_ipi_mask = nullptr,
    .init_secondary = nullptr,
    .smp_finish = nullptr,
    .boot_secondary = nullptr,
    .smp_setup = bmips_smp_setup,
    .prepare_cpus = nullptr,
    .cpu_disable = nullptr,
    .cpu_die = nullptr,
};

// Parks an offline thread until it is started again.
void play_dead() {
    for (;;) __asm__ __volatile__("wait" ::: "memory");
}

// The idle loop each CPU ends in.
#include "sched.h"

#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>

constinit int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable) {
    if (enable) {
        ++cpu_idle_force_poll;
    } else {
        --cpu_idle_force_poll;
        WARN_ON_ONCE(cpu_idle_force_poll < 0);
    }
}

extern "C" {
[[gnu::weak]] void arch_cpu_idle_prepare() {}
[[gnu::weak]] void arch_cpu_idle_dead() {}
}

// A polling CPU is idle all the same: RCU must not wait for it.
static void cpu_idle_poll() {
    rcu_idle_enter();
    local_irq_enable();
    while (!need_resched() && read_once(cpu_idle_force_poll)) cpu_relax();
    rcu_idle_exit();
}

static void cpu_idle_step() {
    if (need_resched()) {
        local_irq_enable();
        arch_cpu_idle_exit();
        return;
    }
    // Interrupts stay off from the last test to the wait, so a wake-up
    // that comes in between ends the wait instead of being missed.
    rcu_idle_enter();
    // Entering RCU's idle state may itself have made work for this CPU.
    if (need_resched()) {
        rcu_idle_exit();
        local_irq_enable();
        arch_cpu_idle_exit();
        return;
    }
    // An interrupt that leaves nothing to run (the tick, mostly) ends the
    // wait with the CPU still idle: it waits again without leaving RCU's
    // idle state, which nothing between two waits reads.
    for (;;) {
        arch_cpu_idle();
        // The wait must return with interrupts on; else no tick would end the next one.
        if (WARN_ON_ONCE(irqs_disabled())) local_irq_enable();
        (void)arch_local_irq_save_inline();
        arch_cpu_idle_exit();
        smp_rmb();
        if (need_resched() || !cpu_online(smp_processor_id()) || read_once(cpu_idle_force_poll)) break;
        arch_cpu_idle_enter();
    }
    rcu_idle_exit();
    local_irq_enable();
}

__tick_hot void cpu_startup_entry(int) {
    arch_cpu_idle_prepare();
    for (;;) {
        while (!need_resched()) {
            smp_rmb();
            if (!cpu_online(smp_processor_id())) arch_cpu_idle_dead();
            (void)arch_local_irq_save_inline();  // every tick passes here
            arch_cpu_idle_enter();
            if (read_once(cpu_idle_force_poll)) {
                cpu_idle_poll();
                arch_cpu_idle_exit();
            } else {
                cpu_idle_step();  // the exit hook ran after its last wait
            }
        }
        sched_ttwu_pending();
        schedule_preempt_disabled();
    }
}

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
[[gnu::weak]] void arch_cpu_idle_enter() {}
[[gnu::weak]] void arch_cpu_idle_exit() {}
[[gnu::weak]] void arch_cpu_idle_dead() {}
}

static void cpu_idle_poll() {
    local_irq_enable();
    while (!need_resched() && read_once(cpu_idle_force_poll)) cpu_relax();
}

static void cpu_idle_step() {
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    // Interrupts stay off from the last test to the wait, so a wake-up
    // that comes in between ends the wait instead of being missed.
    rcu_idle_enter();
    arch_cpu_idle();
    rcu_idle_exit();
    if (WARN_ON_ONCE(irqs_disabled())) local_irq_enable();
}

void cpu_startup_entry(int) {
    arch_cpu_idle_prepare();
    for (;;) {
        while (!need_resched()) {
            smp_rmb();
            if (!cpu_online(smp_processor_id())) arch_cpu_idle_dead();
            (void)arch_local_irq_save_inline();  // every tick passes here
            arch_cpu_idle_enter();
            if (read_once(cpu_idle_force_poll)) cpu_idle_poll();
            else cpu_idle_step();
            arch_cpu_idle_exit();
        }
        sched_ttwu_pending();
        schedule_preempt_disabled();
    }
}

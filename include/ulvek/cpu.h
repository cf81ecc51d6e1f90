// CPU hot-plug: taking CPUs down and bringing them up, and the callbacks
// that follow each step.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/cpumask.h>
#include <ulvek/notifier.h>

// Notifier actions; FROZEN is added during suspend and resume.
#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DOWN_FAILED 0x0006
#define CPU_DEAD 0x0007
#define CPU_DYING 0x0008
#define CPU_POST_DEAD 0x0009
#define CPU_STARTING 0x000A
#define CPU_TASKS_FROZEN 0x0010

extern "C" {
int register_cpu_notifier(notifier* nb);
void unregister_cpu_notifier(notifier* nb);
__must_check int cpu_up(unsigned int cpu);
__must_check int cpu_down(unsigned int cpu);
void get_online_cpus();
// get_online_cpus unless a hot-plug operation holds the lock: false then.
bool try_get_online_cpus();
void put_online_cpus();
void cpu_hotplug_disable();
void cpu_hotplug_enable();
void notify_cpu_starting(unsigned int cpu);
void cpu_idle_poll_ctrl(bool enable);
void arch_cpu_idle();
void arch_cpu_idle_prepare();
void arch_cpu_idle_dead();
extern int cpu_idle_force_poll;
}

// Around each wait of the idle loop (every tick passes both): this
// processor has nothing to do there.
static inline void arch_cpu_idle_enter() {}
static inline void arch_cpu_idle_exit() {}

static inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }

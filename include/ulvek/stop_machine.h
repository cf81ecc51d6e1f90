// Per-CPU stoppers and stop-machine: functions run on a CPU ahead of every
// task, or on every CPU at once with interrupts off.
#pragma once

#include <ulvek/completion.h>
#include <ulvek/cpumask.h>
#include <ulvek/list.h>

using cpu_stop_fn_t = int (*)(void* arg);

struct stop_done;

struct stop_work {
    list_link link;
    cpu_stop_fn_t fn;
    void* arg;
    stop_done* done;
};

extern "C" {
__must_check int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void* arg);
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void* arg, stop_work* work);
__must_check int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void* arg);
__must_check int stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg);
__must_check int try_stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg);
__must_check int __stop_machine(int (*fn)(void*), void* data, const cpumask* cpus);
__must_check int stop_machine(int (*fn)(void*), void* data, const cpumask* cpus);
// stop_machine for a caller on a CPU that is coming up (not yet active).
__must_check int stop_machine_from_inactive_cpu(int (*fn)(void*), void* data, const cpumask* cpus);
void stop_machine_park(unsigned int cpu);
}

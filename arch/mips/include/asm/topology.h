// Where a processor sits: its package and core numbers and the processors
// that share its core (siblings) and its package (core map).
#pragma once

#include <asm/cpu-info.h>
#include <ulvek/cpumask.h>
#include <ulvek/percpu.h>

DECLARE_PER_CPU(cpumask, cpu_sibling_map);
DECLARE_PER_CPU(cpumask, cpu_core_map);

static inline int topology_physical_package_id(unsigned cpu) { return cpu_data[cpu].package; }
static inline int topology_core_id(unsigned cpu) { return cpu_data[cpu].core; }
static inline const cpumask* topology_thread_cpumask(unsigned cpu) { return &per_cpu(cpu_sibling_map, cpu); }
static inline const cpumask* topology_core_cpumask(unsigned cpu) { return &per_cpu(cpu_core_map, cpu); }

// Per-CPU variables.
//
// A static per-CPU variable holds one copy per CPU, each on its own cache
// line so that the two thread processors never share a line for it:
//
//   DEFINE_PER_CPU(int, hits);      per_cpu(hits, cpu)++;  this_cpu(hits)++;
//
// Dynamic per-CPU areas come from __alloc_percpu: the returned address is
// CPU 0's copy, and CPU n's copy lies __per_cpu_offset[n] bytes further.
#pragma once

#include <ulvek/cpumask.h>
#include <ulvek/gfp.h>
#include <ulvek/smp.h>
#include <ulvek/types.h>

#define PERCPU_CACHE_LINE 64

template <typename T>
struct per_cpu_slot {
    alignas(PERCPU_CACHE_LINE) T value;
};

template <typename T>
struct per_cpu_var {
    per_cpu_slot<T> slot[NR_CPUS];
};

#define DEFINE_PER_CPU(type, name) per_cpu_var<type> name

// A variable of the first per-CPU chunk's static area: the definition is
// only the template (start-up data); each CPU's copy is reached through
// per_cpu_ptr(&name, cpu) once setup_per_cpu_areas has run.
#define DEFINE_PER_CPU_FIRST_CHUNK(type, name) \
    [[gnu::section(".percpu_template")]] constinit type name = {}
#define DECLARE_PER_CPU_FIRST_CHUNK(type, name) extern type name
#define DECLARE_PER_CPU(type, name) extern per_cpu_var<type> name
#define per_cpu(var, cpu) ((var).slot[(cpu)].value)
#define this_cpu(var) per_cpu(var, smp_processor_id())

extern "C" {
extern unsigned long __per_cpu_offset[NR_CPUS];
extern char __per_cpu_start[], __per_cpu_end[], __per_cpu_load[];

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void* __alloc_percpu(size_t size, size_t align);
void* __alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void* ptr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void* addr);
}

template <typename T>
static inline T* per_cpu_ptr(T* ptr, unsigned int cpu) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(ptr) + __per_cpu_offset[cpu]);
}
template <typename T>
static inline T* this_cpu_ptr(T* ptr) {
    return per_cpu_ptr(ptr, smp_processor_id());
}

template <typename T>
static inline T* alloc_percpu(gfp_t gfp = GFP_KERNEL) {
    return static_cast<T*>(__alloc_percpu_gfp(sizeof(T), alignof(T), gfp));
}

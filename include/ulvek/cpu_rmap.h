// CPU reverse map: for each CPU, the nearest of a set of objects (say, the
// receive queues of a network device, each with its own interrupt).
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/cpumask.h>
#include <ulvek/gfp.h>
#include <ulvek/interrupt.h>
#include <ulvek/kref.h>

#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap {
    kref refs;
    u16 size;
    u16 used;
    void** objects;  // follows the nearest array in the same block
    struct {
        u16 index;
        u16 distance;  // 0 affine, 1 sibling thread, 2 same core, 3 same node
    } nearest[];
};

extern "C" {
cpu_rmap* alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(cpu_rmap* rmap);
__must_check int cpu_rmap_add(cpu_rmap* rmap, void* obj);
__must_check int cpu_rmap_update(cpu_rmap* rmap, u16 index, const cpumask* affinity);
// The map's objects as interrupts: each follows its interrupt's affinity.
__must_check int irq_cpu_rmap_add(cpu_rmap* rmap, int irq);
void free_irq_cpu_rmap(cpu_rmap* rmap);
}

// What ties an interrupt to its slot in a map; holds a map reference.
struct irq_rmap_glue {
    irq_affinity_notifier notify;
    cpu_rmap* map;
    u16 slot;
};

static inline u16 cpu_rmap_lookup_index(const cpu_rmap* rmap, unsigned int cpu) { return rmap->nearest[cpu].index; }
static inline void* cpu_rmap_lookup_obj(const cpu_rmap* rmap, unsigned int cpu) {
    return rmap->objects[rmap->nearest[cpu].index];
}

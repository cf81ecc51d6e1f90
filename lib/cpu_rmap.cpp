// CPU reverse maps.
//
// Nearness follows the architecture's topology masks: a CPU's sibling
// threads, then its core; this system has one memory node, so every online
// CPU is on the node.
#include <asm/topology.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/cpu_rmap.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>

namespace {

void release(kref* ref) { kfree(container_of(ref, cpu_rmap, refs)); }

// Takes the nearest object of the first CPU in mask that is at most dist
// away from its own, if that improves on cpu's current distance.
bool cpu_rmap_copy_neigh(cpu_rmap* rmap, unsigned int cpu, const cpumask* mask, u16 dist) {
    unsigned neigh;
    for_each_cpu(neigh, mask) {
        if (rmap->nearest[cpu].distance > dist && rmap->nearest[neigh].distance <= dist) {
            rmap->nearest[cpu].index = rmap->nearest[neigh].index;
            rmap->nearest[cpu].distance = dist;
            return true;
        }
    }
    return false;
}

void irq_cpu_rmap_notify(irq_affinity_notifier* notify, const cpumask* mask) {
    auto* glue = container_of(notify, irq_rmap_glue, notify);
    int rc = cpu_rmap_update(glue->map, glue->slot, mask);
    if (rc) pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(kref* ref) {
    auto* glue = container_of(ref, irq_rmap_glue, notify.kref);
    cpu_rmap_put(glue->map);
    kfree(glue);
}

}  // namespace

cpu_rmap* alloc_cpu_rmap(unsigned int size, gfp_t flags) {
    if (size > 0xffff) return nullptr;
    size_t obj_offset = ALIGN_UP(sizeof(cpu_rmap) + nr_cpu_ids * sizeof(cpu_rmap::nearest[0]), sizeof(void*));
    auto* rmap = static_cast<cpu_rmap*>(kzalloc(obj_offset + size * sizeof(void*), flags));
    if (!rmap) return nullptr;
    kref_init(&rmap->refs);
    rmap->objects = reinterpret_cast<void**>(reinterpret_cast<char*>(rmap) + obj_offset);
    // Every CPU starts on some object, at an unknown distance.
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        rmap->nearest[cpu].index = cpu % size;
        rmap->nearest[cpu].distance = CPU_RMAP_DIST_INF;
    }
    rmap->size = size;
    return rmap;
}
EXPORT_SYMBOL(alloc_cpu_rmap);

int cpu_rmap_put(cpu_rmap* rmap) { return kref_put(&rmap->refs, release); }
EXPORT_SYMBOL(cpu_rmap_put);

int cpu_rmap_add(cpu_rmap* rmap, void* obj) {
    BUG_ON(rmap->used >= rmap->size);
    u16 index = rmap->used++;
    rmap->objects[index] = obj;
    return index;
}
EXPORT_SYMBOL(cpu_rmap_add);

int cpu_rmap_update(cpu_rmap* rmap, u16 index, const cpumask* affinity) {
    cpumask update_mask = CPU_MASK_NONE;
    unsigned cpu;
    // CPUs whose nearest object this was must look again.
    for_each_online_cpu(cpu) {
        if (rmap->nearest[cpu].index == index) {
            rmap->nearest[cpu].distance = CPU_RMAP_DIST_INF;
            cpumask_set_cpu(cpu, &update_mask);
        }
    }
    // CPUs in the new affinity have it at distance 0; their node re-checks.
    for_each_cpu(cpu, affinity) {
        rmap->nearest[cpu].index = index;
        rmap->nearest[cpu].distance = 0;
        cpumask_or(&update_mask, &update_mask, cpu_online_mask);
    }
    for_each_cpu(cpu, &update_mask) {
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_thread_cpumask(cpu), 1)) continue;
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2)) continue;
        cpu_rmap_copy_neigh(rmap, cpu, cpu_online_mask, 3);
    }
    return 0;
}
EXPORT_SYMBOL(cpu_rmap_update);

int irq_cpu_rmap_add(cpu_rmap* rmap, int irq) {
    auto* glue = static_cast<irq_rmap_glue*>(kzalloc(sizeof(irq_rmap_glue), GFP_KERNEL));
    if (!glue) return -ENOMEM;
    glue->notify.notify = irq_cpu_rmap_notify;
    glue->notify.release = irq_cpu_rmap_release;
    glue->map = rmap;
    kref_get(&rmap->refs);
    glue->slot = static_cast<u16>(cpu_rmap_add(rmap, glue));
    int rc = irq_set_affinity_notifier(static_cast<unsigned>(irq), &glue->notify);
    if (rc) {
        // Give the slot back, or free_irq_cpu_rmap would meet the freed glue.
        rmap->objects[glue->slot] = nullptr;
        rmap->used--;
        cpu_rmap_put(rmap);
        kfree(glue);
    }
    return rc;
}
EXPORT_SYMBOL(irq_cpu_rmap_add);

// Each notifier's release drops its glue's reference; then the caller's.
void free_irq_cpu_rmap(cpu_rmap* rmap) {
    if (!rmap) return;
    for (u16 i = 0; i < rmap->used; i++) {
        auto* glue = static_cast<irq_rmap_glue*>(rmap->objects[i]);
        ignore_result(irq_set_affinity_notifier(glue->notify.irq, nullptr));
    }
    cpu_rmap_put(rmap);
}
EXPORT_SYMBOL(free_irq_cpu_rmap);

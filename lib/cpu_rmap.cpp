// CPU reverse maps.
//
// The box's two CPUs are the two thread processors of one core on one
// memory node, so each CPU's sibling-thread, core and node masks all hold
// both CPUs.
#include <ulvek/bug.h>
#include <ulvek/cpu_rmap.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>

namespace {

const cpumask* topology_mask(unsigned int) { return cpu_possible_mask; }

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
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_mask(cpu), 1)) continue;
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_mask(cpu), 2)) continue;
        cpu_rmap_copy_neigh(rmap, cpu, topology_mask(cpu), 3);
    }
    return 0;
}
EXPORT_SYMBOL(cpu_rmap_update);

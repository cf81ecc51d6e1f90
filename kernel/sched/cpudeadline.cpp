// The deadline heap of CPUs.
#include "sched.h"

#include <ulvek/bug.h>

namespace {

bool present(int cpu) { return cpu >= 0 && cpumask_test_cpu(cpu, cpu_present_mask); }
// Slots 1 and 2 both give 0, but slot 0 gives -1, so sift_up tests i > 0 before using the result.
int parent_of(int i) { return (i - 1) >> 1; }
bool before(u64 a, u64 b) { return dl_time_before(a, b); }

// An array entry serves two uses: deadline and cpu belong to the slot, index to the CPU of that
// number. With CPU 3 in slot 0 and CPU 5 in slot 1, the swap leaves elements[3].index at 1 and
// elements[5].index at 0.
void exchange(cpudl* h, int a, int b) {
    int ca = h->elements[a].cpu, cb = h->elements[b].cpu;
    u64 da = h->elements[a].deadline;
    h->elements[a].cpu = cb;
    h->elements[a].deadline = h->elements[b].deadline;
    h->elements[b].cpu = ca;
    h->elements[b].deadline = da;
    int ia = h->elements[ca].index;
    h->elements[ca].index = h->elements[cb].index;
    h->elements[cb].index = ia;
}

void sift_down(cpudl* h, int i) {
    for (;;) {
        int l = 2 * i + 1, r = 2 * i + 2, largest = i;
        if (l < h->size && before(h->elements[i].deadline, h->elements[l].deadline)) largest = l;
        // Compares with the winner so far, not with the parent: over children 20 and 30, a parent
        // of 10 must change places with 30, or 20 would end up above 30.
        if (r < h->size && before(h->elements[largest].deadline, h->elements[r].deadline)) largest = r;
        if (largest == i) return;
        exchange(h, largest, i);
        i = largest;
    }
}

void sift_up(cpudl* h, int i) {
    while (i > 0 && before(h->elements[parent_of(i)].deadline, h->elements[i].deadline)) {
        exchange(h, i, parent_of(i));
        i = parent_of(i);
    }
}

// An earlier deadline can only break the order against the children, a later one only against the
// parent, so one direction is enough.
void change_key(cpudl* h, int i, u64 deadline) {
    WARN_ON(!present(i));
    if (before(deadline, h->elements[i].deadline)) {
        h->elements[i].deadline = deadline;
        sift_down(h, i);
    } else {
        h->elements[i].deadline = deadline;
        sift_up(h, i);
    }
}

}  // namespace

int cpudl_init(cpudl* h) {
    spin_lock_init(&h->lock);
    h->size = 0;
    cpumask_clear(&h->free_set);
    // Index 0 is a real slot, so "not in the heap" needs -1.
    for (auto& e : h->elements) e = {0, 0, -1};
    return 0;
}

void cpudl_set(cpudl* h, int cpu, u64 deadline, int valid) {
    WARN_ON(!present(cpu));
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    int old = h->elements[cpu].index;
    if (!valid) {
        if (old != -1) {
            int last = h->size - 1;
            int last_cpu = h->elements[last].cpu;
            h->elements[old].deadline = h->elements[last].deadline;
            h->elements[old].cpu = last_cpu;
            h->size--;
            h->elements[last_cpu].index = old;
            // Must follow the line above: when the removed CPU held the last slot, both write the
            // same index and -1 has to win.
            h->elements[cpu].index = -1;
            cpumask_set_cpu(cpu, &h->free_set);
            // The last slot's CPU moved into the hole and is sifted from
            // there; when it was the CPU removed, no slot is left to order
            // (and its index is -1, no slot at all).
            if (last_cpu != cpu) {
                sift_up(h, old);
                // The slot is looked up again because sift_up may have moved the CPU away from
                // old.
                sift_down(h, h->elements[last_cpu].index);
            }
        }
    } else if (old == -1) {
        int slot = h->size++;
        // change_key picks its direction by comparing with the stored key, and a reused slot still
        // has its last occupant's.
        h->elements[slot].deadline = 0;
        h->elements[slot].cpu = cpu;
        // Needed before change_key, since exchange swaps index values already stored.
        h->elements[cpu].index = slot;
        change_key(h, slot, deadline);
        cpumask_clear_cpu(cpu, &h->free_set);
    } else {
        change_key(h, old, deadline);
    }
    spin_unlock_irqrestore(&h->lock, flags);
}

int cpudl_find(cpudl* h, task_struct* p, cpumask* later_mask) {
    int best = -1;
    // Free CPUs win over the heap, and later_mask then holds every allowed one. Without a mask
    // only the heap root is considered.
    if (later_mask && cpumask_and(later_mask, &h->free_set, tsk_cpus_allowed(p))) {
        best = static_cast<int>(cpumask_first(later_mask));
    } else if (h->size && cpumask_test_cpu(h->elements[0].cpu, tsk_cpus_allowed(p)) &&
               before(p->dl.deadline, h->elements[0].deadline)) {
        best = h->elements[0].cpu;
        // The failed cpumask_and left the mask empty, so it now holds just this CPU.
        if (later_mask) cpumask_set_cpu(best, later_mask);
    }
    WARN_ON(best != -1 && !present(best));
    return best;
}

// cpudl_init leaves the set empty and cpudl_set adds a CPU only when removing it from the heap, so
// a CPU that was never queued enters here.
void cpudl_set_freecpu(cpudl* h, int cpu) { cpumask_set_cpu(cpu, &h->free_set); }
void cpudl_clear_freecpu(cpudl* h, int cpu) { cpumask_clear_cpu(cpu, &h->free_set); }

// The device-number map. Each range has one entry in every bucket its majors
// touch; a bucket's chain runs from the narrowest range to the widest, and
// ends in the catch-all entry that every bucket shares.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kobj_map.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>

namespace {

constexpr unsigned kobj_map_buckets = 255;

struct probe {
    probe* next;
    dev_t dev;
    unsigned long range;
    module* owner;
    kobj_probe_t get;
    kobj_lock_t lock;
    void* data;
};

unsigned bucket(unsigned major) { return major % kobj_map_buckets; }

// The buckets a range touches: one per major, at most all of them.
unsigned buckets_touched(dev_t dev, unsigned long range) {
    unsigned n = MAJOR(static_cast<dev_t>(dev + range - 1)) - MAJOR(dev) + 1;
    return n > kobj_map_buckets ? kobj_map_buckets : n;
}

bool covers(const probe* p, dev_t dev) { return p->dev <= dev && dev - p->dev < p->range; }

}  // namespace

struct kobj_map {
    probe* probes[kobj_map_buckets];
    mutex* lock;  // the owner's: guards every chain
};

struct kobj_map* kobj_map_init(kobj_probe_t base_probe, mutex* lock) {
    auto* m = static_cast<struct kobj_map*>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
    auto* base = static_cast<probe*>(kzalloc(sizeof(probe), GFP_KERNEL));
    if (!m || !base) {
        kfree(m);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~0ul;
    base->get = base_probe;
    for (probe*& p : m->probes) p = base;
    m->lock = lock;
    return m;
}

int kobj_map(struct kobj_map* map, dev_t dev, unsigned long range, module* owner, kobj_probe_t get, kobj_lock_t lock,
             void* data) {
    unsigned n = buckets_touched(dev, range);
    auto* p = static_cast<probe*>(kmalloc_array(n, sizeof(probe), GFP_KERNEL));
    if (!p) return -ENOMEM;
    for (unsigned i = 0; i < n; i++) p[i] = {nullptr, dev, range, owner, get, lock, data};
    mutex_lock(map->lock);
    for (unsigned i = 0; i < n; i++) {
        // Before the first range as wide or wider: the newest of equals wins.
        probe** s = &map->probes[bucket(MAJOR(dev) + i)];
        while (*s && (*s)->range < range) s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    mutex_unlock(map->lock);
    return 0;
}

void kobj_unmap(struct kobj_map* map, dev_t dev, unsigned long range) {
    unsigned n = buckets_touched(dev, range);
    probe* found = nullptr;  // the first entry unlinked starts the block
    mutex_lock(map->lock);
    for (unsigned i = 0; i < n; i++) {
        for (probe** s = &map->probes[bucket(MAJOR(dev) + i)]; *s; s = &(*s)->next) {
            probe* p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                if (!found) found = p;
                break;
            }
        }
    }
    mutex_unlock(map->lock);
    kfree(found);
}

kobject* kobj_lookup(struct kobj_map* map, dev_t dev, int* index) {
    // Only ranges narrower than the last one that answered nothing are
    // tried again; the catch-all's own range must pass the first walk.
    u64 best = u64{1} << 32;
retry:
    mutex_lock(map->lock);
    for (probe* p = map->probes[bucket(MAJOR(dev))]; p; p = p->next) {
        if (!covers(p, dev)) continue;
        if (p->range >= best) break;
        if (!try_module_get(p->owner)) continue;
        best = p->range;
        *index = static_cast<int>(dev - p->dev);
        if (p->lock && p->lock(dev, p->data) < 0) {
            module_put(p->owner);
            continue;
        }
        kobj_probe_t get = p->get;
        module* owner = p->owner;
        void* data = p->data;
        mutex_unlock(map->lock);
        kobject* kobj = get(dev, index, data);
        module_put(owner);
        if (kobj) return kobj;
        goto retry;
    }
    mutex_unlock(map->lock);
    return nullptr;
}

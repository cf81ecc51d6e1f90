// The device-number map: ranges of device numbers bound to the objects
// that serve them. The character-device layer and the block layer each keep
// one. The narrowest range covering a number answers first; a catch-all
// entry behind every chain calls the owner's base probe, which may load a
// module for numbers nobody has claimed.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map;  // spelt "struct kobj_map" below: kobj_map() shares its name

// Returns the object for a number (index: its offset within the range that
// answered), or null, after which narrower ranges are asked again.
using kobj_probe_t = kobject* (*)(dev_t dev, int* index, void* data);
// Refuses a number with a negative value (e.g. the object is going away).
using kobj_lock_t = int (*)(dev_t dev, void* data);

struct kobj_map* kobj_map_init(kobj_probe_t base_probe, mutex* lock);
__must_check int kobj_map(struct kobj_map* map, dev_t dev, unsigned long range, module* owner, kobj_probe_t probe,
                          kobj_lock_t lock, void* data);
void kobj_unmap(struct kobj_map* map, dev_t dev, unsigned long range);
kobject* kobj_lookup(struct kobj_map* map, dev_t dev, int* index);

// The device-number map: the narrowest covering range answers first; after a
// range answers nothing (or its lock refuses) only narrower ones are tried,
// so the base probe can register a range (as a loaded module would) and be
// found on the retry; ranges over several majors; majors sharing a bucket.
#include <ulvek/kdev_t.h>
#include <ulvek/kobj_map.h>
#include <ulvek/kobject.h>
#include <ulvek/ktest.h>
#include <ulvek/mutex.h>

namespace {

kobject objs[4];
int asked[4];       // get calls per object; [3] is the base probe
int base_probes;
dev_t base_dev;
bool narrow_empty;  // the narrow range's get answers nothing
struct kobj_map* probe_map;  // where the base probe registers major 9

kobject* get_obj(dev_t, int*, void* data) {
    auto i = reinterpret_cast<uintptr_t>(data);
    asked[i]++;
    if (i == 1 && narrow_empty) return nullptr;
    return &objs[i];
}

kobject* get_obj(dev_t, int*, void* data);

kobject* base_probe(dev_t dev, int*, void*) {
    base_probes++;
    base_dev = dev;
    if (MAJOR(dev) == 9 && probe_map && kobj_map(probe_map, MKDEV(9, 0), 1, nullptr, get_obj, nullptr, nullptr))
        probe_map = nullptr;  // seen by the caller as no registration
    return nullptr;
}

int refuse(dev_t, void*) { return -1; }

void* tag(uintptr_t i) { return reinterpret_cast<void*>(i); }

DEFINE_MUTEX(test_map_lock);

}  // namespace

KTEST_SUITE(kobj_map_lookup) {
    struct kobj_map* map = kobj_map_init(base_probe, &test_map_lock);
    KT_ASSERT(t, map != nullptr);
    int idx = -1;

    // Major 4 minors 0..63, and minor 5 alone inside it.
    KT_ASSERT(t, kobj_map(map, MKDEV(4, 0), 64, nullptr, get_obj, nullptr, tag(0)) == 0);
    KT_ASSERT(t, kobj_map(map, MKDEV(4, 5), 1, nullptr, get_obj, nullptr, tag(1)) == 0);
    KT_EXPECT(t, kobj_lookup(map, MKDEV(4, 5), &idx) == &objs[1]);
    KT_EXPECT_EQ(t, idx, 0);
    KT_EXPECT(t, kobj_lookup(map, MKDEV(4, 9), &idx) == &objs[0]);
    KT_EXPECT_EQ(t, idx, 9);
    // The number is claimed narrowly: when that range answers nothing (its
    // object is going away) the wider range is not asked in its place.
    narrow_empty = true;
    asked[0] = asked[1] = 0;
    KT_EXPECT(t, kobj_lookup(map, MKDEV(4, 5), &idx) == nullptr);
    KT_EXPECT_EQ(t, asked[1], 1);
    KT_EXPECT_EQ(t, asked[0], 0);
    narrow_empty = false;
    KT_ASSERT(t, kobj_map(map, MKDEV(4, 7), 1, nullptr, get_obj, refuse, tag(2)) == 0);
    asked[2] = 0;
    KT_EXPECT(t, kobj_lookup(map, MKDEV(4, 7), &idx) == nullptr);  // a refusing lock likewise
    KT_EXPECT_EQ(t, asked[2], 0);
    kobj_unmap(map, MKDEV(4, 7), 1);

    // Unclaimed: the base probe is asked, then nothing; a probe that
    // registers the number (a module loaded) is followed by the new range.
    KT_EXPECT(t, kobj_lookup(map, MKDEV(4, 64), &idx) == nullptr);
    KT_EXPECT_EQ(t, base_probes, 1);
    KT_EXPECT_EQ(t, base_dev, MKDEV(4, 64));
    probe_map = map;
    KT_EXPECT(t, kobj_lookup(map, MKDEV(9, 0), &idx) == &objs[0]);
    KT_EXPECT_EQ(t, base_probes, 2);
    probe_map = nullptr;
    kobj_unmap(map, MKDEV(9, 0), 1);

    // A range over majors 6 and 7; majors 1 and 256 share bucket 1.
    KT_ASSERT(t, kobj_map(map, MKDEV(6, MINORMASK - 1), 4, nullptr, get_obj, nullptr, tag(2)) == 0);
    KT_EXPECT(t, kobj_lookup(map, MKDEV(6, MINORMASK), &idx) == &objs[2]);
    KT_EXPECT(t, kobj_lookup(map, MKDEV(7, 1), &idx) == &objs[2]);
    KT_EXPECT_EQ(t, idx, 3);
    KT_ASSERT(t, kobj_map(map, MKDEV(1, 0), 1, nullptr, get_obj, nullptr, tag(3)) == 0);
    KT_EXPECT(t, kobj_lookup(map, MKDEV(1, 0), &idx) == &objs[3]);
    KT_EXPECT(t, kobj_lookup(map, MKDEV(256, 0), &idx) == nullptr);

    // Removal takes every bucket's entry of the range and nothing else.
    kobj_unmap(map, MKDEV(6, MINORMASK - 1), 4);
    kobj_unmap(map, MKDEV(4, 5), 1);
    base_probes = 0;
    KT_EXPECT(t, kobj_lookup(map, MKDEV(7, 1), &idx) == nullptr);
    KT_EXPECT(t, kobj_lookup(map, MKDEV(4, 5), &idx) == &objs[0]);
    KT_EXPECT_EQ(t, base_probes, 1);
    kobj_unmap(map, MKDEV(4, 0), 64);
    kobj_unmap(map, MKDEV(1, 0), 1);
}

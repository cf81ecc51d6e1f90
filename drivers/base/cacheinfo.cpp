// Cache information in sysfs: per CPU a "cache" device with one "indexN"
// child per leaf the architecture describes, and the CPUs sharing each leaf.
#include <asm/page.h>
#include <ulvek/bitmap.h>
#include <ulvek/cacheinfo.h>
#include <ulvek/cpu.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/notifier.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

namespace {

// Keeps a table of cache leaves for each CPU and publishes the leaves as device attributes in
// sysfs. Detection sizes and fills a CPU's leaf array and links the sharing masks between CPUs;
// device creation then hands a leaf to its index device as driver data, which the show methods
// read back. Devices therefore have to go before the leaves they point at. The initcall does this
// for the CPUs already online, and a CPU notifier repeats it as CPUs come up and undoes it when
// they die.
constinit cpu_cacheinfo ci_cpu_cacheinfo[NR_CPUS];
constinit device* ci_cache_dev[NR_CPUS];
// A leaf with disable_sysfs set keeps a null entry here, so users of the array must skip nulls.
constinit device** ci_index_dev[NR_CPUS];
// Two group-list slots per leaf: its group and the end mark.
constinit const attribute_group** ci_index_groups[NR_CPUS];
// CPUs whose devices were created without error; CPU_DEAD consults it before taking devices down.
constinit cpumask cache_dev_map;

cacheinfo* leaf(unsigned cpu, unsigned i) { return &ci_cpu_cacheinfo[cpu].info_list[i]; }

// Level-one caches are private; other leaves of the same index are shared
// by the CPUs that have leaves.
void cache_shared_cpu_map_setup(unsigned cpu) {
    cpu_cacheinfo* this_cpu_ci = get_cpu_cacheinfo(cpu);
    for (unsigned index = 0; index < this_cpu_ci->num_leaves; index++) {
        cacheinfo* l = leaf(cpu, index);
        // The array starts zeroed, so a mask with bits in it was filled by populate_cache_leaves
        // and is kept as it stands.
        if (!cpumask_empty(&l->shared_cpu_map)) continue;
        cpumask_set_cpu(cpu, &l->shared_cpu_map);
        // The CPU's own bit is set before this test, so a level-one mask still names one CPU and
        // its map files stay visible.
        if (l->level == 1) continue;
        unsigned other;
        for_each_online_cpu(other) {
            if (other == cpu || !get_cpu_cacheinfo(other)->info_list) continue;
            if (index >= get_cpu_cacheinfo(other)->num_leaves) continue;
            // Both directions are written because the other CPU may have been set up while this
            // one had no leaves. If CPU 0 goes first, its level-two mask is {0}; the setup of CPU
            // 1 then makes both masks {0,1}.
            cpumask_set_cpu(other, &l->shared_cpu_map);
            cpumask_set_cpu(cpu, &leaf(other, index)->shared_cpu_map);
        }
    }
}

// Clears this CPU from its siblings' masks, finding the siblings through its own mask. That one is
// left alone, since the caller frees the array next.
void cache_shared_cpu_map_remove(unsigned cpu) {
    cpu_cacheinfo* this_cpu_ci = get_cpu_cacheinfo(cpu);
    for (unsigned index = 0; index < this_cpu_ci->num_leaves; index++) {
        unsigned other;
        for_each_cpu(other, &leaf(cpu, index)->shared_cpu_map) {
            // A sibling may have lost its array already, and leaf() would then index a null
            // pointer.
            if (other == cpu || !get_cpu_cacheinfo(other)->info_list) continue;
            cpumask_clear_cpu(cpu, &leaf(other, index)->shared_cpu_map);
        }
    }
}

void free_cache_attributes(unsigned cpu) {
    // Makes a repeated call, or one for a CPU without leaves, do nothing.
    if (!ci_cpu_cacheinfo[cpu].info_list) return;
    // Has to precede the kfree, because it reads the masks stored in the array.
    cache_shared_cpu_map_remove(cpu);
    kfree(ci_cpu_cacheinfo[cpu].info_list);
    // Null tells the setup and removal loops of other CPUs to skip this one. num_leaves keeps its
    // old value and can't serve as that sign.
    ci_cpu_cacheinfo[cpu].info_list = nullptr;
}

int detect_cache_attributes(unsigned cpu) {
    // Comes first because the array is sized from num_leaves. The hook's own error code is
    // dropped: a failure and a count of zero both give -ENOENT.
    if (init_cache_level(cpu) || !ci_cpu_cacheinfo[cpu].num_leaves) return -ENOENT;
    ci_cpu_cacheinfo[cpu].info_list =
        static_cast<cacheinfo*>(kcalloc(ci_cpu_cacheinfo[cpu].num_leaves, sizeof(cacheinfo), gfp_kernel));
    if (!ci_cpu_cacheinfo[cpu].info_list) return -ENOMEM;
    int ret = populate_cache_leaves(cpu);
    if (ret) {
        // Works on a half-filled array too: leaves not reached still have empty masks, so the
        // removal loop finds no siblings in them.
        free_cache_attributes(cpu);
        return ret;
    }
    cache_shared_cpu_map_setup(cpu);
    return 0;
}

// Valid for index devices only; the parent "cache" device is created with null driver data. The
// result points straight into the CPU's leaf array.
cacheinfo* leaf_of(device* dev) { return static_cast<cacheinfo*>(dev_get_drvdata(dev)); }

long type_show(device* dev, device_attr*, char* buf) {
    switch (leaf_of(dev)->type) {
    case CACHE_TYPE_INST: return snprintf(buf, PAGE_SIZE, "Instruction\n");
    case CACHE_TYPE_DATA: return snprintf(buf, PAGE_SIZE, "Data\n");
    case CACHE_TYPE_UNIFIED: return snprintf(buf, PAGE_SIZE, "Unified\n");
    default: return -EINVAL;
    }
}
// Instantiated per u32 field, with the member pointer fixed at compile time, so plain numbers need
// no show method of their own.
template <u32 cacheinfo::*F>
long u32_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", leaf_of(dev)->*F);
}
// Whole kibibytes, rounded down: 32768 prints as 32K and 1536 as 1K.
long size_show(device* dev, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%uK\n", leaf_of(dev)->size >> 10); }
// The first argument picks the format: false prints a hexadecimal mask, true a list of ranges,
// such as "0-3" for CPUs 0 to 3.
long shared_map_show(device* dev, device_attr*, char* buf) {
    return bitmap_print_to_pagebuf(false, buf, cpumask_bits(&leaf_of(dev)->shared_cpu_map), nr_cpu_ids);
}
long shared_list_show(device* dev, device_attr*, char* buf) {
    return bitmap_print_to_pagebuf(true, buf, cpumask_bits(&leaf_of(dev)->shared_cpu_map), nr_cpu_ids);
}
long allocation_policy_show(device* dev, device_attr*, char* buf) {
    u32 a = leaf_of(dev)->attributes;
    const char* p = "";
    if ((a & CACHE_READ_ALLOCATE) && (a & CACHE_WRITE_ALLOCATE)) p = "ReadWriteAllocate";
    else if (a & CACHE_READ_ALLOCATE) p = "ReadAllocate";
    else if (a & CACHE_WRITE_ALLOCATE) p = "WriteAllocate";
    return snprintf(buf, PAGE_SIZE, "%s\n", p);
}
// A leaf with neither write flag would read WriteBack here, but the visibility check hides the
// file in that case.
long write_policy_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%s\n", leaf_of(dev)->attributes & CACHE_WRITE_THROUGH ? "WriteThrough" : "WriteBack");
}

enum : int { A_TYPE, A_LEVEL, A_MAP, A_LIST, A_LINE, A_WAYS, A_SETS, A_SIZE, A_ALLOC, A_WRITE, A_PLP, A_COUNT };
device_attr cache_attrs[A_COUNT] = {
    {{"type", 0444}, type_show, nullptr},
    {{"level", 0444}, u32_show<&cacheinfo::level>, nullptr},
    {{"shared_cpu_map", 0444}, shared_map_show, nullptr},
    {{"shared_cpu_list", 0444}, shared_list_show, nullptr},
    {{"coherency_line_size", 0444}, u32_show<&cacheinfo::coherency_line_size>, nullptr},
    {{"ways_of_associativity", 0444}, u32_show<&cacheinfo::ways_of_associativity>, nullptr},
    {{"number_of_sets", 0444}, u32_show<&cacheinfo::number_of_sets>, nullptr},
    {{"size", 0444}, size_show, nullptr},
    {{"allocation_policy", 0444}, allocation_policy_show, nullptr},
    {{"write_policy", 0444}, write_policy_show, nullptr},
    {{"physical_line_partition", 0444}, u32_show<&cacheinfo::physical_line_partition>, nullptr},
};
// sysfs passes the position in this list to the visibility check, which compares it with the enum.
// An entry out of order would be shown or hidden by another field's test.
attribute* cache_default_attr_list[] = {
    &cache_attrs[A_TYPE].attr,  &cache_attrs[A_LEVEL].attr, &cache_attrs[A_MAP].attr,   &cache_attrs[A_LIST].attr,
    &cache_attrs[A_LINE].attr,  &cache_attrs[A_WAYS].attr,  &cache_attrs[A_SETS].attr,  &cache_attrs[A_SIZE].attr,
    &cache_attrs[A_ALLOC].attr, &cache_attrs[A_WRITE].attr, &cache_attrs[A_PLP].attr,   nullptr};

// Evaluated when the files are created, and a mode of 0 leaves a file out. The leaf and its
// sharing mask must therefore be complete before the device is made.
u16 cache_default_attrs_is_visible(kobject* kobj, attribute* attr, int index) {
    const cacheinfo* l = leaf_of(kobj_to_dev(kobj));
    bool shown = false;
    switch (index) {
    case A_TYPE: shown = l->type != CACHE_TYPE_NOCACHE; break;
    case A_LEVEL: shown = l->level != 0; break;
    case A_MAP:
    case A_LIST: shown = !cpumask_empty(&l->shared_cpu_map); break;
    case A_LINE: shown = l->coherency_line_size != 0; break;
    // Tests size, not the ways count, so a ways value of zero is still shown for a leaf of known
    // size.
    case A_WAYS: shown = l->size != 0; break;
    case A_SETS: shown = l->number_of_sets != 0; break;
    case A_SIZE: shown = l->size != 0; break;
    case A_ALLOC: shown = l->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE); break;
    case A_WRITE: shown = l->attributes & (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK); break;
    case A_PLP: shown = l->physical_line_partition != 0; break;
    }
    return shown ? attr->mode : 0;
}

const attribute_group cache_default_group = {.name = nullptr,
                                             .is_visible = cache_default_attrs_is_visible,
                                             .attrs = cache_default_attr_list,
                                             .bin_attrs = nullptr};

// Also cleans up after a half-finished cache_add_dev, so it accepts null tables and null entries.
// Index devices go before their "cache" parent.
void cpu_cache_sysfs_exit(unsigned cpu) {
    if (ci_index_dev[cpu]) {
        for (unsigned i = 0; i < ci_cpu_cacheinfo[cpu].num_leaves; i++)
            if (ci_index_dev[cpu][i]) device_unregister(ci_index_dev[cpu][i]);
        kfree(ci_index_dev[cpu]);
        ci_index_dev[cpu] = nullptr;
    }
    // The index devices were created with pointers into this array, so it outlives their
    // registration.
    kfree(ci_index_groups[cpu]);
    ci_index_groups[cpu] = nullptr;
    if (ci_cache_dev[cpu]) device_unregister(ci_cache_dev[cpu]);
    ci_cache_dev[cpu] = nullptr;
}

int cache_add_dev(unsigned cpu) {
    if (!ci_cpu_cacheinfo[cpu].info_list) return -ENOENT;
    device* parent = get_cpu_device(cpu);
    device* cache = cpu_device_create(parent, nullptr, nullptr, "cache");
    if (IS_ERR(cache)) return PTR_ERR(cache);
    ci_cache_dev[cpu] = cache;
    unsigned n = ci_cpu_cacheinfo[cpu].num_leaves;
    ci_index_dev[cpu] = static_cast<device**>(kcalloc(n, sizeof(device*), gfp_kernel));
    // Zeroed memory supplies the end marks: leaf 3 owns slots 6 and 7, and only slot 6 is written
    // below.
    ci_index_groups[cpu] = static_cast<const attribute_group**>(kcalloc(2 * n, sizeof(attribute_group*), gfp_kernel));
    if (!ci_index_dev[cpu] || !ci_index_groups[cpu]) {
        cpu_cache_sysfs_exit(cpu);
        return -ENOMEM;
    }
    for (unsigned i = 0; i < n; i++) {
        cacheinfo* l = leaf(cpu, i);
        if (l->disable_sysfs) continue;
        const attribute_group* priv = cache_get_priv_group(l);
        const attribute_group** groups = &ci_index_groups[cpu][2 * i];
        // A private group replaces the default one for this leaf; it isn't added to it.
        groups[0] = priv ? priv : &cache_default_group;
        device* idx = cpu_device_create(cache, l, groups, "index%1u", i);
        // Entry i is still null here, so the cleanup unregisters just the devices made before it.
        if (IS_ERR(idx)) {
            cpu_cache_sysfs_exit(cpu);
            return PTR_ERR(idx);
        }
        ci_index_dev[cpu][i] = idx;
    }
    cpumask_set_cpu(cpu, &cache_dev_map);
    return 0;
}

int cacheinfo_cpu_callback(notifier*, unsigned long action, void* hcpu) {
    // The notifier chain carries the CPU number in the pointer itself; it is not an address.
    unsigned cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    int rc = 0;
    // Dropping the frozen flag makes CPU changes during suspend and resume take the same path as
    // ordinary hotplug.
    switch (action & ~static_cast<unsigned long>(CPU_TASKS_FROZEN)) {
    case CPU_ONLINE:
        rc = detect_cache_attributes(cpu);
        if (!rc) rc = cache_add_dev(cpu);
        break;
    case CPU_DEAD:
        if (cpumask_test_cpu(cpu, &cache_dev_map)) {
            cpu_cache_sysfs_exit(cpu);
            cpumask_clear_cpu(cpu, &cache_dev_map);
        }
        // Outside the test above, because a CPU whose device creation failed still has its leaves.
        free_cache_attributes(cpu);
        break;
    }
    return notifier_from_errno(rc);
}
constinit notifier cacheinfo_cpu_notifier = {.notifier_call = cacheinfo_cpu_callback};

}  // namespace

// Gives a table entry even for a CPU without leaves, so callers test info_list, not the returned
// pointer.
cpu_cacheinfo* get_cpu_cacheinfo(unsigned cpu) { return &ci_cpu_cacheinfo[cpu]; }

// Silent on an architecture that describes no caches: the first CPU's
// detection fails and nothing is published.
int cacheinfo_sysfs_init() {
    // Keeps CPUs from coming or going while the loop walks the online mask.
    get_online_cpus();
    int rc = 0;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        rc = detect_cache_attributes(cpu);
        if (rc) break;
        rc = cache_add_dev(cpu);
        if (rc) {
            // cache_add_dev cleans up its own devices on failure but leaves the leaf array to its
            // caller.
            free_cache_attributes(cpu);
            pr_err("error populating cacheinfo..cpu%d\n", cpu);
            break;
        }
    }
    put_online_cpus();
    if (!rc) ignore_result(register_cpu_notifier(&cacheinfo_cpu_notifier));
    return rc;
}
device_initcall(cacheinfo_sysfs_init);

// The "cpu" subsystem: one device per processor under /devices/system/cpu,
// the processor masks in its root, online and offline through the hot-plug
// core.
#include <asm/page.h>
#include <ulvek/bitmap.h>
#include <ulvek/cpu.h>
#include <ulvek/cpumask.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/percpu.h>
#include <ulvek/slab.h>

#include "base.h"

namespace {

int cpu_subsys_match(device*, device_driver*) { return 0; }  // no driver binds to a processor
int cpu_subsys_online(device* dev) { return cpu_up(dev->id); }
int cpu_subsys_offline(device* dev) { return cpu_down(dev->id); }
void cpu_device_release(device*) {}  // the records are the architecture's static data

// A slot is filled only after register_cpu has succeeded and is cleared again by unregister_cpu,
// so a null entry means that no device is registered for that number.
constinit device* cpu_sys_devices[NR_CPUS];

// Leaves room for the newline that offline_show appends. With a 4096-byte page the limit is 4094,
// so scnprintf stores at most 4093 characters; the newline then lands at offset 4093 and its
// terminator at 4094.
constexpr size_t OFFLINE_BUF_LIMIT = PAGE_SIZE - 2;

long print_mask(char* buf, const cpumask* m) { return bitmap_print_to_pagebuf(true, buf, cpumask_bits(m), nr_cpu_ids); }
long online_show(device*, device_attr*, char* buf) { return print_mask(buf, cpu_online_mask); }
long possible_show(device*, device_attr*, char* buf) { return print_mask(buf, cpu_possible_mask); }
long present_show(device*, device_attr*, char* buf) { return print_mask(buf, cpu_present_mask); }
long kernel_max_show(device*, device_attr*, char* buf) { return snprintf(buf, PAGE_SIZE, "%d\n", NR_CPUS - 1); }
long offline_show(device*, device_attr*, char* buf) {
    cpumask offline;
    // Offline here means possible but not online, so a processor that is possible but not present
    // is listed too. With 0-7 possible and 0-3 online the file reads 4-7.
    cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
    // scnprintf returns the characters really stored, not those wanted, so n is a valid offset for
    // the newline even after truncation.
    long n = scnprintf(buf, OFFLINE_BUF_LIMIT, "%*pbl", nr_cpu_ids, cpumask_bits(&offline));
    return n + scnprintf(buf + n, PAGE_SIZE - n, "\n");
}

device_attr root_attrs[] = {
    {{"online", 0444}, online_show, nullptr},     {{"possible", 0444}, possible_show, nullptr},
    {{"present", 0444}, present_show, nullptr},   {{"kernel_max", 0444}, kernel_max_show, nullptr},
    {{"offline", 0444}, offline_show, nullptr},
};
attribute* root_attr_list[] = {&root_attrs[0].attr, &root_attrs[1].attr, &root_attrs[2].attr,
                               &root_attrs[3].attr, &root_attrs[4].attr, nullptr};
const attribute_group cpu_root_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = root_attr_list,
                                             .bin_attrs = nullptr};
const attribute_group* cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

// Processor devices carry no groups of their own; topology comes later.
const attribute_group* common_cpu_attr_groups[] = {nullptr};

void device_create_release(device* dev) { kfree(dev); }

}  // namespace

bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};

int register_cpu(cpu* c, int num) {
    // Wipes whatever the caller put into c->dev; hotpluggable lies outside it and must be set
    // before the call, since offline_disabled is derived from it below.
    memset(&c->dev, 0, sizeof c->dev);
    c->dev.id = num;
    c->dev.bus = &cpu_subsys;
    c->dev.release = cpu_device_release;
    c->dev.offline_disabled = !c->hotpluggable;
    c->dev.offline = !cpu_online(num);
    c->dev.groups = common_cpu_attr_groups;
    int error = device_register(&c->dev);
    if (!error) cpu_sys_devices[num] = &c->dev;
    return error;
}

void unregister_cpu(cpu* c) {
    // The number is read while the device is still registered. The release callback frees nothing,
    // so c itself outlives the call.
    int num = c->dev.id;
    device_unregister(&c->dev);
    cpu_sys_devices[num] = nullptr;
}

device* get_cpu_device(unsigned num) {
    // The range is tested first, so neither the mask nor the table is indexed with a number of
    // nr_cpu_ids or more. A possible processor that was never registered still yields null.
    if (num < nr_cpu_ids && cpu_possible(num)) return cpu_sys_devices[num];
    return nullptr;
}

int cpu_is_hotpluggable(unsigned num) {
    device* dev = get_cpu_device(num);
    // container_of holds because the table takes its pointers only from register_cpu, where each
    // is embedded in a cpu. Devices from cpu_device_create never enter it.
    return dev && container_of(dev, cpu, dev)->hotpluggable;
}

// Makes a heap-allocated device that frees itself through device_create_release when its last
// reference goes. Failure comes back as an ERR_PTR, never as null.
device* cpu_device_create(device* parent, void* drvdata, const attribute_group** groups, const char* fmt, ...) {
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), gfp_kernel));
    if (!dev) return ERR_PTR<device>(-ENOMEM);
    device_initialize(dev);
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    va_list args;
    va_start(args, fmt);
    int error = kobject_set_name_vargs(&dev->kobj, fmt, args);
    va_end(args);
    if (!error) error = device_add(dev);
    if (error) {
        // Once device_initialize has run, the reference count owns the memory. Dropping the
        // reference also frees a name already set, which a plain kfree would leak.
        put_device(dev);
        return ERR_PTR<device>(error);
    }
    return dev;
}

int cpu_dev_init() {
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups)) panic("Failed to register CPU subsystem");
    return 0;
}

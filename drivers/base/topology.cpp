// The per-processor "topology" directory: package and core numbers and the
// sibling masks, present while the processor is up.
#include <asm/topology.h>
#include <asm/page.h>
#include <ulvek/bitmap.h>
#include <ulvek/cpu.h>
#include <ulvek/device.h>
#include <ulvek/init.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>

namespace {

// Publishes read-only sysfs files for each online processor and takes them away again when it goes
// down. The show functions take the processor number from the device id and ask for the topology
// on each read, so no values are kept here. topology_sysfs_init registers the hotplug notifier,
// then walks the processors already online; both paths end in topology_add_dev, and topology_made,
// under topology_lock, records whose group exists.
unsigned cpu_of(device* dev) { return dev->id; }

// With list false the mask prints in hexadecimal, with list true as ranges: processors 0 to 3 give
// a mask ending in f, or 0-3.
long print_cpus(char* buf, const cpumask* m, bool list) {
    return bitmap_print_to_pagebuf(list, buf, cpumask_bits(m), nr_cpu_ids);
}
long package_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", topology_physical_package_id(cpu_of(dev)));
}
long core_id_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", topology_core_id(cpu_of(dev)));
}
long siblings_show(device* dev, device_attr*, char* buf) { return print_cpus(buf, topology_thread_cpumask(cpu_of(dev)), false); }
long siblings_list_show(device* dev, device_attr*, char* buf) { return print_cpus(buf, topology_thread_cpumask(cpu_of(dev)), true); }
long core_siblings_show(device* dev, device_attr*, char* buf) { return print_cpus(buf, topology_core_cpumask(cpu_of(dev)), false); }
long core_siblings_list_show(device* dev, device_attr*, char* buf) { return print_cpus(buf, topology_core_cpumask(cpu_of(dev)), true); }

device_attr topology_attrs[] = {
    {{"physical_package_id", 0444}, package_show, nullptr},
    {{"core_id", 0444}, core_id_show, nullptr},
    {{"thread_siblings", 0444}, siblings_show, nullptr},
    {{"thread_siblings_list", 0444}, siblings_list_show, nullptr},
    {{"core_siblings", 0444}, core_siblings_show, nullptr},
    {{"core_siblings_list", 0444}, core_siblings_list_show, nullptr},
};
// sysfs walks this array up to the null entry, so a new attribute goes before it.
attribute* topology_attr_list[] = {&topology_attrs[0].attr, &topology_attrs[1].attr, &topology_attrs[2].attr,
                                   &topology_attrs[3].attr, &topology_attrs[4].attr, &topology_attrs[5].attr,
                                   nullptr};
const attribute_group topology_attr_group = {.name = "topology", .is_visible = nullptr, .attrs = topology_attr_list,
                                             .bin_attrs = nullptr};

constinit DEFINE_MUTEX(topology_lock);  // guards: topology_made
constinit bool topology_made[NR_CPUS];

// The start-up walk and the notifier may both reach a processor coming up
// at that moment: only the first makes its group.
int topology_add_dev(unsigned cpu) {
    device* dev = get_cpu_device(cpu);
    mutex_guard guard(&topology_lock);
    // A processor without a device counts as success, so the walk in topology_sysfs_init goes on
    // past it.
    if (!dev || topology_made[cpu]) return 0;
    int rc = sysfs_create_group(&dev->kobj, &topology_attr_group);
    // Only a group that was really made is marked: after a failure topology_remove_dev leaves the
    // processor alone, and a later CPU_UP_PREPARE can try again.
    topology_made[cpu] = rc == 0;
    return rc;
}
void topology_remove_dev(unsigned cpu) {
    device* dev = get_cpu_device(cpu);
    mutex_guard guard(&topology_lock);
    if (!dev || !topology_made[cpu]) return;
    sysfs_remove_group(&dev->kobj, &topology_attr_group);
    topology_made[cpu] = false;
}

int topology_cpu_callback(notifier*, unsigned long action, void* hcpu) {
    unsigned cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    // The frozen bit marks the same events during suspend and resume; masking it gives both one
    // case.
    switch (action & ~static_cast<unsigned long>(CPU_TASKS_FROZEN)) {
    case CPU_UP_PREPARE:
        // The error goes back through the notifier chain and stops the processor from coming up.
        if (int rc = topology_add_dev(cpu)) return notifier_from_errno(rc);
        break;
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        topology_remove_dev(cpu);
        break;
    }
    return NOTIFY_OK;
}
constinit notifier topology_nb = {.notifier_call = topology_cpu_callback};

}  // namespace

// The notifier goes in first so that a processor coming up meanwhile is not
// missed.
int topology_sysfs_init() {
    if (int rc = register_cpu_notifier(&topology_nb)) return rc;
    // Holds off hotplug, so the online mask cannot change under the walk.
    get_online_cpus();
    int rc = 0;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        rc = topology_add_dev(cpu);
        if (rc) break;
    }
    put_online_cpus();
    if (rc) unregister_cpu_notifier(&topology_nb);
    return rc;
}
device_initcall(topology_sysfs_init);

// The processors as devices: every possible one is registered with the
// device model; the boot processor cannot be taken offline.
#include <ulvek/cpumask.h>
#include <ulvek/device.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>

namespace {

constinit cpu cpu_devices[NR_CPUS];

int topology_init() {
    unsigned i;
    for_each_possible_cpu(i) {
        cpu_devices[i].hotpluggable = i != 0;
        if (int ret = register_cpu(&cpu_devices[i], i)) pr_warn("topology_init: register_cpu %u failed (%d)\n", i, ret);
    }
    return 0;
}
subsys_initcall(topology_init);

}  // namespace

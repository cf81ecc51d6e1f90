// The processors as devices: every present one is registered with the
// device model as one that may go offline (the boot processor's own
// hot-plug step then refuses, with EBUSY).
#include <ulvek/cpumask.h>
#include <ulvek/device.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>

namespace {

constinit cpu cpu_devices[NR_CPUS];

int topology_init() {
    unsigned i;
    for_each_cpu(i, cpu_present_mask) {
        if (i >= nr_cpu_ids) break;
        cpu_devices[i].hotpluggable = true;
        if (int ret = register_cpu(&cpu_devices[i], i)) pr_warn("topology_init: register_cpu %u failed (%d)\n", i, ret);
    }
    return 0;
}
subsys_initcall(topology_init);

}  // namespace

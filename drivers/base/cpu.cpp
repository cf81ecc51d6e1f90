// The "cpu" subsystem: one device per processor under /devices/system/cpu,
// online and offline through the hot-plug core.
#include <ulvek/cpu.h>
#include <ulvek/cpumask.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/percpu.h>

#include "base.h"

namespace {

int cpu_subsys_match(device*, device_driver*) { return 0; }  // no driver binds to a processor
int cpu_subsys_online(device* dev) { return cpu_up(dev->id); }
int cpu_subsys_offline(device* dev) { return cpu_down(dev->id); }

constinit device* cpu_sys_devices[NR_CPUS];

}  // namespace

bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};

int register_cpu(cpu* c, int num) {
    c->dev.id = num;
    c->dev.bus = &cpu_subsys;
    c->dev.offline_disabled = !c->hotpluggable;
    c->dev.offline = !cpu_online(num);
    int error = device_register(&c->dev);
    if (!error) cpu_sys_devices[num] = &c->dev;
    return error;
}

void unregister_cpu(cpu* c) {
    int num = c->dev.id;
    device_unregister(&c->dev);
    cpu_sys_devices[num] = nullptr;
}

device* get_cpu_device(unsigned num) {
    if (num < nr_cpu_ids && cpu_possible(num)) return cpu_sys_devices[num];
    return nullptr;
}

int cpu_is_hotpluggable(unsigned num) {
    device* dev = get_cpu_device(num);
    return dev && container_of(dev, cpu, dev)->hotpluggable;
}

int cpu_dev_init() { return subsys_system_register(&cpu_subsys, nullptr); }

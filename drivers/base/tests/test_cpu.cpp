// Processor devices: one per possible processor under /devices/system/cpu.
#include <ulvek/cpumask.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

KTEST_SUITE(cpu_devices) {
    device* boot = get_cpu_device(0);
    KT_ASSERT(t, boot);
    KT_EXPECT_STREQ(t, dev_name(boot), "cpu0");
    char* path = kobject_get_path(&boot->kobj, gfp_kernel);
    KT_EXPECT_STREQ(t, path, "/devices/system/cpu/cpu0");
    kfree(path);
    KT_EXPECT(t, subsys_find_device_by_id(&cpu_subsys, 0, nullptr) == boot);
    put_device(boot);
    // The boot processor is not hot-pluggable: offline is refused.
    KT_EXPECT_EQ(t, cpu_is_hotpluggable(0), 0);
    KT_EXPECT_EQ(t, device_offline(boot), -EPERM);
    KT_EXPECT(t, get_cpu_device(NR_CPUS) == nullptr);
    if (cpu_possible(1)) {
        device* second = get_cpu_device(1);
        KT_ASSERT(t, second);
        KT_EXPECT_STREQ(t, dev_name(second), "cpu1");
        KT_EXPECT_EQ(t, cpu_is_hotpluggable(1), 1);
        KT_EXPECT_EQ(t, bool(second->offline), !cpu_online(1));
    }
}

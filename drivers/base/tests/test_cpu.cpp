// Processor devices: one per possible processor under /devices/system/cpu.
#include <asm/irqflags.h>
#include <ulvek/cacheinfo.h>
#include <ulvek/cpumask.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscore_ops.h>

#include "tests/kernel/sysfs-files.h"

// These suites check the processor devices and their sysfs files, the order of the system-core
// callbacks, and the empty cache description. The suites that read files each mount sysfs through
// a sysfs_files object of their own and name files relative to its root. The topology suite takes
// processor 1 offline and brings it back, so it hands the machine on as it found it. The callback
// suite registers three records whose functions append letters to one shared string, and the order
// of calls is judged by comparing that string.
KTEST_SUITE(cpu_devices) {
    device* boot = get_cpu_device(0);
    KT_ASSERT(t, boot);
    KT_EXPECT_STREQ(t, dev_name(boot), "cpu0");
    // The path comes back as an allocated string that the caller has to free.
    char* path = kobject_get_path(&boot->kobj, gfp_kernel);
    KT_EXPECT_STREQ(t, path, "/devices/system/cpu/cpu0");
    kfree(path);
    KT_EXPECT(t, subsys_find_device_by_id(&cpu_subsys, 0, nullptr) == boot);
    // Gives back the reference taken by the lookup by id.
    put_device(boot);
    // Every processor is registered as hot-pluggable; the boot processor's
    // own hot-plug step refuses to take it offline.
    KT_EXPECT_EQ(t, cpu_is_hotpluggable(0), 1);
    KT_EXPECT_EQ(t, device_offline(boot), -EBUSY);
    KT_EXPECT(t, cpu_online(0));
    // Valid numbers run from 0 to NR_CPUS - 1, so NR_CPUS is the first one out of range.
    KT_EXPECT(t, get_cpu_device(NR_CPUS) == nullptr);
    if (cpu_possible(1)) {
        device* second = get_cpu_device(1);
        KT_ASSERT(t, second);
        KT_EXPECT_STREQ(t, dev_name(second), "cpu1");
        KT_EXPECT_EQ(t, cpu_is_hotpluggable(1), 1);
        KT_EXPECT_EQ(t, bool(second->offline), !cpu_online(1));
    }
}

// The processor masks in the subsystem root, and the topology directory that
// follows processor 1 down and up through its "online" file.
KTEST_SUITE(cpu_root_files_and_topology) {
    sysfs_files sys("/kt-cpu-sys");
    KT_ASSERT(t, sys.mounted());
    // The texts below hold only on a machine with exactly processors 0 and 1.
    KT_ASSERT(t, cpu_online(1));
    char buf[64];
    // A mask appears both as a list and as hexadecimal bits: processor 1 alone is "1" and 1 << 1 =
    // 2, both processors are "0-1" and 3. An empty mask is a bare newline, so even that read
    // returns more than 0.
    struct {
        const char* file;
        const char* text;
    } const up[] = {
        {"devices/system/cpu/online", "0-1\n"},      {"devices/system/cpu/possible", "0-1\n"},
        {"devices/system/cpu/present", "0-1\n"},     {"devices/system/cpu/kernel_max", "1\n"},
        {"devices/system/cpu/offline", "\n"},        {"devices/system/cpu/cpu1/topology/core_id", "0\n"},
        {"devices/system/cpu/cpu1/topology/physical_package_id", "0\n"},
        {"devices/system/cpu/cpu1/topology/thread_siblings_list", "1\n"},
        {"devices/system/cpu/cpu1/topology/thread_siblings", "2\n"},
        {"devices/system/cpu/cpu0/topology/core_siblings_list", "0-1\n"},
        {"devices/system/cpu/cpu0/topology/core_siblings", "3\n"},
    };
    for (const auto& row : up) {
        KT_EXPECT(t, sys.read(row.file, buf, sizeof buf) > 0);
        KT_EXPECT_STREQ(t, buf, row.text);
    }
    // The boot processor's "online" file says 1 and refuses 0.
    KT_EXPECT(t, sys.read("devices/system/cpu/cpu0/online", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT_EQ(t, sys.write("devices/system/cpu/cpu0/online", "0"), -EBUSY);
    KT_EXPECT(t, cpu_online(0));

    // A successful write returns its byte count, here 1. The suite stops if this fails, since all
    // checks up to the next write need processor 1 down.
    KT_ASSERT(t, sys.write("devices/system/cpu/cpu1/online", "0") == 1);
    KT_EXPECT(t, !cpu_online(1));
    KT_EXPECT(t, sys.read("devices/system/cpu/offline", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT(t, sys.read("devices/system/cpu/online", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");
    // The "online" file outlives the processor going down, because it is the way to bring it up
    // again; the topology directory does not.
    KT_EXPECT(t, sys.read("devices/system/cpu/cpu1/online", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");
    KT_EXPECT_EQ(t, sys.read("devices/system/cpu/cpu1/topology/core_id", buf, sizeof buf), -ENOENT);

    KT_ASSERT(t, sys.write("devices/system/cpu/cpu1/online", "1") == 1);
    KT_EXPECT(t, cpu_online(1));
    KT_EXPECT(t, sys.read("devices/system/cpu/cpu1/topology/core_id", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");
    KT_EXPECT(t, sys.read("devices/system/cpu/offline", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "\n");
    // The container subsystem and the firmware directory exist.
    KT_EXPECT(t, sys.read("devices/system/container/uevent", buf, sizeof buf) >= 0);
    KT_EXPECT(t, firmware_kobj && !strcmp(kobject_name(firmware_kobj), "firmware"));
}

namespace {

struct core_rec {
    syscore_ops ops;
    char name;
    int suspend_result;
};
// Holds the letters of the callbacks in call order; order_len restarts at 0 before each measured
// run.
char order[16];
unsigned order_len;
core_rec recs[3];

// Keeps one byte for the terminator, so at most 15 letters are stored and later ones are dropped.
void note(char c) {
    if (order_len + 1 < sizeof order) order[order_len++] = c;
    order[order_len] = 0;
}
// The callbacks take no argument, so the template parameter fixes which record each instance
// belongs to.
template <int I>
int rec_suspend() {
    note(recs[I].name);
    return recs[I].suspend_result;
}
template <int I>
void rec_resume() {
    // Resume notes the capital of the record's letter, 'b' - 'a' + 'A' = 'B', which tells it from
    // suspend in the same string.
    note(static_cast<char>(recs[I].name - 'a' + 'A'));
}
template <int I>
void rec_shutdown() {
    note(recs[I].name);
}

}  // namespace

// System-core callbacks: suspend newest first, resume oldest first; a failed
// suspend resumes only the ones already suspended, oldest first.
KTEST_SUITE(syscore_callback_order) {
    recs[0] = {{{}, rec_suspend<0>, rec_resume<0>, rec_shutdown<0>}, 'a', 0};
    recs[1] = {{{}, rec_suspend<1>, rec_resume<1>, rec_shutdown<1>}, 'b', 0};
    recs[2] = {{{}, rec_suspend<2>, rec_resume<2>, rec_shutdown<2>}, 'c', 0};
    // Registered in the order a, b, c, which makes c the newest.
    for (core_rec& r : recs) register_syscore_ops(&r.ops);
    unsigned long flags;
    // The system-core suspend and resume calls are meant to run with interrupts off. Registering
    // and unregistering stay outside this stretch.
    local_irq_save(flags);
    order_len = 0;
    KT_EXPECT_EQ(t, syscore_suspend(), 0);
    syscore_resume();
    KT_EXPECT_STREQ(t, order, "cbaABC");
    order_len = 0;
    // The two error codes differ so that the result shows which callback ended the pass: c
    // succeeds, b returns -EAGAIN, a is never asked for its -EIO, and only c is resumed, giving
    // "cbC".
    recs[0].suspend_result = -EIO;
    recs[1].suspend_result = -EAGAIN;
    KT_EXPECT_EQ(t, syscore_suspend(), -EAGAIN);
    KT_EXPECT_STREQ(t, order, "cbC");
    local_irq_restore(flags);
    for (core_rec& r : recs) unregister_syscore_ops(&r.ops);
}

// The platform describes no caches: nothing under cpuN/cache, and the pass
// ends quietly with ENOENT.
KTEST_SUITE(cpu_cache_information) {
    sysfs_files sys("/kt-cache-sys");
    KT_ASSERT(t, sys.mounted());
    KT_EXPECT_EQ(t, cacheinfo_sysfs_init(), -ENOENT);
    char buf[16];
    KT_EXPECT_EQ(t, sys.read("devices/system/cpu/cpu0/cache/index0/level", buf, sizeof buf), -ENOENT);
    KT_EXPECT(t, get_cpu_cacheinfo(0)->info_list == nullptr);
}

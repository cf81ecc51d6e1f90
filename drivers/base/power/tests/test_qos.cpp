// Device PM QoS and the "power" directory: aggregates and notifiers, the
// record's end with the device, and the files user space writes.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/pm_qos.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "tests/kernel/sysfs-files.h"

namespace {

struct qos_dev {
    device dev;
    s32 tolerance_seen;
    unsigned tolerance_calls;
};
qos_dev* qd(device* d) { return container_of(d, qos_dev, dev); }
void record_tolerance(device* d, s32 v) {
    qd(d)->tolerance_seen = v;
    qd(d)->tolerance_calls++;
}

device* add_qos_dev(const char* name, device* parent, bool tolerance) {
    auto* q = static_cast<qos_dev*>(kzalloc(sizeof(qos_dev), gfp_kernel));
    if (!q) return nullptr;
    device_initialize(&q->dev);
    q->dev.parent = parent;
    q->dev.release = [](device* d) { kfree(qd(d)); };
    if (tolerance) q->dev.power.set_latency_tolerance = record_tolerance;
    if (dev_set_name(&q->dev, "%s", name) || device_add(&q->dev)) {
        put_device(&q->dev);
        return nullptr;
    }
    return &q->dev;
}

struct target_log {
    notifier nb;
    unsigned calls;
    unsigned long last;
};
int log_target(notifier* nb, unsigned long value, void*) {
    auto* l = container_of(nb, target_log, nb);
    l->calls++;
    l->last = value;
    return NOTIFY_OK;
}

}  // namespace

// The minimum of the resume-latency requests, a notifier call per change and
// none for an update to the same value; a deleted device takes no requests.
KTEST_SUITE(qos_resume_latency_aggregate) {
    device* d = add_qos_dev("kt-qos-a", nullptr, false);
    KT_ASSERT(t, d);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(d), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(d, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_UNDEFINED);
    target_log global = {{log_target, nullptr, 0}, 0, 0}, own = {{log_target, nullptr, 0}, 0, 0};
    KT_ASSERT(t, dev_pm_qos_add_global_notifier(&global.nb) == 0);
    KT_ASSERT(t, dev_pm_qos_add_notifier(d, &own.nb) == 0);
    dev_qos_request r100{}, r50{}, fl{};
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(d, &r100, DEV_PM_QOS_RESUME_LATENCY, 100), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(d, &r50, DEV_PM_QOS_RESUME_LATENCY, 50), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(d), 50);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(d, &r50, DEV_PM_QOS_RESUME_LATENCY, 10), -EINVAL);  // warns
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(d), 50);
    KT_EXPECT_EQ(t, dev_pm_qos_update_request(&r50, 50), 0);
    KT_EXPECT_EQ(t, global.calls, 2u);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_request(&r50), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(d), 100);
    KT_EXPECT_EQ(t, global.calls, 3u);
    KT_EXPECT_EQ(t, own.calls, 3u);
    KT_EXPECT_EQ(t, global.last, 100ul);
    KT_EXPECT(t, !dev_pm_qos_request_active(&r50));
    KT_EXPECT_EQ(t, dev_pm_qos_update_request(&r50, 5), -EINVAL);  // warns: not added
    // Flags: the OR of the requests.
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(d, &fl, DEV_PM_QOS_FLAGS, PM_QOS_FLAG_REMOTE_WAKEUP), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(d, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_NONE);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(d, PM_QOS_FLAG_NO_POWER_OFF | PM_QOS_FLAG_REMOTE_WAKEUP), PM_QOS_FLAGS_SOME);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(d, PM_QOS_FLAG_REMOTE_WAKEUP), PM_QOS_FLAGS_ALL);
    // A device without the tolerance callback takes no tolerance request.
    dev_qos_request tol{};
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(d, &tol, DEV_PM_QOS_LATENCY_TOLERANCE, 10), -EINVAL);

    // Deleting the device clears the drivers' requests and ends the record.
    get_device(d);
    device_del(d);
    KT_EXPECT(t, !dev_pm_qos_request_active(&r100) && !dev_pm_qos_request_active(&fl));
    KT_EXPECT_EQ(t, global.last, 0ul);  // the final aggregate: no request
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(d, &r50, DEV_PM_QOS_RESUME_LATENCY, 1), -ENODEV);
    KT_EXPECT_EQ(t, dev_pm_qos_add_notifier(d, &own.nb), -ENODEV);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_notifier(d, &own.nb), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(d), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(d, PM_QOS_FLAG_REMOTE_WAKEUP), PM_QOS_FLAGS_UNDEFINED);
    put_device(d);
    put_device(d);
    // So does a deleted device that never had a record: none is made for it.
    device* e = add_qos_dev("kt-qos-e", nullptr, false);
    KT_ASSERT(t, e);
    get_device(e);
    device_del(e);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(e, &r50, DEV_PM_QOS_RESUME_LATENCY, 1), -ENODEV);
    KT_EXPECT_EQ(t, dev_pm_qos_add_notifier(e, &own.nb), -ENODEV);
    KT_EXPECT(t, !dev_pm_qos_request_active(&r50));
    put_device(e);
    put_device(e);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_global_notifier(&global.nb), 0);
}

// Ancestor requests go to the nearest ancestor that can take them.
KTEST_SUITE(qos_ancestor_requests) {
    device* top = add_qos_dev("kt-qos-top", nullptr, true);
    device* mid = add_qos_dev("kt-qos-mid", top, false);
    device* leaf = add_qos_dev("kt-qos-leaf", mid, false);
    KT_ASSERT(t, top && mid && leaf);
    dev_qos_request lat{}, tol{};
    KT_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(leaf, &lat, DEV_PM_QOS_RESUME_LATENCY, 5), -ENODEV);
    KT_EXPECT(t, !dev_pm_qos_request_active(&lat));
    KT_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(leaf, &tol, DEV_PM_QOS_LATENCY_TOLERANCE, 30), 1);
    KT_EXPECT(t, tol.dev == top);
    KT_EXPECT_EQ(t, qd(top)->tolerance_seen, 30);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_request(&tol), 1);
    KT_EXPECT_EQ(t, qd(top)->tolerance_seen, PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT);
    mid->power.ignore_children = 1;
    KT_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(leaf, &lat, DEV_PM_QOS_RESUME_LATENCY, 5), 1);
    KT_EXPECT(t, lat.dev == mid);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(mid), 5);
    device_unregister(leaf);
    device_unregister(mid);
    device_unregister(top);
}

// The "power" directory through sysfs: runtime control, wake-up files that
// follow the capability, and the QoS files user space owns.
KTEST_SUITE(power_directory_files) {
    sysfs_files sys("/kt-power-sys");
    KT_ASSERT(t, sys.mounted());
    device* d = add_qos_dev("kt-power", nullptr, true);
    KT_ASSERT(t, d);
    char buf[64];
    auto rd = [&](const char* f) {
        char p[96];
        snprintf(p, sizeof p, "devices/kt-power/power/%s", f);
        long n = sys.read(p, buf, sizeof buf);
        return n < 0 ? "<error>" : static_cast<const char*>(buf);
    };
    auto wr = [&](const char* f, const char* text) {
        char p[96];
        snprintf(p, sizeof p, "devices/kt-power/power/%s", f);
        return sys.write(p, text);
    };
    KT_EXPECT_STREQ(t, rd("runtime_status"), "unsupported\n");
    KT_EXPECT_STREQ(t, rd("control"), "auto\n");
    KT_EXPECT_EQ(t, wr("control", "On"), -EINVAL);
    KT_EXPECT_EQ(t, wr("control", "auto "), -EINVAL);
    KT_EXPECT_EQ(t, wr("control", "on\n"), 3);
    KT_EXPECT_STREQ(t, rd("control"), "on\n");
    KT_EXPECT_EQ(t, wr("control", "auto"), 4);

    // Wake-up files exist only while the device can wake the system.
    KT_EXPECT_STREQ(t, rd("wakeup"), "<error>");
    device_set_wakeup_capable(d, true);
    KT_EXPECT_STREQ(t, rd("wakeup"), "disabled\n");
    KT_EXPECT_STREQ(t, rd("wakeup_count"), "\n");
    KT_EXPECT_EQ(t, wr("wakeup", "enabled\n"), 8);
    KT_EXPECT_STREQ(t, rd("wakeup"), "enabled\n");
    pm_wakeup_event(d, 0);
    KT_EXPECT_STREQ(t, rd("wakeup_count"), "1\n");
    KT_EXPECT_STREQ(t, rd("wakeup_active"), "0\n");
    KT_EXPECT_EQ(t, wr("wakeup", "maybe"), -EINVAL);
    ignore_result(device_init_wakeup(d, false));
    KT_EXPECT_STREQ(t, rd("wakeup"), "<error>");

    // Latency tolerance: "any", "auto" and numbers; other words change nothing.
    KT_EXPECT_STREQ(t, rd("pm_qos_latency_tolerance_us"), "auto\n");
    KT_EXPECT_EQ(t, wr("pm_qos_latency_tolerance_us", "any"), 3);
    KT_EXPECT_STREQ(t, rd("pm_qos_latency_tolerance_us"), "any\n");
    KT_EXPECT_EQ(t, qd(d)->tolerance_seen, PM_QOS_LATENCY_ANY);
    KT_EXPECT_EQ(t, wr("pm_qos_latency_tolerance_us", "0x20"), 4);
    KT_EXPECT_STREQ(t, rd("pm_qos_latency_tolerance_us"), "32\n");
    KT_EXPECT_EQ(t, wr("pm_qos_latency_tolerance_us", "often"), -EINVAL);
    KT_EXPECT_EQ(t, wr("pm_qos_latency_tolerance_us", "auto\nx"), -EINVAL);
    KT_EXPECT_STREQ(t, rd("pm_qos_latency_tolerance_us"), "32\n");
    KT_EXPECT_EQ(t, wr("pm_qos_latency_tolerance_us", "auto\n"), 5);
    KT_EXPECT_STREQ(t, rd("pm_qos_latency_tolerance_us"), "auto\n");
    KT_EXPECT_EQ(t, qd(d)->tolerance_seen, PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT);

    // The resume limit and flags appear once a driver exposes them.
    KT_EXPECT_STREQ(t, rd("pm_qos_resume_latency_us"), "<error>");
    KT_ASSERT(t, dev_pm_qos_expose_latency_limit(d, 200) == 0);
    KT_EXPECT_EQ(t, dev_pm_qos_expose_latency_limit(d, 300), -EEXIST);
    KT_EXPECT_STREQ(t, rd("pm_qos_resume_latency_us"), "200\n");
    KT_EXPECT_EQ(t, wr("pm_qos_resume_latency_us", "-1"), -EINVAL);
    KT_EXPECT_EQ(t, wr("pm_qos_resume_latency_us", "75"), 2);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(d), 75);
    KT_ASSERT(t, dev_pm_qos_expose_flags(d, 0) == 0);
    KT_EXPECT_STREQ(t, rd("pm_qos_no_power_off"), "0\n");
    KT_EXPECT_EQ(t, wr("pm_qos_no_power_off", "1"), 1);
    KT_EXPECT_EQ(t, wr("pm_qos_remote_wakeup", "2"), -EINVAL);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(d, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_ALL);
    dev_pm_qos_hide_flags(d);
    KT_EXPECT_STREQ(t, rd("pm_qos_no_power_off"), "<error>");
    KT_EXPECT_EQ(t, dev_pm_qos_flags(d, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_UNDEFINED);
    dev_pm_qos_hide_latency_limit(d);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(d), 0);
    // A device that never uses runtime callbacks loses the runtime files.
    pm_runtime_no_callbacks(d);
    KT_EXPECT_STREQ(t, rd("control"), "<error>");
    // The user's requests left at deletion are freed with the record.
    KT_ASSERT(t, wr("pm_qos_latency_tolerance_us", "9") == 1);
    device_unregister(d);
}

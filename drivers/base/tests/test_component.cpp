// Components and attribute containers with test devices: a master bound
// exactly while its components are present, bind failures unwound, the match
// list's growth; companion class devices named after their devices.
#include <ulvek/attribute_container.h>
#include <ulvek/component.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/transport_class.h>

#include "tests/kernel/sysfs-files.h"

namespace {

char log_buf[256];
void note(const char* what, device* dev) {
    size_t n = strlen(log_buf);
    snprintf(log_buf + n, sizeof log_buf - n, "%s:%s ", what, dev_name(dev));
}

device* make_dev(const char* name) {
    auto* d = static_cast<device*>(kzalloc(sizeof(device), gfp_kernel));
    if (!d) return nullptr;
    device_initialize(d);
    d->release = [](device* x) { kfree(x); };
    if (dev_set_name(d, "%s", name) || device_add(d)) {
        put_device(d);
        return nullptr;
    }
    return d;
}

int fail_bind_of;  // the component index whose bind fails, or -1
int comp_bind(device* comp, device*, void*) {
    note("bind", comp);
    return strcmp(dev_name(comp), "kt-comp-b") == 0 && fail_bind_of == 1 ? -EIO : 0;
}
void comp_unbind(device* comp, device*, void*) { note("unbind", comp); }
const component_ops comp_ops = {comp_bind, comp_unbind};

int master_bind(device* m) {
    note("mbind", m);
    return component_bind_all(m, nullptr);
}
void master_unbind(device* m) {
    note("munbind", m);
    component_unbind_all(m, nullptr);
}
const component_master_ops master_ops = {nullptr, master_bind, master_unbind};

int compare_name(device* dev, void* data) { return strcmp(dev_name(dev), static_cast<const char*>(data)) == 0; }

}  // namespace

// The master binds once both components are there, whichever order they come
// in; losing one takes everything down, newest first; a failed component bind
// unwinds the ones before it and leaves the master unbound.
KTEST_SUITE(components_bind_and_unbind) {
    device* m = make_dev("kt-master");
    device* a = make_dev("kt-comp-a");
    device* b = make_dev("kt-comp-b");
    KT_ASSERT(t, m && a && b);
    fail_bind_of = -1;
    component_match* match = nullptr;
    component_match_add(m, &match, compare_name, const_cast<char*>("kt-comp-a"));
    component_match_add(m, &match, compare_name, const_cast<char*>("kt-comp-b"));
    log_buf[0] = 0;
    KT_ASSERT(t, component_add(b, &comp_ops) == 0);
    KT_ASSERT(t, component_master_add_with_match(m, &master_ops, match) == 0);
    KT_EXPECT_STREQ(t, log_buf, "");
    KT_ASSERT(t, component_add(a, &comp_ops) == 0);
    KT_EXPECT_STREQ(t, log_buf, "mbind:kt-master bind:kt-comp-a bind:kt-comp-b ");
    log_buf[0] = 0;
    component_del(a, &comp_ops);
    KT_EXPECT_STREQ(t, log_buf, "munbind:kt-master unbind:kt-comp-b unbind:kt-comp-a ");
    log_buf[0] = 0;
    fail_bind_of = 1;
    // The master's failure is the new component's: it is not registered.
    KT_EXPECT_EQ(t, component_add(a, &comp_ops), -EIO);
    KT_EXPECT_STREQ(t, log_buf, "mbind:kt-master bind:kt-comp-a bind:kt-comp-b unbind:kt-comp-a ");
    // Not bound: deleting a component calls nothing.
    log_buf[0] = 0;
    component_del(b, &comp_ops);
    KT_EXPECT_STREQ(t, log_buf, "");
    fail_bind_of = -1;
    KT_ASSERT(t, component_add(a, &comp_ops) == 0);
    KT_ASSERT(t, component_add(b, &comp_ops) == 0);
    KT_EXPECT_STREQ(t, log_buf, "mbind:kt-master bind:kt-comp-a bind:kt-comp-b ");
    log_buf[0] = 0;
    component_master_del(m, &master_ops);
    KT_EXPECT_STREQ(t, log_buf, "munbind:kt-master unbind:kt-comp-b unbind:kt-comp-a ");
    component_del(a, &comp_ops);
    component_del(b, &comp_ops);
    // A master with its own add-components operation takes no match list.
    const component_master_ops both = {[](device*, component_master*) { return 0; }, master_bind, master_unbind};
    component_match* one = nullptr;
    component_match_add(m, &one, compare_name, const_cast<char*>("x"));
    KT_EXPECT_EQ(t, component_master_add_with_match(m, &both, one), -EINVAL);
    device_unregister(b);
    device_unregister(a);
    device_unregister(m);
}

// A match list starts with room for 15 and grows by 16.
KTEST_SUITE(component_match_growth) {
    device* m = make_dev("kt-match");
    KT_ASSERT(t, m);
    component_match* match = nullptr;
    for (int i = 0; i < 15; i++) component_match_add(m, &match, compare_name, nullptr);
    component_match* full = match;
    KT_ASSERT(t, !IS_ERR_OR_NULL(match));
    KT_EXPECT_EQ(t, *reinterpret_cast<u32*>(match), 15u);
    component_match_add(m, &match, compare_name, nullptr);
    KT_EXPECT(t, match != full);
    KT_EXPECT_EQ(t, reinterpret_cast<u32*>(match)[0], 31u);
    KT_EXPECT_EQ(t, reinterpret_cast<u32*>(match)[1], 16u);
    device_unregister(m);  // the list is managed memory of the master
}

namespace {

unsigned setups, configures, removes;
transport_class kt_tclass = {
    {.name = "kt-transport"},
    [](transport_class*, attribute_container*, device*) {
        ++setups;
        return 0;
    },
    [](transport_class*, attribute_container*, device*) {
        ++configures;
        return 0;
    },
    [](transport_class*, attribute_container*, device*) {
        ++removes;
        return 0;
    },
};
long speed_show(device*, device_attr*, char* buf) { return snprintf(buf, 16, "fast\n"); }
device_attr dev_attr_speed = {{"speed", 0444}, speed_show, nullptr};
attribute* stat_attrs[] = {&dev_attr_speed.attr, nullptr};
const attribute_group stats = {.name = "statistics", .attrs = stat_attrs};
device_attr* port_attrs[] = {&dev_attr_speed, nullptr};

}  // namespace

// A transport container: class devices named after the devices its match
// accepts, with the attributes and statistics group from add until remove.
KTEST_SUITE(transport_class_devices) {
    sysfs_files sys("/kt-transport-sys");
    KT_ASSERT(t, sys.mounted());
    KT_ASSERT(t, transport_class_register(&kt_tclass) == 0);
    transport_container tc{};
    tc.ac.cls = &kt_tclass.cls;
    tc.ac.attrs = port_attrs;
    tc.ac.match = [](attribute_container*, device* dev) { return strncmp(dev_name(dev), "kt-port", 7) == 0 ? 1 : 0; };
    tc.statistics = &stats;
    KT_ASSERT(t, transport_container_register(&tc) == 0);
    device* port = make_dev("kt-port0");
    device* other = make_dev("kt-other");
    KT_ASSERT(t, port && other);
    transport_register_device(port);
    transport_register_device(other);
    transport_configure_device(port);
    KT_EXPECT_EQ(t, setups, 1u);
    KT_EXPECT_EQ(t, configures, 1u);
    device* cd = attribute_container_find_class_device(&tc.ac, port);
    KT_ASSERT(t, cd);
    KT_EXPECT_STREQ(t, dev_name(cd), "kt-port0");
    KT_EXPECT(t, attribute_container_find_class_device(&tc.ac, other) == nullptr);
    char buf[32];
    KT_EXPECT(t, sys.read("class/kt-transport/kt-port0/speed", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "fast\n");
    KT_EXPECT(t, sys.read("class/kt-transport/kt-port0/statistics/speed", buf, sizeof buf) > 0);
    KT_EXPECT_EQ(t, transport_container_unregister(&tc), -EBUSY);
    transport_unregister_device(port);
    transport_unregister_device(other);
    KT_EXPECT_EQ(t, removes, 1u);
    KT_EXPECT_EQ(t, sys.read("class/kt-transport/kt-port0/speed", buf, sizeof buf), -ENOENT);
    KT_EXPECT(t, attribute_container_find_class_device(&tc.ac, port) == nullptr);
    KT_EXPECT_EQ(t, transport_container_unregister(&tc), 0);
    transport_class_unregister(&kt_tclass);
    device_unregister(other);
    device_unregister(port);
}

// kobjects, ksets and uevents: names, paths, references and the events a
// device's life sends.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/kernfs.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

namespace {
int releases;
void count_release(kobject* k) {
    releases++;
    kfree(k);
}
const kobj_type counted = {count_release, nullptr, nullptr, nullptr, nullptr};

kobject* make(const char* name, kobject* parent, kset* ks = nullptr) {
    auto* k = static_cast<kobject*>(kzalloc(sizeof(kobject), gfp_kernel));
    kobject_init(k, &counted);
    k->kset = ks;
    if (kobject_add(k, parent, "%s", name)) {
        kobject_put(k);
        return nullptr;
    }
    return k;
}
}  // namespace

KTEST_SUITE(kobject_names_paths_and_sets) {
    releases = 0;
    KT_EXPECT(t, kobject_get(nullptr) == nullptr);
    kobject_put(nullptr);
    kset* ks = kset_create_and_add("kt-set", nullptr, nullptr);
    KT_ASSERT(t, ks);
    kobject* a = make("a/b", nullptr, ks);
    KT_ASSERT(t, a);
    KT_EXPECT_STREQ(t, kobject_name(a), "a!b");
    KT_EXPECT(t, a->parent == &ks->kobj);  // a kset member without parent sits under the kset
    KT_EXPECT_EQ(t, kobject_set_name(a, nullptr), 0);
    KT_EXPECT_STREQ(t, kobject_name(a), "a!b");
    kobject* c = make("c", a);
    KT_ASSERT(t, c);
    char* path = kobject_get_path(c, gfp_kernel);
    KT_EXPECT_STREQ(t, path, "/kt-set/a!b/c");
    kfree(path);
    // A second member of the set with the same name under the same parent clashes.
    KT_EXPECT(t, make("a/b", nullptr, ks) == nullptr);
    KT_EXPECT_EQ(t, releases, 1);
    kobject* found = kset_find_obj(ks, "a!b");
    KT_EXPECT(t, found == a);
    kobject_put(found);
    kobject* lone = make("lone", nullptr);
    KT_EXPECT_EQ(t, kobject_rename(lone, "other"), -EINVAL);
    KT_EXPECT_EQ(t, kobject_rename(c, "d"), 0);
    KT_EXPECT_STREQ(t, kobject_name(c), "d");
    kobject_put(c);
    kobject_put(lone);
    KT_EXPECT_EQ(t, releases, 3);
    // The parent goes only when its last child let go of it.
    kobject_put(a);
    KT_EXPECT_EQ(t, releases, 4);
    KT_EXPECT(t, list_empty(&ks->list));
    kset_unregister(ks);
}

namespace {
constexpr int kMaxEvents = 8;
char seen[kMaxEvents][160];
int nseen;
const kobject* watched;
void record(kobject* kobj, kobject_action action, kobj_uevent_env* env) {
    if (kobj != watched || nseen >= kMaxEvents) return;
    char* s = seen[nseen++];
    int n = scnprintf(s, 160, "%d", action);
    for (int i = 1; i < env->envp_idx; ++i)  // ACTION is in the number
        if (strncmp(env->envp[i], "SEQNUM=", 7) != 0) n += scnprintf(s + n, 160 - n, " %s", env->envp[i]);
}
}  // namespace

// A parent taken out of sysfs before its child: the child's directory
// node stays its own until the child leaves sysfs itself, so that leaving
// cannot remove a directory made meanwhile in the freed node's memory.
KTEST_SUITE(kobject_child_outlives_parent_directory) {
    releases = 0;
    kobject* p = make("kt-parent", nullptr);
    KT_ASSERT(t, p);
    kobject* c = make("kt-child", p);
    KT_ASSERT(t, c);
    kobject_del(p);  // removes the child's directory with it
    kobject* fresh[2] = {make("kt-fresh0", nullptr), make("kt-fresh1", nullptr)};
    KT_ASSERT(t, fresh[0] && fresh[1]);
    kobject_del(c);
    for (kobject* f : fresh) {
        kernfs_node* kn = kernfs_find_and_get(sysfs_root_kn, kobject_name(f));
        KT_EXPECT(t, kn && kn == f->sd);
        kernfs_put(kn);
    }
    kobject_put(c);
    kobject_put(p);
    for (kobject* f : fresh) kobject_put(f);
    KT_EXPECT_EQ(t, releases, 4);
}

KTEST_SUITE(uevent_contents) {
    platform_device* p = platform_device_alloc("kt-ev", 4);
    KT_ASSERT(t, p);
    watched = &p->dev.kobj;
    nseen = 0;
    uevent_observer = record;
    KT_ASSERT(t, platform_device_add(p) == 0);
    char buf[512];
    long n = dev_uevent_show(&p->dev, buf);
    KT_EXPECT(t, n > 0);
    KT_EXPECT_STREQ(t, buf, "MODALIAS=platform:kt-ev\n");
    KT_EXPECT_EQ(t, dev_uevent_store(&p->dev, "change\n", 7), 7);
    platform_device_unregister(p);
    uevent_observer = nullptr;
    KT_ASSERT(t, nseen == 3);
    KT_EXPECT_STREQ(t, seen[0], "0 DEVPATH=/devices/platform/kt-ev.4 SUBSYSTEM=platform MODALIAS=platform:kt-ev");
    KT_EXPECT_STREQ(t, seen[1], "2 DEVPATH=/devices/platform/kt-ev.4 SUBSYSTEM=platform MODALIAS=platform:kt-ev");
    KT_EXPECT_STREQ(t, seen[2], "1 DEVPATH=/devices/platform/kt-ev.4 SUBSYSTEM=platform MODALIAS=platform:kt-ev");
    kobject_action act;
    KT_EXPECT_EQ(t, kobject_action_type("offline", 7, &act), 0);
    KT_EXPECT_EQ(t, act, KOBJ_OFFLINE);
    KT_EXPECT_EQ(t, kobject_action_type("\n", 1, &act), -EINVAL);
    KT_EXPECT_EQ(t, kobject_action_type("adder", 5, &act), -EINVAL);
}

namespace {
int class_dev_count(device*, void* n) {
    ++*static_cast<int*>(n);
    return 0;
}
}  // namespace

KTEST_SUITE(class_devices_and_glue) {
    class_* cls = class_create(nullptr, "kt-class");
    KT_ASSERT(t, !IS_ERR(cls));
    device* a = device_create(cls, nullptr, MKDEV(250, 1), nullptr, "kt-a");
    device* b = device_create(cls, nullptr, MKDEV(250, 2), nullptr, "kt!b");
    KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
    // Devices without parent share one glue directory under "virtual".
    KT_EXPECT(t, a->kobj.parent == b->kobj.parent);
    char* path = kobject_get_path(&a->kobj, gfp_kernel);
    KT_EXPECT_STREQ(t, path, "/devices/virtual/kt-class/kt-a");
    kfree(path);
    u16 mode = 0;
    u32 uid = 0, gid = 0;
    const char* tmp;
    KT_EXPECT_STREQ(t, device_get_devnode(b, &mode, &uid, &gid, &tmp), "kt/b");
    kfree(tmp);
    int n = 0;
    KT_EXPECT_EQ(t, class_for_each_device(cls, nullptr, &n, class_dev_count), 0);
    KT_EXPECT_EQ(t, n, 2);
    device_destroy(cls, MKDEV(250, 1));
    n = 0;
    KT_EXPECT_EQ(t, class_for_each_device(cls, nullptr, &n, class_dev_count), 0);
    KT_EXPECT_EQ(t, n, 1);
    device_destroy(cls, MKDEV(250, 2));
    KT_EXPECT(t, class_find_device(cls, nullptr, nullptr, [](device*, const void*) { return 1; }) == nullptr);
    class_destroy(cls);
}

// devtmpfs: nodes follow devices with numbers, with their names, modes and
// directories; nodes user space replaced are left alone.
#include <ulvek/dcache.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fcntl.h>

namespace {

// These suites add and remove devices with numbers under one major and watch the matching nodes in
// the kernel's own devtmpfs instance. Lookups start at the root of its private mount, so they work
// without devtmpfs being mounted anywhere visible. add_node_dev builds a device whose type hook
// supplies node name, mode and owner, and with_locked lets a suite alter a node as user space
// could. The last suite mounts devtmpfs on a directory and finds the same nodes there.
constexpr unsigned KT_MAJOR = 241;

// The lookup takes a reference on the path, which is dropped whether or not reading the attributes
// worked. Without an instance the result is -ENODEV.
int node_stat(const char* name, stat_info* st) {
    vfsmount* m = devtmpfs_private_mount();
    if (!m) return -ENODEV;
    path p;
    int err = vfs_path_lookup(m->mnt_root, m, name, 0, &p);
    if (err) return err;
    err = vfs_getattr(&p, st);
    path_put(&p);
    return err;
}

bool node_exists(const char* name) {
    stat_info st;
    return node_stat(name, &st) == 0;
}

// A class-less device named by its type's devnode hook.
struct kt_node_dev {
    device dev;
    const char* node;
    u16 mode;
    u32 uid;
};

// A mode of 0 leaves the default in place, and a null return means the device's own name is used.
// The mode and owner pointers may be null. The name is returned as a copy because the caller frees
// it.
char* kt_devnode(device* dev, u16* mode, u32* uid, u32*) {
    auto* k = container_of(dev, kt_node_dev, dev);
    if (mode && k->mode) *mode = k->mode;
    if (uid) *uid = k->uid;
    return k->node ? kstrdup(k->node, GFP_KERNEL) : nullptr;
}
void kt_release(device* dev) { kfree(container_of(dev, kt_node_dev, dev)); }
const device_type kt_type = {.name = "kt-devtmpfs", .devnode = kt_devnode, .release = kt_release};

// Returns null on failure. The node string is kept by pointer, so it must live as long as the
// device.
device* add_node_dev(const char* name, unsigned minor, const char* node, u16 mode, u32 uid = 0) {
    auto* k = static_cast<kt_node_dev*>(kzalloc(sizeof(kt_node_dev), GFP_KERNEL));
    if (!k) return nullptr;
    k->node = node;
    k->mode = mode;
    k->uid = uid;
    device_initialize(&k->dev);
    // Set before device_add, which asks the hook for the node, and before any put_device, which
    // frees the memory through this type's release.
    k->dev.type = &kt_type;
    k->dev.devt = MKDEV(KT_MAJOR, minor);
    if (dev_set_name(&k->dev, "%s", name) || device_add(&k->dev)) {
        // Once initialized, the structure belongs to its reference count, so it is put and not
        // freed directly.
        put_device(&k->dev);
        return nullptr;
    }
    return &k->dev;
}

// Runs fn on the dentry of name inside the instance, its parent locked.
template <typename F>
int with_locked(const char* dir, const char* leaf, F fn) {
    vfsmount* m = devtmpfs_private_mount();
    path parent;
    int err = vfs_path_lookup(m->mnt_root, m, dir, WALK_DIRECTORY, &parent);
    if (err) return err;
    inode* di = parent.dentry->d_inode;
    // The parent's mutex must be held for the one-name lookup and for the create or remove that fn
    // does. It is let go only after the dentry is put.
    mutex_lock(&di->i_mutex);
    dentry* d = lookup_one_len(leaf, parent.dentry, strlen(leaf));
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        err = fn(di, d);
        dput(d);
    }
    mutex_unlock(&di->i_mutex);
    path_put(&parent);
    return err;
}

}  // namespace

KTEST_SUITE(devtmpfs_nodes_follow_devices) {
    KT_ASSERT(t, devtmpfs_private_mount());
    struct row {
        const char* name;
        const char* node;  // null: the device name
        u16 mode;
        u32 uid;
        const char* path;
        u32 want_mode;
    };
    // The rows cover the default mode 0600, a mode from the hook, a nested node with an owner, and
    // a '!' in the device name, which becomes a '/': "kt!bang" is found at kt/bang.
    const row rows[] = {
        {"kt-plain", nullptr, 0, 0, "kt-plain", S_IFCHR | 0600},
        {"kt-open", nullptr, 0666, 0, "kt-open", S_IFCHR | 0666},
        {"kt-usb", "kt-bus/usb/001/002", 0664, 7, "kt-bus/usb/001/002", S_IFCHR | 0664},
        {"kt!bang", nullptr, 0, 0, "kt/bang", S_IFCHR | 0600},
    };
    device* devs[4] = {};
    for (unsigned i = 0; i < 4; i++) {
        devs[i] = add_node_dev(rows[i].name, i, rows[i].node, rows[i].mode, rows[i].uid);
        KT_ASSERT(t, devs[i]);
        stat_info st;
        // The node is looked up at once, so it has to exist by the time device_add returns.
        KT_ASSERT(t, node_stat(rows[i].path, &st) == 0);
        KT_EXPECT_EQ(t, st.mode, rows[i].want_mode);
        KT_EXPECT_EQ(t, st.rdev, MKDEV(KT_MAJOR, i));
        KT_EXPECT_EQ(t, st.uid, rows[i].uid);
        KT_EXPECT_EQ(t, st.gid, 0u);
    }
    // Not "bus/usb": the box's own USB devices have their nodes there.
    const char* dirs[] = {"kt-bus", "kt-bus/usb", "kt-bus/usb/001", "kt"};
    // No device asked for these directories; they were made on the way to the nested nodes.
    for (const char* d : dirs) {
        stat_info st;
        KT_ASSERT(t, node_stat(d, &st) == 0);
        KT_EXPECT_EQ(t, st.mode, static_cast<u32>(S_IFDIR | 0755));
    }
    // A second device of one node name is refused by the file system, not fatal.
    device* clash = add_node_dev("kt-clash", 9, "kt-plain", 0);
    KT_EXPECT(t, clash);
    stat_info st;
    // The number still has minor 0, so the node belongs to the first device and not to the clash
    // with minor 9.
    KT_EXPECT(t, node_stat("kt-plain", &st) == 0 && st.rdev == MKDEV(KT_MAJOR, 0));
    device_unregister(clash);
    KT_EXPECT(t, node_exists("kt-plain"));  // a different number: not the clash's node

    for (device* d : devs) device_unregister(d);
    for (const row& r : rows) KT_EXPECT(t, !node_exists(r.path));
    // Directories made for nodes go once their last node is gone, upwards from "kt-bus/usb/001".
    for (const char* d : dirs) KT_EXPECT(t, !node_exists(d));
}

KTEST_SUITE(devtmpfs_leaves_user_files) {
    KT_ASSERT(t, devtmpfs_private_mount());
    // A node replaced by a file of user space survives its device.
    device* a = add_node_dev("kt-replaced", 1, "kt-sub/replaced", 0);
    KT_ASSERT(t, a);
    KT_EXPECT_EQ(t, with_locked("kt-sub", "replaced", [](inode* dir, dentry* d) {
                     // Removing and creating happen under one hold of the parent's mutex, so
                     // nothing else can take the name in between.
                     int err = vfs_unlink(dir, d, nullptr);
                     return err ? err : vfs_create(dir, d, 0644, false);
                 }), 0);
    device_unregister(a);
    stat_info st;
    KT_EXPECT(t, node_stat("kt-sub/replaced", &st) == 0 && S_ISREG(st.mode));
    KT_EXPECT(t, node_exists("kt-sub"));  // not empty: kept
    // The file and its directory now belong to the test, which removes them in this order because
    // rmdir needs an empty directory.
    KT_EXPECT_EQ(t, with_locked("kt-sub", "replaced", [](inode* dir, dentry* d) { return vfs_unlink(dir, d, nullptr); }), 0);
    KT_EXPECT_EQ(t, with_locked(".", "kt-sub", [](inode* dir, dentry* d) { return vfs_rmdir(dir, d); }), 0);

    // A node whose mode user space changed is still the kernel's: removed.
    device* b = add_node_dev("kt-chmod", 2, nullptr, 0);
    KT_ASSERT(t, b);
    KT_EXPECT_EQ(t, with_locked(".", "kt-chmod", [](inode*, dentry* d) {
                     iattr attrs = {};
                     attrs.ia_mode = S_IFCHR | 0644;
                     attrs.ia_valid = ATTR_MODE;
                     // notify_change needs the mutex of the node's own inode, taken here inside
                     // the parent's, which with_locked already holds.
                     mutex_lock(&d->d_inode->i_mutex);
                     int err = notify_change(d, &attrs, nullptr);
                     mutex_unlock(&d->d_inode->i_mutex);
                     return err;
                 }), 0);
    KT_EXPECT(t, node_stat("kt-chmod", &st) == 0 && st.mode == (S_IFCHR | 0644));
    device_unregister(b);
    KT_EXPECT(t, !node_exists("kt-chmod"));
}

KTEST_SUITE(devtmpfs_mount_shares_the_instance) {
    path p;
    dentry* d = kern_path_create(AT_FDCWD, "/kt-devtmpfs", &p, WALK_DIRECTORY);
    KT_ASSERT(t, !IS_ERR(d));
    // Only expected, not asserted: done_path_create must run even after a failure, to unlock the
    // parent and drop its references.
    KT_EXPECT_EQ(t, vfs_mkdir(p.dentry->d_inode, d, 0755), 0);
    done_path_create(&p, d);
    KT_ASSERT(t, devtmpfs_mount("/kt-devtmpfs") == 0);
    // Added after the mount, so finding it below shows that the mount is a view of the live
    // instance and not a copy.
    device* a = add_node_dev("kt-seen", 3, nullptr, 0640);
    KT_ASSERT(t, a);
    path q;
    KT_EXPECT_EQ(t, kern_path("/kt-devtmpfs/kt-seen", 0, &q), 0);
    stat_info st;
    KT_EXPECT(t, vfs_getattr(&q, &st) == 0 && st.mode == (S_IFCHR | 0640));
    // The instance is a tmpfs (its limits, ACLs and type as user space sees them).
    kstatfs sf = {};
    KT_EXPECT(t, vfs_statfs(&q, &sf) == 0 && sf.f_type == static_cast<long>(TMPFS_MAGIC));
    path_put(&q);
    device_unregister(a);
    // A failed lookup leaves no reference behind, so q needs no put here.
    KT_EXPECT_EQ(t, kern_path("/kt-devtmpfs/kt-seen", 0, &q), -ENOENT);
}

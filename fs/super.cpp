// Super blocks: one mounted instance of a file system, found or made by
// sget, torn down when its last active reference goes.
#include <ulvek/backing-dev.h>
#include <ulvek/blkdev.h>
#include <ulvek/mutex.h>
#include <ulvek/fsnotify.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/idr.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include <ulvek/mount.h>

#include "internal.h"

namespace {

LIST_HEAD(super_blocks);
constinit spinlock sb_lock = SPINLOCK_UNLOCKED;  // guards: super_blocks, fs_supers lists, s_count, s_instances

DEFINE_IDA(unnamed_dev_ida);
constinit spinlock unnamed_dev_lock = SPINLOCK_UNLOCKED;  // guards: unnamed_dev_ida, unnamed_dev_start
int unnamed_dev_start = 1;

const super_operations default_op = {};

void destroy_super_rcu(rcu_callback* head) { kfree(container_of(head, super_block, s_rcu)); }

void destroy_super(super_block* s) {
    WARN_ON_AT(!list_empty(&s->s_mounts), "fs/super", 152);
    for (auto& c : s->s_writers.counter) percpu_counter_destroy(&c);
    list_lru_destroy(&s->s_dentry_lru);
    kfree(s->s_options);
    kfree(s->s_subtype);
    call_rcu(&s->s_rcu, destroy_super_rcu);
}

}  // namespace

void save_mount_options(super_block* sb, char* options) {
    BUG_ON(sb->s_options);
    sb->s_options = options ? kstrdup(options, GFP_KERNEL) : nullptr;
}

// Takes ownership of options; readers of the old string under RCU finish first.
void replace_mount_options(super_block* sb, char* options) {
    char* old = sb->s_options;
    rcu_assign_pointer(sb->s_options, options);
    if (old) {
        synchronize_sched();
        kfree(old);
    }
}

int generic_show_options(seq_file* m, dentry* root) {
    rcu_read_guard g;
    const char* options = rcu_dereference(root->d_sb->s_options);
    if (options && options[0]) {
        seq_putc(m, ',');
        ignore_result(seq_escape(m, options, " \t\n\\"));
    }
    return 0;
}

namespace {

// What the instance's shrinker may give back: the unused dentries and
// inodes, weighted by the cache pressure.
// The file system's own reclaimable objects, if it keeps any.
unsigned long fs_objects(super_block* sb, shrink_request* req) {
    if (!sb->s_op->nr_cached_objects) return 0;
    long n = sb->s_op->nr_cached_objects(sb, req);
    return n > 0 ? static_cast<unsigned long>(n) : 0;
}

unsigned long super_cache_count(shrinker* sh, shrink_request* req) {
    super_block* sb = container_of(sh, super_block, s_shrink);
    unsigned long total = static_cast<unsigned long>(list_lru_count(&sb->s_dentry_lru)) +
                          static_cast<unsigned long>(read_once(sb->s_nr_inodes_unused)) + fs_objects(sb, req);
    return vfs_pressure_ratio(total);
}

// A share of n in proportion count/total, without overflow.
unsigned long share(unsigned long n, unsigned long count, unsigned long total) {
    return (n / total) * count + (n % total) * count / total;
}

unsigned long super_cache_scan(shrinker* sh, shrink_request* req) {
    super_block* sb = container_of(sh, super_block, s_shrink);
    // Pruning evicts inodes, which may call into the file system.
    if (!(req->gfp_mask & gfp_may_fs)) return SHRINK_STOP;
    if (!down_read_trylock(&sb->s_umount)) return SHRINK_STOP;
    unsigned long freed = 0;
    if (!hlist_unhashed(&sb->s_instances) && sb->s_root && (sb->s_flags & MS_BORN)) {
        unsigned long objects = fs_objects(sb, req);
        unsigned long dentries = static_cast<unsigned long>(list_lru_count(&sb->s_dentry_lru));
        unsigned long inodes = static_cast<unsigned long>(read_once(sb->s_nr_inodes_unused));
        unsigned long total = objects + dentries + inodes + 1;
        if (!total) total = 1;
        unsigned long target = req->scan_target;
        // Dentries first: they pin their inodes.
        freed = static_cast<unsigned long>(prune_dcache_sb(sb, share(target, dentries, total) + 1));
        freed += static_cast<unsigned long>(prune_icache_sb(sb, share(target, inodes, total) + 1));
        unsigned long fs_share = share(target, objects, total);
        if (fs_share && sb->s_op->free_cached_objects) {
            req->scan_target = fs_share + 1;
            long n = sb->s_op->free_cached_objects(sb, req);
            if (n > 0) freed += static_cast<unsigned long>(n);
            req->scan_target = target;
        }
    }
    up_read(&sb->s_umount);
    return freed;
}

super_block* alloc_super(fs_type* type, int flags) {
    auto* s = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_KERNEL));
    if (!s) return nullptr;
    for (int n = 0; n < SB_FREEZE_LEVELS; n++) {
        if (percpu_counter_init(&s->s_writers.counter[n], 0, GFP_KERNEL)) {
            while (n--) percpu_counter_destroy(&s->s_writers.counter[n]);
            kfree(s);
            return nullptr;
        }
    }
    if (list_lru_init(&s->s_dentry_lru)) {
        for (auto& c : s->s_writers.counter) percpu_counter_destroy(&c);
        kfree(s);
        return nullptr;
    }
    init_waitqueue_head(&s->s_writers.wait);
    init_waitqueue_head(&s->s_writers.wait_unfrozen);
    s->s_flags = flags;
    INIT_HLIST_NODE(&s->s_instances);
    INIT_HLIST_HEAD(&s->s_anon);
    INIT_LIST_HEAD(&s->s_inodes);
    INIT_LIST_HEAD(&s->s_mounts);
    INIT_LIST_HEAD(&s->s_inode_lru);
    spin_lock_init(&s->s_lru_lock);
    init_rwsem(&s->s_umount);
    down_write(&s->s_umount);
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    mutex_init(&s->s_vfs_rename_mutex);
    s->s_maxbytes = MAX_NON_LFS;
    s->s_bdi = &noop_backing_dev_info;
    s->s_op = &default_op;
    s->s_time_gran = 1000000000;
    s->s_type = type;
    s->s_shrink.count_items = super_cache_count;
    s->s_shrink.scan_items = super_cache_scan;
    s->s_shrink.seek_cost = DEFAULT_SEEKS;
    s->s_shrink.batch = 1024;
    return s;
}

// Caller holds sb_lock.
void __put_super(super_block* sb) {
    if (!--sb->s_count) {
        list_del_init(&sb->s_list);
        destroy_super(sb);
    }
}

// Entered with sb_lock held; returns with it released. Succeeds (with
// s_umount held for writing) only for a born instance that still has an
// active reference.
bool grab_super(super_block* s) {
    s->s_count++;
    spin_unlock(&sb_lock);
    down_write(&s->s_umount);
    if ((s->s_flags & MS_BORN) && atomic_inc_not_zero(&s->s_active)) {
        put_super(s);
        return true;
    }
    up_write(&s->s_umount);
    put_super(s);
    return false;
}

int compare_single(super_block*, void*) { return 1; }

}  // namespace

void put_super(super_block* sb) {
    spin_guard g(&sb_lock);
    __put_super(sb);
}

super_block* sget(fs_type* type, int (*test)(super_block*, void*), int (*set)(super_block*, void*), int flags,
                  void* data) {
    super_block* s = nullptr;
retry:
    spin_lock(&sb_lock);
    if (test) {
        for (hash_list_link* l = type->fs_supers.first; l; l = l->next) {
            super_block* old = container_of(l, super_block, s_instances);
            if (!test(old, data)) continue;
            if (!grab_super(old)) goto retry;
            if (s) {
                up_write(&s->s_umount);
                destroy_super(s);
            }
            return old;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(type, flags);
        if (!s) return static_cast<super_block*>(ERR_PTR(-ENOMEM));
        goto retry;
    }
    int err = set(s, data);
    if (err) {
        spin_unlock(&sb_lock);
        up_write(&s->s_umount);
        destroy_super(s);
        return static_cast<super_block*>(ERR_PTR(err));
    }
    s->s_type = type;
    strlcpy(s->s_id, type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(type);  // dropped when the last active reference goes
    // Without its shrinker the instance still works; its caches are then
    // trimmed only by unmount and drop_caches.
    ignore_result(register_shrinker(&s->s_shrink));
    return s;
}

namespace {

// The first live instance a test accepts, with s_umount read-held and a
// passive reference; instances still being set up or torn down are
// waited for by the lock and skipped.
super_block* find_live_super(bool (*match)(super_block*, const void*), const void* key) {
restart:
    spin_lock(&sb_lock);
    for (list_link* l = super_blocks.next; l != &super_blocks; l = l->next) {
        super_block* sb = container_of(l, super_block, s_list);
        if (hlist_unhashed(&sb->s_instances) || !match(sb, key)) continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN)) return sb;
        up_read(&sb->s_umount);
        put_super(sb);
        goto restart;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

bool on_bdev(super_block* sb, const void* b) { return sb->s_bdev == b; }
bool on_dev(super_block* sb, const void* dev) { return sb->s_dev == *static_cast<const dev_t*>(dev); }

}  // namespace

// The mounted instance on a device, with s_umount held for reading (give
// it back with drop_super); null when none.
super_block* user_get_super(dev_t dev) { return find_live_super(on_dev, &dev); }

super_block* get_super(bdev* b) { return b ? find_live_super(on_bdev, b) : nullptr; }

// As get_super, but never a frozen instance: waits for the thaw and looks
// again (the instance may be gone by then).
super_block* get_super_thawed(bdev* b) {
    for (;;) {
        super_block* sb = get_super(b);
        if (!sb || read_once(sb->s_writers.frozen) == SB_UNFROZEN) return sb;
        up_read(&sb->s_umount);
        wait_event(sb->s_writers.wait_unfrozen, read_once(sb->s_writers.frozen) == SB_UNFROZEN);
        put_super(sb);
    }
}

super_block* get_active_super(bdev* b) {
    if (!b) return nullptr;
restart:
    spin_lock(&sb_lock);
    for (list_link* l = super_blocks.next; l != &super_blocks; l = l->next) {
        super_block* sb = container_of(l, super_block, s_list);
        if (hlist_unhashed(&sb->s_instances) || sb->s_bdev != b) continue;
        if (!grab_super(sb)) goto restart;
        up_write(&sb->s_umount);
        return sb;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

void drop_super(super_block* sb) {
    up_read(&sb->s_umount);
    put_super(sb);
}

void deactivate_locked_super(super_block* s) {
    fs_type* fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        // No shrinker call runs on the instance from here on.
        if (s->s_shrink.deferred_count) unregister_shrinker(&s->s_shrink);
        fs->kill_sb(s);
        put_filesystem(fs);
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

void deactivate_super(super_block* s) {
    // Only the holder of the last active reference takes s_umount.
    for (;;) {
        int v = atomic_read(&s->s_active);
        if (v == 1) break;
        if (atomic_cmpxchg(&s->s_active, v, v - 1) == v) return;
    }
    down_write(&s->s_umount);
    deactivate_locked_super(s);
}

void generic_shutdown_super(super_block* sb) {
    const super_operations* sop = sb->s_op;
    if (sb->s_root) {
        shrink_dcache_for_umount(sb);
        // The data goes out before the inodes (and their cached pages) go.
        ignore_result(sync_filesystem(sb));
        sb->s_flags &= ~MS_ACTIVE;
        fsnotify_unmount_inodes(sb);
        evict_inodes(sb);
        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sop->put_super) sop->put_super(sb);
        if (!list_empty(&sb->s_inodes))
            pr_err("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
                   sb->s_id);
    }
    spin_lock(&sb_lock);
    hlist_del_init(&sb->s_instances);
    spin_unlock(&sb_lock);
    up_write(&sb->s_umount);
}

int get_anon_bdev(dev_t* p) {
    int dev;
    for (;;) {
        if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0) return -ENOMEM;
        spin_lock(&unnamed_dev_lock);
        int err = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
        if (!err) unnamed_dev_start = dev + 1;
        spin_unlock(&unnamed_dev_lock);
        if (err == -EAGAIN) continue;
        if (err) return -EAGAIN;
        break;
    }
    if (dev == (1 << MINORBITS)) {
        spin_lock(&unnamed_dev_lock);
        ida_remove(&unnamed_dev_ida, dev);
        if (unnamed_dev_start > dev) unnamed_dev_start = dev;
        spin_unlock(&unnamed_dev_lock);
        return -EMFILE;
    }
    *p = MKDEV(0, dev & MINORMASK);
    return 0;
}

void free_anon_bdev(dev_t dev) {
    int slot = MINOR(dev);
    spin_guard g(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, slot);
    if (slot < unnamed_dev_start) unnamed_dev_start = slot;
}

int set_anon_super(super_block* s, void*) { return get_anon_bdev(&s->s_dev); }

void kill_anon_super(super_block* sb) {
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    free_anon_bdev(dev);
}

void kill_litter_super(super_block* sb) {
    if (sb->s_root) d_genocide(sb->s_root);
    kill_anon_super(sb);
}

namespace {

int set_bdev_super(super_block* s, void* data) {
    s->s_bdev = static_cast<bdev*>(data);
    s->s_dev = s->s_bdev->bd_dev;
    s->s_bdi = blk_get_backing_dev_info(s->s_bdev);
    return 0;
}

int test_bdev_super(super_block* s, void* data) { return s->s_bdev == data; }

}  // namespace

dentry* mount_bdev(fs_type* type, int flags, const char* dev_name, void* data,
                   int (*fill_super)(super_block*, void*, int)) {
    u32 mode = FMODE_READ | FMODE_EXCL;
    if (!(flags & MS_RDONLY)) mode |= FMODE_WRITE;
    bdev* b = blkdev_get_by_path(dev_name, mode, type);
    if (IS_ERR(b)) return static_cast<dentry*>(static_cast<void*>(b));
    super_block* s;
    {
        // A frozen device takes no new instance: its freezer owns the only one.
        mutex_guard g(&b->bd_fsfreeze_mutex);
        if (b->bd_fsfreeze_count > 0) {
            g.unlock();
            blkdev_put(b, mode);
            return static_cast<dentry*>(ERR_PTR(-EBUSY));
        }
        s = sget(type, test_bdev_super, set_bdev_super, flags | MS_NOSEC, b);
    }
    if (IS_ERR(s)) {
        blkdev_put(b, mode);
        return static_cast<dentry*>(static_cast<void*>(s));
    }
    if (s->s_root) {
        if ((flags ^ s->s_flags) & MS_RDONLY) {
            deactivate_locked_super(s);
            blkdev_put(b, mode);
            return static_cast<dentry*>(ERR_PTR(-EBUSY));
        }
        // The instance holds its own open; this one goes. Closing may sync,
        // which takes s_umount for reading.
        up_write(&s->s_umount);
        blkdev_put(b, mode);
        down_write(&s->s_umount);
        return dget(s->s_root);
    }
    s->s_mode = mode;
    bdevname(b, s->s_id);
    ignore_result(sb_set_blocksize(s, block_size(b)));
    int err = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
    if (err) {
        // kill_block_super closes the device.
        deactivate_locked_super(s);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    s->s_flags |= MS_ACTIVE;
    b->bd_super = s;
    return dget(s->s_root);
}

void kill_block_super(super_block* sb) {
    bdev* b = sb->s_bdev;
    u32 mode = sb->s_mode;
    b->bd_super = nullptr;
    generic_shutdown_super(sb);
    ignore_result(sync_blockdev(b));
    WARN_ON_ONCE_AT(!(mode & FMODE_EXCL), "fs/super", 1034);
    blkdev_put(b, mode | FMODE_EXCL);
}

dentry* mount_nodev(fs_type* type, int flags, void* data, int (*fill_super)(super_block*, void*, int)) {
    super_block* s = sget(type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s)) return static_cast<dentry*>(static_cast<void*>(s));
    int err = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
    if (err) {
        deactivate_locked_super(s);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    s->s_flags |= MS_ACTIVE;
    return dget(s->s_root);
}

dentry* mount_single(fs_type* type, int flags, void* data, int (*fill_super)(super_block*, void*, int)) {
    super_block* s = sget(type, compare_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s)) return static_cast<dentry*>(static_cast<void*>(s));
    if (!s->s_root) {
        int err = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
        if (err) {
            deactivate_locked_super(s);
            return static_cast<dentry*>(ERR_PTR(err));
        }
        s->s_flags |= MS_ACTIVE;
    } else {
        ignore_result(do_remount_sb(s, flags, data, 0));
    }
    return dget(s->s_root);
}

dentry* mount_fs(fs_type* type, int flags, const char* name, void* data) {
    dentry* root = type->mount(type, flags, name, data);
    if (IS_ERR(root)) return root;
    super_block* sb = root->d_sb;
    BUG_ON(!sb);
    WARN_ON_AT(!sb->s_bdi, "fs/super", 1115);
    sb->s_flags |= MS_BORN;
    if (sb->s_maxbytes < 0)
        warn_slowpath_fmt("fs/super", 1128, "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
                          static_cast<long long>(sb->s_maxbytes));
    up_write(&sb->s_umount);
    return root;
}

// ---- freeze levels ----

void __sb_end_write(super_block* sb, int level) {
    percpu_counter_dec(&sb->s_writers.counter[level - 1]);
    // The freezer re-reads the sum after this.
    smp_mb();
    if (waitqueue_active(&sb->s_writers.wait)) wake_up(&sb->s_writers.wait);
}

int __sb_start_write(super_block* sb, int level, bool wait) {
    for (;;) {
        if (read_once(sb->s_writers.frozen) >= level) {
            if (!wait) return 0;
            wait_event(sb->s_writers.wait_unfrozen, read_once(sb->s_writers.frozen) < level);
        }
        percpu_counter_inc(&sb->s_writers.counter[level - 1]);
        // The freezer sets frozen before it sums: one of us sees the other.
        smp_mb();
        if (read_once(sb->s_writers.frozen) < level) return 1;
        __sb_end_write(sb, level);
    }
}

namespace {

void sb_wait_write(super_block* sb, int level) {
    wait_event(sb->s_writers.wait, percpu_counter_sum(&sb->s_writers.counter[level - 1]) == 0);
}

void set_frozen(super_block* sb, int state) {
    write_once(sb->s_writers.frozen, state);
    smp_wmb();
}

}  // namespace

int freeze_super(super_block* sb) {
    // A frozen instance keeps this active reference until it is thawed.
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen != SB_UNFROZEN) {
        deactivate_locked_super(sb);
        return -EBUSY;
    }
    if (!(sb->s_flags & MS_BORN)) {
        up_write(&sb->s_umount);
        deactivate_super(sb);
        return 0;
    }
    if (sb->s_flags & MS_RDONLY) {
        // Nothing can write.
        set_frozen(sb, SB_FREEZE_COMPLETE);
        up_write(&sb->s_umount);
        return 0;
    }
    set_frozen(sb, SB_FREEZE_WRITE);
    up_write(&sb->s_umount);
    sb_wait_write(sb, SB_FREEZE_WRITE);
    down_write(&sb->s_umount);
    set_frozen(sb, SB_FREEZE_PAGEFAULT);
    sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
    ignore_result(sync_filesystem(sb));
    set_frozen(sb, SB_FREEZE_FS);
    sb_wait_write(sb, SB_FREEZE_FS);
    if (sb->s_op->freeze_fs) {
        int ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            pr_err("VFS:Filesystem freeze failed\n");
            set_frozen(sb, SB_UNFROZEN);
            wake_up(&sb->s_writers.wait_unfrozen);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    set_frozen(sb, SB_FREEZE_COMPLETE);
    up_write(&sb->s_umount);
    return 0;
}

int thaw_super(super_block* sb) {
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen == SB_UNFROZEN) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze_fs) {
        int ret = sb->s_op->unfreeze_fs(sb);
        if (ret) {
            pr_err("VFS:Filesystem thaw failed\n");
            up_write(&sb->s_umount);
            return ret;
        }
    }
    set_frozen(sb, SB_UNFROZEN);
    wake_up(&sb->s_writers.wait_unfrozen);
    deactivate_locked_super(sb);
    return 0;
}

// Caller holds s_umount for writing.
int do_remount_sb(super_block* sb, int flags, void* data, int force) {
    if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
    if (!(flags & MS_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev)) return -EACCES;
    bool remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
    shrink_dcache_sb(sb);
    if (remount_ro) {
        if (force) {
            sb->s_readonly_remount = 1;
            smp_wmb();
        } else {
            int err = sb_prepare_remount_readonly(sb);
            if (err) return err;
        }
    }
    if (sb->s_op->remount_fs) {
        int f = flags;
        int err = sb->s_op->remount_fs(sb, &f, static_cast<char*>(data));
        if (err && !force) {
            sb->s_readonly_remount = 0;
            return err;
        }
        // Forced (the emergency read-only remount): the new flags hold even
        // when the file system could not follow, so nothing more is written
        // through it.
        if (err) warn_slowpath_fmt("fs/super", 746, "forced remount of a %s fs returned %i\n", sb->s_type->name, err);
        else flags = f;
    }
    sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (flags & MS_RMT_MASK);
    smp_wmb();
    sb->s_readonly_remount = 0;
    // Cached device pages may be dropped now that nothing writes them.
    if (remount_ro && sb->s_bdev) invalidate_bdev(sb->s_bdev);
    return 0;
}

namespace {

// Calls f on every live instance (of one type, or of all with a null type)
// with s_umount read-held; the passive reference keeps each instance on
// the list until the walk has moved past it.
void walk_supers(const fs_type* type, void (*f)(super_block*, void*), void* arg) {
    super_block* p = nullptr;
    spin_lock(&sb_lock);
    for (list_link* l = super_blocks.next; l != &super_blocks; l = l->next) {
        super_block* sb = container_of(l, super_block, s_list);
        if (hlist_unhashed(&sb->s_instances) || (type && sb->s_type != type)) continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN)) f(sb, arg);
        up_read(&sb->s_umount);
        spin_lock(&sb_lock);
        if (p) __put_super(p);
        p = sb;
    }
    if (p) __put_super(p);
    spin_unlock(&sb_lock);
}

}  // namespace

void iterate_supers(void (*f)(super_block*, void*), void* arg) { walk_supers(nullptr, f, arg); }

void iterate_supers_type(fs_type* type, void (*f)(super_block*, void*), void* arg) { walk_supers(type, f, arg); }

namespace {

// Calls f on every instance, holding only a passive reference across the
// call (f takes s_umount itself as it needs).
void for_each_super_unlocked(void (*f)(super_block*)) {
    spin_lock(&sb_lock);
    super_block* p = nullptr;
    for (list_link* l = super_blocks.next; l != &super_blocks; l = l->next) {
        super_block* sb = container_of(l, super_block, s_list);
        if (hlist_unhashed(&sb->s_instances)) continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        f(sb);
        spin_lock(&sb_lock);
        if (p) __put_super(p);
        p = sb;
    }
    if (p) __put_super(p);
    spin_unlock(&sb_lock);
}

// Remounts read-only every instance that has a block device behind it.
void do_emergency_remount_one(super_block* sb) {
    down_write(&sb->s_umount);
    if (sb->s_root && (sb->s_type->fs_flags & FS_REQUIRES_DEV) && (sb->s_flags & MS_BORN) &&
        !(sb->s_flags & MS_RDONLY))
        ignore_result(do_remount_sb(sb, MS_RDONLY, nullptr, 1));
    up_write(&sb->s_umount);
}

void do_emergency_remount(work_item* work) {
    for_each_super_unlocked(do_emergency_remount_one);
    kfree(work);
    pr_emerg("Emergency Remount complete\n");
}

void do_thaw_one(super_block* sb) {
    // Each freeze of the device is undone; the count bounds the loop.
    bdev* b = sb->s_bdev;
    char name[BDEVNAME_SIZE];
    while (b && read_once(b->bd_fsfreeze_count) > 0 && !thaw_bdev(b, sb))
        pr_warn("Emergency Thaw on %s\n", bdevname(b, name));
}

// Thawing takes s_umount for writing: the walk must not hold it.
void do_thaw_all(work_item* work) {
    for_each_super_unlocked(do_thaw_one);
    kfree(work);
    pr_warn("Emergency Thaw complete\n");
}

// Queues a walk of every instance on a worker; dropped without memory.
void queue_super_walk(work_func_t fn) {
    auto* work = static_cast<work_item*>(kmalloc(sizeof(work_item), GFP_ATOMIC));
    if (!work) return;
    INIT_WORK(work, fn);
    schedule_work(work);
}

}  // namespace

void emergency_remount() { queue_super_walk(do_emergency_remount); }

void emergency_thaw_all() { queue_super_walk(do_thaw_all); }

int vfs_statfs(const path* p, kstatfs* buf) {
    dentry* d = p->dentry;
    if (!d->d_sb->s_op->statfs) return -ENOSYS;
    memset(buf, 0, sizeof(*buf));
    int err = d->d_sb->s_op->statfs(d, buf);
    if (err) return err;
    if (!buf->f_frsize) buf->f_frsize = buf->f_bsize;
    int mf = p->mnt->mnt_flags;
    long flags = 0x20;  // valid
    if (mf & MNT_READONLY) flags |= 0x1;
    if (mf & MNT_NOSUID) flags |= 0x2;
    if (mf & MNT_NODEV) flags |= 0x4;
    if (mf & MNT_NOEXEC) flags |= 0x8;
    if (mf & MNT_NOATIME) flags |= 0x400;
    if (mf & MNT_NODIRATIME) flags |= 0x800;
    if (mf & MNT_RELATIME) flags |= 0x1000;
    // These two live on the super block, not the mount.
    if (d->d_sb->s_flags & MS_SYNCHRONOUS) flags |= 0x10;
    if (d->d_sb->s_flags & MS_MANDLOCK) flags |= 0x40;
    buf->f_flags = flags;
    return 0;
}

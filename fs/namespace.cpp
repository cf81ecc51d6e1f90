// Mounts: the tree of file-system instances grafted onto dentries, the
// mount hash that the path walk consults, mount(2) and umount(2).
#include <asm/uaccess.h>
#include <ulvek/kernfs.h>
#include <ulvek/kobject.h>
#include <ulvek/sysfs.h>
#include <ulvek/bug.h>
#include <ulvek/capability.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs_struct.h>
#include <ulvek/fsnotify_backend.h>
#include <ulvek/idr.h>
#include <ulvek/cred.h>
#include <ulvek/mm.h>
#include <ulvek/nsproxy.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/ramfs.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/task_work.h>
#include <ulvek/workqueue.h>
#include <ulvek/init.h>

#include "internal.h"
#include "mount.h"
#include "pnode.h"

constinit seqlock mount_lock = SEQLOCK_UNLOCKED;  // guards: mount hash, parent links, mnt_mounts
DECLARE_RWSEM(namespace_sem);                    // guards: the shape of every namespace's tree

namespace {

// Sized by memory at start-up unless "mhash_entries=" or "mphash_entries="
// say otherwise.
unsigned m_hash_shift, m_hash_mask;
unsigned mp_hash_shift, mp_hash_mask;
unsigned long mhash_entries, mphash_entries;
hash_list_head* mount_hashtable;
hash_list_head* mountpoint_hashtable;
kmem_cache* mnt_cache;
DEFINE_IDA(mnt_id_ida);
constinit spinlock mnt_id_lock = SPINLOCK_UNLOCKED;  // guards: mnt_id_ida
int mnt_id_start = 0;
DEFINE_IDA(mnt_group_ida);  // guards: namespace_sem
int mnt_group_start = 1;    // guards: namespace_sem
u64 mnt_ns_seq = 1;
u64 mnt_ns_event = 0;
// Mounts taken out of their trees, released once namespace_sem is given up.
LIST_HEAD(unmounted);  // guards: namespace_sem

hash_list_head* m_hash(vfsmount* m, dentry* d) {
    unsigned long tmp = reinterpret_cast<unsigned long>(m) / 64 + reinterpret_cast<unsigned long>(d) / 64;
    tmp += tmp >> m_hash_shift;
    return mount_hashtable + (tmp & m_hash_mask);
}

hash_list_head* mp_hash(dentry* d) {
    unsigned long tmp = reinterpret_cast<unsigned long>(d) / 64;
    tmp += tmp >> mp_hash_shift;
    return mountpoint_hashtable + (tmp & mp_hash_mask);
}

int mnt_alloc_id(mount* m) {
    for (;;) {
        if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL)) return -ENOMEM;
        spin_lock(&mnt_id_lock);
        int err = ida_get_new_above(&mnt_id_ida, mnt_id_start, &m->mnt_id);
        if (!err) mnt_id_start = m->mnt_id + 1;
        spin_unlock(&mnt_id_lock);
        if (err == -EAGAIN) continue;
        return err;
    }
}

void mnt_free_id(mount* m) {
    spin_guard g(&mnt_id_lock);
    ida_remove(&mnt_id_ida, m->mnt_id);
    if (mnt_id_start > m->mnt_id) mnt_id_start = m->mnt_id;
}

mount* alloc_vfsmnt(const char* name) {
    auto* m = static_cast<mount*>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!m) return nullptr;
    if (mnt_alloc_id(m)) {
        kmem_cache_free(mnt_cache, m);
        return nullptr;
    }
    if (name) {
        m->mnt_devname = kstrdup(name, GFP_KERNEL);
        if (!m->mnt_devname) {
            mnt_free_id(m);
            kmem_cache_free(mnt_cache, m);
            return nullptr;
        }
    }
    atomic_set(&m->mnt_count, 1);
    atomic_set(&m->mnt_writers, 0);
    INIT_HLIST_NODE(&m->mnt_hash);
    INIT_LIST_HEAD(&m->mnt_child);
    INIT_LIST_HEAD(&m->mnt_mounts);
    INIT_LIST_HEAD(&m->mnt_list);
    INIT_LIST_HEAD(&m->mnt_expire);
    INIT_LIST_HEAD(&m->mnt_share);
    INIT_LIST_HEAD(&m->mnt_slave_list);
    INIT_LIST_HEAD(&m->mnt_slave);
    INIT_LIST_HEAD(&m->mnt_umount);
    INIT_LIST_HEAD(&m->mnt_mp_list);
    INIT_LIST_HEAD(&m->mnt_instance);
    spin_lock_init(&m->mnt_fsnotify_lock);
    INIT_LIST_HEAD(&m->mnt_fsnotify_marks);
    return m;
}

void free_unused_vfsmnt(mount* m) {
    mnt_free_id(m);
    kfree(m->mnt_devname);
    kmem_cache_free(mnt_cache, m);
}

void delayed_free_vfsmnt(rcu_callback* head) {
    mount* m = container_of(head, mount, mnt_rcu);
    kfree(m->mnt_devname);
    kmem_cache_free(mnt_cache, m);
}

void cleanup_mnt(mount* m) {
    WARN_ON_AT(atomic_read(&m->mnt_writers), "fs/namespace", 1030);
    // Marks do not pin the mount: they go with it.
    if (!list_empty(&m->mnt_fsnotify_marks)) __fsnotify_vfsmount_delete(&m->mnt);
    dput(m->mnt.mnt_root);
    deactivate_super(m->mnt.mnt_sb);
    mnt_free_id(m);
    call_rcu(&m->mnt_rcu, delayed_free_vfsmnt);
}

void __cleanup_mnt(rcu_callback* head) { cleanup_mnt(container_of(head, mount, mnt_rcu)); }

// Mounts whose last reference a kernel thread dropped, released together.
constinit llist_head delayed_mntput_list = {nullptr};
delayed_work delayed_mntput_work;

void delayed_mntput(work_item*) {
    llist_node* n = llist_del_all(&delayed_mntput_list);
    while (n) {
        llist_node* next = n->next;
        cleanup_mnt(container_of(n, mount, mnt_llist));
        n = next;
    }
}

mountpoint* lookup_mountpoint(dentry* d) {
    for (hash_list_link* l = mp_hash(d)->first; l; l = l->next) {
        mountpoint* mp = container_of(l, mountpoint, m_hash);
        if (mp->m_dentry == d) {
            mp->m_count++;
            return mp;
        }
    }
    return nullptr;
}

// Caller holds namespace_sem for writing.
mountpoint* get_mountpoint(dentry* d) {
    if (d_mountpoint(d)) {
        mountpoint* mp = lookup_mountpoint(d);
        if (mp) return mp;
    }
    auto* mp = static_cast<mountpoint*>(kmalloc(sizeof(mountpoint), GFP_KERNEL));
    if (!mp) return static_cast<mountpoint*>(ERR_PTR(-ENOMEM));
    int ret = d_set_mounted(d);
    if (ret) {
        kfree(mp);
        return static_cast<mountpoint*>(ERR_PTR(ret));
    }
    mp->m_dentry = d;
    INIT_LIST_HEAD(&mp->m_list);
    mp->m_count = 1;
    hlist_add_head(&mp->m_hash, mp_hash(d));
    return mp;
}

void put_mountpoint(mountpoint* mp) {
    if (!--mp->m_count) {
        dentry* d = mp->m_dentry;
        spin_lock(&d->d_lock);
        d->d_flags &= ~DCACHE_MOUNTED;
        spin_unlock(&d->d_lock);
        hlist_del(&mp->m_hash);
        kfree(mp);
    }
}

mnt_ns* current_mnt_ns() { return current->nsproxy ? current->nsproxy->mnt_ns : nullptr; }

bool check_mnt(mount* m) { return m->mnt_ns == current_mnt_ns(); }

// A mount namespace's nsfs file (/proc/<pid>/ns/mnt), as a bind source.
bool is_mnt_ns_file(const dentry* d) {
    const inode* i = d->d_inode;
    return i && d->d_sb->s_magic == NSFS_MAGIC && static_cast<const ns_common*>(i->i_private)->ops == &mntns_operations;
}

// Binding a namespace's file into a namespace it already outlives (the
// caller's own or an older one) would make the two hold each other.
bool mnt_ns_loop(const dentry* d) {
    if (!is_mnt_ns_file(d)) return false;
    const mnt_ns* ns = container_of(static_cast<const ns_common*>(d->d_inode->i_private), mnt_ns, ns);
    return current_mnt_ns()->seq >= ns->seq;
}

void touch_mnt_namespace(mnt_ns* ns) {
    if (ns) {
        ns->event = ++mnt_ns_event;
        wake_up_interruptible(&ns->poll);
    }
}

// Inside an unmount the event was already counted: only bring ns up to it.
void __touch_mnt_namespace(mnt_ns* ns) {
    if (ns && ns->event != mnt_ns_event) {
        ns->event = mnt_ns_event;
        wake_up_interruptible(&ns->poll);
    }
}

bool in_real_ns(const mount* m) { return m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL; }

// Caller holds mount_lock for writing.
void unhash_mnt(mount* m) {
    m->mnt_parent = m;
    m->mnt_mountpoint = m->mnt.mnt_root;
    list_del_init(&m->mnt_child);
    hlist_del_init(&m->mnt_hash);
    if (m->mnt_mp) {
        list_del_init(&m->mnt_mp_list);
        put_mountpoint(m->mnt_mp);
        m->mnt_mp = nullptr;
    }
}

void detach_mnt(mount* m, path* old_path) {
    old_path->dentry = m->mnt_mountpoint;
    old_path->mnt = &m->mnt_parent->mnt;
    unhash_mnt(m);
}

void attach_mnt(mount* m, mount* parent, mountpoint* mp) {
    mnt_set_mountpoint(parent, mp, m);
    hlist_add_head(&m->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
    list_add_tail(&m->mnt_child, &parent->mnt_mounts);
}

// Puts a tree whose top is set on its mount point into the parent's
// namespace and the hash: directly behind a mount it shadows (a propagated
// copy landing where the receiver already has one), else on top.
// Caller holds mount_lock.
void commit_tree(mount* m, mount* shadows) {
    mount* parent = m->mnt_parent;
    BUG_ON(parent == m);
    mnt_ns* ns = parent->mnt_ns;
    for (mount* p = m; p; p = next_mnt(p, m)) {
        p->mnt_ns = ns;
        list_add_tail(&p->mnt_list, &ns->list);
        ns->mounts++;
    }
    if (shadows) {
        hlist_add_behind(&m->mnt_hash, &shadows->mnt_hash);
        list_add(&m->mnt_child, &shadows->mnt_child);
    } else {
        hlist_add_head(&m->mnt_hash, m_hash(&parent->mnt, m->mnt_mountpoint));
        list_add_tail(&m->mnt_child, &parent->mnt_mounts);
    }
    touch_mnt_namespace(ns);
}

}  // namespace

// Every mount of a tree, parents before children.
mount* next_mnt(mount* p, mount* root) {
    list_link* next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            if (p == root) return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts) break;
            p = p->mnt_parent;
        }
    }
    return container_of(next, mount, mnt_child);
}

int mnt_alloc_group_id(mount* m) {
    for (;;) {
        if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL)) return -ENOMEM;
        int err = ida_get_new_above(&mnt_group_ida, mnt_group_start, &m->mnt_group_id);
        if (!err) mnt_group_start = m->mnt_group_id + 1;
        if (err != -EAGAIN) return err;
    }
}

void mnt_release_group_id(mount* m) {
    int id = m->mnt_group_id;
    ida_remove(&mnt_group_ida, id);
    if (mnt_group_start > id) mnt_group_start = id;
    m->mnt_group_id = 0;
}

void mnt_set_mountpoint(mount* parent, mountpoint* mp, mount* child) {
    mp->m_count++;
    mntget(&parent->mnt);
    child->mnt_mountpoint = dget(mp->m_dentry);
    child->mnt_parent = parent;
    child->mnt_mp = mp;
    list_add(&child->mnt_mp_list, &mp->m_list);
}

mount* __lookup_mnt(vfsmount* m, dentry* d) {
    for (hash_list_link* l = m_hash(m, d)->first; l; l = l->next) {
        mount* p = container_of(l, mount, mnt_hash);
        if (&p->mnt_parent->mnt == m && p->mnt_mountpoint == d) return p;
    }
    return nullptr;
}

// The last of the run of mounts stacked at (m, d) in the hash chain.
mount* __lookup_mnt_last(vfsmount* m, dentry* d) {
    mount* res = __lookup_mnt(m, d);
    if (!res) return nullptr;
    for (hash_list_link* l = res->mnt_hash.next; l; l = l->next) {
        mount* p = container_of(l, mount, mnt_hash);
        if (&p->mnt_parent->mnt != m || p->mnt_mountpoint != d) break;
        res = p;
    }
    return res;
}

// Turns a mount found lock-free (under RCU, with the mount table read at
// seq) into a referenced one: 1 when it is (a null mount needs nothing), 0
// when the table changed (nothing held), -1 when it changed after the
// reference was taken: the caller gives that back with mntput once outside
// the RCU section.
int legitimize_mnt(vfsmount* m, unsigned seq) {
    if (read_seqretry(&mount_lock, seq)) return 0;
    if (!m) return 1;
    mount* mnt = real_mount(m);
    atomic_inc(&mnt->mnt_count);
    if (likely(!read_seqretry(&mount_lock, seq))) return 1;
    // A synchronous unmount waits for RCU readers before its own final
    // put, so a late put here must not be the last.
    if (read_once(m->mnt_flags) & MNT_SYNC_UMOUNT) {
        atomic_dec(&mnt->mnt_count);
        return 0;
    }
    write_seqlock(&mount_lock);
    if (m->mnt_flags & MNT_DOOMED) {
        // Its release already started.
        atomic_dec(&mnt->mnt_count);
        write_sequnlock(&mount_lock);
        return 0;
    }
    write_sequnlock(&mount_lock);
    return -1;
}

// The mount on top of a path (the latest when several are stacked), with
// a reference, or null.
vfsmount* lookup_mnt(const path* p) {
    for (;;) {
        rcu_read_lock();
        unsigned seq = read_seqbegin(&mount_lock);
        mount* child = __lookup_mnt(p->mnt, p->dentry);
        vfsmount* m = child ? &child->mnt : nullptr;
        int got = legitimize_mnt(m, seq);
        rcu_read_unlock();
        if (got > 0) return m;
        if (got < 0) mntput(m);
    }
}

vfsmount* mntget(vfsmount* m) {
    if (m) atomic_inc(&real_mount(m)->mnt_count);
    return m;
}

void mntput(vfsmount* m) {
    if (!m) return;
    // Any use keeps an expirable mount for another period.
    real_mount(m)->mnt_expiry_mark = 0;
    mntput_no_expire(m);
}

void mntput_no_expire(vfsmount* m) {
    mount* mnt = real_mount(m);
    if (!atomic_dec_and_test(&mnt->mnt_count)) return;
    // A lock-free walker may have taken the count up again meanwhile (its
    // legitimize_mnt then sees the table change this lock makes): only the
    // put that still finds it at 0 starts the release, once.
    write_seqlock(&mount_lock);
    if (atomic_read(&mnt->mnt_count) || (m->mnt_flags & MNT_DOOMED)) {
        write_sequnlock(&mount_lock);
        return;
    }
    m->mnt_flags |= MNT_DOOMED;
    list_del_init(&mnt->mnt_instance);
    write_sequnlock(&mount_lock);
    // The release may sleep and take locks the putter holds: a task runs
    // it on its way out to user mode, a kernel thread leaves it to the
    // workqueue. A kernel-only mount has no such caller and goes at once.
    if (likely(!(m->mnt_flags & MNT_INTERNAL))) {
        if (likely(!(current->flags & PF_KTHREAD))) {
            mnt->mnt_rcu.func = __cleanup_mnt;
            if (!task_work_add(current, &mnt->mnt_rcu, true)) return;
        }
        if (llist_add(&mnt->mnt_llist, &delayed_mntput_list)) schedule_delayed_work(&delayed_mntput_work, 1);
        return;
    }
    cleanup_mnt(mnt);
}

// Waits until the releases that kernel threads left to the workqueue are
// done: what a caller needs that unmounted and wants the volume let go.
void flush_delayed_mntput() { flush_delayed_work(&delayed_mntput_work); }

int mnt_get_count(vfsmount* m) { return atomic_read(&real_mount(m)->mnt_count); }

int __mnt_is_readonly(vfsmount* m) {
    return (m->mnt_flags & MNT_READONLY) || (m->mnt_sb->s_flags & MS_RDONLY);
}

int mnt_want_write(vfsmount* m) {
    sb_start_write(m->mnt_sb);
    int ret = __mnt_want_write(m);
    if (ret) sb_end_write(m->mnt_sb);
    return ret;
}

void mnt_drop_write(vfsmount* m) {
    __mnt_drop_write(m);
    sb_end_write(m->mnt_sb);
}

int __mnt_want_write(vfsmount* m) {
    mount* mnt = real_mount(m);
    atomic_inc(&mnt->mnt_writers);
    smp_mb();
    while (read_once(m->mnt_flags) & MNT_WRITE_HOLD) cpu_relax();
    smp_rmb();
    if (__mnt_is_readonly(m) || m->mnt_sb->s_readonly_remount) {
        atomic_dec(&mnt->mnt_writers);
        return -EROFS;
    }
    return 0;
}

void __mnt_drop_write(vfsmount* m) { atomic_dec(&real_mount(m)->mnt_writers); }

int mnt_clone_write(vfsmount* m) {
    // The caller owns write access: only a read-only switch since matters.
    if (__mnt_is_readonly(m)) return -EROFS;
    atomic_inc(&real_mount(m)->mnt_writers);
    return 0;
}

int __mnt_want_write_file(file* f) {
    if (f->f_mode & FMODE_WRITER) return mnt_clone_write(f->f_path.mnt);
    return __mnt_want_write(f->f_path.mnt);
}

void __mnt_drop_write_file(file* f) { __mnt_drop_write(f->f_path.mnt); }

int mnt_want_write_file(file* f) {
    sb_start_write(f->f_path.mnt->mnt_sb);
    int ret = __mnt_want_write_file(f);
    if (ret) sb_end_write(f->f_path.mnt->mnt_sb);
    return ret;
}

void mnt_drop_write_file(file* f) { mnt_drop_write(f->f_path.mnt); }

namespace {

int mnt_make_readonly(mount* m) {
    int ret = 0;
    write_seqlock(&mount_lock);
    m->mnt.mnt_flags |= MNT_WRITE_HOLD;
    smp_mb();
    if (atomic_read(&m->mnt_writers) > 0) ret = -EBUSY;
    else m->mnt.mnt_flags |= MNT_READONLY;
    smp_wmb();
    m->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    write_sequnlock(&mount_lock);
    return ret;
}

}  // namespace

// Refuses a read-only remount while a mount of sb has writers or an
// unlinked file is still open.
int sb_prepare_remount_readonly(super_block* sb) {
    if (atomic_read(&sb->s_remove_count)) return -EBUSY;
    int err = 0;
    write_seqlock(&mount_lock);
    for (list_link* l = sb->s_mounts.next; l != &sb->s_mounts; l = l->next) {
        mount* m = container_of(l, mount, mnt_instance);
        if (!(m->mnt.mnt_flags & MNT_READONLY)) {
            m->mnt.mnt_flags |= MNT_WRITE_HOLD;
            smp_mb();
            if (atomic_read(&m->mnt_writers) > 0) {
                err = -EBUSY;
                break;
            }
        }
    }
    if (!err && atomic_read(&sb->s_remove_count)) err = -EBUSY;
    if (!err) {
        sb->s_readonly_remount = 1;
        smp_wmb();
    }
    for (list_link* l = sb->s_mounts.next; l != &sb->s_mounts; l = l->next) {
        mount* m = container_of(l, mount, mnt_instance);
        m->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    }
    write_sequnlock(&mount_lock);
    return err;
}

vfsmount* vfs_kern_mount(fs_type* type, int flags, const char* name, void* data) {
    if (!type) return static_cast<vfsmount*>(ERR_PTR(-ENODEV));
    mount* m = alloc_vfsmnt(name);
    if (!m) return static_cast<vfsmount*>(ERR_PTR(-ENOMEM));
    if (flags & MS_KERNMOUNT) m->mnt.mnt_flags = MNT_INTERNAL;
    dentry* root = mount_fs(type, flags, name, data);
    if (IS_ERR(root)) {
        free_unused_vfsmnt(m);
        return static_cast<vfsmount*>(static_cast<void*>(root));
    }
    m->mnt.mnt_root = root;
    m->mnt.mnt_sb = root->d_sb;
    m->mnt_mountpoint = m->mnt.mnt_root;
    m->mnt_parent = m;
    write_seqlock(&mount_lock);
    list_add_tail(&m->mnt_instance, &root->d_sb->s_mounts);
    write_sequnlock(&mount_lock);
    return &m->mnt;
}

vfsmount* kern_mount_data(fs_type* type, void* data) {
    vfsmount* m = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
    // An internal mount is never unmounted: it belongs to no namespace.
    if (!IS_ERR(m)) real_mount(m)->mnt_ns = MNT_NS_INTERNAL;
    return m;
}

void kern_unmount(vfsmount* m) {
    if (!IS_ERR_OR_NULL(m)) {
        real_mount(m)->mnt_ns = nullptr;
        synchronize_rcu();
        mntput(m);
    }
}

namespace {

// A detached copy of old rooted at root, linked to old's propagation
// group as the CL_* flags ask.
mount* clone_mnt(mount* old, dentry* root, int flag) {
    super_block* sb = old->mnt.mnt_sb;
    mount* m = alloc_vfsmnt(old->mnt_devname);
    if (!m) return static_cast<mount*>(ERR_PTR(-ENOMEM));
    m->mnt_group_id = (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE)) ? 0 : old->mnt_group_id;
    if ((flag & CL_MAKE_SHARED) && !m->mnt_group_id) {
        int err = mnt_alloc_group_id(m);
        if (err) {
            free_unused_vfsmnt(m);
            return static_cast<mount*>(ERR_PTR(err));
        }
    }
    m->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
    // A copy outside every group is not shared, whatever old was.
    if (!m->mnt_group_id) m->mnt.mnt_flags &= ~MNT_SHARED;
    if (flag & CL_UNPRIVILEGED) {
        m->mnt.mnt_flags |= MNT_LOCK_ATIME;
        if (m->mnt.mnt_flags & MNT_READONLY) m->mnt.mnt_flags |= MNT_LOCK_READONLY;
        if (m->mnt.mnt_flags & MNT_NODEV) m->mnt.mnt_flags |= MNT_LOCK_NODEV;
        if (m->mnt.mnt_flags & MNT_NOSUID) m->mnt.mnt_flags |= MNT_LOCK_NOSUID;
        if (m->mnt.mnt_flags & MNT_NOEXEC) m->mnt.mnt_flags |= MNT_LOCK_NOEXEC;
        if (!((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))) m->mnt.mnt_flags |= MNT_LOCKED;
    }
    atomic_inc(&sb->s_active);
    m->mnt.mnt_sb = sb;
    m->mnt.mnt_root = dget(root);
    m->mnt_mountpoint = m->mnt.mnt_root;
    m->mnt_parent = m;
    write_seqlock(&mount_lock);
    list_add_tail(&m->mnt_instance, &sb->s_mounts);
    write_sequnlock(&mount_lock);

    if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
        list_add(&m->mnt_slave, &old->mnt_slave_list);
        m->mnt_master = old;
        CLEAR_MNT_SHARED(m);
    } else if (!(flag & CL_PRIVATE)) {
        if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old)) list_add(&m->mnt_share, &old->mnt_share);
        if (IS_MNT_SLAVE(old)) list_add(&m->mnt_slave, &old->mnt_slave);
        m->mnt_master = old->mnt_master;
    }
    if (flag & CL_MAKE_SHARED) change_mnt_propagation(m, MS_SHARED);
    if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire)) list_add(&m->mnt_expire, &old->mnt_expire);
    return m;
}

}  // namespace

namespace {

// Skips the subtree of mounts below m in a walk rooted at root.
mount* skip_mnt_tree(mount* m) {
    list_link* prev = m->mnt_mounts.prev;
    while (prev != &m->mnt_mounts) {
        m = container_of(prev, mount, mnt_child);
        prev = m->mnt_mounts.prev;
    }
    return m;
}

}  // namespace

namespace {
// How far an unmount reaches: this tree only, or its receivers too (nobody
// else can hold the victims of a synchronous one).
enum { UMOUNT_ONLY = 0, UMOUNT_PROPAGATE = 1, UMOUNT_PROPAGATE_LAZY = 2 };
void umount_tree(mount* m, int how);
}

// Copies the tree of mounts below (m, d); the copies are not in any
// namespace yet. Caller holds namespace_sem for writing.
mount* copy_tree(mount* m, dentry* d, int flag) {
    if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(m)) return static_cast<mount*>(ERR_PTR(-EINVAL));
    if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(d)) return static_cast<mount*>(ERR_PTR(-EINVAL));
    mount* res = clone_mnt(m, d, flag);
    if (IS_ERR(res)) return res;
    res->mnt_mountpoint = m->mnt_mountpoint;
    for (list_link* l = m->mnt_mounts.next; l != &m->mnt_mounts; l = l->next) {
        mount* r = container_of(l, mount, mnt_child);
        if (!is_subdir(r->mnt_mountpoint, d)) continue;
        mount* p = m;
        mount* q = res;
        for (mount* s = r; s; s = next_mnt(s, r)) {
            if ((!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) ||
                (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root))) {
                s = skip_mnt_tree(s);
                continue;
            }
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            mount* c = clone_mnt(s, s->mnt.mnt_root, flag);
            if (IS_ERR(c)) {
                // Nothing half-copied survives.
                write_seqlock(&mount_lock);
                umount_tree(res, UMOUNT_ONLY);
                write_sequnlock(&mount_lock);
                return c;
            }
            write_seqlock(&mount_lock);
            // A mount hidden behind the one before it at the same place (a
            // propagated copy) stays hidden in the copy.
            mount* prev = list_empty(&q->mnt_mounts) ? nullptr : list_last_entry(&q->mnt_mounts, mount, mnt_child);
            if (prev && prev->mnt_mp == s->mnt_mp) {
                mnt_set_mountpoint(q, s->mnt_mp, c);
                hlist_add_behind(&c->mnt_hash, &prev->mnt_hash);
                list_add_tail(&c->mnt_child, &q->mnt_mounts);
            } else {
                attach_mnt(c, q, s->mnt_mp);
            }
            write_sequnlock(&mount_lock);
            q = c;
        }
    }
    return res;
}

namespace {

// Takes m, its descendants and (when propagating) the receivers' copies out
// of their namespaces and the mount hash onto the unmounted list, which the
// namespace unlock releases. Caller holds namespace_sem for writing and
// mount_lock.
void umount_tree(mount* m, int how) {
    LIST_HEAD(tmp);
    for (mount* p = m; p; p = next_mnt(p, m)) {
        hlist_del_init(&p->mnt_hash);
        list_move_tail(&p->mnt_umount, &tmp);
    }
    list_link* l;
    list_for_each(l, &tmp) list_del_init(&container_of(l, mount, mnt_umount)->mnt_child);
    if (how != UMOUNT_ONLY) propagate_umount(&tmp);
    while (!list_empty(&tmp)) {
        mount* p = list_first_entry(&tmp, mount, mnt_umount);
        list_del_init(&p->mnt_umount);
        list_del_init(&p->mnt_expire);
        if (in_real_ns(p)) {
            list_del_init(&p->mnt_list);
            p->mnt_ns->mounts--;
            __touch_mnt_namespace(p->mnt_ns);
        }
        p->mnt_ns = nullptr;
        p->mnt.mnt_flags |= MNT_UMOUNT;
        if (how < UMOUNT_PROPAGATE_LAZY) p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
        if (mnt_has_parent(p) && p->mnt_mp) {
            // The parent and mount-point references go at the namespace unlock.
            list_del_init(&p->mnt_mp_list);
            put_mountpoint(p->mnt_mp);
            p->mnt_mp = nullptr;
        }
        change_mnt_propagation(p, MS_PRIVATE);
        list_add_tail(&p->mnt_umount, &unmounted);
    }
}

// Gives up namespace_sem, then drops what the unmounted trees held: each
// mount's hold on its parent and mount point, and its tree's reference.
void namespace_unlock() {
    LIST_HEAD(dispose);
    list_splice_init(&unmounted, &dispose);
    up_write(&namespace_sem);
    // Lock-free walkers that found these mounts before they left the hash
    // finish first (they take no late final reference of a synchronous
    // unmount's victims).
    if (!list_empty(&dispose)) synchronize_rcu();
    while (!list_empty(&dispose)) {
        mount* p = list_first_entry(&dispose, mount, mnt_umount);
        list_del_init(&p->mnt_umount);
        if (p->mnt_parent != p) {
            dentry* d = p->mnt_mountpoint;
            mount* parent = p->mnt_parent;
            p->mnt_parent = p;
            p->mnt_mountpoint = p->mnt.mnt_root;
            dput(d);
            mntput(&parent->mnt);
        }
        mntput(&p->mnt);
    }
}

}  // namespace

// Whether something of the caller's namespace is mounted on the dentry (a
// name may be removed that only other namespaces mount on).
bool __is_local_mountpoint(dentry* d) {
    if (!d_mountpoint(d)) return false;
    mnt_ns* ns = current_mnt_ns();
    if (!ns) return false;
    rwsem_read_guard g(&namespace_sem);
    mount* m;
    list_for_each_entry(m, &ns->list, mnt_list) {
        if (m->mnt_mountpoint == d) return true;
    }
    return false;
}

// A dentry that is being deleted takes what is mounted on it, in every
// namespace, with it: lazily, as its users may still be inside.
void __detach_mounts(dentry* d) {
    down_write(&namespace_sem);
    // A dentry already unlinked had its mounts taken then.
    mountpoint* mp = d_unlinked(d) ? nullptr : lookup_mountpoint(d);
    if (!mp) {
        namespace_unlock();
        return;
    }
    write_seqlock(&mount_lock);
    mnt_ns_event++;
    while (!list_empty(&mp->m_list)) umount_tree(list_first_entry(&mp->m_list, mount, mnt_mp_list), UMOUNT_PROPAGATE_LAZY);
    write_sequnlock(&mount_lock);
    put_mountpoint(mp);
    namespace_unlock();
}

int may_umount_tree(vfsmount* m) {
    mount* mnt = real_mount(m);
    int actual = 0, minimum = 0;
    rwsem_read_guard g(&namespace_sem);
    for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
        actual += atomic_read(&p->mnt_count);
        minimum += 2;
    }
    return actual > minimum ? 0 : 1;
}

int may_umount(vfsmount* m) {
    rwsem_read_guard g(&namespace_sem);
    write_seqlock(&mount_lock);
    // One reference from the namespace, one from the caller.
    int busy = propagate_mount_busy(real_mount(m), 2);
    write_sequnlock(&mount_lock);
    return !busy;
}

namespace {

// Collects the expirable (shrinkable) leaves below m that nothing uses into
// graveyard; true when it found any. Caller holds namespace_sem and mount_lock.
bool select_submounts(mount* parent, list_link* graveyard) {
    mount* this_parent = parent;
    bool found = false;
repeat:
    list_link* next = this_parent->mnt_mounts.next;
resume:
    while (next != &this_parent->mnt_mounts) {
        list_link* tmp = next;
        mount* m = container_of(tmp, mount, mnt_child);
        next = tmp->next;
        if (!(m->mnt.mnt_flags & MNT_SHRINKABLE)) continue;
        // Descend first: a mount with children goes only once they have.
        if (!list_empty(&m->mnt_mounts)) {
            this_parent = m;
            goto repeat;
        }
        if (!propagate_mount_busy(m, 1)) {
            list_move_tail(&m->mnt_expire, graveyard);
            found = true;
        }
    }
    // Back up to the parent and go on with its next child.
    if (this_parent != parent) {
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
        goto resume;
    }
    return found;
}

// Unmounts the expirable mounts below m that nothing uses. Returns how many
// of them were m's own children: each holds a reference on m until the
// namespace unlock.
int shrink_submounts(mount* m) {
    LIST_HEAD(graveyard);
    int children = 0;
    while (select_submounts(m, &graveyard)) {
        while (!list_empty(&graveyard)) {
            mount* p = list_first_entry(&graveyard, mount, mnt_expire);
            children += p->mnt_parent == m;
            touch_mnt_namespace(p->mnt_ns);
            umount_tree(p, UMOUNT_PROPAGATE);
        }
    }
    return children;
}

int do_umount(mount* m, int flags) {
    super_block* sb = m->mnt.mnt_sb;
    if (flags & MNT_EXPIRE) {
        if (&m->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH))) return -EINVAL;
        // The first call marks, a second with no use in between unmounts.
        if (atomic_read(&m->mnt_count) != 2) return -EBUSY;
        if (!xchg(&m->mnt_expiry_mark, 1)) return -EAGAIN;
    }
    if ((flags & MNT_FORCE) && sb->s_op->umount_begin) sb->s_op->umount_begin(sb);

    path root;
    get_fs_root(current->fs, &root);
    bool is_root = &m->mnt == root.mnt && !(flags & MNT_DETACH);
    path_put(&root);
    if (is_root) {
        // Unmounting the root remounts it read-only instead.
        down_write(&sb->s_umount);
        int ret = 0;
        if (!(sb->s_flags & MS_RDONLY)) ret = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
        up_write(&sb->s_umount);
        return ret;
    }

    down_write(&namespace_sem);
    write_seqlock(&mount_lock);
    mnt_ns_event++;
    int retval = -EINVAL;
    if (!m->mnt_ns || !check_mnt(m)) goto out;
    if (flags & MNT_DETACH) {
        umount_tree(m, UMOUNT_PROPAGATE_LAZY);
        retval = 0;
    } else if (int shrunk = shrink_submounts(m); propagate_mount_busy(m, 2 + shrunk)) {
        // A reference beyond the namespace's and the caller's, a mount below
        // it, or a receiver's copy in use.
        retval = -EBUSY;
    } else {
        umount_tree(m, UMOUNT_PROPAGATE);
        retval = 0;
    }
out:
    write_sequnlock(&mount_lock);
    namespace_unlock();
    return retval;
}

// Locks the mount point at path, moving up to the top of any stack of
// mounts there. Returns the mountpoint with namespace_sem held for writing
// and the dentry's i_mutex held.
mountpoint* lock_mount(path* p) {
    dentry* d = p->dentry;
    for (;;) {
        mutex_lock(&d->d_inode->i_mutex);
        if (cant_mount(d)) {
            mutex_unlock(&d->d_inode->i_mutex);
            return static_cast<mountpoint*>(ERR_PTR(-ENOENT));
        }
        down_write(&namespace_sem);
        vfsmount* m = lookup_mnt(p);
        if (!m) break;
        up_write(&namespace_sem);
        mutex_unlock(&d->d_inode->i_mutex);
        path_put(p);
        p->mnt = m;
        p->dentry = d = dget(m->mnt_root);
    }
    mountpoint* mp = get_mountpoint(d);
    if (IS_ERR(mp)) {
        up_write(&namespace_sem);
        mutex_unlock(&d->d_inode->i_mutex);
    }
    return mp;
}

void unlock_mount(mountpoint* mp) {
    dentry* d = mp->m_dentry;
    put_mountpoint(mp);
    namespace_unlock();
    mutex_unlock(&d->d_inode->i_mutex);
}

// Attaches the tree at source on (dest, mp) - moving it there when
// parent_path is given - and, when dest is shared, a copy on each of
// dest's peers and slaves. Nothing changes on failure.
int attach_recursive_mnt(mount* source, mount* dest, mountpoint* mp, path* parent_path) {
    hash_list_head tree_list = {};
    if (IS_MNT_SHARED(dest)) {
        int err = invent_group_ids(source, true);
        if (err) return err;
        err = propagate_mnt(dest, mp, source, &tree_list);
        write_seqlock(&mount_lock);
        if (err) {
            while (tree_list.first) {
                mount* child = container_of(tree_list.first, mount, mnt_hash);
                hlist_del_init(&child->mnt_hash);
                umount_tree(child, UMOUNT_ONLY);
            }
            write_sequnlock(&mount_lock);
            cleanup_group_ids(source, nullptr);
            return err;
        }
        for (mount* p = source; p; p = next_mnt(p, source)) change_mnt_propagation(p, MS_SHARED);
    } else {
        write_seqlock(&mount_lock);
    }
    if (parent_path) {
        detach_mnt(source, parent_path);
        attach_mnt(source, dest, mp);
        touch_mnt_namespace(source->mnt_ns);
    } else {
        mnt_set_mountpoint(dest, mp, source);
        commit_tree(source, nullptr);
    }
    while (tree_list.first) {
        mount* child = container_of(tree_list.first, mount, mnt_hash);
        hlist_del_init(&child->mnt_hash);
        commit_tree(child, __lookup_mnt_last(&child->mnt_parent->mnt, child->mnt_mountpoint));
    }
    write_sequnlock(&mount_lock);
    return 0;
}

int graft_tree(mount* m, mount* p, mountpoint* mp) {
    if (m->mnt.mnt_sb->s_flags & MS_NOUSER) return -EINVAL;
    if (d_is_dir(mp->m_dentry) != d_is_dir(m->mnt.mnt_root)) return -ENOTDIR;
    return attach_recursive_mnt(m, p, mp, nullptr);
}

int do_add_mount(mount* newm, path* p, int mnt_flags) {
    mnt_flags &= ~(MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED);
    mountpoint* mp = lock_mount(p);
    if (IS_ERR(mp)) return PTR_ERR(mp);
    mount* parent = real_mount(p->mnt);
    int err = -EINVAL;
    // An automount goes where its trigger is, also in another namespace
    // the walk reached (a descriptor or root of it); other mounts only into
    // the caller's own.
    bool in_some_ns = parent->mnt_ns && !IS_ERR(parent->mnt_ns);
    if (!check_mnt(parent) && !((mnt_flags & MNT_SHRINKABLE) && in_some_ns)) goto unlock;
    err = -EBUSY;
    if (p->mnt->mnt_sb == newm->mnt.mnt_sb && p->mnt->mnt_root == p->dentry) goto unlock;
    err = -EINVAL;
    if (d_is_symlink(newm->mnt.mnt_root)) goto unlock;
    newm->mnt.mnt_flags = mnt_flags;
    err = graft_tree(newm, parent, mp);
unlock:
    unlock_mount(mp);
    return err;
}

}  // namespace

// A mount made by a path walk's automount point goes onto that point; it
// comes with two references, the caller's and the expiry list's.
int finish_automount(vfsmount* m, path* p) {
    mount* mnt = real_mount(m);
    BUG_ON(atomic_read(&mnt->mnt_count) < 2);
    int err = -ELOOP;
    if (m->mnt_sb != p->mnt->mnt_sb || m->mnt_root != p->dentry)
        err = do_add_mount(mnt, p, p->mnt->mnt_flags | MNT_SHRINKABLE);
    if (!err) {
        mntput(m);
        return 0;
    }
    if (!list_empty(&mnt->mnt_expire)) {
        rwsem_write_guard g(&namespace_sem);
        list_del_init(&mnt->mnt_expire);
    }
    mntput(m);
    mntput(m);
    return err;
}

namespace {

int do_new_mount(path* p, const char* fstype, int flags, int mnt_flags, const char* name, void* data) {
    if (!fstype) return -EINVAL;
    fs_type* type = get_fs_type(fstype);
    if (!type) return -ENODEV;
    vfsmount* m = vfs_kern_mount(type, flags, name, data);
    if (!IS_ERR(m) && (type->fs_flags & FS_HAS_SUBTYPE) && !m->mnt_sb->s_subtype) {
        // "fuse.sshfs" keeps "sshfs" for the mount listings.
        const char* dot = strchr(fstype, '.');
        int err = dot && !dot[1] ? -EINVAL : 0;
        if (!err) m->mnt_sb->s_subtype = kstrdup(dot ? dot + 1 : "", GFP_KERNEL);
        if (!err && !m->mnt_sb->s_subtype) err = -ENOMEM;
        if (err) {
            mntput(m);
            m = static_cast<vfsmount*>(ERR_PTR(err));
        }
    }
    put_filesystem(type);
    if (IS_ERR(m)) return PTR_ERR(m);
    int err = do_add_mount(real_mount(m), p, mnt_flags);
    if (err) mntput(m);
    return err;
}

int do_loopback(path* p, const char* old_name, int recurse) {
    if (!old_name || !*old_name) return -EINVAL;
    path old_path;
    int err = kern_path(old_name, WALK_FOLLOW | WALK_AUTOMOUNT, &old_path);
    if (err) return err;
    if (mnt_ns_loop(old_path.dentry)) {
        path_put(&old_path);
        return -EINVAL;
    }
    mountpoint* mp = lock_mount(p);
    err = PTR_ERR(mp);
    if (IS_ERR(mp)) {
        path_put(&old_path);
        return err;
    }
    mount* old = real_mount(old_path.mnt);
    mount* parent = real_mount(p->mnt);
    mount* m;
    err = -EINVAL;
    // Another namespace's mount only as its namespace file.
    if (IS_MNT_UNBINDABLE(old) || !check_mnt(parent) || (!check_mnt(old) && !is_mnt_ns_file(old_path.dentry)))
        goto out;
    m = recurse ? copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE) : clone_mnt(old, old_path.dentry, 0);
    if (IS_ERR(m)) {
        err = PTR_ERR(m);
        goto out;
    }
    m->mnt.mnt_flags &= ~MNT_LOCKED;
    err = graft_tree(m, parent, mp);
    if (err) {
        write_seqlock(&mount_lock);
        umount_tree(m, UMOUNT_ONLY);
        write_sequnlock(&mount_lock);
    }
out:
    unlock_mount(mp);
    path_put(&old_path);
    return err;
}

int do_remount(path* p, int flags, int mnt_flags, void* data) {
    super_block* sb = p->mnt->mnt_sb;
    mount* m = real_mount(p->mnt);
    if (!check_mnt(m) || p->dentry != p->mnt->mnt_root) return -EINVAL;
    // Flags locked by a copy into a less privileged namespace stay.
    const int locked = m->mnt.mnt_flags;
    if ((locked & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY)) return -EPERM;
    if ((locked & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV)) {
        // With one user namespace every mount namespace belongs to the initial one.
        return -EPERM;
    }
    if ((locked & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID)) return -EPERM;
    if ((locked & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC)) return -EPERM;
    if ((locked & MNT_LOCK_ATIME) && ((locked & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK))) return -EPERM;
    down_write(&sb->s_umount);
    int err = 0;
    if (flags & MS_BIND) {
        bool ro = mnt_flags & MNT_READONLY;
        if (ro != static_cast<bool>(m->mnt.mnt_flags & MNT_READONLY)) {
            if (ro) err = mnt_make_readonly(m);
            else {
                write_seqlock(&mount_lock);
                m->mnt.mnt_flags &= ~MNT_READONLY;
                write_sequnlock(&mount_lock);
            }
        }
    } else {
        err = do_remount_sb(sb, flags, data, 0);
    }
    if (!err) {
        write_seqlock(&mount_lock);
        m->mnt.mnt_flags = (m->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK) | mnt_flags;
        write_sequnlock(&mount_lock);
        touch_mnt_namespace(m->mnt_ns);
    }
    up_write(&sb->s_umount);
    return err;
}

int do_change_type(path* p, int flag) {
    if (p->dentry != p->mnt->mnt_root) return -EINVAL;
    int recurse = flag & MS_REC;
    int type = flag & ~(MS_REC | MS_SILENT);
    if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE) return -EINVAL;
    mount* m = real_mount(p->mnt);
    rwsem_write_guard g(&namespace_sem);
    if (type == MS_SHARED) {
        int err = invent_group_ids(m, recurse);
        if (err) return err;
    }
    write_seqlock(&mount_lock);
    for (mount* q = m; q; q = recurse ? next_mnt(q, m) : nullptr) change_mnt_propagation(q, type);
    write_sequnlock(&mount_lock);
    return 0;
}

bool tree_has_unbindable(mount* m) {
    for (mount* p = m; p; p = next_mnt(p, m))
        if (IS_MNT_UNBINDABLE(p)) return true;
    return false;
}

int do_move_mount(path* p, const char* old_name) {
    if (!old_name || !*old_name) return -EINVAL;
    path old_path;
    int err = kern_path(old_name, WALK_FOLLOW, &old_path);
    if (err) return err;
    mountpoint* mp = lock_mount(p);
    err = PTR_ERR(mp);
    if (IS_ERR(mp)) {
        path_put(&old_path);
        return err;
    }
    mount* old = real_mount(old_path.mnt);
    mount* parent = real_mount(p->mnt);
    path parent_path = {};
    err = -EINVAL;
    if (!check_mnt(parent) || !check_mnt(old)) goto out;
    if (old->mnt.mnt_flags & MNT_LOCKED) goto out;
    if (old_path.dentry != old_path.mnt->mnt_root) goto out;
    if (!mnt_has_parent(old)) goto out;
    if (d_is_dir(p->dentry) != d_is_dir(old_path.dentry)) goto out;
    if (IS_MNT_SHARED(old->mnt_parent)) goto out;
    // A shared target would have to copy an unbindable mount to its peers.
    if (IS_MNT_SHARED(parent) && tree_has_unbindable(old)) goto out;
    err = -ELOOP;
    for (mount* q = parent; mnt_has_parent(q); q = q->mnt_parent)
        if (q == old) goto out;
    if (parent == old) goto out;
    err = attach_recursive_mnt(old, parent, mp, &parent_path);
    if (!err) list_del_init(&old->mnt_expire);
out:
    unlock_mount(mp);
    if (!err) {
        // The old position's references, held by the mount until now.
        dput(parent_path.dentry);
        mntput(parent_path.mnt);
    }
    path_put(&old_path);
    return err;
}

}  // namespace

long do_mount(const char* dev_name, const char* dir_name, const char* type_page, unsigned long flags,
              void* data_page) {
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
    if (data_page) static_cast<char*>(data_page)[PAGE_SIZE - 1] = 0;
    path p;
    int retval = kern_path(dir_name, WALK_FOLLOW, &p);
    if (retval) return retval;
    if (!capable(CAP_SYS_ADMIN)) {
        path_put(&p);
        return -EPERM;
    }
    int mnt_flags = 0;
    if (!(flags & MS_NOATIME)) mnt_flags |= MNT_RELATIME;
    if (flags & MS_NOSUID) mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV) mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC) mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME) mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME) mnt_flags |= MNT_NODIRATIME;
    if (flags & MS_STRICTATIME) mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    if (flags & MS_RDONLY) mnt_flags |= MNT_READONLY;
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
        mnt_flags &= ~MNT_ATIME_MASK;
        mnt_flags |= p.mnt->mnt_flags & MNT_ATIME_MASK;
    }
    flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME | MS_NODIRATIME | MS_RELATIME |
               MS_KERNMOUNT | MS_STRICTATIME);
    if (flags & MS_REMOUNT) retval = do_remount(&p, flags & ~MS_REMOUNT, mnt_flags, data_page);
    else if (flags & MS_BIND) retval = do_loopback(&p, dev_name, flags & MS_REC);
    else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)) retval = do_change_type(&p, flags);
    else if (flags & MS_MOVE) retval = do_move_mount(&p, dev_name);
    else retval = do_new_mount(&p, type_page, flags, mnt_flags, dev_name, data_page);
    path_put(&p);
    return retval;
}

namespace {

// A user string of at most one page, or null for a null pointer.
long copy_user_string(const char* user, char** out) {
    *out = nullptr;
    if (!user) return 0;
    char* buf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    long n = strncpy_from_user(buf, user, PAGE_SIZE);
    if (n < 0) {
        kfree(buf);
        return -EFAULT;
    }
    if (n == static_cast<long>(PAGE_SIZE)) {
        kfree(buf);
        return -EINVAL;
    }
    *out = buf;
    return 0;
}

// Mount data: as much of one page as can be read.
long copy_mount_options(const void* data, char** out) {
    *out = nullptr;
    if (!data) return 0;
    auto* page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page) return -ENOMEM;
    unsigned long addr = reinterpret_cast<unsigned long>(data);
    unsigned long size = PAGE_SIZE;
    if (get_fs().seg && addr < 0x7fff8000UL && 0x7fff8000UL - addr < size) size = 0x7fff8000UL - addr;
    unsigned long left = copy_from_user(page, data, size);
    if (left) {
        // Take what precedes the fault, byte by byte.
        unsigned long i = 0;
        for (; i < size; i++)
            if (copy_from_user(page + i, static_cast<const char*>(data) + i, 1)) break;
        if (!i) {
            kfree(page);
            return -EFAULT;
        }
        memset(page + i, 0, PAGE_SIZE - i);
    }
    *out = page;
    return 0;
}

}  // namespace

extern "C" long sys_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags,
                          const void* data) {
    char *kernel_type, *kernel_dev, *options;
    long ret = copy_user_string(type, &kernel_type);
    if (ret) return ret;
    ret = copy_user_string(dev_name, &kernel_dev);
    if (ret) goto out_type;
    ret = copy_mount_options(data, &options);
    if (ret) goto out_dev;
    {
        // The directory is looked up by do_mount from user memory.
        char* kdir;
        ret = copy_user_string(dir_name, &kdir);
        if (!ret) {
            if (!kdir) ret = -EFAULT;
            else {
                mm_segment_t old = get_fs();
                set_fs(KERNEL_DS);
                ret = do_mount(kernel_dev, kdir, kernel_type, flags, options);
                set_fs(old);
                kfree(kdir);
            }
        }
    }
    kfree(options);
out_dev:
    kfree(kernel_dev);
out_type:
    kfree(kernel_type);
    return ret;
}

extern "C" long sys_umount(const char* name, int flags) {
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW)) return -EINVAL;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    unsigned lookup_flags = (flags & UMOUNT_NOFOLLOW) ? 0 : WALK_FOLLOW;
    path p;
    int retval = user_path_mountpoint_at(AT_FDCWD, name, lookup_flags, &p);
    if (retval) return retval;
    mount* m = real_mount(p.mnt);
    retval = -EINVAL;
    if (p.dentry != p.mnt->mnt_root) goto out;
    if (!check_mnt(m)) goto out;
    if (m->mnt.mnt_flags & MNT_LOCKED) {
        // A locked mount is never detached; a plain unmount of the
        // caller's own root still turns it read-only (shutdown does that).
        path root;
        get_fs_root(current->fs, &root);
        bool own_root = root.mnt == p.mnt;
        path_put(&root);
        if (!own_root || (flags & MNT_DETACH)) goto out;
    }
    dput(p.dentry);
    retval = do_umount(m, flags);
    // The lookup is no use of the mount: an expiry mark stays.
    mntput_no_expire(p.mnt);
    // A task finds the volume let go when it is back in user mode; a
    // kernel thread never gets there, so it waits for the release here.
    if (current->flags & PF_KTHREAD) flush_delayed_mntput();
    return retval;
out:
    path_put(&p);
    return retval;
}

extern "C" long sys_oldumount(const char* name) { return sys_umount(name, 0); }

// Whether (m, d) lies at or below root. Caller holds mount_lock or namespace_sem.
bool is_path_reachable(mount* m, dentry* d, const path* root) {
    while (&m->mnt != root->mnt && mnt_has_parent(m)) {
        d = m->mnt_mountpoint;
        m = m->mnt_parent;
    }
    return &m->mnt == root->mnt && is_subdir(d, root->dentry);
}

bool path_is_under(const path* p1, const path* p2) {
    write_seqlock(&mount_lock);
    bool res = is_path_reachable(real_mount(p1->mnt), p1->dentry, p2);
    write_sequnlock(&mount_lock);
    return res;
}

int follow_up(path* p) {
    mount* m = real_mount(p->mnt);
    read_seqbegin(&mount_lock);
    mount* parent = m->mnt_parent;
    if (parent == m) return 0;
    mntget(&parent->mnt);
    dentry* mp = dget(m->mnt_mountpoint);
    dput(p->dentry);
    p->dentry = mp;
    mntput(p->mnt);
    p->mnt = &parent->mnt;
    return 1;
}

int follow_down_one(path* p) {
    vfsmount* m = lookup_mnt(p);
    if (!m) return 0;
    dput(p->dentry);
    mntput(p->mnt);
    p->mnt = m;
    p->dentry = dget(m->mnt_root);
    return 1;
}

extern "C" long sys_pivot_root(const char* new_root, const char* put_old) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    path newp, old, root;
    int error = user_path_at(AT_FDCWD, new_root, WALK_FOLLOW | WALK_DIRECTORY, &newp);
    if (error) return error;
    error = user_path_at(AT_FDCWD, put_old, WALK_FOLLOW | WALK_DIRECTORY, &old);
    if (error) {
        path_put(&newp);
        return error;
    }
    get_fs_root(current->fs, &root);
    mountpoint* old_mp = lock_mount(&old);
    error = PTR_ERR(old_mp);
    if (IS_ERR(old_mp)) goto out;
    {
        mount* new_mnt = real_mount(newp.mnt);
        mount* root_mnt = real_mount(root.mnt);
        mount* old_mnt = real_mount(old.mnt);
        path root_parent;
        error = -EINVAL;
        if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) || IS_MNT_SHARED(root_mnt->mnt_parent))
            goto out2;
        if (!check_mnt(root_mnt) || !check_mnt(new_mnt)) goto out2;
        if (new_mnt->mnt.mnt_flags & MNT_LOCKED) goto out2;
        error = -ENOENT;
        if (d_unlinked(newp.dentry)) goto out2;
        error = -EBUSY;
        if (new_mnt == root_mnt || old_mnt == root_mnt) goto out2;
        error = -EINVAL;
        if (root.mnt->mnt_root != root.dentry) goto out2;
        if (!mnt_has_parent(root_mnt)) goto out2;
        if (newp.mnt->mnt_root != newp.dentry) goto out2;
        if (!mnt_has_parent(new_mnt)) goto out2;
        // put_old must lie below new_root, and new_root below the current
        // root: a chrooted caller cannot pivot onto a tree outside it.
        if (!path_is_under(&old, &newp)) goto out2;
        if (!path_is_under(&newp, &root)) goto out2;
        write_seqlock(&mount_lock);
        // Hold the old root's mount point across its detaching.
        mountpoint* root_mp = root_mnt->mnt_mp;
        root_mp->m_count++;
        path new_parent;
        detach_mnt(new_mnt, &new_parent);
        detach_mnt(root_mnt, &root_parent);
        // A root that may not be uncovered passes that on to its successor.
        if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
            new_mnt->mnt.mnt_flags |= MNT_LOCKED;
            root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
        }
        attach_mnt(root_mnt, old_mnt, old_mp);
        attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
        put_mountpoint(root_mp);
        // The new root never expires.
        list_del_init(&new_mnt->mnt_expire);
        write_sequnlock(&mount_lock);
        dput(root_parent.dentry);
        mntput(root_parent.mnt);
        chroot_fs_refs(&root, &newp);
        touch_mnt_namespace(current_mnt_ns());
        dput(new_parent.dentry);
        mntput(new_parent.mnt);
        error = 0;
    }
out2:
    unlock_mount(old_mp);
out:
    path_put(&root);
    path_put(&newp);
    path_put(&old);
    return error;
}

constinit mnt_ns init_mnt_ns_rec = {};

namespace {

void init_mnt_ns_fields(mnt_ns* ns) {
    atomic_set(&ns->count, 1);
    INIT_LIST_HEAD(&ns->list);
    init_waitqueue_head(&ns->poll);
    ns->seq = ++mnt_ns_seq;
    ns->event = 0;
    ns->mounts = 0;
    ns->root = nullptr;
    ns->ns.stashed = nullptr;
    ns->ns.ops = &mntns_operations;
}

__must_check mnt_ns* alloc_mnt_ns() {
    auto* ns = static_cast<mnt_ns*>(kzalloc(sizeof(mnt_ns), GFP_KERNEL));
    if (!ns) return static_cast<mnt_ns*>(ERR_PTR(-ENOMEM));
    if (int err = proc_alloc_inum(&ns->ns.inum)) {
        kfree(ns);
        return static_cast<mnt_ns*>(ERR_PTR(err));
    }
    init_mnt_ns_fields(ns);
    return ns;
}

void free_mnt_ns(mnt_ns* ns) {
    proc_free_inum(ns->ns.inum);
    if (ns != &init_mnt_ns_rec) kfree(ns);
}

void init_mount_tree() {
    fs_type* type = get_fs_type("rootfs");
    if (!type) panic("Can't find rootfs type");
    vfsmount* m = vfs_kern_mount(type, 0, "rootfs", nullptr);
    put_filesystem(type);
    if (IS_ERR(m)) panic("Can't create rootfs");
    mnt_ns* ns = &init_mnt_ns_rec;
    if (proc_alloc_inum(&ns->ns.inum)) panic("Can't allocate initial namespace");
    init_mnt_ns_fields(ns);
    ns->root = real_mount(m);
    // The namespace's root is never unmounted or moved: pivot_root hands
    // the lock on to what becomes the root.
    real_mount(m)->mnt.mnt_flags |= MNT_LOCKED;
    real_mount(m)->mnt_ns = ns;
    list_add(&real_mount(m)->mnt_list, &ns->list);
    ns->mounts = 1;
    // The initial task's namespace set holds the second reference.
    init_nsproxy.mnt_ns = ns;
    get_mnt_ns(ns);
    path root = {m, m->mnt_root};
    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
}

}  // namespace

void get_mnt_ns(mnt_ns* ns) { atomic_inc(&ns->count); }

// The last reference unmounts the whole tree.
void put_mnt_ns(mnt_ns* ns) {
    if (!atomic_dec_and_test(&ns->count)) return;
    down_write(&namespace_sem);
    write_seqlock(&mount_lock);
    umount_tree(ns->root, UMOUNT_ONLY);
    write_sequnlock(&mount_lock);
    namespace_unlock();
    free_mnt_ns(ns);
}

// The namespace a task with the given clone flags lives in: ns itself, or a
// copy of its whole tree. When new_fs is given its root and working
// directory move to the copies of their mounts.
mnt_ns* copy_mnt_ns(unsigned long flags, mnt_ns* ns, fs_struct* new_fs) {
    BUG_ON(!ns);
    if (!(flags & CLONE_NEWNS)) {
        get_mnt_ns(ns);
        return ns;
    }
    mnt_ns* new_ns = alloc_mnt_ns();
    if (IS_ERR(new_ns)) return new_ns;
    down_write(&namespace_sem);
    mount* old = ns->root;
    mount* copy = copy_tree(old, old->mnt.mnt_root, CL_COPY_UNBINDABLE | CL_EXPIRE);
    if (IS_ERR(copy)) {
        namespace_unlock();
        free_mnt_ns(new_ns);
        return static_cast<mnt_ns*>(static_cast<void*>(copy));
    }
    new_ns->root = copy;
    vfsmount* old_root = nullptr;
    vfsmount* old_pwd = nullptr;
    if (new_fs) spin_lock(&new_fs->lock);
    // Both trees in step: the copy has every mount of the original.
    for (mount *p = old, *q = copy; p && q;) {
        q->mnt_ns = new_ns;
        list_add_tail(&q->mnt_list, &new_ns->list);
        new_ns->mounts++;
        if (new_fs) {
            write_seqcount_begin(&new_fs->seq);
            if (&p->mnt == new_fs->root.mnt) {
                new_fs->root.mnt = mntget(&q->mnt);
                old_root = &p->mnt;
            }
            if (&p->mnt == new_fs->pwd.mnt) {
                new_fs->pwd.mnt = mntget(&q->mnt);
                old_pwd = &p->mnt;
            }
            write_seqcount_end(&new_fs->seq);
        }
        p = next_mnt(p, old);
        q = next_mnt(q, copy);
        while (p && q && p->mnt.mnt_root != q->mnt.mnt_root) p = next_mnt(p, old);
    }
    if (new_fs) spin_unlock(&new_fs->lock);
    touch_mnt_namespace(new_ns);
    namespace_unlock();
    if (old_root) mntput(old_root);
    if (old_pwd) mntput(old_pwd);
    return new_ns;
}

// ---- expiry of automounts ----

void mnt_set_expiry(vfsmount* m, list_link* expiry_list) {
    rwsem_write_guard g(&namespace_sem);
    list_add_tail(&real_mount(m)->mnt_expire, expiry_list);
}

// Each pass marks every mount of the list; one still marked from the pass
// before (no use since) and not busy goes.
void mark_mounts_for_expiry(list_link* mounts) {
    if (list_empty(mounts)) return;
    LIST_HEAD(graveyard);
    down_write(&namespace_sem);
    write_seqlock(&mount_lock);
    for (list_link *l = mounts->next, *next; l != mounts; l = next) {
        next = l->next;
        mount* m = container_of(l, mount, mnt_expire);
        if (!xchg(&m->mnt_expiry_mark, 1) || propagate_mount_busy(m, 1)) continue;
        list_move(&m->mnt_expire, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        mount* m = list_first_entry(&graveyard, mount, mnt_expire);
        touch_mnt_namespace(m->mnt_ns);
        umount_tree(m, UMOUNT_PROPAGATE);
    }
    write_sequnlock(&mount_lock);
    namespace_unlock();
}

// ---- the operations of /proc/<pid>/ns/mnt and setns ----

namespace {

mnt_ns* to_mnt_ns(ns_common* ns) { return container_of(ns, mnt_ns, ns); }

ns_common* mntns_get(task_struct* task) {
    mnt_ns* ns = nullptr;
    task_lock(task);
    if (task->nsproxy) {
        ns = task->nsproxy->mnt_ns;
        get_mnt_ns(ns);
    }
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

void mntns_put(ns_common* ns) { put_mnt_ns(to_mnt_ns(ns)); }

int mntns_install(nsproxy* nsp, ns_common* ns) {
    fs_struct* fs = current->fs;
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_CHROOT)) return -EPERM;
    // Another task sharing the root and working directory would be left
    // between two trees.
    if (fs->users != 1) return -EINVAL;
    mnt_ns* target = to_mnt_ns(ns);
    get_mnt_ns(target);
    put_mnt_ns(nsp->mnt_ns);
    nsp->mnt_ns = target;
    // The target's root, below whatever is mounted on top of it.
    path root = {mntget(&target->root->mnt), dget(target->root->mnt.mnt_root)};
    while (d_mountpoint(root.dentry) && follow_down_one(&root)) {
    }
    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);
    path_put(&root);
    return 0;
}

}  // namespace

extern "C" constinit const proc_ns_ops mntns_operations = {
    .name = "mnt",
    .type = CLONE_NEWNS,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
};

int __init set_mhash_entries(char* str) { return parse_hash_entries(str, &mhash_entries); }
__setup("mhash_entries=", set_mhash_entries);
int __init set_mphash_entries(char* str) { return parse_hash_entries(str, &mphash_entries); }
__setup("mphash_entries=", set_mphash_entries);

void mnt_init() {
    INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), alignof(mount), SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    mount_hashtable = alloc_cache_hashtable("Mount-cache", mhash_entries, 19, &m_hash_shift, &m_hash_mask, 0);
    mountpoint_hashtable = alloc_cache_hashtable("Mountpoint-cache", mphash_entries, 19, &mp_hash_shift, &mp_hash_mask, 0);
    kernfs_init();
    if (int err = sysfs_init()) pr_warn("%s: sysfs_init error: %d\n", __func__, err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj) pr_warn("%s: kobj create error\n", __func__);
    // A failure here leaves no rootfs type, which init_mount_tree reports.
    ignore_result(init_rootfs());
    init_mount_tree();
}

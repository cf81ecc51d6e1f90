// Mount records inside the file layer.
#pragma once

#include <asm/atomic.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/llist.h>
#include <ulvek/mount.h>
#include <ulvek/proc_ns.h>
#include <ulvek/seqlock.h>
#include <ulvek/wait.h>

struct mountpoint {
    hash_list_link m_hash;
    dentry* m_dentry;
    list_link m_list;  // the mounts attached here, in every namespace; guards: mount_lock
    int m_count;       // guards: namespace_sem
};

struct mnt_ns {
    atomic_t count;  // tasks' namespace sets, open /proc mount files, nsfs inodes
    ns_common ns;
    struct mount* root;
    list_link list;  // every mount of the namespace; guards: namespace_sem
    u64 seq;
    waitqueue_head poll;
    u64 event;
    unsigned int mounts;
};

using mnt_ns_t = mnt_ns;

// mnt_ns of a kernel-internal mount: in no namespace, yet never released
// through one.
#define MNT_NS_INTERNAL (reinterpret_cast<mnt_ns*>(static_cast<long>(-EINVAL)))

struct mount {
    hash_list_link mnt_hash;
    struct mount* mnt_parent;
    dentry* mnt_mountpoint;
    vfsmount mnt;
    // One storage for the three ways a released mount waits: the RCU
    // grace period before the free, the kernel threads' delayed list and
    // the releasing task's work.
    union {
        rcu_callback mnt_rcu;
        llist_node mnt_llist;
    };
    atomic_t mnt_count;
    atomic_t mnt_writers;
    list_link mnt_mounts;    // children; guards: mount_lock
    list_link mnt_child;
    list_link mnt_instance;  // on the super block's s_mounts
    const char* mnt_devname;
    list_link mnt_list;      // in the namespace
    list_link mnt_expire;
    list_link mnt_share;     // peers
    list_link mnt_slave_list;
    list_link mnt_slave;
    struct mount* mnt_master;
    mnt_ns_t* mnt_ns;
    mountpoint* mnt_mp;
    list_link mnt_mp_list;   // on mnt_mp's m_list
    list_link mnt_umount;    // on a private list while being unmounted
    int mnt_id;
    int mnt_group_id;
    int mnt_expiry_mark;
    // Notification marks on the mount, in group order, and the OR of their
    // masks; a lock of their own so routing never nests in dentry locks.
    spinlock mnt_fsnotify_lock;  // guards: mnt_fsnotify_marks, mnt_fsnotify_mask
    list_link mnt_fsnotify_marks;
    u32 mnt_fsnotify_mask;
};

static inline mount* real_mount(vfsmount* m) { return container_of(m, mount, mnt); }
static inline bool mnt_has_parent(const mount* m) { return m != m->mnt_parent; }
static inline bool is_mounted(vfsmount* m) { return real_mount(m)->mnt_ns != nullptr; }

extern seqlock mount_lock;
extern rw_semaphore namespace_sem;

static inline bool IS_MNT_SHARED(const mount* m) { return m->mnt.mnt_flags & MNT_SHARED; }
static inline bool IS_MNT_SLAVE(const mount* m) { return m->mnt_master != nullptr; }
static inline bool IS_MNT_UNBINDABLE(const mount* m) { return m->mnt.mnt_flags & MNT_UNBINDABLE; }

// namespace.cpp, shared with propagation
__must_check mount* copy_tree(mount* m, dentry* d, int flag);
void mnt_set_mountpoint(mount* m, mountpoint* mp, mount* child);
void mnt_change_mountpoint(mount* parent, mountpoint* mp, mount* m);
mount* __lookup_mnt(vfsmount* m, dentry* d);
__must_check int legitimize_mnt(vfsmount* m, unsigned seq);
mount* __lookup_mnt_last(vfsmount* m, dentry* d);
mount* next_mnt(mount* p, mount* root);
bool is_path_reachable(mount* m, dentry* d, const path* root);
// Peer-group ids; caller holds namespace_sem for writing.
__must_check int mnt_alloc_group_id(mount* m);
void mnt_release_group_id(mount* m);
extern mnt_ns init_mnt_ns_rec;

void get_mnt_ns(mnt_ns* ns);
void put_mnt_ns(mnt_ns* ns);

constexpr int CL_EXPIRE = 0x01;
constexpr int CL_SLAVE = 0x02;
constexpr int CL_COPY_UNBINDABLE = 0x04;
constexpr int CL_MAKE_SHARED = 0x08;
constexpr int CL_PRIVATE = 0x10;
constexpr int CL_SHARED_TO_SLAVE = 0x20;
constexpr int CL_UNPRIVILEGED = 0x40;
constexpr int CL_COPY_MNT_NS_FILE = 0x80;
constexpr int CL_COPY_ALL = CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE;

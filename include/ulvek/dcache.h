// Directory-tree names: the dentry cache.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/lockref.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seqlock.h>
#include <ulvek/types.h>

struct inode;
struct super_block;
struct path;
struct vfsmount;

// A name with its hash; the bytes need not end in zero.
struct qstr {
    const unsigned char* name;
    u32 hash;
    u32 len;
};

#define QSTR_INIT(n, l) {reinterpret_cast<const unsigned char*>(n), 0, (l)}

constexpr unsigned DNAME_INLINE_LEN = 36;

struct dentry_operations;

struct dentry {
    // The first two fields are what the printing library reads.
    dentry* d_parent;  // the root is its own parent
    qstr d_name;
    u32 d_flags;       // guards: d_lock
    seqcount d_seq;
    hash_list_link d_hash;
    inode* d_inode;  // null: negative
    unsigned char d_iname[DNAME_INLINE_LEN];
    lockref d_lockref;  // d_lock and the reference count
    const dentry_operations* d_op;
    super_block* d_sb;
    unsigned long d_time;
    void* d_fsdata;
    list_link d_lru;
    list_link d_child;
    list_link d_subdirs;
    union {
        hash_list_link d_alias;
        rcu_callback d_rcu;
    } d_u;
};

#define d_lock d_lockref.lock

struct dentry_operations {
    int (*d_revalidate)(dentry*, unsigned int);
    int (*d_weak_revalidate)(dentry*, unsigned int);
    int (*d_hash)(const dentry*, qstr*);
    int (*d_compare)(const dentry*, const dentry*, unsigned int, const char*, const qstr*);
    int (*d_delete)(const dentry*);
    void (*d_release)(dentry*);
    void (*d_prune)(dentry*);
    void (*d_iput)(dentry*, inode*);
    char* (*d_dname)(dentry*, char*, int);
    vfsmount* (*d_automount)(path*);
    int (*d_manage)(dentry*, bool);
};

// d_flags.
constexpr u32 DCACHE_OP_HASH = 0x1;
constexpr u32 DCACHE_OP_COMPARE = 0x2;
constexpr u32 DCACHE_OP_REVALIDATE = 0x4;
constexpr u32 DCACHE_OP_DELETE = 0x8;
constexpr u32 DCACHE_OP_PRUNE = 0x10;
constexpr u32 DCACHE_DISCONNECTED = 0x20;
constexpr u32 DCACHE_REFERENCED = 0x40;
constexpr u32 DCACHE_RCUACCESS = 0x80;
constexpr u32 DCACHE_CANT_MOUNT = 0x100;
constexpr u32 DCACHE_GENOCIDE = 0x200;
constexpr u32 DCACHE_SHRINK_LIST = 0x400;
constexpr u32 DCACHE_OP_WEAK_REVALIDATE = 0x800;
// The parent directory wants events on its children.
constexpr u32 DCACHE_FSNOTIFY_PARENT_WATCHED = 0x4000;
constexpr u32 DCACHE_DENTRY_KILLED = 0x8000;
constexpr u32 DCACHE_MOUNTED = 0x10000;
constexpr u32 DCACHE_NEED_AUTOMOUNT = 0x20000;
constexpr u32 DCACHE_MANAGE_TRANSIT = 0x40000;
constexpr u32 DCACHE_MANAGED_DENTRY = 0x70000;
constexpr u32 DCACHE_LRU_LIST = 0x80000;
constexpr u32 DCACHE_ENTRY_TYPE = 0x700000;
constexpr u32 DCACHE_MISS_TYPE = 0x000000;
constexpr u32 DCACHE_DIRECTORY_TYPE = 0x200000;
constexpr u32 DCACHE_AUTODIR_TYPE = 0x300000;
constexpr u32 DCACHE_FILE_TYPE = 0x400000;
constexpr u32 DCACHE_SPECIAL_TYPE = 0x500000;
constexpr u32 DCACHE_SYMLINK_TYPE = 0x600000;
constexpr u32 DCACHE_MAY_FREE = 0x800000;
constexpr u32 DCACHE_FALLTHRU = 0x1000000;
// A busy file moved to a hidden name by a network file system instead of
// being removed: the file system reports the removal of its old name.
constexpr u32 DCACHE_NFSFS_RENAMED = 0x40000000;

extern "C" {
extern seqlock rename_lock;

__must_check dentry* __d_alloc(super_block* sb, const qstr* name);
__must_check dentry* d_alloc(dentry* parent, const qstr* name);
__must_check dentry* d_alloc_name(dentry* parent, const char* name);
__must_check dentry* d_alloc_pseudo(super_block* sb, const qstr* name);
__must_check dentry* d_make_root(inode* root_inode);
void d_set_d_op(dentry* d, const dentry_operations* op);
dentry* __d_lookup(const dentry* parent, const qstr* name);
dentry* __d_lookup_rcu(const dentry* parent, const qstr* name, unsigned* seqp);
dentry* d_lookup(const dentry* parent, const qstr* name);
dentry* d_hash_and_lookup(dentry* dir, qstr* name);
void d_instantiate(dentry* d, inode* i);
dentry* d_instantiate_unique(dentry* d, inode* i);
int d_instantiate_no_diralias(dentry* d, inode* i);
void d_tmpfile(dentry* d, inode* i);
dentry* d_find_alias(inode* i);
dentry* d_find_any_alias(inode* i);
dentry* d_obtain_alias(inode* i);
dentry* d_obtain_root(inode* i);
dentry* d_add_ci(dentry* d, inode* i, qstr* name);
void dentry_update_name_case(dentry* d, const qstr* name);
void __d_drop(dentry* d);
void d_drop(dentry* d);
void d_rehash(dentry* d);
void d_add(dentry* d, inode* i);
dentry* d_splice_alias(inode* i, dentry* d);
dentry* d_ancestor(dentry* p1, dentry* p2);
int is_subdir(dentry* new_dentry, dentry* old_dentry);
u32 d_flags_for_inode(inode* i);
void d_set_fallthru(dentry* d);

dentry* dget_parent(dentry* d);
void dput(dentry* d);
void d_delete(dentry* d);
void d_prune_aliases(inode* i);
void shrink_dcache_parent(dentry* parent);
void shrink_dcache_sb(super_block* sb);
void shrink_dcache_for_umount(super_block* sb);
long prune_dcache_sb(super_block* sb, unsigned long nr_to_scan);
void d_invalidate(dentry* d);
void d_genocide(dentry* root);
int d_set_mounted(dentry* d);
int have_submounts(dentry* parent);
void d_move(dentry* d, dentry* target);
void d_exchange(dentry* d1, dentry* d2);

char* d_path(const path* p, char* buf, int buflen);
char* __d_path(const path* p, const path* root, char* buf, int buflen);
char* d_absolute_path(const path* p, char* buf, int buflen);
char* dentry_path_raw(dentry* d, char* buf, int buflen);
char* dentry_path(dentry* d, char* buf, int buflen);
char* dynamic_dname(dentry* d, char* buf, int buflen, const char* fmt, ...);
char* simple_dname(dentry* d, char* buf, int buflen);

u32 full_name_hash(const unsigned char* name, unsigned len);

long dentry_stat_nr_dentry();
long dentry_stat_nr_unused();
// /proc/sys/fs/dentry-state: allocated and unused dentries, the age limit
// in seconds (a constant) and three zeros.
struct dentry_stat_t {
    unsigned long nr_dentry;
    unsigned long nr_unused;
    unsigned long age_limit;
    unsigned long want_pages;
    unsigned long dummy[2];
};
extern dentry_stat_t dentry_stat;
// The weight, in percent, with which the dentry and inode caches report
// their objects to memory reclaim.
extern int sysctl_vfs_cache_pressure;
struct ctl_table;
int proc_nr_dentry(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
}

// A count of reclaimable cache objects as a shrinker reports it: weighted
// by the cache pressure, without overflow.
static inline unsigned long vfs_pressure_ratio(unsigned long n) {
    const auto pressure = static_cast<unsigned long>(read_once(sysctl_vfs_cache_pressure));
    return (n / 100) * pressure + (n % 100) * pressure / 100;
}

static inline dentry* dget(dentry* d) {
    if (d) lockref_get(&d->d_lockref);
    return d;
}
static inline dentry* dget_dlock(dentry* d) {
    if (d) d->d_lockref.count++;
    return d;
}
static inline unsigned d_count(const dentry* d) { return d->d_lockref.count; }
static inline bool d_unhashed(const dentry* d) { return hlist_unhashed(&d->d_hash); }
static inline bool d_unlinked(const dentry* d) { return d_unhashed(d) && d->d_parent != d; }
static inline bool IS_ROOT(const dentry* d) { return d == d->d_parent; }
static inline bool d_mountpoint(const dentry* d) { return d->d_flags & DCACHE_MOUNTED; }
static inline bool d_is_negative(const dentry* d) { return (d->d_flags & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE; }
static inline bool d_is_positive(const dentry* d) { return !d_is_negative(d); }
static inline bool d_is_dir(const dentry* d) {
    u32 t = d->d_flags & DCACHE_ENTRY_TYPE;
    return t == DCACHE_DIRECTORY_TYPE || t == DCACHE_AUTODIR_TYPE;
}
static inline bool d_can_lookup(const dentry* d) { return (d->d_flags & DCACHE_ENTRY_TYPE) == DCACHE_DIRECTORY_TYPE; }
static inline bool d_is_symlink(const dentry* d) { return (d->d_flags & DCACHE_ENTRY_TYPE) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_reg(const dentry* d) { return (d->d_flags & DCACHE_ENTRY_TYPE) == DCACHE_FILE_TYPE; }
static inline bool d_really_is_negative(const dentry* d) { return d->d_inode == nullptr; }
static inline inode* d_inode(const dentry* d) { return d->d_inode; }
static inline inode* d_backing_inode(const dentry* d) { return d->d_inode; }
static inline void dont_mount(dentry* d) {
    spin_lock(&d->d_lock);
    d->d_flags |= DCACHE_CANT_MOUNT;
    spin_unlock(&d->d_lock);
}
static inline bool cant_mount(const dentry* d) { return d->d_flags & DCACHE_CANT_MOUNT; }

// The dentry cache: named links from a directory to an inode (or to nothing,
// for names known not to exist), found again through one global hash.
//
// Locking: dcache_lock orders changes of the tree's shape (a child joining
// or leaving its parent, hash chains); each dentry's d_lock guards its
// count, flags and inode. The unused dentries wait on their super block's
// list_lru, whose lock nests inside d_lock: the shrinker, which holds the
// list's lock first, only tries d_lock. Lock-free readers walk the hash
// under RCU, so dentries that were ever hashed are freed after a grace
// period.
#include <ulvek/export.h>
#include <ulvek/sysctl.h>
#include <ulvek/blkdev.h>
#include <ulvek/fsnotify_backend.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/vmstat.h>
#include <ulvek/bug.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"

constinit spinlock dcache_lock = SPINLOCK_UNLOCKED;
constinit seqlock rename_lock = SEQLOCK_UNLOCKED;
EXPORT_SYMBOL(rename_lock);

namespace {

// Sized by memory at start-up unless "dhash_entries=" says otherwise.
unsigned d_hash_shift;
unsigned d_hash_mask;
unsigned long dhash_entries;
hash_list_head* dentry_hashtable;
kmem_cache* dentry_cache;

// Statistics: allocated dentries and those on an LRU.
atomic_t nr_dentry = ATOMIC_INIT(0);
atomic_t nr_dentry_unused = ATOMIC_INIT(0);

// A long name lives outside the dentry with its own count, so a rename can
// let two dentries share it until both let go.
struct external_name {
    union {
        atomic_t count;
        rcu_callback head;
    } u;
    unsigned char name[];
};

hash_list_head* d_hash(const dentry* parent, u32 hash) {
    u32 h = (hash + reinterpret_cast<unsigned long>(parent) / 64) * 0x9e370001u;
    return dentry_hashtable + ((h >> (32 - d_hash_shift)) & d_hash_mask);
}

external_name* external_name_of(const dentry* d) {
    return reinterpret_cast<external_name*>(const_cast<unsigned char*>(d->d_name.name) - __builtin_offsetof(external_name, name));
}

bool dname_external(const dentry* d) { return d->d_name.name != d->d_iname; }

void free_external_name_rcu(rcu_callback* head) { kfree(container_of(head, external_name, u.head)); }

void put_external_name(const dentry* d) {
    if (!dname_external(d)) return;
    external_name* n = external_name_of(d);
    if (atomic_dec_and_test(&n->u.count)) call_rcu(&n->u.head, free_external_name_rcu);
}

void __d_free(rcu_callback* head) {
    dentry* d = container_of(head, dentry, d_u.d_rcu);
    kmem_cache_free(dentry_cache, d);
}

void dentry_free(dentry* d) {
    WARN_ON_AT(!hlist_unhashed(&d->d_u.d_alias), "fs/dcache", 274);
    put_external_name(d);
    atomic_dec(&nr_dentry);
    // Lock-free readers may still hold a dentry that was ever hashed.
    if (d->d_flags & DCACHE_RCUACCESS) call_rcu(&d->d_u.d_rcu, __d_free);
    else kmem_cache_free(dentry_cache, d);
}

bool dentry_name_eq(const dentry* d, const qstr* name) {
    return d->d_name.hash == name->hash && d->d_name.len == name->len &&
           memcmp(d->d_name.name, name->name, name->len) == 0;
}

bool d_name_matches(const dentry* parent, const dentry* d, const qstr* name) {
    if (parent->d_flags & DCACHE_OP_COMPARE) {
        return d->d_name.hash == name->hash &&
               parent->d_op->d_compare(parent, d, d->d_name.len,
                                       reinterpret_cast<const char*>(d->d_name.name), name) == 0;
    }
    return dentry_name_eq(d, name);
}

// DCACHE_LRU_LIST says d_lru links the dentry and it counts as unused;
// with DCACHE_SHRINK_LIST too, the link is on a private shrink list whose
// owner alone takes it off. All with d_lock held.
constexpr u32 D_LISTS = DCACHE_LRU_LIST | DCACHE_SHRINK_LIST;

void d_lru_add(dentry* d) {
    WARN_ON_ONCE_AT(d->d_flags & D_LISTS, "fs/dcache", 369);
    d->d_flags |= DCACHE_LRU_LIST;
    atomic_inc(&nr_dentry_unused);
    WARN_ON_ONCE_AT(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru), "fs/dcache", 372);
}

void d_shrink_add(dentry* d, list_link* list) {
    WARN_ON_ONCE_AT(d->d_flags & D_LISTS, "fs/dcache", 393);
    list_add(&d->d_lru, list);
    d->d_flags |= DCACHE_LRU_LIST | DCACHE_SHRINK_LIST;
    atomic_inc(&nr_dentry_unused);
}

void d_shrink_del(dentry* d) {
    WARN_ON_ONCE_AT((d->d_flags & D_LISTS) != D_LISTS, "fs/dcache", 385);
    list_del_init(&d->d_lru);
    d->d_flags &= ~(DCACHE_LRU_LIST | DCACHE_SHRINK_LIST);
    atomic_dec(&nr_dentry_unused);
}

}  // namespace

// Takes the dentry off its super block's LRU; one on a shrink list stays
// there for the list's owner. Caller holds the dentry's d_lock.
// Off the super block's LRU; the caller saw it there (d_lock held).
void d_lru_del(dentry* d) {
    WARN_ON_ONCE_AT((d->d_flags & D_LISTS) != DCACHE_LRU_LIST, "fs/dcache", 377);
    d->d_flags &= ~DCACHE_LRU_LIST;
    atomic_dec(&nr_dentry_unused);
    WARN_ON_ONCE_AT(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru), "fs/dcache", 380);
}

void d_lru_del_locked(dentry* d) {
    if ((d->d_flags & D_LISTS) != DCACHE_LRU_LIST) return;
    d_lru_del(d);
}

u32 full_name_hash(const unsigned char* name, unsigned len) {
    u32 hash = 0;
    for (; len; len--, name++) hash = (hash + (name[0] << 4) + (name[0] >> 4)) * 11;
    return hash;
}

void dcache_init() {
    dentry_cache = kmem_cache_create("dentry", sizeof(dentry), alignof(dentry), SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, nullptr);
}

hash_list_head* alloc_cache_hashtable(const char* name, unsigned long entries, int scale, unsigned* shift,
                                      unsigned* mask, int flags) {
    auto* table = static_cast<hash_list_head*>(
        alloc_large_system_hash(name, sizeof(hash_list_head), entries, scale, flags, shift, mask, 0, 0));
    memset(table, 0, sizeof(hash_list_head) << *shift);
    return table;
}

int parse_hash_entries(const char* str, unsigned long* entries) {
    if (!str) return 0;
    *entries = simple_strtoul(str, nullptr, 0);
    return 1;
}

int __init set_dhash_entries(char* str) { return parse_hash_entries(str, &dhash_entries); }
__setup("dhash_entries=", set_dhash_entries);

long dentry_stat_nr_dentry() { return atomic_read(&nr_dentry); }
long dentry_stat_nr_unused() { return atomic_read(&nr_dentry_unused); }

dentry_stat_t dentry_stat = {.nr_dentry = 0, .nr_unused = 0, .age_limit = 45, .want_pages = 0, .dummy = {0, 0}};
int sysctl_vfs_cache_pressure = 100;
EXPORT_SYMBOL(sysctl_vfs_cache_pressure);

int proc_nr_dentry(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    long n = dentry_stat_nr_dentry(), unused = dentry_stat_nr_unused();
    dentry_stat.nr_dentry = n > 0 ? n : 0;
    dentry_stat.nr_unused = unused > 0 ? unused : 0;
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

dentry* __d_alloc(super_block* sb, const qstr* name) {
    auto* d = static_cast<dentry*>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
    if (!d) return nullptr;
    d->d_iname[DNAME_INLINE_LEN - 1] = 0;
    unsigned char* dname;
    if (name->len >= DNAME_INLINE_LEN) {
        auto* n = static_cast<external_name*>(kmalloc(sizeof(external_name) + name->len + 1, GFP_KERNEL));
        if (!n) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
        atomic_set(&n->u.count, 1);
        dname = n->name;
    } else {
        dname = d->d_iname;
    }
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    smp_wmb();
    d->d_name.name = dname;

    d->d_lockref.count = 1;
    spin_lock_init(&d->d_lock);
    d->d_flags = 0;
    d->d_seq.sequence = 0;
    d->d_inode = nullptr;
    d->d_parent = d;
    d->d_sb = sb;
    d->d_op = nullptr;
    d->d_fsdata = nullptr;
    d->d_time = 0;
    INIT_HLIST_NODE(&d->d_hash);
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_LIST_HEAD(&d->d_child);
    INIT_HLIST_NODE(&d->d_u.d_alias);
    d_set_d_op(d, sb->s_d_op);
    atomic_inc(&nr_dentry);
    return d;
}

dentry* d_alloc(dentry* parent, const qstr* name) {
    dentry* d = __d_alloc(parent->d_sb, name);
    if (!d) return nullptr;
    spin_guard g(&dcache_lock);
    spin_lock(&parent->d_lock);
    dget_dlock(parent);
    d->d_parent = parent;
    list_add(&d->d_child, &parent->d_subdirs);
    spin_unlock(&parent->d_lock);
    return d;
}

dentry* d_alloc_name(dentry* parent, const char* name) {
    qstr q = {reinterpret_cast<const unsigned char*>(name), 0, static_cast<u32>(strlen(name))};
    q.hash = full_name_hash(q.name, q.len);
    return d_alloc(parent, &q);
}

dentry* d_alloc_pseudo(super_block* sb, const qstr* name) { return __d_alloc(sb, name); }

dentry* d_make_root(inode* root_inode) {
    if (!root_inode) return nullptr;
    static const qstr name = {reinterpret_cast<const unsigned char*>("/"), 0, 1};
    dentry* d = __d_alloc(root_inode->i_sb, &name);
    if (!d) {
        iput(root_inode);
        return nullptr;
    }
    d_instantiate(d, root_inode);
    return d;
}

void d_set_d_op(dentry* d, const dentry_operations* op) {
    WARN_ON_ONCE_AT(d->d_op, "fs/dcache", 1637);
    WARN_ON_ONCE_AT(d->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                                  DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE),
                    "fs/dcache", 1638);
    d->d_op = op;
    if (!op) return;
    if (op->d_hash) d->d_flags |= DCACHE_OP_HASH;
    if (op->d_compare) d->d_flags |= DCACHE_OP_COMPARE;
    if (op->d_revalidate) d->d_flags |= DCACHE_OP_REVALIDATE;
    if (op->d_weak_revalidate) d->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
    if (op->d_delete) d->d_flags |= DCACHE_OP_DELETE;
    if (op->d_prune) d->d_flags |= DCACHE_OP_PRUNE;
}

u32 d_flags_for_inode(inode* i) {
    if (!i) return DCACHE_MISS_TYPE;
    u32 flags;
    if (S_ISDIR(i->i_mode)) {
        flags = DCACHE_DIRECTORY_TYPE;
        if (!(i->i_opflags & IOP_LOOKUP)) {
            if (!i->i_op->lookup) flags = DCACHE_AUTODIR_TYPE;
            else i->i_opflags |= IOP_LOOKUP;
        }
    } else {
        flags = S_ISREG(i->i_mode) ? DCACHE_FILE_TYPE : DCACHE_SPECIAL_TYPE;
        if (!(i->i_opflags & IOP_NOFOLLOW)) {
            if (i->i_op->follow_link) flags = DCACHE_SYMLINK_TYPE;
            else i->i_opflags |= IOP_NOFOLLOW;
        }
    }
    if (i->i_flags & S_AUTOMOUNT) flags |= DCACHE_NEED_AUTOMOUNT;
    return flags;
}

namespace {

// Whether the parent directory wants its children's events: a hint for
// the notification hooks; d->d_lock held.
void d_update_parent_watched(dentry* d) {
    inode* p = d->d_parent != d ? d->d_parent->d_inode : nullptr;
    u32 pm = p ? read_once(p->i_fsnotify_mask) : 0;
    if ((pm & FS_EVENT_ON_CHILD) && (pm & FS_EVENTS_POSS_ON_CHILD))
        d->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
    else
        d->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

void __d_instantiate(dentry* d, inode* i) {
    u32 flags = d_flags_for_inode(i);
    spin_lock(&d->d_lock);
    d->d_flags = (d->d_flags & ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU)) | flags;
    if (i) d_update_parent_watched(d);
    if (i) hlist_add_head(&d->d_u.d_alias, &i->i_dentry);
    write_seqcount_begin(&d->d_seq);
    d->d_inode = i;
    write_seqcount_end(&d->d_seq);
    spin_unlock(&d->d_lock);
}

void __d_rehash(dentry* d, hash_list_head* b) {
    d->d_flags |= DCACHE_RCUACCESS;
    hlist_add_head_rcu(&d->d_hash, b);
}

}  // namespace

void d_instantiate(dentry* d, inode* i) {
    BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
    if (i) spin_lock(&i->i_lock);
    __d_instantiate(d, i);
    if (i) spin_unlock(&i->i_lock);
}

dentry* d_instantiate_unique(dentry* entry, inode* i) {
    if (!i) {
        __d_instantiate(entry, nullptr);
        return nullptr;
    }
    spin_lock(&i->i_lock);
    for (hash_list_link* l = i->i_dentry.first; l; l = l->next) {
        dentry* alias = container_of(l, dentry, d_u.d_alias);
        if (alias->d_parent == entry->d_parent && dentry_name_eq(alias, &entry->d_name)) {
            dget(alias);
            spin_unlock(&i->i_lock);
            iput(i);
            return alias;
        }
    }
    __d_instantiate(entry, i);
    spin_unlock(&i->i_lock);
    return nullptr;
}

int d_instantiate_no_diralias(dentry* entry, inode* i) {
    spin_lock(&i->i_lock);
    if (S_ISDIR(i->i_mode) && !hlist_empty(&i->i_dentry)) {
        spin_unlock(&i->i_lock);
        iput(i);
        return -EBUSY;
    }
    __d_instantiate(entry, i);
    spin_unlock(&i->i_lock);
    return 0;
}

void d_tmpfile(dentry* d, inode* i) {
    drop_nlink(i);
    __mark_inode_dirty(i, I_DIRTY);
    // A fresh dentry of the open: named inline, no alias, not in the hash.
    BUG_ON(d->d_name.name != d->d_iname || !hlist_unhashed(&d->d_u.d_alias) || !d_unhashed(d) || IS_ROOT(d));
    // Readers of a child's name hold the parent's lock or the child's.
    spin_lock(&d->d_parent->d_lock);
    spin_lock(&d->d_lock);
    d->d_name.len = snprintf(reinterpret_cast<char*>(d->d_iname), DNAME_INLINE_LEN, "#%llu",
                             static_cast<unsigned long long>(i->i_ino));
    spin_unlock(&d->d_lock);
    spin_unlock(&d->d_parent->d_lock);
    d_instantiate(d, i);
}

// A dentry for an inode found without a path (a file handle): an alias it
// already has, or a new disconnected one that is its own parent until a
// lookup splices it into the tree. Takes over the inode reference.
namespace {

dentry* __d_obtain_alias(inode* i, bool disconnected) {
    if (!i) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    dentry* res = d_find_any_alias(i);
    if (res) {
        iput(i);
        return res;
    }
    static const qstr anon = {reinterpret_cast<const unsigned char*>("/"), 0, 1};
    dentry* fresh = __d_alloc(i->i_sb, &anon);
    if (!fresh) {
        iput(i);
        return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    }
    spin_lock(&i->i_lock);
    if (!hlist_empty(&i->i_dentry)) {
        // Another alias came meanwhile: that one serves.
        res = container_of(i->i_dentry.first, dentry, d_u.d_alias);
        bool got = lockref_get_not_dead(&res->d_lockref);
        spin_unlock(&i->i_lock);
        dput(fresh);
        iput(i);
        return got ? res : static_cast<dentry*>(ERR_PTR(-ESTALE));
    }
    if (disconnected) fresh->d_flags |= DCACHE_DISCONNECTED;
    __d_instantiate(fresh, i);
    {
        // Kept on the super block's list of parentless dentries, so that an
        // unused one stays cached like any hashed dentry and the unmount
        // finds it.
        spin_guard g(&dcache_lock);
        spin_guard dg(&fresh->d_lock);
        fresh->d_flags |= DCACHE_RCUACCESS;
        hlist_add_head(&fresh->d_hash, &i->i_sb->s_anon);
    }
    spin_unlock(&i->i_lock);
    return fresh;
}

}  // namespace

dentry* d_obtain_alias(inode* i) { return __d_obtain_alias(i, true); }

// The same for the root of a tree the file system found by itself (a
// second export of a server): parentless, but not waiting to be spliced.
dentry* d_obtain_root(inode* i) { return __d_obtain_alias(i, false); }

dentry* d_find_any_alias(inode* i) {
    spin_guard g(&i->i_lock);
    if (hlist_empty(&i->i_dentry)) return nullptr;
    dentry* d = container_of(i->i_dentry.first, dentry, d_u.d_alias);
    return lockref_get_not_dead(&d->d_lockref) ? d : nullptr;
}

dentry* d_find_alias(inode* i) {
    if (hlist_empty(&i->i_dentry)) return nullptr;
    spin_guard g(&i->i_lock);
    // A directory's alias serves wherever it hangs; any other only while
    // it is hashed. Connected aliases are preferred to a disconnected root.
    auto usable = [i](const dentry* d) {
        return (S_ISDIR(i->i_mode) || !d_unhashed(d)) && !__lockref_is_dead(&d->d_lockref);
    };
    for (;;) {
        dentry* discon = nullptr;
        for (hash_list_link* l = i->i_dentry.first; l; l = l->next) {
            dentry* d = container_of(l, dentry, d_u.d_alias);
            spin_guard dg(&d->d_lock);
            if (!usable(d)) continue;
            if (IS_ROOT(d) && (d->d_flags & DCACHE_DISCONNECTED)) {
                discon = d;
                continue;
            }
            return dget_dlock(d);
        }
        if (!discon) return nullptr;
        spin_guard dg(&discon->d_lock);
        if (usable(discon)) return dget_dlock(discon);
    }
}

void __d_drop(dentry* d) {
    if (d_unhashed(d)) return;
    // The caller holds d_lock; the chain itself changes under dcache_lock
    // only when the caller holds it too, so take the hash's own order here.
    // Lookups under RCU may stand on it: they go on down the chain.
    hlist_del_init_rcu(&d->d_hash);
    write_seqcount_begin(&d->d_seq);
    write_seqcount_end(&d->d_seq);
}

void d_drop(dentry* d) {
    spin_guard g(&dcache_lock);
    spin_lock(&d->d_lock);
    __d_drop(d);
    spin_unlock(&d->d_lock);
}

void d_rehash(dentry* d) {
    spin_guard g(&dcache_lock);
    spin_lock(&d->d_lock);
    if (d_unhashed(d)) __d_rehash(d, d_hash(d->d_parent, d->d_name.hash));
    spin_unlock(&d->d_lock);
}

void d_add(dentry* d, inode* i) {
    d_instantiate(d, i);
    d_rehash(d);
}

namespace {

enum class d_cmp { equal, differ, retry };

// A file system's own comparison for a lock-free lookup: the name it is
// given must be one the dentry really had, so the sequence is checked
// before the comparison runs, not after.
d_cmp slow_dentry_cmp(const dentry* parent, const dentry* d, unsigned seq, const qstr* name) {
    u32 tlen = read_once(d->d_name.len);
    const unsigned char* tname = read_once(d->d_name.name);
    if (read_seqcount_retry(&d->d_seq, seq)) return d_cmp::retry;
    return parent->d_op->d_compare(parent, d, tlen, reinterpret_cast<const char*>(tname), name) ? d_cmp::differ
                                                                                                : d_cmp::equal;
}

}  // namespace

dentry* __d_lookup_rcu(const dentry* parent, const qstr* name, unsigned* seqp) {
    hash_list_head* b = d_hash(parent, name->hash);
    for (hash_list_link* l = rcu_dereference(b->first); l; l = rcu_dereference(l->next)) {
        dentry* d = container_of(l, dentry, d_hash);
    seqretry:
        // Nothing read here is trusted until the caller checks the sequence.
        unsigned seq = raw_read_seqcount(&d->d_seq) & ~1u;
        if (d->d_parent != parent || d_unhashed(d)) continue;
        if (parent->d_flags & DCACHE_OP_COMPARE) {
            if (d->d_name.hash != name->hash) continue;
            *seqp = seq;
            switch (slow_dentry_cmp(parent, d, seq, name)) {
            case d_cmp::equal:
                return d;
            case d_cmp::retry:
                goto seqretry;
            case d_cmp::differ:
                continue;
            }
        }
        if (d->d_name.hash != name->hash || d->d_name.len != name->len) continue;
        *seqp = seq;
        if (!memcmp(read_once(d->d_name.name), name->name, name->len)) return d;
    }
    return nullptr;
}

dentry* __d_lookup(const dentry* parent, const qstr* name) {
    rcu_read_guard rcu;
    hash_list_head* b = d_hash(parent, name->hash);
    for (hash_list_link* l = rcu_dereference(b->first); l; l = rcu_dereference(l->next)) {
        dentry* d = container_of(l, dentry, d_hash);
        if (d->d_name.hash != name->hash) continue;
        spin_lock(&d->d_lock);
        if (d->d_parent == parent && !d_unhashed(d) && !__lockref_is_dead(&d->d_lockref) &&
            d_name_matches(parent, d, name)) {
            d->d_lockref.count++;
            spin_unlock(&d->d_lock);
            return d;
        }
        spin_unlock(&d->d_lock);
    }
    return nullptr;
}

dentry* d_lookup(const dentry* parent, const qstr* name) {
    for (;;) {
        unsigned seq = read_seqbegin(&rename_lock);
        dentry* d = __d_lookup(parent, name);
        if (d || !read_seqretry(&rename_lock, seq)) return d;
    }
}

dentry* d_hash_and_lookup(dentry* dir, qstr* name) {
    name->hash = full_name_hash(name->name, name->len);
    if (dir->d_flags & DCACHE_OP_HASH) {
        int err = dir->d_op->d_hash(dir, name);
        if (err < 0) return static_cast<dentry*>(ERR_PTR(err));
    }
    return d_lookup(dir, name);
}

dentry* d_ancestor(dentry* p1, dentry* p2) {
    for (dentry* p = p2; !IS_ROOT(p); p = p->d_parent)
        if (p->d_parent == p1) return p;
    return nullptr;
}

int is_subdir(dentry* new_dentry, dentry* old_dentry) {
    if (new_dentry == old_dentry) return 1;
    for (;;) {
        unsigned seq = read_seqbegin(&rename_lock);
        rcu_read_lock();
        int r = d_ancestor(old_dentry, new_dentry) != nullptr;
        rcu_read_unlock();
        if (!read_seqretry(&rename_lock, seq)) return r;
    }
}

void d_set_fallthru(dentry* d) {
    spin_guard g(&d->d_lock);
    d->d_flags |= DCACHE_FALLTHRU;
}

dentry* dget_parent(dentry* d) {
    spin_guard g(&dcache_lock);
    dentry* p = d->d_parent;
    lockref_get(&p->d_lockref);
    return p;
}

namespace {

// Unlinks a dentry whose count dropped to zero from the tree and the hash;
// the caller holds dcache_lock and the dentry's d_lock. Returns the parent
// whose reference the dentry held (null for a root) and the inode to drop.
dentry* dentry_unlink(dentry* d, inode** inodep) {
    d_lru_del_locked(d);
    __d_drop(d);
    d->d_lockref.count = -128;
    d->d_flags |= DCACHE_DENTRY_KILLED;
    dentry* parent = IS_ROOT(d) ? nullptr : d->d_parent;
    list_del_init(&d->d_child);
    *inodep = d->d_inode;
    return parent;
}

// Drops the inode, frees the dentry; runs without dcache_lock.
void dentry_finish(dentry* d, inode* i) {
    if ((d->d_flags & DCACHE_OP_PRUNE)) d->d_op->d_prune(d);
    if (i) {
        spin_lock(&i->i_lock);
        hlist_del_init(&d->d_u.d_alias);
        spin_unlock(&i->i_lock);
        write_seqcount_begin(&d->d_seq);
        d->d_inode = nullptr;
        write_seqcount_end(&d->d_seq);
        if (d->d_op && d->d_op->d_iput) d->d_op->d_iput(d, i);
        else iput(i);
    }
    if (d->d_op && d->d_op->d_release) d->d_op->d_release(d);
    // A shrink list still linking it frees it when it comes to it.
    spin_lock(&d->d_lock);
    bool listed = d->d_flags & DCACHE_SHRINK_LIST;
    if (listed) d->d_flags |= DCACHE_MAY_FREE;
    spin_unlock(&d->d_lock);
    if (!listed) dentry_free(d);
}

bool retain_dentry(dentry* d) {
    if (d_unhashed(d)) return false;
    if ((d->d_flags & DCACHE_OP_DELETE) && d->d_op->d_delete(d)) return false;
    return true;
}

}  // namespace

void dput(dentry* d) {
    while (d) {
        if (lockref_put_or_lock(&d->d_lockref)) return;
        // Holding d_lock with the last reference: retake in order.
        spin_unlock(&d->d_lock);
        spin_lock(&dcache_lock);
        spin_lock(&d->d_lock);
        if (--d->d_lockref.count > 0) {
            spin_unlock(&d->d_lock);
            spin_unlock(&dcache_lock);
            return;
        }
        if (retain_dentry(d)) {
            d->d_flags |= DCACHE_REFERENCED;
            if (!(d->d_flags & DCACHE_LRU_LIST)) d_lru_add(d);
            spin_unlock(&d->d_lock);
            spin_unlock(&dcache_lock);
            return;
        }
        inode* i;
        dentry* parent = dentry_unlink(d, &i);
        spin_unlock(&d->d_lock);
        spin_unlock(&dcache_lock);
        dentry_finish(d, i);
        d = parent;
    }
}

void d_delete(dentry* d) {
    spin_lock(&d->d_lock);
    inode* i = d->d_inode;
    if (d->d_lockref.count == 1 && i) {
        // The last user: turn it into a negative dentry in place.
        d->d_flags &= ~(DCACHE_CANT_MOUNT | DCACHE_ENTRY_TYPE);
        spin_unlock(&d->d_lock);
        spin_lock(&i->i_lock);
        hlist_del_init(&d->d_u.d_alias);
        spin_unlock(&i->i_lock);
        write_seqcount_begin(&d->d_seq);
        d->d_inode = nullptr;
        write_seqcount_end(&d->d_seq);
        if (d->d_op && d->d_op->d_iput) d->d_op->d_iput(d, i);
        else iput(i);
        return;
    }
    spin_unlock(&d->d_lock);
    d_drop(d);
}

// Frees the unused dentries of a shrink list and the parents they leave
// unused. A dentry used again meanwhile just leaves the list; one killed
// meanwhile by its last put was left for us to free.
namespace {

void shrink_list(list_link* list) {
    while (!list_empty(list)) {
        spin_lock(&dcache_lock);
        dentry* d = list_last_entry(list, dentry, d_lru);
        spin_lock(&d->d_lock);
        d_shrink_del(d);
        if (d->d_lockref.count > 0) {
            spin_unlock(&d->d_lock);
            spin_unlock(&dcache_lock);
            continue;
        }
        if (d->d_flags & DCACHE_DENTRY_KILLED) {
            bool free = d->d_flags & DCACHE_MAY_FREE;
            spin_unlock(&d->d_lock);
            spin_unlock(&dcache_lock);
            if (free) dentry_free(d);
            continue;
        }
        inode* i;
        dentry* parent = dentry_unlink(d, &i);
        spin_unlock(&d->d_lock);
        spin_unlock(&dcache_lock);
        dentry_finish(d, i);
        dput(parent);
    }
}

// The shrinker's look at one dentry of the LRU, with the list's lock held
// (so d_lock is only tried). A used one leaves the LRU (its last put
// brings it back); a referenced one gets a second chance at the young end,
// where a long enough walk meets it again; the rest go to the dispose list.
isolate_result dentry_lru_isolate(list_link* item, list_lru_part* part, spinlock*, void* arg) {
    dentry* d = container_of(item, dentry, d_lru);
    if (!spin_trylock(&d->d_lock)) return isolate_result::skip;
    if (d->d_lockref.count) {
        WARN_ON_ONCE_AT((d->d_flags & D_LISTS) != DCACHE_LRU_LIST, "fs/dcache", 407);
        d->d_flags &= ~DCACHE_LRU_LIST;
        atomic_dec(&nr_dentry_unused);
        list_lru_isolate(part, item);
        spin_unlock(&d->d_lock);
        return isolate_result::removed;
    }
    if (d->d_flags & DCACHE_REFERENCED) {
        d->d_flags &= ~DCACHE_REFERENCED;
        spin_unlock(&d->d_lock);
        return isolate_result::rotate;
    }
    WARN_ON_ONCE_AT((d->d_flags & D_LISTS) != DCACHE_LRU_LIST, "fs/dcache", 416);
    d->d_flags |= DCACHE_SHRINK_LIST;
    list_lru_isolate_move(part, item, static_cast<list_link*>(arg));
    spin_unlock(&d->d_lock);
    return isolate_result::removed;
}

// Purging the whole LRU: everything goes to the dispose list, where used
// ones just leave it.
isolate_result dentry_lru_isolate_shrink(list_link* item, list_lru_part* part, spinlock*, void* arg) {
    dentry* d = container_of(item, dentry, d_lru);
    if (!spin_trylock(&d->d_lock)) return isolate_result::skip;
    WARN_ON_ONCE_AT((d->d_flags & D_LISTS) != DCACHE_LRU_LIST, "fs/dcache", 416);
    d->d_flags |= DCACHE_SHRINK_LIST;
    list_lru_isolate_move(part, item, static_cast<list_link*>(arg));
    spin_unlock(&d->d_lock);
    return isolate_result::removed;
}

}  // namespace

long prune_dcache_sb(super_block* sb, unsigned long nr_to_scan) {
    LIST_HEAD(dispose);
    long freed = static_cast<long>(list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate, &dispose, &nr_to_scan));
    shrink_list(&dispose);
    return freed;
}

void shrink_dcache_sb(super_block* sb) {
    for (;;) {
        LIST_HEAD(dispose);
        unsigned long all = ~0UL;
        unsigned long moved = list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate_shrink, &dispose, &all);
        shrink_list(&dispose);
        if (!moved) break;
        cond_resched();
    }
}

namespace {

// Collects the unused dentries below parent (depth first) onto list.
// Returns how many it found; busy ones are skipped.
int select_collect(dentry* parent, list_link* list) {
    int found = 0;
    spin_guard g(&dcache_lock);
    dentry* this_parent = parent;
    list_link* next = this_parent->d_subdirs.next;
    for (;;) {
        while (next != &this_parent->d_subdirs) {
            dentry* d = container_of(next, dentry, d_child);
            next = next->next;
            spin_lock(&d->d_lock);
            if (d->d_flags & DCACHE_SHRINK_LIST) {
                found++;
            } else {
                d_lru_del_locked(d);
                if (!d->d_lockref.count) {
                    d_shrink_add(d, list);
                    found++;
                }
            }
            spin_unlock(&d->d_lock);
            if (!list_empty(&d->d_subdirs)) {
                this_parent = d;
                next = d->d_subdirs.next;
            }
        }
        if (this_parent == parent) break;
        next = this_parent->d_child.next;
        this_parent = this_parent->d_parent;
    }
    return found;
}

}  // namespace

void shrink_dcache_parent(dentry* parent) {
    for (;;) {
        LIST_HEAD(dispose);
        // Children come before their parents on the list: freeing them
        // leaves the parents unused for the next round.
        if (!select_collect(parent, &dispose)) break;
        shrink_list(&dispose);
        cond_resched();
    }
}

// A dentry someone still holds while its instance is being unmounted.
static void umount_busy(const dentry* d, const super_block* sb) {
    pr_err("BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", d,
           d->d_inode ? d->d_inode->i_ino : 0UL, d->d_name.name, d->d_lockref.count, sb->s_type->name, sb->s_id);
    WARN_ON_AT(1, "fs/dcache", 1399);
}

// Names every dentry of an instance being unmounted that someone still
// holds: only the root may keep its one reference, and only a dentry with
// children may stay because of them.
void umount_check_tree(dentry* root, const super_block* sb) {
    spin_guard g(&dcache_lock);
    dentry* this_parent = root;
    list_link* next = this_parent->d_subdirs.next;
    for (;;) {
        while (next != &this_parent->d_subdirs) {
            dentry* d = container_of(next, dentry, d_child);
            next = next->next;
            if (!list_empty(&d->d_subdirs)) {
                this_parent = d;
                next = d->d_subdirs.next;
                continue;
            }
            if (d->d_lockref.count <= 0) continue;
            umount_busy(d, sb);
        }
        if (this_parent == root) return;
        next = this_parent->d_child.next;
        this_parent = this_parent->d_parent;
    }
}

namespace {

// The dentry itself or one below it that something is mounted on, with a
// reference; null when there is none.
dentry* first_mounted(dentry* root) {
    spin_guard g(&dcache_lock);
    if (d_mountpoint(root)) return dget(root);
    dentry* this_parent = root;
    list_link* next = this_parent->d_subdirs.next;
    for (;;) {
        while (next != &this_parent->d_subdirs) {
            dentry* d = container_of(next, dentry, d_child);
            next = next->next;
            if (d_mountpoint(d)) return dget(d);
            if (!list_empty(&d->d_subdirs)) {
                this_parent = d;
                next = d->d_subdirs.next;
            }
        }
        if (this_parent == root) return nullptr;
        next = this_parent->d_child.next;
        this_parent = this_parent->d_parent;
    }
}

}  // namespace

int have_submounts(dentry* parent) {
    dentry* m = first_mounted(parent);
    if (!m) return 0;
    dput(m);
    return 1;
}

// Kills the unused dentries of one tree bottom up, names those still held,
// and lets go of the caller's reference on its root.
static void umount_tear_down(dentry* root, const super_block* sb) {
    shrink_dcache_parent(root);
    umount_check_tree(root, sb);
    if (list_empty(&root->d_subdirs) && root->d_lockref.count != 1) umount_busy(root, sb);
    d_drop(root);
    dput(root);
}

// At unmount every dentry of the instance must be unused: kill the tree
// bottom up, complaining about any still held.
void shrink_dcache_for_umount(super_block* sb) {
    // The unmount holds s_umount for writing: nothing else may walk the tree.
    if (down_read_trylock(&sb->s_umount)) {
        up_read(&sb->s_umount);
        warn_slowpath_fmt("fs/dcache", 1418, "s_umount should've been locked");
    }
    if (dentry* root = sb->s_root) {
        sb->s_root = nullptr;
        umount_tear_down(root, sb);
    }
    // Then the trees of dentries found without a path (file handles).
    while (!hlist_empty(&sb->s_anon)) {
        dentry* d;
        {
            spin_guard g(&dcache_lock);
            if (hlist_empty(&sb->s_anon)) break;
            d = dget(container_of(sb->s_anon.first, dentry, d_hash));
        }
        umount_tear_down(d, sb);
    }
    shrink_dcache_sb(sb);
}

void d_genocide(dentry* root) {
    spin_guard g(&dcache_lock);
    dentry* this_parent = root;
    list_link* next = this_parent->d_subdirs.next;
    for (;;) {
        while (next != &this_parent->d_subdirs) {
            dentry* d = container_of(next, dentry, d_child);
            next = next->next;
            spin_lock(&d->d_lock);
            // A removed or negative name pins nothing below it.
            bool skip = d_unhashed(d) || !d->d_inode;
            if (!skip && !(d->d_flags & DCACHE_GENOCIDE)) {
                d->d_flags |= DCACHE_GENOCIDE;
                d->d_lockref.count--;
            }
            spin_unlock(&d->d_lock);
            if (!skip && !list_empty(&d->d_subdirs)) {
                this_parent = d;
                next = d->d_subdirs.next;
            }
        }
        if (this_parent == root) break;
        next = this_parent->d_child.next;
        this_parent = this_parent->d_parent;
    }
}

void d_prune_aliases(inode* i) {
    for (;;) {
        dentry* victim = nullptr;
        spin_lock(&i->i_lock);
        for (hash_list_link* l = i->i_dentry.first; l; l = l->next) {
            dentry* d = container_of(l, dentry, d_u.d_alias);
            if (!d->d_lockref.count) {
                victim = d;
                lockref_get(&d->d_lockref);
                break;
            }
        }
        spin_unlock(&i->i_lock);
        if (!victim) return;
        d_drop(victim);
        dput(victim);
    }
}


// A name that no longer holds goes with its unused subtree; whatever is
// mounted on it or below it is detached (lazily) rather than left on a name
// nobody can reach.
void d_invalidate(dentry* d) {
    if (d_unhashed(d)) return;
    if (!d->d_inode) {
        d_drop(d);
        return;
    }
    for (;;) {
        shrink_dcache_parent(d);
        dentry* m = first_mounted(d);
        if (!m) break;
        __detach_mounts(m);
        bool stuck = d_mountpoint(m);  // a name unlinked under its mounts
        dput(m);
        if (stuck) break;
        cond_resched();
    }
    d_drop(d);
}

int d_set_mounted(dentry* d) {
    write_seqlock(&rename_lock);
    int ret = -ENOENT;
    // Nothing is mounted below a directory that was removed.
    for (dentry* p = d->d_parent; !IS_ROOT(p); p = p->d_parent) {
        spin_lock(&p->d_lock);
        bool gone = d_unhashed(p);
        spin_unlock(&p->d_lock);
        if (gone) {
            write_sequnlock(&rename_lock);
            return ret;
        }
    }
    spin_lock(&d->d_lock);
    if (!d_unlinked(d) && !cant_mount(d)) {
        d->d_flags |= DCACHE_MOUNTED;
        ret = 0;
    }
    spin_unlock(&d->d_lock);
    write_sequnlock(&rename_lock);
    return ret;
}

namespace {

void __d_move(dentry* d, dentry* target, bool exchange);

// Lookups that would make a directory its own ancestor: a broken disk or a
// hostile server could flood the log otherwise.
constinit rate_limit_state loop_warning = RATELIMIT_STATE_INIT(5000, 10);

// A directory the lookup found already has a name: move that one to the
// looked-up place instead of giving the directory a second name, which
// would let a path (and its locks) meet the same directory twice. Called
// with the inode's i_lock held and a reference on alias; returns alias or
// an error, with the reference dropped on error.
dentry* splice_dir_alias(inode* i, dentry* alias, dentry* d) {
    dentry* res = alias;
    write_seqlock(&rename_lock);
    if (d_ancestor(alias, d)) {
        write_sequnlock(&rename_lock);
        spin_unlock(&i->i_lock);
        dput(alias);
        if (___ratelimit(&loop_warning, "d_splice_alias"))
            pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n", d->d_name.name,
                    d->d_sb->s_type->name, d->d_sb->s_id);
        return static_cast<dentry*>(ERR_PTR(-ELOOP));
    }
    if (IS_ROOT(alias) || alias->d_parent == d->d_parent) {
        __d_move(alias, d, false);
        spin_unlock(&i->i_lock);
        write_sequnlock(&rename_lock);
        return res;
    }
    // Connected under another directory: that is a rename of it, so it
    // needs what a rename holds. Spinlocks are held, so only try.
    mutex* rename_mutex = &alias->d_sb->s_vfs_rename_mutex;
    mutex* parent_mutex = &alias->d_parent->d_inode->i_mutex;
    bool have_rename = mutex_trylock(rename_mutex);
    bool have_parent = have_rename && mutex_trylock(parent_mutex);
    if (have_parent) __d_move(alias, d, false);
    else res = static_cast<dentry*>(ERR_PTR(-EBUSY));
    spin_unlock(&i->i_lock);
    if (have_parent) mutex_unlock(parent_mutex);
    if (have_rename) mutex_unlock(rename_mutex);
    write_sequnlock(&rename_lock);
    if (IS_ERR(res)) dput(alias);
    return res;
}

}  // namespace

dentry* d_splice_alias(inode* i, dentry* d) {
    if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    if (i) {
        spin_lock(&i->i_lock);
        if (S_ISDIR(i->i_mode) && !hlist_empty(&i->i_dentry)) {
            dentry* alias = container_of(i->i_dentry.first, dentry, d_u.d_alias);
            if (lockref_get_not_dead(&alias->d_lockref)) {
                dentry* res = splice_dir_alias(i, alias, d);
                iput(i);
                return res;
            }
        }
        // Instantiated under i_lock, so that a racing lookup of the same
        // directory under another name finds this alias.
        __d_instantiate(d, i);
        spin_unlock(&i->i_lock);
    } else {
        d_instantiate(d, nullptr);
    }
    d_rehash(d);
    return nullptr;
}

// A case-insensitive lookup found the inode under the name as stored: the
// dentry of that name serves, made if it is not cached.
dentry* d_add_ci(dentry* d, inode* i, qstr* name) {
    dentry* found = d_hash_and_lookup(d->d_parent, name);
    if (found) {
        iput(i);
        return found;
    }
    dentry* fresh = d_alloc(d->d_parent, name);
    if (!fresh) {
        iput(i);
        return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    }
    dentry* res = d_splice_alias(i, fresh);
    if (res) {
        dput(fresh);
        return res;
    }
    return fresh;
}

// Only the letter case changes: the bytes are overwritten where they are,
// the hash (which folds case) stays. The parent's i_mutex is held.
void dentry_update_name_case(dentry* d, const qstr* name) {
    BUG_ON(!mutex_is_locked(&d->d_parent->d_inode->i_mutex));
    BUG_ON(name->len != d->d_name.len);
    spin_lock(&d->d_lock);
    write_seqcount_begin(&d->d_seq);
    memcpy(const_cast<unsigned char*>(d->d_name.name), name->name, name->len);
    write_seqcount_end(&d->d_seq);
    spin_unlock(&d->d_lock);
}

namespace {

// Swaps or copies names for a rename: target takes d's old name when the
// rename overwrites (exchange swaps both).
void swap_names(dentry* d, dentry* target) {
    if (dname_external(target)) {
        if (dname_external(d)) {
            const unsigned char* t = d->d_name.name;
            d->d_name.name = target->d_name.name;
            target->d_name.name = t;
        } else {
            memcpy(target->d_iname, d->d_name.name, d->d_name.len + 1);
            d->d_name.name = target->d_name.name;
            target->d_name.name = target->d_iname;
        }
    } else if (dname_external(d)) {
        memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
        target->d_name.name = d->d_name.name;
        d->d_name.name = d->d_iname;
    } else {
        unsigned char tmp[DNAME_INLINE_LEN];
        memcpy(tmp, d->d_iname, DNAME_INLINE_LEN);
        memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
        memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
    }
    u32 h = d->d_name.hash, l = d->d_name.len;
    d->d_name.hash = target->d_name.hash;
    d->d_name.len = target->d_name.len;
    target->d_name.hash = h;
    target->d_name.len = l;
}

// Moves d to target's place: name and parent. With exchange target takes
// d's old place; otherwise target is unhashed and left where it was.
// The caller holds rename_lock for writing.
void __d_move(dentry* d, dentry* target, bool exchange) {
    if (!d->d_inode) pr_warn("VFS: moving negative dcache entry\n");
    spin_lock(&dcache_lock);
    spin_lock(&d->d_lock);
    if (target != d) spin_lock(&target->d_lock);
    write_seqcount_begin(&d->d_seq);
    write_seqcount_begin(&target->d_seq);
    __d_drop(d);
    __d_drop(target);
    swap_names(d, target);
    dentry* old_parent = d->d_parent;
    if (IS_ROOT(d)) {
        d->d_parent = target->d_parent;
        target->d_parent = target;
        list_del_init(&target->d_child);
        list_move(&d->d_child, &d->d_parent->d_subdirs);
    } else {
        dentry* tp = target->d_parent;
        d->d_parent = tp;
        target->d_parent = old_parent;
        list_move(&d->d_child, &tp->d_subdirs);
        list_move(&target->d_child, &old_parent->d_subdirs);
    }
    __d_rehash(d, d_hash(d->d_parent, d->d_name.hash));
    if (exchange) __d_rehash(target, d_hash(target->d_parent, target->d_name.hash));
    d_update_parent_watched(d);
    if (exchange) d_update_parent_watched(target);
    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&d->d_seq);
    if (target != d) spin_unlock(&target->d_lock);
    spin_unlock(&d->d_lock);
    spin_unlock(&dcache_lock);
}

}  // namespace

void d_move(dentry* d, dentry* target) {
    write_seqlock(&rename_lock);
    __d_move(d, target, false);
    write_sequnlock(&rename_lock);
}

void d_exchange(dentry* d1, dentry* d2) {
    write_seqlock(&rename_lock);
    WARN_ON_AT(!d1->d_inode, "fs/dcache", 2651);
    WARN_ON_AT(!d2->d_inode, "fs/dcache", 2652);
    WARN_ON_AT(IS_ROOT(d1), "fs/dcache", 2653);
    WARN_ON_AT(IS_ROOT(d2), "fs/dcache", 2654);
    __d_move(d1, d2, true);
    write_sequnlock(&rename_lock);
}

// The two big hash tables come from boot memory, sized once for good,
// right after the options that size them are read.
void vfs_caches_init_early() {
    dentry_hashtable = alloc_cache_hashtable("Dentry cache", dhash_entries, 13, &d_hash_shift, &d_hash_mask, HASH_EARLY);
    inode_init_early();
}

void vfs_caches_init(unsigned long mempages) {
    // What boot has taken already is no one's to open files with: the
    // file table is sized from what is left, less half as much again.
    unsigned long used = mempages - global_page_state(NR_FREE_PAGES);
    unsigned long reserve = min(used * 3 / 2, mempages - 1);
    mempages -= reserve;
    names_cache_init();
    dcache_init();
    inode_init();
    files_init(mempages);
    mnt_init();
    bdev_cache_init();
    chrdev_init();
}

// NFS inodes and the attribute cache: finding the inode of a file handle,
// merging attributes from the server with out-of-order protection,
// attribute time-outs that grow while nothing changes, revalidating the
// inode and its page cache, and setting and reading attributes.
#include <asm/atomic.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/mount.h>
#include <ulvek/errno.h>
#include <ulvek/fscache.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/sched.h>
#include <ulvek/moduleparam.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "fscache.h"
#include "internal.h"

namespace nfs {

// Keeps the client's copy of file attributes in step with the server and decides how long it and
// the cached pages may be used. Replies arrive as nfs_fattr records stamped with a start time and
// a generation; under i_lock, would_apply chooses between merging a record and only comparing it.
// Doubts are kept as bits in validity, which the revalidation calls read later to fetch attributes
// again or to drop pages. One generation counter serves all inodes, so a record must be stamped
// before its request goes out.
bool enable_ino64 = true;

namespace {

atomic_t nfs_attr_generation_counter = ATOMIC_INIT(0);
kmem_cache* nfs_inode_cachep;

// Compares through the signed difference, so the order survives the wrap of the counter: 1 against
// 0xffffffff gives 2, which is newer. It holds while the two are less than half the range apart.
inline bool gen_newer(u32 a, u32 b) { return static_cast<s32>(a - b) > 0; }

// The server's size is unsigned and may not fit a signed offset. Values at or above the largest
// loff_t become one less than that maximum, so a size never turns negative.
loff_t size_to_loff_t(u64 size) { return size >= 0x7fffffffffffffffULL ? 0x7ffffffffffffffeLL : static_cast<loff_t>(size); }

// Seconds are read as signed 32 bits: 0xffffffff becomes -1, a moment before 1970. ts_eq and
// ts_later convert the same way, and they must, or an unchanged time would look changed.
timespec to_ts(const nfs_time& t) { return {static_cast<s32>(t.seconds), static_cast<long>(t.nseconds)}; }
bool ts_eq(const timespec& a, const nfs_time& b) {
    return a.tv_sec == static_cast<s32>(b.seconds) && a.tv_nsec == static_cast<long>(b.nseconds);
}
bool ts_later(const nfs_time& a, const timespec& b) {
    if (static_cast<s32>(a.seconds) != b.tv_sec) return static_cast<s32>(a.seconds) > b.tv_sec;
    return static_cast<long>(a.nseconds) > b.tv_nsec;
}

// Directories and other files have separate limits, set per mount. They bound attr_timeout, which
// starts at the minimum and doubles up to the maximum.
unsigned long min_timeout(inode* i) {
    nfs_server* s = NFS_SERVER(i);
    return S_ISDIR(i->i_mode) ? s->acdirmin : s->acregmin;
}
unsigned long max_timeout(inode* i) {
    nfs_server* s = NFS_SERVER(i);
    return S_ISDIR(i->i_mode) ? s->acdirmax : s->acregmax;
}

// The kinds of inode whose contents are kept in the page cache. For others STALE_DATA has no
// meaning and is left out.
bool data_inode(const inode* i) { return S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode); }

bool have_read_delegation(inode* i) {
    const nfs_rpc_ops* ops = NFS_PROTO(i);
    return ops->have_delegation && ops->have_delegation(i, FMODE_READ);
}

// Cached pages gone stale on the server are stale in the local cache too.
void invalidate_cached_copy(inode* i) {
    fscache_cookie* c = NFS_I(i)->cache_cookie;
    if (fscache_cookie_enabled(c)) __fscache_invalidate(c);
}

// Distrusts everything known about the inode. The caller holds i_lock. The time-out falls back to
// its minimum, and the cleared cookie verifier belongs to directory reading. STALE_DATA is set
// only when there are pages to drop.
void nfs_zap_caches_locked(inode* i) {
    nfs_inode* ni = NFS_I(i);
    nfs_inc_stats(NFS_SERVER(i), EV_ATTR_INVAL);
    ni->attr_timeout = min_timeout(i);
    ni->attr_timeout_start = jiffies;
    ni->cookie_verifier[0] = ni->cookie_verifier[1] = 0;
    if (data_inode(i) && i->i_mapping->nrpages) {
        ni->validity |= STALE_ATTRS | STALE_DATA | STALE_ACCESS | STALE_ACL | RECHECK_PAGECACHE;
        invalidate_cached_copy(i);
    } else
        ni->validity |= STALE_ATTRS | STALE_ACCESS | STALE_ACL | RECHECK_PAGECACHE;
}

struct fhget_key {
    nfs_fh* fh;
    nfs_fattr* fattr;
};

int nfs_find_actor(inode* i, void* opaque) {
    auto* k = static_cast<fhget_key*>(opaque);
    nfs_inode* ni = NFS_I(i);
    // The hash folds 64 bits into 32, so different files can meet in one bucket. File id, type and
    // the full handle must all agree.
    if (ni->file_id != k->fattr->file_id) return 0;
    if ((i->i_mode & S_IFMT) != (k->fattr->file_mode & S_IFMT)) return 0;
    if (!fh_equal(&ni->handle, k->fh)) return 0;
    // An inode already given up as stale does not match, so the lookup creates a fresh one instead
    // of returning the dead one.
    if (is_bad_inode(i) || NFS_STALE(i)) return 0;
    return 1;
}

int nfs_init_locked(inode* i, void* opaque) {
    auto* k = static_cast<fhget_key*>(opaque);
    nfs_inode* ni = NFS_I(i);
    // Runs while the new inode enters the hash. These fields are what nfs_find_actor compares, so
    // a second lookup of the same file finds this inode and waits for it instead of making
    // another.
    ni->file_id = k->fattr->file_id;
    ni->handle = *k->fh;
    return 0;
}

// Both halves count: 0x100000002 folds to 2 ^ 1 = 3. The result is a hash and not an identity.
u32 fold_fileid(u64 id) { return static_cast<u32>(id) ^ static_cast<u32>(id >> 32); }

// Merges fetched attributes into the inode (its spinlock held).
int nfs_update_inode(inode* i, nfs_fattr* f) {
    nfs_server* server = NFS_SERVER(i);
    nfs_inode* ni = NFS_I(i);
    const unsigned long now = jiffies;
    // The old bits are kept because the common ones are cleared below. For an attribute the server
    // normally supplies but left out of this reply, the doubt is put back from here.
    const u32 saved = ni->validity;
    u32 invalid = 0;
    // Another file id or type under the same handle means that this is no longer the same file.
    // Nothing is merged; the inode is marked stale and its caches are distrusted.
    if ((f->present & ATTR_HAS_FILEID) && ni->file_id != f->file_id) {
        pr_err("NFS: server %s error: fileid changed\nfsid %s: expected fileid 0x%Lx, got 0x%Lx\n",
               server->owner_client->hostname, i->i_sb->s_id, static_cast<unsigned long long>(ni->file_id),
               static_cast<unsigned long long>(f->file_id));
        goto out_err;
    }
    if ((f->present & ATTR_HAS_TYPE) && ((i->i_mode ^ f->file_mode) & S_IFMT)) {
        pr_debug("NFS: %s: inode %lu mode changed, %07o to %07o\n", "nfs_update_inode", i->i_ino, i->i_mode,
                 f->file_mode);
        goto out_err;
    }
    // A server that moved the file system under the same handles (a
    // re-export, a migration) gives the mount its new id, so that its
    // other directories do not all look like mount points.
    if (S_ISDIR(i->i_mode) && (f->present & ATTR_HAS_FSID) && !(i->i_flags & S_AUTOMOUNT) &&
        (f->fs_id.major_id != server->fsid.major || f->fs_id.minor_id != server->fsid.minor)) {
        server->fsid.major = f->fs_id.major_id;
        server->fsid.minor = f->fs_id.minor_id;
    }
    // Age is counted from the start of the request and not from the reply, since the values may
    // have been read at any moment between the two.
    ni->attr_read_time = f->fetch_start;
    ni->validity &= ~(STALE_ATTRS | STALE_ATIME | RECHECK_PAGECACHE | RECHECK_FORCED);
    // Weak cache consistency: our own change, seen before and after.
    if ((f->present & ATTR_HAS_PRE_CHANGE) && (f->present & ATTR_HAS_CHANGE)) {
        // If the value before the operation is the one cached, nobody else came in between. With 7
        // cached, 7 before and 8 after, the inode moves to 8 here, the comparison further down
        // finds no difference, and the pages of a file stay valid.
        if (i->i_version == f->pre_change_attribute) {
            i->i_version = f->change_attribute;
            // A directory's contents were changed by the operation itself, so its cached entries
            // are dropped even when the change was our own.
            if (S_ISDIR(i->i_mode)) nfs_set_cache_invalid(i, STALE_DATA);
            invalid |= STALE_ATTRS;
        }
    }
    if ((f->present & ATTR_HAS_PRE_CTIME) && (f->present & ATTR_HAS_CTIME) && ts_eq(i->i_ctime, f->pre_change_time)) {
        i->i_ctime = to_ts(f->change_time);
        invalid |= STALE_ATTRS;
    }
    if ((f->present & ATTR_HAS_PRE_MTIME) && (f->present & ATTR_HAS_MTIME) && ts_eq(i->i_mtime, f->pre_modify_time)) {
        i->i_mtime = to_ts(f->modify_time);
        if (S_ISDIR(i->i_mode)) nfs_set_cache_invalid(i, STALE_DATA);
        invalid |= STALE_ATTRS;
    }
    // Pending page requests may already have extended the file locally, so the size is taken over
    // only when there are none.
    if ((f->present & ATTR_HAS_PRE_SIZE) && (f->present & ATTR_HAS_SIZE) &&
        i_size_read(i) == size_to_loff_t(f->pre_byte_size) && ni->page_request_count == 0) {
        i_size_write(i, size_to_loff_t(f->byte_size));
        invalid |= STALE_ATTRS;
    }
    if (f->present & ATTR_HAS_CHANGE) {
        // Still different after the step above: somebody else changed the file, so its data,
        // access rights and ACL are all in doubt.
        if (i->i_version != f->change_attribute) {
            // The counter lets lookups notice that names checked against the old directory have to
            // be checked again.
            if (S_ISDIR(i->i_mode)) ni->dir_change_counter++;
            i->i_version = f->change_attribute;
            invalid |= STALE_ATTRS | STALE_DATA | STALE_ACCESS | STALE_ACL | RECHECK_PAGECACHE;
        }
    } else if (server->caps & CAP_CHANGE_ATTR) {
        // Without the change attribute from a server that normally sends it, nothing proves that
        // the file is unchanged, so all the old doubts return.
        ni->validity |= saved;
    }
    if (f->present & ATTR_HAS_MTIME)
        i->i_mtime = to_ts(f->modify_time);
    else if (server->caps & CAP_MTIME)
        ni->validity |= saved & (STALE_ATTRS | RECHECK_FORCED);
    if (f->present & ATTR_HAS_CTIME)
        i->i_ctime = to_ts(f->change_time);
    else if (server->caps & CAP_CTIME)
        ni->validity |= saved & (STALE_ATTRS | RECHECK_FORCED);
    if (f->present & ATTR_HAS_SIZE) {
        const loff_t new_size = size_to_loff_t(f->byte_size);
        const loff_t cur = i_size_read(i);
        // With writes pending the size may grow but not shrink. If 8192 bytes are cached and the
        // server, not yet having the last writes, says 4096, the local 8192 stays; otherwise the
        // unwritten tail would be cut off.
        if (new_size != cur && (ni->page_request_count == 0 || new_size > cur)) {
            i_size_write(i, new_size);
            invalid |= STALE_ATTRS | STALE_DATA;
            invalid &= ~RECHECK_PAGECACHE;
        }
    } else {
        ni->validity |= saved & (STALE_ATTRS | RECHECK_PAGECACHE | RECHECK_FORCED);
    }
    if (f->present & ATTR_HAS_ATIME)
        i->i_atime = to_ts(f->access_time);
    else if (server->caps & CAP_ATIME)
        ni->validity |= saved & (STALE_ATIME | RECHECK_FORCED);
    if (f->present & ATTR_HAS_MODE) {
        if ((i->i_mode & 07777) != (f->file_mode & 07777)) {
            // Only the permission bits are replaced. The type was checked above and must not
            // change during the life of an inode.
            i->i_mode = static_cast<u16>((i->i_mode & S_IFMT) | (f->file_mode & 07777));
            invalid |= STALE_ATTRS | STALE_ACCESS | STALE_ACL;
        }
    } else if (server->caps & CAP_MODE) {
        ni->validity |= saved & (STALE_ATTRS | STALE_ACCESS | STALE_ACL | RECHECK_FORCED);
    }
    if (f->present & ATTR_HAS_OWNER) {
        if (i->i_uid != f->owner_id) {
            i->i_uid = f->owner_id;
            invalid |= STALE_ATTRS | STALE_ACCESS | STALE_ACL;
        }
    } else if (server->caps & CAP_OWNER) {
        ni->validity |= saved & (STALE_ATTRS | STALE_ACCESS | STALE_ACL | RECHECK_FORCED);
    }
    if (f->present & ATTR_HAS_GROUP) {
        if (i->i_gid != f->group_id) {
            i->i_gid = f->group_id;
            invalid |= STALE_ATTRS | STALE_ACCESS | STALE_ACL;
        }
    } else if (server->caps & CAP_OWNER_GROUP) {
        ni->validity |= saved & (STALE_ATTRS | STALE_ACCESS | STALE_ACL | RECHECK_FORCED);
    }
    if (f->present & ATTR_HAS_LINKS) {
        if (i->i_nlink != f->link_count) {
            invalid |= STALE_ATTRS;
            // The link count of a directory changes with its subdirectories, so its cached entries
            // are out of date too.
            if (S_ISDIR(i->i_mode)) invalid |= STALE_DATA;
            set_nlink(i, f->link_count);
        }
    } else if (server->caps & CAP_NLINK) {
        ni->validity |= saved & (STALE_ATTRS | RECHECK_FORCED);
    }
    if (f->present & ATTR_HAS_V3_USED) {
        // Rounds up to blocks of 512 bytes: 1000 bytes used give (1000 + 511) / 512 = 2. Larger
        // counts are held at 32 bits.
        const u64 b = (f->v3_bytes_used + 511) / 512;
        i->i_blocks = b > 0xffffffffULL ? 0xffffffffULL : b;
    }
    if (f->present & ATTR_HAS_V2_BLOCKS) i->i_blocks = f->v2_blocks;
    if (invalid & STALE_ATTRS) {
        nfs_inc_stats(server, EV_ATTR_INVAL);
        // Something changed, so the file is checked often again. The new generation is a barrier:
        // replies to requests started before this moment now count as older.
        ni->attr_timeout = min_timeout(i);
        ni->attr_timeout_start = now;
        ni->attr_generation = nfs_inc_attr_generation_counter();
    } else {
        // Unchanged for a whole period, so the next one is twice as long, up to the maximum. With
        // limits of 3 and 60 seconds the periods run 3, 6, 12, 24, 48, 60. Several replies within
        // one period double it only once.
        if (!jiffies_within(now, ni->attr_timeout_start, ni->attr_timeout)) {
            ni->attr_timeout <<= 1;
            if (ni->attr_timeout > max_timeout(i)) ni->attr_timeout = max_timeout(i);
            ni->attr_timeout_start = now;
        }
        // Moves forward only. A record applied because of its ctime may carry an older generation,
        // and that must not lower the barrier.
        if (gen_newer(f->generation, ni->attr_generation)) ni->attr_generation = f->generation;
    }
    // The fresh values are now in the inode, so STALE_ATTRS has done its work as a sign of change
    // and must not cause another fetch.
    invalid &= ~STALE_ATTRS;
    if (!data_inode(i)) invalid &= ~STALE_DATA;
    // Under a read delegation nobody else changes the file: what changed
    // is ours, and the caches stay.
    if (have_read_delegation(i) && !(saved & RECHECK_FORCED)) return 0;
    nfs_set_cache_invalid(i, invalid);
    return 0;
out_err:
    // The bit makes later calls fail with -ESTALE and keeps nfs_find_actor from returning this
    // inode again.
    set_bit(NI_STALE, &ni->state_bits);
    nfs_zap_caches_locked(i);
    return -ESTALE;
}

// A record is merged if it was started after the last one applied, or if its ctime is later
// whatever the order of replies. The last test catches an inode left alone so long that the
// counter wrapped: its generation then seems to lie in the future and would block every update.
bool would_apply(inode* i, const nfs_fattr* f) {
    nfs_inode* ni = NFS_I(i);
    return gen_newer(f->generation, ni->attr_generation) ||
           ((f->present & ATTR_HAS_CTIME) && ts_later(f->change_time, i->i_ctime)) ||
           gen_newer(ni->attr_generation, static_cast<u32>(atomic_read(&nfs_attr_generation_counter)));
}

// Handles a record that may be out of date. It copies none of the attributes, since they could be
// older than the cached ones; a difference only sets bits, and the next use asks the server for
// the truth.
int nfs_check_inode_attributes(inode* i, nfs_fattr* f) {
    nfs_inode* ni = NFS_I(i);
    u32 invalid = 0;
    if ((f->present & ATTR_HAS_FILEID) && ni->file_id != f->file_id) return -EIO;
    if ((f->present & ATTR_HAS_TYPE) && ((i->i_mode ^ f->file_mode) & S_IFMT)) return -EIO;
    if ((f->present & ATTR_HAS_CHANGE) && i->i_version != f->change_attribute)
        invalid |= STALE_ATTRS | RECHECK_PAGECACHE;
    if ((f->present & ATTR_HAS_MTIME) && !ts_eq(i->i_mtime, f->modify_time)) invalid |= STALE_ATTRS;
    // A size that differs while writes are pending is expected and proves nothing.
    if ((f->present & ATTR_HAS_SIZE) && ni->page_request_count == 0 &&
        size_to_loff_t(f->byte_size) != i_size_read(i))
        invalid |= STALE_ATTRS | RECHECK_PAGECACHE;
    if ((f->present & ATTR_HAS_MODE) && ((i->i_mode ^ f->file_mode) & 07777))
        invalid |= STALE_ATTRS | STALE_ACCESS | STALE_ACL;
    if ((f->present & ATTR_HAS_OWNER) && i->i_uid != f->owner_id) invalid |= STALE_ATTRS | STALE_ACCESS | STALE_ACL;
    if ((f->present & ATTR_HAS_GROUP) && i->i_gid != f->group_id) invalid |= STALE_ATTRS | STALE_ACCESS | STALE_ACL;
    if ((f->present & ATTR_HAS_LINKS) && i->i_nlink != f->link_count) invalid |= STALE_ATTRS;
    if ((f->present & ATTR_HAS_ATIME) && !ts_eq(i->i_atime, f->access_time)) invalid |= STALE_ATIME;
    if (invalid) nfs_set_cache_invalid(i, invalid);
    ni->attr_read_time = f->fetch_start;
    return 0;
}

int nfs_refresh_inode_locked(inode* i, nfs_fattr* f) {
    if (would_apply(i, f)) return nfs_update_inode(i, f);
    return nfs_check_inode_attributes(i, f);
}

// Runs after the RCU grace period, when no lockless path walk can still be looking at the inode.
void nfs_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(nfs_inode_cachep, NFS_I(i));
}

// The slab runs this when an object is created, not at each allocation. The lists must therefore
// be empty and the locks free when an inode is returned, because the next user takes them as they
// are.
void init_once(void* p) {
    auto* ni = static_cast<nfs_inode*>(p);
    inode_init_once(&ni->base_inode);
    INIT_LIST_HEAD(&ni->access_entries);
    INIT_LIST_HEAD(&ni->access_inode_link);
    INIT_LIST_HEAD(&ni->commit_queue.waiting);
    INIT_LIST_HEAD(&ni->open_states);
    INIT_LIST_HEAD(&ni->open_contexts);
    INIT_LIST_HEAD(&ni->deferred_unlinks);
    init_waitqueue_head(&ni->unlink_wait);
    spin_lock_init(&ni->states_lock);
    mutex_init(&ni->inval_mutex);
}

}  // namespace

void nfs_fattr_init(nfs_fattr* f) {
    f->present = 0;
    // Time and generation are taken before the request is sent. If A gets generation 5 and B gets
    // 6, and B is answered and applied first, the late A is older than the inode and is, unless
    // its ctime is later, only compared.
    f->fetch_start = jiffies;
    f->generation = nfs_inc_attr_generation_counter();
}

// Stamps a record as the newest, for results that must win over requests already under way.
void nfs_fattr_set_barrier(nfs_fattr* f) { f->generation = nfs_inc_attr_generation_counter(); }

nfs_fattr* nfs_alloc_fattr() {
    // GFP_NOFS keeps the allocation from entering file system code to free memory, which could
    // come back to NFS while it is in the middle of an operation.
    auto* f = static_cast<nfs_fattr*>(kmalloc(sizeof(nfs_fattr), GFP_NOFS));
    if (f) nfs_fattr_init(f);
    return f;
}
void nfs_free_fattr(nfs_fattr* f) { kfree(f); }

nfs_fh* nfs_alloc_fhandle() {
    auto* fh = static_cast<nfs_fh*>(kmalloc(sizeof(nfs_fh), GFP_NOFS));
    if (fh) fh->length = 0;
    return fh;
}

u32 nfs_inc_attr_generation_counter() { return static_cast<u32>(atomic_inc_return(&nfs_attr_generation_counter)); }

void nfs_set_cache_invalid(inode* i, u32 flags) {
    // Without cached pages there is nothing in memory to drop, and the bit would only cause a
    // needless invalidation later. The callers hold i_lock.
    if (!i->i_mapping->nrpages) flags &= ~STALE_DATA;
    NFS_I(i)->validity |= flags;
    if (flags & STALE_DATA) invalidate_cached_copy(i);
}

void nfs_zap_caches(inode* i) {
    spin_lock(&i->i_lock);
    nfs_zap_caches_locked(i);
    spin_unlock(&i->i_lock);
}

void nfs_zap_mapping(inode* i, address_space* mapping) {
    if (mapping->nrpages) {
        spin_lock(&i->i_lock);
        nfs_set_cache_invalid(i, STALE_DATA);
        spin_unlock(&i->i_lock);
    }
}

// Writes back and commits every cached page of the file, after taking it
// out of user mappings so that a store meanwhile faults and waits.
int nfs_sync_mapping(address_space* mapping) {
    if (!mapping->nrpages) return 0;
    unmap_mapping_range(mapping, 0, 0, 0);
    return nfs_wb_all(mapping->host);
}

void nfs_zap_acl_cache(inode* i) {
    // The operation is optional and runs outside the spinlock; the bit is cleared only after the
    // old ACL is gone.
    if (const auto clear = NFS_PROTO(i)->clear_acl_cache) clear(i);
    spin_lock(&i->i_lock);
    NFS_I(i)->validity &= ~STALE_ACL;
    spin_unlock(&i->i_lock);
}

void nfs_invalidate_atime(inode* i) {
    spin_lock(&i->i_lock);
    NFS_I(i)->validity |= STALE_ATIME;
    spin_unlock(&i->i_lock);
}

void nfs_force_lookup_revalidate(inode* dir) { NFS_I(dir)->dir_change_counter++; }

void nfs_drop_nlink(inode* i) {
    spin_lock(&i->i_lock);
    // Only the step from the last link to none is made locally, which lets nfs_drop_inode free the
    // inode. Other counts are left for the server to report, hence STALE_ATTRS.
    if (i->i_nlink == 1) clear_nlink(i);
    NFS_I(i)->validity |= STALE_ATTRS;
    spin_unlock(&i->i_lock);
}

// Programs that cannot take 64-bit inode numbers get the folded one, which two files may share.
// The setting is read at each call.
u64 nfs_compat_user_ino64(u64 fileid) { return enable_ino64 ? fileid : fold_fileid(fileid); }

inode* nfs_fhget(super_block* sb, nfs_fh* fh, nfs_fattr* f) {
    nfs_server* server = NFS_SB(sb);
    // A file system id other than the mount's means that the handle belongs to another file
    // system, so a directory here is treated as a mount point.
    if ((f->present & ATTR_HAS_FSID) &&
        (f->fs_id.major_id != server->fsid.major || f->fs_id.minor_id != server->fsid.minor))
        f->present |= ATTR_IS_MOUNTPOINT;
    // Without file id and type the inode can neither be found nor set up.
    if (!(f->present & ATTR_HAS_FILEID) || !(f->present & ATTR_HAS_TYPE))
        return static_cast<inode*>(ERR_PTR(-ENOENT));
    fhget_key key = {fh, f};
    const u32 hash = fold_fileid(f->file_id);
    inode* i = iget5_locked(sb, hash, nfs_find_actor, nfs_init_locked, &key);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    // Already known: the reply is treated like any other. The result is ignored because the inode
    // is returned either way, and a failure leaves its marks on it.
    if (!(i->i_state & I_NEW)) {
        ignore_result(nfs_refresh_inode(i, f));
        return i;
    }
    nfs_inode* ni = NFS_I(i);
    const nfs_rpc_ops* ops = server->owner_client->rpc_ops;
    i->i_ino = hash;
    // Access and change times are the server's business, so the local kernel must not update them.
    i->i_flags |= S_NOATIME | S_NOCMTIME;
    i->i_mode = f->file_mode;
    if (!(f->present & ATTR_HAS_MODE) && (server->caps & CAP_MODE)) ni->validity |= STALE_ATTRS;
    i->i_op = ops->file_inode_ops;
    if (S_ISREG(i->i_mode)) {
        i->i_fop = ops->file_ops;
        i->i_data.a_ops = &nfs_file_aops;
    } else if (S_ISDIR(i->i_mode)) {
        i->i_op = ops->dir_inode_ops;
        i->i_fop = &nfs_dir_operations;
        i->i_data.a_ops = &nfs_dir_aops;
        // Another file system of the server starts here: crossing mounts it.
        if ((f->present & ATTR_IS_MOUNTPOINT) && ops->submount) {
            // An empty handle means that the server only referred to a place elsewhere; otherwise
            // the handle itself can be mounted.
            i->i_op = fh->length ? &nfs_mountpoint_inode_operations : &nfs_referral_inode_operations;
            i->i_flags |= S_AUTOMOUNT;
        }
    } else if (S_ISLNK(i->i_mode)) {
        i->i_op = &nfs_symlink_inode_operations;
    } else {
        init_special_inode(i, i->i_mode, f->raw_device);
    }
    // The object may have been used before, so each attribute gets a defined value first. Those
    // the server left out although it supports them set STALE_ATTRS, and the first use then
    // fetches them.
    i->i_atime = i->i_mtime = i->i_ctime = {0, 0};
    i->i_version = 0;
    i->i_size = 0;
    i->i_blocks = 0;
    clear_nlink(i);
    i->i_uid = UNMAPPED_ID;
    i->i_gid = UNMAPPED_ID;
    ni->cookie_verifier[0] = ni->cookie_verifier[1] = 0;
    ni->attr_read_time = f->fetch_start;
    ni->attr_generation = f->generation;
    const u32 caps = server->caps;
    if (f->present & ATTR_HAS_ATIME)
        i->i_atime = to_ts(f->access_time);
    else if (caps & CAP_ATIME)
        ni->validity |= STALE_ATTRS;
    if (f->present & ATTR_HAS_MTIME)
        i->i_mtime = to_ts(f->modify_time);
    else if (caps & CAP_MTIME)
        ni->validity |= STALE_ATTRS;
    if (f->present & ATTR_HAS_CTIME)
        i->i_ctime = to_ts(f->change_time);
    else if (caps & CAP_CTIME)
        ni->validity |= STALE_ATTRS;
    if (f->present & ATTR_HAS_CHANGE)
        i->i_version = f->change_attribute;
    else if (caps & CAP_CHANGE_ATTR)
        ni->validity |= STALE_ATTRS;
    if (f->present & ATTR_HAS_SIZE)
        i->i_size = size_to_loff_t(f->byte_size);
    else
        ni->validity |= STALE_ATTRS | RECHECK_PAGECACHE;
    if (f->present & ATTR_HAS_LINKS)
        set_nlink(i, f->link_count);
    else if (caps & CAP_NLINK)
        ni->validity |= STALE_ATTRS;
    if (f->present & ATTR_HAS_OWNER)
        i->i_uid = f->owner_id;
    else if (caps & CAP_OWNER)
        ni->validity |= STALE_ATTRS;
    if (f->present & ATTR_HAS_GROUP)
        i->i_gid = f->group_id;
    else if (caps & CAP_OWNER_GROUP)
        ni->validity |= STALE_ATTRS;
    if (f->present & ATTR_HAS_V3_USED) {
        const u64 b = (f->v3_bytes_used + 511) / 512;
        i->i_blocks = b > 0xffffffffULL ? 0xffffffffULL : b;
    }
    if (f->present & ATTR_HAS_V2_BLOCKS) i->i_blocks = f->v2_blocks;
    ni->attr_timeout = min_timeout(i);
    ni->attr_timeout_start = jiffies;
    // Has to follow the mode and the size, which the cache looks at, and to precede the unlock,
    // after which other threads may use the inode.
    nfs_fscache_init_inode(i);
    unlock_new_inode(i);
    return i;
}

int nfs_refresh_inode(inode* i, nfs_fattr* f) {
    if (!(f->present & ATTR_BASIC_SET)) return 0;
    spin_lock(&i->i_lock);
    const int st = nfs_refresh_inode_locked(i, f);
    spin_unlock(&i->i_lock);
    return st;
}

static int post_op_update_locked(inode* i, nfs_fattr* f) {
    // Doubts are set first and the reply is merged afterwards. Applied attributes clear
    // STALE_ATTRS and RECHECK_PAGECACHE again; a reply without attributes leaves them set, so the
    // next use asks. A directory keeps STALE_DATA in both cases, if it has pages.
    u32 inval = STALE_ATTRS | RECHECK_PAGECACHE;
    if (S_ISDIR(i->i_mode)) inval |= STALE_DATA;
    nfs_set_cache_invalid(i, inval);
    if (!(f->present & ATTR_BASIC_SET)) return 0;
    return nfs_refresh_inode_locked(i, f);
}

int nfs_post_op_update_inode(inode* i, nfs_fattr* f) {
    spin_lock(&i->i_lock);
    // Stamped anew under the lock, so the result of our own operation is newer than what is
    // applied already and gets merged.
    f->generation = nfs_inc_attr_generation_counter();
    const int st = post_op_update_locked(i, f);
    spin_unlock(&i->i_lock);
    return st;
}

// The record keeps the generation it was given: one older than
// attributes applied since it was set up is only compared.
int nfs_post_op_update_inode_force_wcc_locked(inode* i, nfs_fattr* f) {
    if ((f->present & ATTR_BASIC_SET) && would_apply(i, f)) {
        // Fills in the missing values from before the operation with those cached now, so that
        // nfs_update_inode takes the whole difference for our own. With change 7 cached and 8 in
        // the reply, 7 becomes the earlier value and the pages of a written file survive.
        if ((f->present & ATTR_HAS_CHANGE) && !(f->present & ATTR_HAS_PRE_CHANGE)) {
            f->pre_change_attribute = i->i_version;
            f->present |= ATTR_HAS_PRE_CHANGE;
        }
        if ((f->present & ATTR_HAS_CTIME) && !(f->present & ATTR_HAS_PRE_CTIME)) {
            f->pre_change_time = {static_cast<u32>(i->i_ctime.tv_sec), static_cast<u32>(i->i_ctime.tv_nsec)};
            f->present |= ATTR_HAS_PRE_CTIME;
        }
        if ((f->present & ATTR_HAS_MTIME) && !(f->present & ATTR_HAS_PRE_MTIME)) {
            f->pre_modify_time = {static_cast<u32>(i->i_mtime.tv_sec), static_cast<u32>(i->i_mtime.tv_nsec)};
            f->present |= ATTR_HAS_PRE_MTIME;
        }
        if ((f->present & ATTR_HAS_SIZE) && !(f->present & ATTR_HAS_PRE_SIZE)) {
            f->pre_byte_size = static_cast<u64>(i_size_read(i));
            f->present |= ATTR_HAS_PRE_SIZE;
        }
    } else {
        // An old record must not pass for our own change, so its earlier values are dropped and it
        // is just compared.
        f->present &= ~(ATTR_HAS_PRE_CHANGE | ATTR_HAS_PRE_CTIME | ATTR_HAS_PRE_MTIME | ATTR_HAS_PRE_SIZE);
    }
    return post_op_update_locked(i, f);
}

int nfs_post_op_update_inode_force_wcc(inode* i, nfs_fattr* f) {
    spin_lock(&i->i_lock);
    f->generation = nfs_inc_attr_generation_counter();
    const int st = nfs_post_op_update_inode_force_wcc_locked(i, f);
    spin_unlock(&i->i_lock);
    return st;
}

bool nfs_attribute_timeout(inode* i) {
    nfs_inode* ni = NFS_I(i);
    return !jiffies_within(jiffies, ni->attr_read_time, ni->attr_timeout);
}

bool nfs_attribute_cache_expired(inode* i) {
    // While the server has promised to report changes by others, age alone does not make
    // attributes doubtful. RECHECK_FORCED overrides that promise.
    if (have_read_delegation(i) && !(read_once(NFS_I(i)->validity) & RECHECK_FORCED)) return false;
    return nfs_attribute_timeout(i);
}

int __nfs_revalidate_inode(nfs_server* server, inode* i) {
    if (is_bad_inode(i) || NFS_STALE(i)) return -ESTALE;
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    nfs_inc_stats(server, EV_VFSACCESS_INODE);
    int st = NFS_PROTO(i)->getattr(server, NFS_FH(i), f);
    if (st == -ESTALE) {
        nfs_zap_caches(i);
        // A directory is not marked dead for good: its caches are distrusted but a later attempt
        // may still reach the server.
        if (!S_ISDIR(i->i_mode)) set_bit(NI_STALE, &NFS_I(i)->state_bits);
    } else if (st == 0) {
        st = nfs_refresh_inode(i, f);
        // The ACL is dropped here because the merge runs under a spinlock, where the protocol's
        // clearing operation is not called.
        if (st == 0 && (read_once(NFS_I(i)->validity) & STALE_ACL)) nfs_zap_acl_cache(i);
    }
    nfs_free_fattr(f);
    return st;
}

int nfs_revalidate_inode(nfs_server* server, inode* i) {
    // The quick path without a request: no known doubt and not too old. An inode marked stale
    // still gives an error here.
    if (!(NFS_I(i)->validity & (STALE_ATTRS | STALE_LABEL)) && !nfs_attribute_cache_expired(i))
        return NFS_STALE(i) ? -ESTALE : 0;
    return __nfs_revalidate_inode(server, i);
}

namespace {

bool mapped_by(address_space* mapping, const mm_struct* mm) {
    bool found = false;
    // The lock keeps areas from being added or removed during the walk. The range 0 to ~0UL covers
    // the whole file, so one area anywhere is enough.
    down_read(&mapping->i_mmap_rwsem);
    vm_area_struct* area;
    vma_interval_tree_foreach(area, &mapping->i_mmap, 0, ~0UL) {
        if (area->owner_space == mm) {
            found = true;
            break;
        }
    }
    up_read(&mapping->i_mmap_rwsem);
    return found;
}

// A caller holding its own map lock (held, an mmap revalidating the
// file) leaves the cache alone while an area of its own maps the file,
// and does not wait for another caller's invalidation: the data stays
// marked stale for the next read or mapping.
int revalidate_mapping(inode* i, address_space* mapping, const mm_struct* held) {
    nfs_inode* ni = NFS_I(i);
    if ((ni->validity & RECHECK_PAGECACHE) || nfs_attribute_cache_expired(i) || NFS_STALE(i)) {
        const int st = __nfs_revalidate_inode(NFS_SERVER(i), i);
        if (st < 0) return st;
    }
    if (!(read_once(ni->validity) & STALE_DATA)) return 0;
    // Only one invalidation of a file runs at a time. A caller that holds its map lock must not
    // sleep here, as the holder of the mutex may itself be waiting for something that needs that
    // lock.
    if (!held)
        mutex_lock(&ni->inval_mutex);
    else if (!mutex_trylock(&ni->inval_mutex))
        return 0;
    spin_lock(&i->i_lock);
    // Checked again, since the thread that held the mutex before may have done the work already.
    if (!(ni->validity & STALE_DATA)) {
        spin_unlock(&i->i_lock);
        mutex_unlock(&ni->inval_mutex);
        return 0;
    }
    spin_unlock(&i->i_lock);
    if (held && mapping->nrpages && mapped_by(mapping, held)) {
        mutex_unlock(&ni->inval_mutex);
        return 0;
    }
    spin_lock(&i->i_lock);
    // Cleared before the pages are dropped and not after: a change reported meanwhile sets the bit
    // again and is handled by the next call. Clearing it at the end would lose that report.
    ni->validity &= ~STALE_DATA;
    spin_unlock(&i->i_lock);
    int st = 0;
    if (mapping->nrpages) {
        // invalidate_inode_pages2 refuses dirty pages, so local writes go to the server first. A
        // failed write-back skips the drop, which keeps the unwritten data.
        if (S_ISREG(i->i_mode)) st = nfs_sync_mapping(mapping);
        if (st >= 0) st = invalidate_inode_pages2(mapping);
    }
    if (S_ISDIR(i->i_mode)) {
        spin_lock(&i->i_lock);
        // The verifier goes with the directory pages it belonged to, so the next reading of the
        // directory starts afresh.
        ni->cookie_verifier[0] = ni->cookie_verifier[1] = 0;
        spin_unlock(&i->i_lock);
    }
    nfs_inc_stats(NFS_SERVER(i), EV_DATA_INVAL);
    // Reads after this come from the server, not from a copy being dropped.
    if (ni->cache_cookie) __fscache_wait_on_invalidate(ni->cache_cookie);
    mutex_unlock(&ni->inval_mutex);
    return st < 0 ? st : 0;
}

}  // namespace

int nfs_revalidate_mapping(inode* i, address_space* mapping) { return revalidate_mapping(i, mapping, nullptr); }

int nfs_revalidate_mapping_map_locked(inode* i, address_space* mapping) {
    // Passing the caller's own address space selects the careful way: no waiting for the mutex,
    // and no dropping of pages that it has mapped itself.
    return revalidate_mapping(i, mapping, current->mm);
}

void nfs_setattr_update_inode(inode* i, iattr* attr, nfs_fattr* f) {
    // A barrier: attributes asked for before this change and answered
    // after it are older than what it set.
    f->generation = nfs_inc_attr_generation_counter();
    spin_lock(&i->i_lock);
    NFS_I(i)->attr_generation = f->generation;
    // Takes over what was asked for without waiting for a reply to show it. Cached access answers
    // and ACLs depend on mode and owner, so they are in doubt.
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) {
        if (attr->ia_valid & ATTR_MODE) i->i_mode = static_cast<u16>((i->i_mode & S_IFMT) | (attr->ia_mode & 07777));
        if (attr->ia_valid & ATTR_UID) i->i_uid = attr->ia_uid;
        if (attr->ia_valid & ATTR_GID) i->i_gid = attr->ia_gid;
        nfs_set_cache_invalid(i, STALE_ACCESS | STALE_ACL);
    }
    if (attr->ia_valid & ATTR_SIZE) {
        nfs_inc_stats(NFS_SERVER(i), EV_SETATTR_TRUNC);
        // A size the local limits refuse keeps the cached size and pages.
        if (inode_newsize_ok(i, attr->ia_size) == 0) {
            i_size_write(i, attr->ia_size);
            // An empty file has no old data left, so a pending invalidation would be wasted.
            if (attr->ia_size == 0) NFS_I(i)->validity &= ~STALE_DATA;
            nfs_set_cache_invalid(i, STALE_ATTRS);
            // truncate_pagecache may sleep, so the spinlock is released around it. The new size is
            // already visible, which keeps readers from bringing back pages beyond the end.
            spin_unlock(&i->i_lock);
            truncate_pagecache(i, attr->ia_size);
            spin_lock(&i->i_lock);
        }
    }
    // Calls the merge directly. The inode already carries this record's generation, so the
    // generation test in would_apply would not see it as newer.
    if (f->present) nfs_update_inode(i, f);
    spin_unlock(&i->i_lock);
}

int nfs_return_delegation(inode* i) {
    if (S_ISREG(i->i_mode)) ignore_result(nfs_wb_all(i));
    return 0;
}

int nfs_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_SETATTR);
    // Clearing the set-id bits arrives as a mode change computed from the cached mode. That could
    // be out of date, so it is not sent.
    if (attr->ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) attr->ia_valid &= ~ATTR_MODE;
    if (attr->ia_valid & ATTR_SIZE) {
        // An unchanged size is not sent. This compares with the cached size, which includes local
        // writes not yet on the server.
        if (!S_ISREG(i->i_mode) || attr->ia_size == i_size_read(i))
            attr->ia_valid &= ~ATTR_SIZE;
        else if (IS_SWAPFILE(i) && attr->ia_size < i_size_read(i))
            return -ETXTBSY;  // the swap area's blocks must stay
    }
    attr->ia_valid &= ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_SIZE | ATTR_ATIME | ATTR_ATIME_SET | ATTR_MTIME |
                      ATTR_MTIME_SET | ATTR_FILE | ATTR_OPEN;
    // ATTR_FILE and ATTR_OPEN only describe the call; with nothing else left there is no change to
    // request.
    if ((attr->ia_valid & ~(ATTR_FILE | ATTR_OPEN)) == 0) return 0;
    // Dirty pages go out first so that the server's size and times are
    // the ones the change applies to.
    if (S_ISREG(i->i_mode)) {
        inode_dio_wait(i);
        ignore_result(nfs_wb_all(i));
    }
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    // Who may do what to the file is the server's alone to change.
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) ignore_result(NFS_PROTO(i)->return_delegation(i));
    const int err = NFS_PROTO(i)->setattr(d, f, attr);
    nfs_free_fattr(f);
    // A server's "not supported" is the kernel's own code until here;
    // user space knows only the standard one.
    return err == -ENOTSUPP ? -EOPNOTSUPP : err;
}

int nfs_getattr(vfsmount* mnt, dentry* d, stat_info* st) {
    inode* i = d->d_inode;
    nfs_server* s = NFS_SERVER(i);
    int err = 0;
    // The server's times are those after our writes, direct ones too.
    if (S_ISREG(i->i_mode)) {
        inode_dio_wait(i);
        err = filemap_write_and_wait(i->i_mapping);
    }
    if (err) return err;
    // Read once, so that both decisions below rest on the same value although other threads may
    // change the bits.
    const u32 validity = read_once(NFS_I(i)->validity);
    // A doubtful access time is worth a request only if the mount reports access times, and for
    // directories only if it does so for them.
    const bool need_atime = (validity & STALE_ATIME) && mnt && !(mnt->mnt_flags & MNT_NOATIME) &&
                            !(S_ISDIR(i->i_mode) && (mnt->mnt_flags & MNT_NODIRATIME));
    const bool stale = (validity & (STALE_ATTRS | STALE_LABEL)) || nfs_attribute_cache_expired(i);
    if (need_atime || stale) {
        // Only attributes gone stale say the listing should bring them
        // along: an access time alone does not cost the directory's cache.
        if (stale && (s->caps & CAP_READDIRPLUS) && !IS_ROOT(d)) {
            // Takes a reference on the parent, because a rename could otherwise replace and free
            // it during the call.
            dentry* parent = dget_parent(d);
            nfs_force_use_readdirplus(parent->d_inode);
            dput(parent);
        }
        err = __nfs_revalidate_inode(s, i);
        if (err) return err;
    }
    generic_fillattr(i, st);
    // generic_fillattr filled in i_ino, which is only the folded hash. Programs get the server's
    // file id instead.
    st->ino = nfs_compat_user_ino64(NFS_I(i)->file_id);
    return 0;
}

inode* nfs_alloc_inode(super_block*) {
    auto* ni = static_cast<nfs_inode*>(kmem_cache_alloc(nfs_inode_cachep, GFP_KERNEL));
    if (!ni) return nullptr;
    // Lists, locks and the wait queue come from init_once. What changes during use has to be set
    // here, as a recycled object still holds the values of its former file.
    ni->state_bits = 0;
    ni->cache_cookie = nullptr;
    ni->acl_cache = nullptr;
    // A reused object keeps what its last user (or the allocator) left here.
    ni->layout = nullptr;
    ni->validity = 0;
    ni->page_request_count = 0;
    ni->commit_queue.waiting_count = 0;
    atomic_set(&ni->commit_queue.rpcs_in_flight, 0);
    ni->open_writers = 0;
    ni->open_files = 0;
    ni->dir_change_counter = 0;
    ni->layout = nullptr;
    ni->read_io = ni->write_io = 0;
    atomic_set(&ni->unlink_gate, 1);
    return &ni->base_inode;
}

void nfs_destroy_inode(inode* i) { call_rcu(&i->i_rcu, nfs_i_callback); }

// A non-zero result frees the inode at its last use instead of keeping it cached: it is stale, has
// no links left, or can no longer be found through the hash.
int nfs_drop_inode(inode* i) { return NFS_STALE(i) || i->i_nlink == 0 || hlist_unhashed(&i->i_hash); }

// An inode's last rites: nothing may still refer to it.
void nfs_clear_inode(inode* i) {
    nfs_inode* ni = NFS_I(i);
    WARN_ON_ONCE(ni->page_request_count);
    WARN_ON_ONCE(!list_empty(&ni->open_contexts));
    // Gives back the cache cookie, which refers to this inode as its data and must not outlive it.
    nfs_fscache_clear_inode(i);
    nfs_access_zap_cache(i);
}

void nfs_evict_inode(inode* i) {
    // The order matters: pages go first, then commits still recorded for them, and only then is
    // the inode marked as cleared and its cookie and access entries released.
    truncate_inode_pages_final(&i->i_data);
    nfs_drop_commits(i);
    clear_inode(i);
    nfs_clear_inode(i);
}

int nfs_init_inodecache() {
    nfs_inode_cachep = kmem_cache_create("nfs_inode_cache", sizeof(nfs_inode), 0,
                                         SLAB_RECLAIM_ACCOUNT, init_once);
    return nfs_inode_cachep ? 0 : -ENOMEM;
}

}  // namespace nfs

// Mode 0644 lets root change the value while the system runs, so a file's reported inode number
// can change between two calls.
module_param_prefixed(nfs, enable_ino64, nfs::enable_ino64, bool, 0644);

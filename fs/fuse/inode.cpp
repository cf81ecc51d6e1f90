// Connections and mounts: the "fuse" and "fuseblk" types, the INIT
// handshake, inodes by node id and their attributes, statistics, options,
// file handles and start-up.
#include <asm/barrier.h>
#include <ulvek/cred.h>
#include <ulvek/blkdev.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/exportfs.h>
#include <ulvek/file.h>
#include <ulvek/init.h>
#include <ulvek/module.h>
#include <ulvek/jiffies.h>
#include <ulvek/kobject.h>
#include <ulvek/log2.h>
#include <ulvek/kstrtox.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../internal.h"
#include "fuse_i.h"

namespace fuse {

// Builds a connection at mount, negotiates its features with the daemon, maps node ids to inodes
// and takes everything down at unmount. fuse_fill_super ties a super block to the device file
// named by the fd option and sends INIT in the background; process_init_reply later records the
// limits and features and lets waiting callers go on. Attributes from the daemon enter through
// fuse_iget or fuse_change_attributes, which use version stamps under conn_lock to drop stale
// replies. Unmounting sends DESTROY where one was reserved, aborts the connection, unlists it
// under fuse_mutex and drops the mount's reference.
mutex fuse_mutex = MUTEX_INIT(fuse_mutex);
// Changed only with fuse_mutex held, together with the matching control entries, so the two stay
// in step.
list_link fuse_conn_list = LIST_HEAD_INIT(fuse_conn_list);
// Caps for daemons without CAP_SYS_ADMIN. A value of 0 lasts only until fuse_sanitize_global_limit
// puts the computed default in its place.
unsigned max_user_bgreq, max_user_congthresh;

// Zero asks for the default. With 512 MiB of memory that is 536870912 >> 13 = 65536, and 65536 /
// 288 = 227 requests.
void fuse_sanitize_global_limit(unsigned* limit) {
    // (RAM in bytes, in 32 bits) / 8192 / 288: the requests a user may
    // keep outstanding without pinning too much of the box's memory.
    if (*limit == 0) *limit = (static_cast<u32>(totalram_pages << PAGE_SHIFT) >> 13) / 288;
    // The INIT reply carries both limits as u16, so nothing above 65535 would be of use; 70000
    // becomes 65535.
    if (*limit >= 1u << 16) *limit = (1u << 16) - 1;
}

}  // namespace fuse

namespace {
// The limits are sanitised on every write, so that 0 reads as the default.
int set_global_limit(const char* val, const kernel_param* kp) {
    auto* limit = static_cast<unsigned*>(kp->arg);
    // Base 0 lets the prefix choose the base, so 0x40 and 64 are the same. A malformed string
    // returns the error and skips the sanitising.
    int err = kstrtouint(val, 0, limit);
    if (err) return err;
    fuse::fuse_sanitize_global_limit(limit);
    return 0;
}
int get_global_limit(char* buffer, const kernel_param* kp) {
    return scnprintf(buffer, PAGE_SIZE, "%u", *static_cast<unsigned*>(kp->arg));  // one page, as the caller gives
}
}  // namespace
constexpr param_ops param_ops_fuse_limit = {0, set_global_limit, get_global_limit, nullptr};
// Mode 0644 lets root change the limits while connections exist. A new value is looked at when the
// next INIT reply is handled; connections already set up keep theirs.
module_param_prefixed(fuse, max_user_bgreq, fuse::max_user_bgreq, fuse_limit, 0644);
module_param_prefixed(fuse, max_user_congthresh, fuse::max_user_congthresh, fuse_limit, 0644);

namespace fuse {

namespace {

kmem_cache* inode_cache;
kobject* fuse_kobj;
kobject* connections_kobj;

void conn_free_rcu(rcu_callback* head) { kfree(container_of(head, fuse_conn, free_rcu)); }
// The memory is released only after a grace period, so an RCU reader that still holds a pointer to
// the connection can finish with it.
void conn_release(fuse_conn* fc) { call_rcu(&fc->free_rcu, conn_free_rcu); }

}  // namespace

// Leaves the connection with one reference, owned by the caller, and not yet connected. on_release
// is still null here, so the caller must set it before the last fuse_conn_put can happen.
void fuse_conn_init(fuse_conn* fc) {
    memset(fc, 0, sizeof(*fc));
    spin_lock_init(&fc->conn_lock);
    init_rwsem(&fc->killsb);
    atomic_set(&fc->refcount, 1);
    init_waitqueue_head(&fc->waitq);
    init_waitqueue_head(&fc->blocked_waitq);
    init_waitqueue_head(&fc->reserved_req_waitq);
    INIT_LIST_HEAD(&fc->pending_queue);
    INIT_LIST_HEAD(&fc->sent_queue);
    INIT_LIST_HEAD(&fc->copying_list);
    INIT_LIST_HEAD(&fc->interrupt_queue);
    INIT_LIST_HEAD(&fc->background_queue);
    INIT_LIST_HEAD(&fc->conn_list_link);
    // An empty forget list has its tail at the embedded head. It must come after the memset, which
    // would wipe the pointer.
    fc->forget_tail = &fc->forget_head;
    fc->max_background = 12;
    fc->congestion_threshold = 9;
    // Starts at 1 so that a sampled version is never the 0 that tells fuse_change_attributes to
    // skip the age check.
    fc->attr_version_counter = 1;
    get_random_bytes(fc->lock_owner_key, sizeof(fc->lock_owner_key));
}
EXPORT_SYMBOL(fuse_conn_init);

fuse_conn* fuse_conn_get(fuse_conn* fc) {
    atomic_inc(&fc->refcount);
    return fc;
}
EXPORT_SYMBOL(fuse_conn_get);

// The last put frees the reserved DESTROY request, if fuse_put_super did not use it, and then
// hands the connection to on_release. Nothing may touch fc after a put unless another reference is
// held.
void fuse_conn_put(fuse_conn* fc) {
    if (!atomic_dec_and_test(&fc->refcount)) return;
    if (fc->destroy_request) fuse_request_free(fc->destroy_request);
    fc->on_release(fc);
}
EXPORT_SYMBOL(fuse_conn_put);

u64 fuse_get_attr_version(fuse_conn* fc) {
    // The counter is 64 bits wide, and a 32-bit machine would read it in two halves. The lock
    // keeps an update from falling between them.
    spin_lock(&fc->conn_lock);
    u64 v = fc->attr_version_counter;
    spin_unlock(&fc->conn_lock);
    return v;
}

// The increment comes first, so the new stamp is greater than any version sampled before this
// update. That is what makes the comparison in fuse_change_attributes work.
void fuse_update_attr_stamp(fuse_conn* fc, fuse_inode* fi) { fi->attr_stamp = ++fc->attr_version_counter; }

// Lock owners reach the daemon enciphered, never as kernel addresses.
u64 fuse_lock_owner_id(fuse_conn* fc, const void* id) {
    // This is the XTEA block cipher with 32 rounds, keyed by the connection's random key. One id
    // gives the same number for the life of the connection, so the daemon can compare owners,
    // while another connection gives a different number for it.
    u32* k = fc->lock_owner_key;
    u32 v0 = reinterpret_cast<unsigned long>(id), v1 = 0, sum = 0;
    for (int i = 0; i < 32; i++) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
        sum += 0x9E3779B9;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
    return static_cast<u64>(v1) << 32 | v0;
}

forget_link* fuse_alloc_forget() { return static_cast<forget_link*>(kzalloc(sizeof(forget_link), GFP_KERNEL)); }

namespace {

// The inode cache is hashed on the node id's low word.
unsigned long hash_of(u64 nodeid) { return static_cast<u32>(nodeid); }

// The hash uses only the low word, so ids 1 and 0x100000001 fall in the same chain. Comparing all
// 64 bits tells them apart.
int fuse_inode_eq(inode* i, void* data) { return get_node_id(i) == *static_cast<u64*>(data); }
// Runs when iget5_locked adds a new inode, so the id is in place before another lookup can compare
// against it.
int fuse_inode_set(inode* i, void* data) {
    get_fuse_inode(i)->node_id = *static_cast<u64*>(data);
    return 0;
}

timespec attr_time(u64 sec, u32 nsec) { return {static_cast<long>(sec), static_cast<long>(nsec)}; }

// With write-back caching, writes reach the page cache before the daemon hears of them, so for
// regular files the kernel's size, mtime and ctime are newer than the daemon's. The answer depends
// on i_mode, whose type bits must be set first.
bool times_owned_locally(fuse_conn* fc, inode* i) { return fc->has_writeback_cache && S_ISREG(i->i_mode); }

}  // namespace

inode* fuse_ilookup(fuse_conn* fc, u64 node_id) {
    // The connection can outlive its mount through the device file. A found inode comes with a
    // reference that the caller must drop with iput.
    if (!fc->super) return nullptr;
    return ilookup5(fc->super, hash_of(node_id), fuse_inode_eq, &node_id);
}

// Needs conn_lock because it advances the shared version counter. It leaves the size alone, which
// fuse_change_attributes handles along with the page cache.
void fuse_change_attributes_common(inode* i, const attr* at, u64 attr_valid) {
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    fuse_update_attr_stamp(fc, fi);
    fi->attr_valid_until = attr_valid;
    // Where long has 32 bits, the upper half is folded into the lower instead of being lost:
    // 0x100000002 becomes 2 ^ 1 = 3. ino_as_sent below keeps the full number.
    i->i_ino = static_cast<unsigned long>(at->ino ^ (at->ino >> 32));
    // The file type stays as it was when the inode was set up, since its operations were chosen by
    // it. Only permission, set-id and sticky bits come from the daemon.
    i->i_mode = (i->i_mode & S_IFMT) | (at->mode & 07777);
    set_nlink(i, at->nlink);
    i->i_uid = at->uid;
    i->i_gid = at->gid;
    i->i_blocks = at->blocks;
    i->i_atime = attr_time(at->atime, at->atimensec);
    if (!times_owned_locally(fc, i)) {
        i->i_mtime = attr_time(at->mtime, at->mtimensec);
        i->i_ctime = attr_time(at->ctime, at->ctimensec);
    }
    // i_blkbits is a power of two exponent, so a block size of 4096 gives 12. Zero means the
    // daemon named none, and ilog2 has no answer for zero.
    i->i_blkbits = at->blksize ? ilog2(at->blksize) : i->i_sb->s_blocksize_bits;
    fi->mode_as_sent = at->mode;
    // Without default_permissions the daemon decides on access, so the generic sticky-directory
    // check must not refuse a delete first. mode_as_sent still has the bit.
    if (!(fc->mount_flags & MOUNT_DEFAULT_PERMISSIONS)) i->i_mode &= ~S_ISVTX;
    fi->ino_as_sent = at->ino;
}

void fuse_change_attributes(inode* i, const attr* at, u64 attr_valid, u64 attr_version) {
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock(&fc->conn_lock);
    // If a request sampled version 5 and another update has since stamped the inode 6, the reply
    // may predate that update and is dropped. The same goes for any reply while a local operation
    // has marked the size unstable.
    if ((attr_version != 0 && fi->attr_stamp > attr_version) || test_bit(size_unstable, &fi->state_bits)) {
        spin_unlock(&fc->conn_lock);
        return;
    }
    // The old time and size must be read before the common part overwrites them, because they
    // decide below whether cached pages are stale.
    timespec old_mtime = i->i_mtime;
    loff_t oldsize = i_size_read(i);
    fuse_change_attributes_common(i, at, attr_valid);
    bool cache_owned = times_owned_locally(fc, i);
    if (!cache_owned) i_size_write(i, at->size);
    // Dropping pages can sleep, which is not allowed under a spinlock, so it waits until the lock
    // is released.
    spin_unlock(&fc->conn_lock);
    if (S_ISREG(i->i_mode) && !cache_owned) {
        // A new size means the file changed behind the cache. Pages past the new end are cut off
        // first, then the remaining ones are invalidated so that they are read again.
        if (oldsize != static_cast<loff_t>(at->size)) {
            truncate_pagecache(i, at->size);
            ignore_result(invalidate_inode_pages2(i->i_mapping));
        } else if (fc->has_auto_inval &&
                   (old_mtime.tv_sec != static_cast<long>(at->mtime) || old_mtime.tv_nsec != static_cast<long>(at->mtimensec))) {
            // With the size unchanged, a different mtime is the only hint that the contents
            // changed, and it counts only if the daemon asked for automatic invalidation.
            ignore_result(invalidate_inode_pages2(i->i_mapping));
        }
    }
}

namespace {

void init_inode(inode* i, const attr* at) {
    fuse_conn* fc = get_fuse_conn(i);
    // Only the type is set here; fuse_iget fills in the permissions afterwards through
    // fuse_change_attributes. The type has to come first because times_owned_locally and the
    // choice of operations read it.
    i->i_mode = at->mode & S_IFMT;
    // A plain store is enough because the inode is still marked I_NEW, so other lookups wait for
    // unlock_new_inode. It also gives write-back files their first size, which later replies do
    // not change.
    i->i_size = at->size;
    i->i_mtime = attr_time(at->mtime, at->mtimensec);
    i->i_ctime = attr_time(at->ctime, at->ctimensec);
    i->i_flags |= S_NOATIME;
    // The daemon keeps mtime and ctime unless write-back caching makes them local, so the generic
    // write path must not update them here.
    if (!times_owned_locally(fc, i)) i->i_flags |= S_NOCMTIME;
    if (S_ISREG(i->i_mode)) {
        fuse_init_common(i);
        fuse_init_file_inode(i);
    } else if (S_ISDIR(i->i_mode)) {
        fuse_init_dir(i);
    } else if (S_ISLNK(i->i_mode)) {
        fuse_init_symlink(i);
    } else {
        fuse_init_common(i);
        u32 rdev = at->rdev;
        // Rejoins the split minor number. For rdev 0x100803 the major is 8 and the minor is 0x03 |
        // 0x100 = 259.
        init_special_inode(i, i->i_mode, MKDEV((rdev >> 8) & 0xfff, (rdev & 0xff) | ((rdev >> 12) & 0xfff00)));
    }
}

}  // namespace

// Finds or creates the inode for a node id and takes one daemon reference on it. The loop repeats
// only when a cached inode has another file type. It returns null when no inode can be allocated,
// and then no reference has been counted.
inode* fuse_iget(super_block* sb, u64 node_id, u64 generation, const attr* at, u64 attr_valid, u64 attr_version) {
    fuse_conn* fc = get_fuse_conn_super(sb);
    inode* i;
    for (;;) {
        i = iget5_locked(sb, hash_of(node_id), fuse_inode_eq, fuse_inode_set, &node_id);
        if (!i) return nullptr;
        if (i->i_state & I_NEW) {
            i->i_generation = generation;
            init_inode(i, at);
            unlock_new_inode(i);
            break;
        }
        if ((i->i_mode ^ at->mode) & S_IFMT) {
            // The daemon reused the node id for another kind of file.
            make_bad_inode(i);
            // The old inode must leave the hash, or the next pass would find it again. Its present
            // users keep a bad inode that fails their operations, while the retry creates a fresh
            // one.
            remove_inode_hash(i);
            iput(i);
            continue;
        }
        break;
    }
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock(&fc->conn_lock);
    // The daemon counts one reference per lookup reply, even for an inode already cached. Eviction
    // gives the total back in one forget.
    fi->lookup_count++;
    spin_unlock(&fc->conn_lock);
    fuse_change_attributes(i, at, attr_valid, attr_version);
    return i;
}

// Serves the daemon's notice that a file changed. It acts only on an inode already in the cache:
// with none there is nothing to drop, and the daemon gets -ENOENT.
int fuse_reverse_inval_inode(super_block* sb, u64 node_id, loff_t offset, loff_t len) {
    inode* i = fuse_ilookup(get_fuse_conn_super(sb), node_id);
    if (!i) return -ENOENT;
    fuse_invalidate_attr(i);
    if (offset >= 0) {
        unsigned long first = offset >> PAGE_CACHE_SHIFT;
        // The range is inclusive. With 4096-byte pages, offset 4096 and length 4096 give first 1
        // and last 8191 >> 12 = 1; without the -1, page 2 would be dropped as well.
        unsigned long last = len <= 0 ? ~0UL : static_cast<unsigned long>((offset + len - 1) >> PAGE_CACHE_SHIFT);
        ignore_result(invalidate_inode_pages2_range(i->i_mapping, first, last));
    }
    iput(i);
    return 0;
}

namespace {

// Resets only the fields of the client's own part. The generic inode was prepared by the slab
// constructor, inode_once, which does not run again when an object is reused.
inode* fuse_alloc_inode(super_block*) {
    auto* fi = static_cast<fuse_inode*>(kmem_cache_alloc(inode_cache, GFP_KERNEL));
    if (!fi) return nullptr;
    fi->node_id = 0;
    fi->lookup_count = 0;
    fi->attr_valid_until = 0;
    fi->mode_as_sent = 0;
    fi->ino_as_sent = 0;
    fi->attr_stamp = 0;
    fi->write_counter = 0;
    fi->state_bits = 0;
    INIT_LIST_HEAD(&fi->writable_files);
    INIT_LIST_HEAD(&fi->queued_writepages);
    INIT_LIST_HEAD(&fi->writepages_in_flight);
    init_waitqueue_head(&fi->page_waitq);
    // Reserved now because eviction often runs when memory is short and has no way to report
    // failure.
    fi->forget_slot = fuse_alloc_forget();
    if (!fi->forget_slot) {
        kmem_cache_free(inode_cache, fi);
        return nullptr;
    }
    return &fi->vfs_inode;
}

void inode_free_rcu(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(inode_cache, get_fuse_inode(i));
}

// A page still under write-back would refer to an inode about to disappear, hence the warning. The
// forget link is freed only if eviction did not hand it over, and kfree accepts the null left in
// that case.
void fuse_destroy_inode(inode* i) {
    fuse_inode* fi = get_fuse_inode(i);
    WARN_ON(!list_empty(&fi->writepages_in_flight) || !list_empty(&fi->queued_writepages));
    kfree(fi->forget_slot);
    call_rcu(&i->i_rcu, inode_free_rcu);
}

void fuse_evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
    // Once the super block is no longer active, the whole mount is going away and single forgets
    // would serve no purpose. The same test keeps a failed mount from sending one for its root.
    if (i->i_sb->s_flags & MS_ACTIVE) {
        fuse_conn* fc = get_fuse_conn(i);
        fuse_inode* fi = get_fuse_inode(i);
        if (fi->node_id && fi->lookup_count) {
            fuse_queue_forget(fc, fi->forget_slot, fi->node_id, fi->lookup_count);
            // The queue owns the link from here on. Left in place, it would be freed again by
            // fuse_destroy_inode.
            fi->forget_slot = nullptr;
        }
    }
}

void fuse_put_super(super_block* sb) {
    fuse_conn* fc = get_fuse_conn_super(sb);
    // DESTROY goes only to a daemon that has completed INIT. Otherwise the request stays where it
    // is and the last fuse_conn_put frees it.
    if (fc->destroy_request && fc->init_replied) {
        fuse_request* req = fc->destroy_request;
        // Taken off the connection so that fuse_conn_put below does not free it a second time.
        fc->destroy_request = nullptr;
        req->in_h.opcode = OP_DESTROY;
        req->send_forced = true;
        req->is_background = false;
        fuse_request_send(fc, req);
        fuse_put_request(fc, req);
    }
    // Comes after DESTROY, which needs a live connection, and ends whatever requests are still
    // outstanding.
    fuse_abort_conn(fc);
    mutex_lock(&fuse_mutex);
    list_del(&fc->conn_list_link);
    fuse_ctl_remove_conn(fc);
    mutex_unlock(&fuse_mutex);
    if (fc->bdi_ready) bdi_destroy(&fc->backing_dev);
    fuse_conn_put(fc);
}

void convert_statfs(kstatfs* st, const statfs_out* o) {
    st->f_type = FUSE_SUPER_MAGIC;
    st->f_bsize = o->bsize;
    st->f_frsize = o->frsize;
    st->f_blocks = o->blocks;
    st->f_bfree = o->bfree;
    st->f_bavail = o->bavail;
    st->f_files = o->files;
    st->f_ffree = o->ffree;
    st->f_namelen = o->namelen;
}

int fuse_statfs(dentry* d, kstatfs* st) {
    super_block* sb = d->d_sb;
    fuse_conn* fc = get_fuse_conn_super(sb);
    // A caller the mount does not admit gets success with only the type filled in, so tools that
    // walk all mounts do not fail and the daemon is not asked on that user's behalf.
    if (!fuse_allow_current_process(fc)) {
        st->f_type = FUSE_SUPER_MAGIC;
        return 0;
    }
    statfs_out o = {};
    fuse_call_args a = {};
    a.opcode = OP_STATFS;
    // A dentry without an inode has no node id, so the root stands in; the figures describe the
    // whole file system anyway.
    a.node_id = d->d_inode ? get_node_id(d->d_inode) : ROOT_ID;
    a.out_count = 1;
    a.out_args[0] = {sizeof(o), &o};
    int err = fuse_simple_request(fc, &a);
    if (!err) convert_statfs(st, &o);
    return err;
}

int fuse_remount_fs(super_block* sb, int* flags, char*) {
    ignore_result(sync_filesystem(sb));
    if (*flags & MS_MANDLOCK) return -EINVAL;
    return 0;
}

void fuse_umount_begin(super_block* sb) { fuse_abort_conn(get_fuse_conn_super(sb)); }

int fuse_show_options(seq_file* m, dentry* root) {
    super_block* sb = root->d_sb;
    fuse_conn* fc = get_fuse_conn_super(sb);
    seq_printf(m, ",user_id=%u", fc->user_id);
    seq_printf(m, ",group_id=%u", fc->group_id);
    if (fc->mount_flags & MOUNT_DEFAULT_PERMISSIONS) seq_puts(m, ",default_permissions");
    if (fc->mount_flags & MOUNT_ALLOW_OTHER) seq_puts(m, ",allow_other");
    // Limits left at their default are not printed. The value shown is the one in force, so a
    // mount with max_read=100 shows 4096.
    if (fc->max_read != UINT32_MAX) seq_printf(m, ",max_read=%u", fc->max_read);
    if (sb->s_bdev && sb->s_blocksize != 512) seq_printf(m, ",blksize=%lu", sb->s_blocksize);
    return 0;
}

const super_operations fuse_super_operations = {
    .alloc_inode = fuse_alloc_inode,
    .destroy_inode = fuse_destroy_inode,
    .write_inode = fuse_write_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = fuse_evict_inode,
    .put_super = fuse_put_super,
    .statfs = fuse_statfs,
    .remount_fs = fuse_remount_fs,
    .umount_begin = fuse_umount_begin,
    .show_options = fuse_show_options,
};

// ---- file handles ----

int fuse_encode_fh(inode* i, u32* fh, int* max_len, inode* parent) {
    // A handle is three words per inode: both halves of the node id, then the generation. Naming
    // the parent too takes six.
    int len = parent ? 6 : 3;
    if (*max_len < len) {
        *max_len = len;
        // 255 tells the caller that no handle was made, while max_len now says how many words are
        // needed for another try.
        return 255;
    }
    u64 nodeid = get_fuse_inode(i)->node_id;
    fh[0] = nodeid >> 32;
    fh[1] = static_cast<u32>(nodeid);
    fh[2] = i->i_generation;
    if (parent) {
        nodeid = get_fuse_inode(parent)->node_id;
        fh[3] = nodeid >> 32;
        fh[4] = static_cast<u32>(nodeid);
        fh[5] = parent->i_generation;
    }
    *max_len = len;
    return parent ? 0x82 : 0x81;
}

// Turns a node id and generation from a file handle into a dentry. The cache is tried first;
// asking the daemon needs export support, and without it a handle goes stale as soon as its inode
// leaves the cache.
dentry* fuse_get_dentry(super_block* sb, u64 nodeid, u32 generation) {
    fuse_conn* fc = get_fuse_conn_super(sb);
    if (!nodeid) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    inode* i = fuse_ilookup(fc, nodeid);
    if (!i) {
        if (!fc->has_export) return static_cast<dentry*>(ERR_PTR(-ESTALE));
        entry_out o;
        // Looking up "." inside the node itself makes the daemon return that node's own entry,
        // which is how an inode is found without knowing its name.
        qstr dot = QSTR_INIT(".", 1);
        int err = fuse_lookup_name(sb, nodeid, &dot, &o, &i);
        if (err && err != -ENOENT) return static_cast<dentry*>(ERR_PTR(err));
        if (err || !i) return static_cast<dentry*>(ERR_PTR(-ESTALE));
        // A daemon that answers "." with another node would silently redirect the handle to a
        // different file.
        if (get_node_id(i) != nodeid) {
            iput(i);
            return static_cast<dentry*>(ERR_PTR(-EIO));
        }
    }
    // Node ids can be reused. The generation shows that the handle was made for an earlier file
    // under the same id.
    if (i->i_generation != generation) {
        iput(i);
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    }
    // d_obtain_alias takes over the inode reference, even when it fails, so no iput follows. The
    // entry's lifetime is then cancelled, except for the root, so that later use checks it with
    // the daemon.
    dentry* d = d_obtain_alias(i);
    if (!IS_ERR(d) && get_node_id(i) != ROOT_ID) fuse_invalidate_entry_cache(d);
    return d;
}

dentry* fuse_fh_to_dentry(super_block* sb, u32* f, int fh_len, int fh_type) {
    // Both handle types begin with the file's own three words, so either will do here. The parent
    // lookup below needs the six-word type.
    if ((fh_type != 0x81 && fh_type != 0x82) || fh_len < 3) return nullptr;
    const u32* w = reinterpret_cast<const u32*>(f);
    return fuse_get_dentry(sb, static_cast<u64>(w[0]) << 32 | w[1], w[2]);
}

dentry* fuse_fh_to_parent(super_block* sb, u32* f, int fh_len, int fh_type) {
    if (fh_type != 0x82 || fh_len < 6) return nullptr;
    const u32* w = reinterpret_cast<const u32*>(f);
    return fuse_get_dentry(sb, static_cast<u64>(w[3]) << 32 | w[4], w[5]);
}

// Used to reconnect a directory found by handle to the tree. A missing ".." is reported as a stale
// handle, while other errors pass through unchanged.
dentry* fuse_get_parent(dentry* child) {
    inode* ci = child->d_inode;
    fuse_conn* fc = get_fuse_conn(ci);
    if (!fc->has_export) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    entry_out o;
    inode* i;
    qstr dotdot = QSTR_INIT("..", 2);
    int err = fuse_lookup_name(child->d_sb, get_node_id(ci), &dotdot, &o, &i);
    if (err == -ENOENT || (!err && !i)) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    dentry* p = d_obtain_alias(i);
    if (!IS_ERR(p) && get_node_id(i) != ROOT_ID) fuse_invalidate_entry_cache(p);
    return p;
}

const export_operations fuse_export_operations = {
    .encode_fh = fuse_encode_fh,
    .fh_to_dentry = fuse_fh_to_dentry,
    .fh_to_parent = fuse_fh_to_parent,
    .get_parent = fuse_get_parent,
};

// ---- mounting ----

struct mount_data {
    int fd;
    u16 rootmode;
    u32 user_id, group_id;
    // Zero is a valid descriptor, user and group, so presence has to be recorded apart from the
    // value.
    bool fd_present, rootmode_present, user_id_present, group_id_present;
    u32 flags;
    u32 max_read;
    u32 blksize;
};

bool parse_u32(const char* s, unsigned base, u32* out) { return !kstrtouint(s, base, out); }

// Splits the string in place, overwriting commas and equals signs. An unknown name, a missing or
// malformed value, or a value given to a plain flag fails the whole mount, and a repeated option
// keeps its last value. blksize is accepted only for block device mounts.
int parse_mount_options(char* opts, mount_data* d, bool is_bdev) {
    memset(d, 0, sizeof(*d));
    d->max_read = UINT32_MAX;
    d->blksize = 512;
    char* p;
    while (opts && (p = strsep(&opts, ",")) != nullptr) {
        // Empty pieces come from doubled or trailing commas and are harmless.
        if (!*p) continue;
        char* val = strchr(p, '=');
        if (val) *val++ = 0;
        u32 v;
        if (!strcmp(p, "fd") && val && parse_u32(val, 10, &v)) {
            d->fd = v;
            d->fd_present = true;
        } else if (!strcmp(p, "rootmode") && val && parse_u32(val, 8, &v)) {
            // The mode is read in octal, so rootmode=40000 is 0x4000, a directory. The type is
            // needed before the daemon can be asked, because the root inode is made first.
            if (!fuse_valid_type(v)) return -EINVAL;
            d->rootmode = v;
            d->rootmode_present = true;
        } else if (!strcmp(p, "user_id") && val && parse_u32(val, 10, &v) && v != UINT32_MAX) {
            d->user_id = v;
            d->user_id_present = true;
        } else if (!strcmp(p, "group_id") && val && parse_u32(val, 10, &v) && v != UINT32_MAX) {
            d->group_id = v;
            d->group_id_present = true;
        } else if (!strcmp(p, "default_permissions") && !val) {
            d->flags |= MOUNT_DEFAULT_PERMISSIONS;
        } else if (!strcmp(p, "allow_other") && !val) {
            d->flags |= MOUNT_ALLOW_OTHER;
        } else if (!strcmp(p, "max_read") && val && parse_u32(val, 10, &v)) {
            d->max_read = v;
        } else if (!strcmp(p, "blksize") && val && is_bdev && parse_u32(val, 10, &v)) {
            d->blksize = v;
        } else {
            return -EINVAL;
        }
    }
    if (!d->fd_present || !d->rootmode_present || !d->user_id_present || !d->group_id_present) return -EINVAL;
    return 0;
}

// Runs when the INIT request ends, whether answered or failed. Fields the daemon's minor version
// does not know are left unread and replaced by fixed choices.
void process_init_reply(fuse_conn* fc, fuse_request* req) {
    init_out* o = &req->scratch.init.out;
    if (req->out_h.error || o->major != KERNEL_VERSION) {
        fc->init_failed = true;
    } else {
        unsigned long ra_pages;
        if (o->minor >= 13) {
            fuse_sanitize_global_limit(&max_user_bgreq);
            fuse_sanitize_global_limit(&max_user_congthresh);
            bool admin = capable(CAP_SYS_ADMIN);
            // Zero means no preference and keeps the default of 12. If the cap is 227 and an
            // unprivileged daemon asks for 2000, it gets 227; with CAP_SYS_ADMIN it gets 2000.
            if (o->max_background) {
                fc->max_background = o->max_background;
                if (!admin && fc->max_background > max_user_bgreq) fc->max_background = max_user_bgreq;
            }
            if (o->congestion_threshold) {
                fc->congestion_threshold = o->congestion_threshold;
                if (!admin && fc->congestion_threshold > max_user_congthresh)
                    fc->congestion_threshold = max_user_congthresh;
            }
        }
        if (o->minor >= 6) {
            ra_pages = o->max_readahead / PAGE_CACHE_SIZE;
            u32 fl = o->flags;
            // The targets are bool bits, so any non-zero mask result is stored as true. An integer
            // bit-field of width one would keep only the lowest bit and lose most flags.
            fc->has_async_read = fl & INIT_ASYNC_READ;
            fc->lacks_posix_locks = !(fl & INIT_POSIX_LOCKS);
            // flock has its own flag from minor 17 on. Before that, the POSIX lock flag covered
            // both kinds.
            fc->lacks_flock = o->minor >= 17 ? !(fl & INIT_FLOCK_LOCKS) : !(fl & INIT_POSIX_LOCKS);
            fc->has_atomic_trunc = fl & INIT_ATOMIC_O_TRUNC;
            fc->has_export = o->minor >= 9 && (fl & INIT_EXPORT_SUPPORT);
            fc->has_big_writes = fl & INIT_BIG_WRITES;
            fc->keeps_umask = fl & INIT_DONT_MASK;
            fc->has_auto_inval = fl & INIT_AUTO_INVAL_DATA;
            fc->has_readdirplus = fl & INIT_DO_READDIRPLUS;
            fc->has_readdirplus_auto = fc->has_readdirplus && (fl & INIT_READDIRPLUS_AUTO);
            fc->has_async_dio = fl & INIT_ASYNC_DIO;
            fc->has_writeback_cache = fl & INIT_WRITEBACK_CACHE;
            if (o->time_gran && o->time_gran <= 1000000000 && fc->super) fc->super->s_time_gran = o->time_gran;
        } else {
            ra_pages = fc->max_read / PAGE_CACHE_SIZE;
            fc->lacks_posix_locks = true;
            fc->lacks_flock = true;
        }
        // The reply can only lower the read-ahead offered. With 4096-byte pages, 65536 bytes give
        // 16 pages in place of 32, while a megabyte gives 256 and changes nothing.
        if (ra_pages < fc->backing_dev.read_ahead_pages) fc->backing_dev.read_ahead_pages = ra_pages;
        fc->proto_minor = o->minor;
        // The limit never drops below 4096 bytes, even if the daemon sends 0. Before minor 5 the
        // reply had no such field.
        fc->max_write_size = o->minor < 5 ? 4096 : (o->max_write < 4096 ? 4096 : o->max_write);
        fc->init_replied = true;
    }
    // Done after a failed handshake too, so that callers waiting for INIT wake up and find
    // init_failed instead of sleeping on. It follows the settings above because waiters act on
    // them at once.
    fuse_set_initialized(fc);
    wake_up_all(&fc->blocked_waitq);
}

void send_init(fuse_conn* fc, fuse_request* req) {
    init_in* in = &req->scratch.init.in;
    in->major = KERNEL_VERSION;
    in->minor = KERNEL_MINOR_VERSION;
    in->max_readahead = fc->backing_dev.read_ahead_pages * PAGE_CACHE_SIZE;
    in->flags = INIT_FLAGS_SENT;
    // A short reply leaves the request's own words in the fields it does
    // not reach: the reply area starts with a copy of the request.
    memcpy(&req->scratch.init.out, in, sizeof(*in));
    req->in_h.opcode = OP_INIT;
    req->in_count = 1;
    req->in_args[0] = {sizeof(*in), in};
    req->out_count = 1;
    // Older daemons answer with a shorter record, which would otherwise not match the slot's size.
    req->out_last_variable = true;
    req->out_args[0] = {sizeof(init_out), &req->scratch.init.out};
    req->on_end = process_init_reply;
    fuse_request_send_background(fc, req);
}

// Sets the read-ahead that send_init offers, so it must run first. bdi_ready is set as soon as
// bdi_init succeeds, so a later registration failure still gets bdi_destroy from the caller.
int fuse_bdi_init(fuse_conn* fc, super_block* sb) {
    fc->backing_dev.name = "fuse";
    fc->backing_dev.read_ahead_pages = 32;
    fc->backing_dev.caps = BDI_CAP_NO_WB_ACCT | BDI_CAP_STRICT_LIMIT;
    int err = bdi_init(&fc->backing_dev);
    if (err) return err;
    fc->bdi_ready = true;
    if (sb->s_bdev)
        err = bdi_register(&fc->backing_dev, nullptr, "%u:%u-fuseblk", MAJOR(fc->device_number), MINOR(fc->device_number));
    else
        err = bdi_register_dev(&fc->backing_dev, fc->device_number);
    if (err) return err;
    // Limits the mount to one percent of the dirty page allowance, so a slow or stuck daemon
    // cannot hold back writers to other file systems.
    ignore_result(bdi_set_max_ratio(&fc->backing_dev, 1));
    return 0;
}

// Everything that can fail comes before the final locked section, and the labels at the end undo
// the steps in reverse. The daemon's descriptor is opened by the mounting process, which passes
// its number in the options.
int fuse_fill_super(super_block* sb, void* data, int) {
    if (sb->s_flags & MS_MANDLOCK) return -EINVAL;
    sb->s_flags &= ~(MS_NOSEC | MS_I_VERSION);
    mount_data d;
    bool is_bdev = sb->s_bdev != nullptr;
    int err = parse_mount_options(static_cast<char*>(data), &d, is_bdev);
    if (err) return err;
    if (is_bdev) {
        if (!sb_set_blocksize(sb, d.blksize)) return -EINVAL;
    } else {
        sb->s_blocksize = PAGE_CACHE_SIZE;
        sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
    }
    sb->s_magic = FUSE_SUPER_MAGIC;
    sb->s_op = &fuse_super_operations;
    sb->s_maxbytes = (1LL << 43) - 1;
    sb->s_time_gran = 1;
    sb->s_export_op = &fuse_export_operations;

    file* f = fget(d.fd);
    if (!f) return -EINVAL;
    err = -EINVAL;
    fuse_conn* fc = nullptr;
    inode* root = nullptr;
    dentry* root_dentry;
    fuse_request* init_req;
    // The box has one user namespace, so any opener's credentials qualify.
    if (f->f_op != &fuse_dev_operations) goto out_fput;
    err = -ENOMEM;
    fc = static_cast<fuse_conn*>(kmalloc(sizeof(*fc), GFP_KERNEL));
    if (!fc) goto out_fput;
    fuse_conn_init(fc);
    fc->device_number = sb->s_dev;
    fc->super = sb;
    sb->s_fs_info = fc;
    fc->on_release = conn_release;
    err = fuse_bdi_init(fc, sb);
    if (err) goto out_put_conn;
    sb->s_bdi = &fc->backing_dev;
    // The kernel applies the umask itself (see the create operations).
    if (sb->s_flags & MS_POSIXACL) fc->keeps_umask = true;
    sb->s_flags |= MS_POSIXACL;
    fc->mount_flags = d.flags;
    fc->user_id = d.user_id;
    fc->group_id = d.group_id;
    fc->max_read = d.max_read < 4096 ? 4096 : d.max_read;
    {
        // The daemon cannot answer yet, so the root gets made-up attributes: the type from the
        // options and one link. A validity of 0 gives them no lifetime.
        attr at = {};
        at.mode = d.rootmode;
        at.ino = ROOT_ID;
        at.nlink = 1;
        root = fuse_iget(sb, ROOT_ID, 0, &at, 0, 0);
    }
    err = -ENOMEM;
    if (!root) goto out_put_conn;
    // d_make_root takes over the inode reference and drops it on failure, so the error path has no
    // iput.
    root_dentry = d_make_root(root);
    if (!root_dentry) goto out_put_conn;
    // Set only after the root dentry exists, because a dentry copies the operations when it is
    // allocated. The root has no parent to look it up in and stays without them.
    sb->s_d_op = &fuse_dentry_operations;
    init_req = fuse_request_alloc(0);
    if (!init_req) goto out_put_root;
    init_req->is_background = true;
    // Only block device mounts wait for the daemon to finish with the device at unmount, so only
    // they reserve a DESTROY request.
    if (is_bdev) {
        fc->destroy_request = fuse_request_alloc(0);
        if (!fc->destroy_request) goto out_free_init;
    }
    mutex_lock(&fuse_mutex);
    err = -EINVAL;
    // One device file serves one connection. Testing and binding under fuse_mutex keeps two mounts
    // from claiming the same descriptor.
    if (fuse_get_dev_conn(f)) goto out_unlock;
    err = fuse_ctl_add_conn(fc);
    if (err) goto out_unlock;
    // Nothing fails from here on, so the mount becomes visible in one go: listed, rooted, marked
    // connected and bound to the device file with a reference of its own.
    list_add_tail(&fc->conn_list_link, &fuse_conn_list);
    sb->s_root = root_dentry;
    fc->is_connected = 1;
    fuse_set_dev_conn(f, fuse_conn_get(fc));
    mutex_unlock(&fuse_mutex);
    fput(f);
    // Sent last, when the daemon's file is already bound and can read it. The mount call returns
    // without waiting, since the daemon may be the very process that is mounting.
    send_init(fc, init_req);
    return 0;

out_unlock:
    mutex_unlock(&fuse_mutex);
out_free_init:
    fuse_request_free(init_req);
out_put_root:
    dput(root_dentry);
out_put_conn:
    // The super block still points at the connection; the kill path must
    // not shut it down a second time.
    if (fc->bdi_ready) bdi_destroy(&fc->backing_dev);
    sb->s_fs_info = nullptr;
    fuse_conn_put(fc);
out_fput:
    fput(f);
    return err;
}

dentry* fuse_mount(fs_type* t, int flags, const char*, void* data) { return mount_nodev(t, flags, data, fuse_fill_super); }
dentry* fuse_mount_blk(fs_type* t, int flags, const char* dev_name, void* data) {
    return mount_bdev(t, flags, dev_name, data, fuse_fill_super);
}

// The write lock waits for those using the super block under the read lock; later ones find null.
// A mount that failed early has no connection here.
void clear_super(super_block* sb) {
    fuse_conn* fc = get_fuse_conn_super(sb);
    if (fc) {
        down_write(&fc->killsb);
        fc->super = nullptr;
        up_write(&fc->killsb);
    }
}

// The pointer is cleared before the generic teardown, so that no notification from the daemon
// reaches a super block half taken down.
void fuse_kill_sb_anon(super_block* sb) {
    clear_super(sb);
    kill_anon_super(sb);
}
void fuse_kill_sb_blk(super_block* sb) {
    clear_super(sb);
    kill_block_super(sb);
}

fs_type fuse_fs_type = {
    .name = "fuse",
    .fs_flags = FS_HAS_SUBTYPE,
    .mount = fuse_mount,
    .kill_sb = fuse_kill_sb_anon,
};
fs_type fuseblk_fs_type = {
    .name = "fuseblk",
    .fs_flags = FS_REQUIRES_DEV | FS_HAS_SUBTYPE,
    .mount = fuse_mount_blk,
    .kill_sb = fuse_kill_sb_blk,
};

// Runs once when the slab creates an object, not at each allocation, so an inode must be back in
// this initial state when it is freed.
void inode_once(void* p) { inode_init_once(&static_cast<fuse_inode*>(p)->vfs_inode); }

// Brings up the cache, the two types, the device and the sysfs and control entries in that order.
// The inode cache comes first because a mount may follow as soon as a type is registered.
int fuse_init() {
    pr_info("fuse init (API version %i.%i)\n", KERNEL_VERSION, KERNEL_MINOR_VERSION);
    int err = -ENOMEM;
    inode_cache = kmem_cache_create("fuse_inode", sizeof(fuse_inode), 0, SLAB_HWCACHE_ALIGN, inode_once);
    if (!inode_cache) return err;
    err = register_filesystem(&fuseblk_fs_type);
    if (err) goto out_cache;
    err = register_filesystem(&fuse_fs_type);
    if (err) goto out_blk;
    err = fuse_dev_init();
    if (err) goto out_fuse;
    err = -ENOMEM;
    fuse_kobj = kobject_create_and_add("fuse", fs_kobj);
    if (!fuse_kobj) goto out_dev;
    connections_kobj = kobject_create_and_add("connections", fuse_kobj);
    if (!connections_kobj) goto out_kobj;
    err = fuse_ctl_init();
    if (err) goto out_conn_kobj;
    fuse_sanitize_global_limit(&max_user_bgreq);
    fuse_sanitize_global_limit(&max_user_congthresh);
    return 0;
// Each label undoes the step before the one that failed and falls through to the earlier ones.
out_conn_kobj:
    kobject_put(connections_kobj);
out_kobj:
    kobject_put(fuse_kobj);
out_dev:
    fuse_dev_cleanup();
out_fuse:
    ignore_result(unregister_filesystem(&fuse_fs_type));
out_blk:
    ignore_result(unregister_filesystem(&fuseblk_fs_type));
out_cache:
    kmem_cache_destroy(inode_cache);
    return err;
}

}  // namespace

module_init(fuse_init);

}  // namespace fuse

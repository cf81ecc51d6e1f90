// The inode cache: records of files in use, found by (super block, number)
// through one hash, kept unused on their super block's LRU until reclaim.
#include <asm/bitops.h>
#include <ulvek/sysctl.h>
#include <ulvek/bug.h>
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/cdev.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/filelock.h>
#include <ulvek/fsnotify.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/posix_acl.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/slab.h>
#include <ulvek/writeback.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/wait.h>

#include <ulvek/mount.h>
#include <ulvek/pagemap.h>
#include <ulvek/vmstat.h>

#include "internal.h"
#include <ulvek/export.h>

constinit spinlock inode_sb_list_lock = SPINLOCK_UNLOCKED;

namespace {

// Sized by memory at start-up unless "ihash_entries=" says otherwise.
unsigned i_hash_shift;
unsigned i_hash_mask;
unsigned long ihash_entries;
hash_list_head* inode_hashtable;
constinit spinlock inode_hash_lock = SPINLOCK_UNLOCKED;  // guards: every hash chain
kmem_cache* inode_cachep;
atomic_t nr_inodes = ATOMIC_INIT(0);
atomic_t nr_unused = ATOMIC_INIT(0);
// Numbers for in-memory inodes: each CPU takes batches from the shared
// counter, so the counter's line is touched once per batch.
constexpr unsigned LAST_INO_BATCH = 1024;
atomic_t shared_last_ino = ATOMIC_INIT(0);
DEFINE_PER_CPU(unsigned, last_ino);

unsigned long hash(const super_block* sb, unsigned long hashval) {
    unsigned long tmp = (hashval * reinterpret_cast<unsigned long>(sb)) ^ (0x9e370001UL + hashval) / 64;
    tmp = tmp ^ ((tmp ^ 0x9e370001UL) >> i_hash_shift);
    return tmp & i_hash_mask;
}

void i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(inode_cachep, i);
}

void destroy_inode(inode* i) {
    BUG_ON(!list_empty(&i->i_lru));
    atomic_dec(&nr_inodes);
    // An unlinked inode stops holding off a read-only remount once it is gone.
    if (!i->i_nlink) {
        WARN_ON_AT(atomic_read(&i->i_sb->s_remove_count) == 0, "fs/inode", 230);
        atomic_dec(&i->i_sb->s_remove_count);
    }
    if (i->i_flctx) locks_free_lock_context(i->i_flctx);
    // Marks that did not pin the inode (no mask yet, or only an ignored
    // one) go with it.
    if (!list_empty(&i->i_fsnotify_marks)) __fsnotify_inode_delete(i);
    if (i->i_acl && i->i_acl != ACL_NOT_CACHED) posix_acl_release(i->i_acl);
    if (i->i_default_acl && i->i_default_acl != ACL_NOT_CACHED) posix_acl_release(i->i_default_acl);
    if (i->i_sb->s_op->destroy_inode) i->i_sb->s_op->destroy_inode(i);
    else call_rcu(&i->i_rcu, i_callback);
}

void wake_up_inode_new(inode* i) { wake_up_bit(&i->i_state, __I_NEW); }

void wait_on_inode_new(inode* i) {
    out_of_line_wait_on_bit(&i->i_state, __I_NEW, bit_wait, TASK_UNINTERRUPTIBLE);
}

void inode_lru_add(inode* i) {
    super_block* sb = i->i_sb;
    spin_guard g(&sb->s_lru_lock);
    if (list_empty(&i->i_lru)) {
        list_add(&i->i_lru, &sb->s_inode_lru);
        sb->s_nr_inodes_unused++;
        atomic_inc(&nr_unused);
    }
}

void inode_sb_list_del(inode* i) {
    spin_guard g(&inode_sb_list_lock);
    list_del_init(&i->i_sb_list);
}

// The last step of an inode's life: the file system drops what it keeps,
// the page cache goes, lookups waiting on it retry.
void evict(inode* i) {
    const super_operations* op = i->i_sb->s_op;
    BUG_ON(!(i->i_state & I_FREEING));
    inode_lru_del(i);
    inode_sb_list_del(i);
    // A flusher still writing it finishes first; then off the device lists.
    inode_wait_for_writeback(i);
    if (!list_empty(&i->i_wb_list)) inode_wb_list_del(i);
    if (op->evict_inode) {
        op->evict_inode(i);
    } else {
        truncate_inode_pages_final(&i->i_data);
        clear_inode(i);
    }
    if (S_ISCHR(i->i_mode) && i->i_cdev) cd_forget(i);
    if (S_ISBLK(i->i_mode) && i->i_bdev) bd_forget(i);
    remove_inode_hash(i);
    spin_lock(&i->i_lock);
    wake_up_inode_new(i);
    BUG_ON(i->i_state != (I_FREEING | I_CLEAR));
    spin_unlock(&i->i_lock);
    destroy_inode(i);
}

// Sleeps until an inode being freed is gone: evict wakes the waiters of
// its I_NEW bit just before destroying it, under i_lock, so queueing
// before i_lock drops cannot miss the wake-up. Entered with
// inode_hash_lock and i_lock held; returns with inode_hash_lock only.
void __wait_on_freeing_inode(inode* i) {
    waitqueue_head* wq = bit_waitqueue(&i->i_state, __I_NEW);
    bit_wait_queue wb;
    wb.key = {&i->i_state, __I_NEW, 0};
    wb.wait = {0, current, wake_bit_function, {&wb.wait.link, &wb.wait.link}};
    prepare_to_wait(wq, &wb.wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&i->i_lock);
    spin_unlock(&inode_hash_lock);
    schedule();
    finish_wait(wq, &wb.wait);
    spin_lock(&inode_hash_lock);
}

// The first live inode of sb on the chain that match accepts, referenced;
// waits out inodes being freed and searches again. Caller holds
// inode_hash_lock.
template <typename Match>
inode* find_inode(super_block* sb, hash_list_head* head, Match match) {
repeat:
    for (hash_list_link* l = head->first; l; l = l->next) {
        inode* i = container_of(l, inode, i_hash);
        if (i->i_sb != sb || !match(i)) continue;
        spin_lock(&i->i_lock);
        if (i->i_state & (I_FREEING | I_WILL_FREE)) {
            __wait_on_freeing_inode(i);
            goto repeat;
        }
        atomic_inc(&i->i_count);
        spin_unlock(&i->i_lock);
        return i;
    }
    return nullptr;
}

inode* find_inode_fast(super_block* sb, hash_list_head* head, unsigned long ino) {
    return find_inode(sb, head, [ino](const inode* i) { return i->i_ino == ino; });
}

}  // namespace

// A clean, unused inode back on the LRU: writeback ending on one that the
// shrinker had taken off while it was dirty (nothing else would put it
// back). Caller holds i_lock.
void inode_add_lru(inode* i) {
    if (!(i->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE)) && !atomic_read(&i->i_count) &&
        (i->i_sb->s_flags & MS_ACTIVE))
        inode_lru_add(i);
}

void inode_init() {
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), alignof(inode), SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, nullptr);
}

void inode_init_early() {
    inode_hashtable = alloc_cache_hashtable("Inode-cache", ihash_entries, 14, &i_hash_shift, &i_hash_mask, HASH_EARLY);
}

int __init set_ihash_entries(char* str) { return parse_hash_entries(str, &ihash_entries); }
__setup("ihash_entries=", set_ihash_entries);

long inode_stat_nr_inodes() { return atomic_read(&nr_inodes); }
long inode_stat_nr_unused() { return atomic_read(&nr_unused); }

unsigned long get_nr_inodes() {
    long n = inode_stat_nr_inodes();
    return n > 0 ? n : 0;
}

// An estimate for writeback's page budget: the inodes in use.
unsigned long get_nr_dirty_inodes() {
    long unused = inode_stat_nr_unused();
    long n = static_cast<long>(get_nr_inodes()) - (unused > 0 ? unused : 0);
    return n > 0 ? n : 0;
}

inodes_stat_t inodes_stat;

int proc_nr_inodes(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    long unused = inode_stat_nr_unused();
    inodes_stat.nr_inodes = get_nr_inodes();
    inodes_stat.nr_unused = unused > 0 ? unused : 0;
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

void inode_lru_del(inode* i) {
    super_block* sb = i->i_sb;
    spin_guard g(&sb->s_lru_lock);
    if (!list_empty(&i->i_lru)) {
        list_del_init(&i->i_lru);
        sb->s_nr_inodes_unused--;
        atomic_dec(&nr_unused);
    }
}

void address_space_init_once(address_space* m) {
    memset(m, 0, sizeof(*m));
    spin_lock_init(&m->tree_lock);
    INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
    init_rwsem(&m->i_mmap_rwsem);
    m->i_mmap = RB_ROOT;
    spin_lock_init(&m->assoc_lock);
    INIT_LIST_HEAD(&m->assoc_buffers);
}

void inode_init_once(inode* i) {
    memset(i, 0, sizeof(*i));
    INIT_HLIST_NODE(&i->i_hash);
    INIT_LIST_HEAD(&i->i_devices);
    INIT_LIST_HEAD(&i->i_lru);
    INIT_LIST_HEAD(&i->i_sb_list);
    INIT_LIST_HEAD(&i->i_wb_list);
    address_space_init_once(&i->i_data);
}

const inode_operations empty_iops = {};
// What opening an inode gives until its file system says otherwise: a
// socket, for one, is reached by connect, never by open.
int no_open(inode*, file*) { return -ENXIO; }
const file_operations no_open_fops = [] {
    file_operations ops = {};
    ops.open = no_open;
    return ops;
}();
const address_space_ops empty_aops = {};
EXPORT_SYMBOL(empty_aops);

int inode_init_always(super_block* sb, inode* i) {
    i->i_sb = sb;
    i->i_blkbits = sb->s_blocksize_bits;
    i->i_flags = 0;
    atomic_set(&i->i_count, 1);
    i->i_op = &empty_iops;
    i->i_fop = &no_open_fops;
    i->i_nlink = 1;
    i->i_uid = 0;
    i->i_gid = 0;
    atomic_set(&i->i_writecount, 0);
    atomic_set(&i->i_dio_count, 0);
    i->i_size = 0;
    i->i_blocks = 0;
    i->i_bytes = 0;
    i->i_generation = 0;
    i->i_rdev = 0;
    i->i_private = nullptr;
    i->i_flctx = nullptr;
    i->i_fsnotify_mask = 0;
    INIT_LIST_HEAD(&i->i_fsnotify_marks);
    i->i_acl = i->i_default_acl = ACL_NOT_CACHED;
    i->i_pipe = nullptr;
    i->i_opflags = 0;
    i->i_state = 0;
    i->dirtied_when = 0;
    spin_lock_init(&i->i_lock);
    mutex_init(&i->i_mutex);
    i->i_size_seqcount.sequence = 0;
    address_space* m = &i->i_data;
    m->a_ops = &empty_aops;
    m->host = i;
    m->flags = gfp_highuser_movable;  // page-cache pages can be moved
    atomic_set(&m->i_mmap_writable, 0);
    m->wb_err_seq = 0;
    m->wb_err_last = 0;
    m->assoc_mapping = nullptr;
    m->writeback_cursor = 0;  // a reused object starts its writeback at the start
    i->i_mapping = m;
    INIT_HLIST_HEAD(&i->i_dentry);
    return 0;
}

inode* alloc_inode(super_block* sb) {
    inode* i;
    if (sb->s_op->alloc_inode) {
        i = sb->s_op->alloc_inode(sb);
    } else {
        i = static_cast<inode*>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
        if (i) inode_init_once(i);
    }
    if (!i) return nullptr;
    inode_init_always(sb, i);
    atomic_inc(&nr_inodes);
    return i;
}

void inode_sb_list_add(inode* i) {
    spin_guard g(&inode_sb_list_lock);
    list_add(&i->i_sb_list, &i->i_sb->s_inodes);
}

inode* new_inode_pseudo(super_block* sb) {
    inode* i = alloc_inode(sb);
    if (i) {
        spin_lock(&i->i_lock);
        i->i_state = 0;
        spin_unlock(&i->i_lock);
        INIT_LIST_HEAD(&i->i_sb_list);
    }
    return i;
}

inode* new_inode(super_block* sb) {
    inode* i = new_inode_pseudo(sb);
    if (i) inode_sb_list_add(i);
    return i;
}

unsigned int get_next_ino() {
    unsigned long flags;
    local_irq_save(flags);
    unsigned& p = this_cpu(last_ino);
    unsigned res = p;
    if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
        res = static_cast<unsigned>(atomic_add_return(LAST_INO_BATCH, &shared_last_ino)) - LAST_INO_BATCH;
    p = ++res;
    local_irq_restore(flags);
    return res;
}

// A number no inode of sb in the hash carries, above max_reserved: for file
// systems whose inodes have no stable number on disk.
unsigned long iunique(super_block* sb, unsigned long max_reserved) {
    static constinit spinlock iunique_lock = SPINLOCK_UNLOCKED;  // guards: counter
    static constinit unsigned long counter;
    spin_guard g(&iunique_lock);
    for (;;) {
        if (counter <= max_reserved) counter = max_reserved + 1;
        unsigned long res = counter++;
        hash_list_head* head = inode_hashtable + hash(sb, res);
        spin_lock(&inode_hash_lock);
        bool used = false;
        for (hash_list_link* l = head->first; l; l = l->next) {
            inode* i = container_of(l, inode, i_hash);
            if (i->i_sb == sb && i->i_ino == res) {
                used = true;
                break;
            }
        }
        spin_unlock(&inode_hash_lock);
        if (!used) return res;
    }
}

void __insert_inode_hash(inode* i, unsigned long hashval) {
    hash_list_head* b = inode_hashtable + hash(i->i_sb, hashval);
    spin_guard g(&inode_hash_lock);
    spin_lock(&i->i_lock);
    hlist_add_head(&i->i_hash, b);
    spin_unlock(&i->i_lock);
}

// Hashes a new inode, locked as new, unless a live inode of the same
// number is cached already (-EBUSY): a file system whose allocation map is
// damaged may hand out a number in use. An inode being freed does not
// count: its number may be reused while it leaves, and waiting for it here
// could wait on the caller's own journal. One still being read in (a
// lookup of the number racing with its allocation) is waited for: if its
// reader gives it up (it was free on disk) the number is ours.
namespace {

template <typename Match>
int insert_locked(inode* i, unsigned long hashval, Match match) {
    hash_list_head* b = inode_hashtable + hash(i->i_sb, hashval);
    for (;;) {
        inode* old = nullptr;
        spin_lock(&inode_hash_lock);
        for (hash_list_link* l = b->first; l; l = l->next) {
            inode* c = container_of(l, inode, i_hash);
            if (c->i_sb != i->i_sb || !match(c)) continue;
            spin_lock(&c->i_lock);
            if (c->i_state & (I_FREEING | I_WILL_FREE)) {
                spin_unlock(&c->i_lock);
                continue;
            }
            old = c;
            break;
        }
        if (!old) {
            spin_lock(&i->i_lock);
            i->i_state |= I_NEW;
            hlist_add_head(&i->i_hash, b);
            spin_unlock(&i->i_lock);
            spin_unlock(&inode_hash_lock);
            return 0;
        }
        atomic_inc(&old->i_count);
        spin_unlock(&old->i_lock);
        spin_unlock(&inode_hash_lock);
        wait_on_inode_new(old);
        bool hashed = !hlist_unhashed(&old->i_hash);
        iput(old);
        if (hashed) return -EBUSY;
    }
}

}  // namespace

int insert_inode_locked(inode* i) {
    unsigned long ino = i->i_ino;
    return insert_locked(i, ino, [ino](const inode* c) { return c->i_ino == ino; });
}

// The same by the file system's own key.
int insert_inode_locked4(inode* i, unsigned long hashval, int (*test)(inode*, void*), void* data) {
    return insert_locked(i, hashval, [test, data](inode* c) { return test(c, data) != 0; });
}

void __remove_inode_hash(inode* i) {
    spin_guard g(&inode_hash_lock);
    spin_lock(&i->i_lock);
    hlist_del_init(&i->i_hash);
    spin_unlock(&i->i_lock);
}

// match says 0 (go on), 1 (this one) or anything else (stop, none).
inode* find_inode_nowait(super_block* sb, unsigned long hashval, int (*match)(inode*, unsigned long, void*),
                         void* data) {
    spin_guard g(&inode_hash_lock);
    hash_list_head* head = inode_hashtable + hash(sb, hashval);
    for (hash_list_link* l = head->first; l; l = l->next) {
        inode* i = container_of(l, inode, i_hash);
        if (i->i_sb != sb) continue;
        int r = match(i, hashval, data);
        if (r == 1) return i;
        if (r) return nullptr;
    }
    return nullptr;
}

inode* ilookup(super_block* sb, unsigned long ino) {
    hash_list_head* head = inode_hashtable + hash(sb, ino);
    spin_lock(&inode_hash_lock);
    inode* i = find_inode_fast(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (i) wait_on_inode_new(i);
    return i;
}

inode* ilookup5_nowait(super_block* sb, unsigned long hashval, int (*test)(inode*, void*), void* data) {
    hash_list_head* head = inode_hashtable + hash(sb, hashval);
    spin_guard g(&inode_hash_lock);
    return find_inode(sb, head, [test, data](inode* c) { return test(c, data) != 0; });
}

inode* ilookup5(super_block* sb, unsigned long hashval, int (*test)(inode*, void*), void* data) {
    inode* i = ilookup5_nowait(sb, hashval, test, data);
    if (i) wait_on_inode_new(i);
    return i;
}

namespace {

// Finds the inode match accepts on the chain of hashval, or adds a new one
// (I_NEW, set up by set) for the caller to fill and unlock; null when no
// memory or set refuses it.
template <typename Match, typename Set>
inode* find_or_add_locked(super_block* sb, unsigned long hashval, Match match, Set set) {
    hash_list_head* head = inode_hashtable + hash(sb, hashval);
    spin_lock(&inode_hash_lock);
    inode* i = find_inode(sb, head, match);
    spin_unlock(&inode_hash_lock);
    if (i) {
        wait_on_inode_new(i);
        return i;
    }
    inode* fresh = alloc_inode(sb);
    if (!fresh) return nullptr;
    spin_lock(&inode_hash_lock);
    // Someone may have added it while we allocated.
    i = find_inode(sb, head, match);
    if (!i) {
        if (!set(fresh)) {
            spin_unlock(&inode_hash_lock);
            destroy_inode(fresh);
            return nullptr;
        }
        spin_lock(&fresh->i_lock);
        fresh->i_state = I_NEW;
        hlist_add_head(&fresh->i_hash, head);
        spin_unlock(&fresh->i_lock);
        // On the super block's list before anyone can find it there missing.
        inode_sb_list_add(fresh);
        spin_unlock(&inode_hash_lock);
        return fresh;
    }
    spin_unlock(&inode_hash_lock);
    destroy_inode(fresh);
    wait_on_inode_new(i);
    return i;
}

}  // namespace

inode* iget_locked(super_block* sb, unsigned long ino) {
    return find_or_add_locked(
        sb, ino, [ino](const inode* i) { return i->i_ino == ino; },
        [ino](inode* i) {
            i->i_ino = ino;
            return true;
        });
}

inode* iget5_locked(super_block* sb, unsigned long hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                    void* data) {
    return find_or_add_locked(
        sb, hashval, [test, data](inode* i) { return test(i, data) != 0; },
        [set, data](inode* i) { return set(i, data) == 0; });
}

void unlock_new_inode(inode* i) {
    spin_guard g(&i->i_lock);
    WARN_ON_AT(!(i->i_state & I_NEW), "fs/inode", 928);
    i->i_state &= ~I_NEW;
    smp_mb();
    wake_up_inode_new(i);
}

// A file system that could not read the inode: the record turns bad, so its
// eviction (at the iput) is no deletion of the file on disk.
void iget_failed(inode* i) {
    make_bad_inode(i);
    unlock_new_inode(i);
    iput(i);
}

inode* igrab(inode* i) {
    spin_guard g(&i->i_lock);
    if (i->i_state & (I_FREEING | I_WILL_FREE)) return nullptr;
    atomic_inc(&i->i_count);
    return i;
}

void ihold(inode* i) { WARN_ON_AT(atomic_inc_return(&i->i_count) < 2, "fs/inode", 390); }

int generic_delete_inode(inode*) { return 1; }

int generic_drop_inode(inode* i) { return !i->i_nlink || hlist_unhashed(&i->i_hash); }

void clear_inode(inode* i) {
    // A page-cache removal on another CPU may still be inside the tree's
    // lock after the last page went: let it finish with the mapping.
    spin_lock_irq(&i->i_data.tree_lock);
    spin_unlock_irq(&i->i_data.tree_lock);
    BUG_ON(i->i_data.nrpages);
    WARN_ON_ONCE(i->i_data.nrshadows);
    BUG_ON(!(i->i_state & I_FREEING));
    BUG_ON(i->i_state & I_CLEAR);
    i->i_state = I_FREEING | I_CLEAR;
}

void inode_dio_done(inode* i) {
    if (atomic_dec_and_test(&i->i_dio_count)) wake_up_bit(&i->i_state, __I_DIO_WAKEUP);
}

void inode_dio_wait(inode* i) {
    if (!atomic_read(&i->i_dio_count)) return;
    waitqueue_head* wq = bit_waitqueue(&i->i_state, __I_DIO_WAKEUP);
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&i->i_dio_count)) break;
        schedule();
    }
    finish_wait(wq, &wait);
}

void iput(inode* i) {
    if (!i) return;
    // Only the last reference needs i_lock.
    if (atomic_add_unless(&i->i_count, -1, 1)) return;
    spin_lock(&i->i_lock);
    if (!atomic_dec_and_test(&i->i_count)) {
        spin_unlock(&i->i_lock);
        return;
    }
    // Lazily kept times are written before the inode may leave.
    if (i->i_nlink && (i->i_state & I_DIRTY_TIME)) {
        atomic_set(&i->i_count, 1);
        i->i_state &= ~I_DIRTY_TIME;
        spin_unlock(&i->i_lock);
        __mark_inode_dirty(i, I_DIRTY_SYNC);
        iput(i);
        return;
    }
    WARN_ON_AT(i->i_state & I_NEW, "fs/inode", 1431);
    super_block* sb = i->i_sb;
    const super_operations* op = sb->s_op;
    int drop = op->drop_inode ? op->drop_inode(i) : generic_drop_inode(i);
    if (!drop && (sb->s_flags & MS_ACTIVE)) {
        // A dirty one joins the LRU when its writeback ends.
        i->i_state |= I_REFERENCED;
        inode_add_lru(i);
        spin_unlock(&i->i_lock);
        return;
    }
    if (!drop) {
        // A linked inode of an instance going away (unmount, failed
        // mount): it will not be cached, so what is dirty in it is written
        // now or lost. I_WILL_FREE keeps new references off meanwhile.
        i->i_state |= I_WILL_FREE;
        spin_unlock(&i->i_lock);
        ignore_result(write_inode_now(i, 1));
        spin_lock(&i->i_lock);
        WARN_ON_AT(i->i_state & I_NEW, "fs/inode", 1450);
        i->i_state &= ~I_WILL_FREE;
    }
    i->i_state |= I_FREEING;
    spin_unlock(&i->i_lock);
    evict(i);
}

namespace {

// Evicts the inodes collected (through i_sb_list) for freeing.
void dispose_list(list_link* dispose) {
    while (!list_empty(dispose)) {
        inode* i = list_first_entry(dispose, inode, i_sb_list);
        list_del_init(&i->i_sb_list);
        evict(i);
    }
}

}  // namespace

int invalidate_inodes(super_block* sb, bool kill_dirty) {
    int busy = 0;
    LIST_HEAD(dispose);
    spin_lock(&inode_sb_list_lock);
    for (list_link *l = sb->s_inodes.next, *n; l != &sb->s_inodes; l = n) {
        n = l->next;
        inode* i = container_of(l, inode, i_sb_list);
        spin_lock(&i->i_lock);
        if (i->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&i->i_lock);
            continue;
        }
        if (((i->i_state & I_DIRTY_ALL) && !kill_dirty) || atomic_read(&i->i_count)) {
            spin_unlock(&i->i_lock);
            busy = 1;
            continue;
        }
        i->i_state |= I_FREEING;
        spin_unlock(&i->i_lock);
        list_move(&i->i_sb_list, &dispose);
    }
    spin_unlock(&inode_sb_list_lock);
    dispose_list(&dispose);
    return busy;
}

// Unmount: every unused inode goes, dirty or not.
void evict_inodes(super_block* sb) { ignore_result(invalidate_inodes(sb, true)); }

// Walks the unused inodes from the oldest for at most NR_TO_SCAN visits.
// One used since it was cached gets a second chance at the young end,
// where a long enough walk meets it again (that is what lets one drop of
// the caches free what nothing uses); one that still has page-cache
// pages has its clean pages dropped and is looked at again. Returns how
// many left the list.
long prune_icache_sb(super_block* sb, unsigned long nr_to_scan) {
    LIST_HEAD(dispose);
    long removed = 0;
    spin_lock(&sb->s_lru_lock);
restart:
    for (list_link* pos = sb->s_inode_lru.prev; pos != &sb->s_inode_lru && nr_to_scan; nr_to_scan--) {
        inode* i = container_of(pos, inode, i_lru);
        pos = pos->prev;
        if (!spin_trylock(&i->i_lock)) continue;
        if (atomic_read(&i->i_count) || (i->i_state & ~I_REFERENCED)) {
            // In use or dirty: a final put or write-back brings it back.
            list_del_init(&i->i_lru);
            sb->s_nr_inodes_unused--;
            atomic_dec(&nr_unused);
            spin_unlock(&i->i_lock);
            removed++;
            continue;
        }
        if (i->i_state & I_REFERENCED) {
            i->i_state = 0;
            list_move(&i->i_lru, &sb->s_inode_lru);
            spin_unlock(&i->i_lock);
            continue;
        }
        if (inode_has_buffers(i) || i->i_data.nrpages) {
            ihold_nocheck(i);
            spin_unlock(&i->i_lock);
            spin_unlock(&sb->s_lru_lock);
            if (remove_inode_buffers(i)) {
                const unsigned long dropped = invalidate_mapping_pages(&i->i_data, 0, ~0UL);
                if (current->reclaim_state) current->reclaim_state->reclaimed_slab += dropped;
                count_vm_events((current->flags & PF_KSWAPD) ? KSWAPD_INODESTEAL : PGINODESTEAL, dropped);
            }
            iput(i);
            spin_lock(&sb->s_lru_lock);
            nr_to_scan--;
            goto restart;
        }
        WARN_ON_AT(i->i_state & I_NEW, "fs/inode", 728);
        i->i_state |= I_FREEING;
        list_move(&i->i_lru, &dispose);
        sb->s_nr_inodes_unused--;
        atomic_dec(&nr_unused);
        spin_unlock(&i->i_lock);
        removed++;
    }
    spin_unlock(&sb->s_lru_lock);
    while (!list_empty(&dispose)) {
        inode* i = list_first_entry(&dispose, inode, i_lru);
        list_del_init(&i->i_lru);
        evict(i);
    }
    return removed;
}

void set_nlink(inode* i, unsigned int nlink) {
    if (!nlink) {
        clear_nlink(i);
    } else {
        if (i->i_nlink == 0) atomic_dec(&i->i_sb->s_remove_count);
        i->i_nlink = nlink;
    }
}

void inc_nlink(inode* i) {
    if (unlikely(i->i_nlink == 0)) {
        WARN_ON_AT(!(i->i_state & I_LINKABLE), "fs/inode", 330);
        atomic_dec(&i->i_sb->s_remove_count);
    }
    i->i_nlink++;
}

void drop_nlink(inode* i) {
    WARN_ON_AT(i->i_nlink == 0, "fs/inode", 273);
    if (i->i_nlink && !--i->i_nlink) atomic_inc(&i->i_sb->s_remove_count);
}

void clear_nlink(inode* i) {
    if (i->i_nlink) {
        i->i_nlink = 0;
        atomic_inc(&i->i_sb->s_remove_count);
    }
}

void inode_init_owner(inode* i, const inode* dir, u16 mode) {
    i->i_uid = current_fsuid();
    if (dir && (dir->i_mode & S_ISGID)) {
        i->i_gid = dir->i_gid;
        if (S_ISDIR(mode)) mode |= S_ISGID;
    } else {
        i->i_gid = current_fsgid();
    }
    i->i_mode = mode;
}

void init_special_inode(inode* i, u16 mode, dev_t rdev) {
    i->i_mode = mode;
    if (S_ISCHR(mode)) {
        i->i_fop = &def_chr_fops;
        i->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        i->i_fop = &def_blk_fops;
        i->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        i->i_fop = &pipefifo_fops;
    } else if (!S_ISSOCK(mode)) {
        // A disk that gives a special inode a type it has none of.
        pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, i->i_sb->s_id, i->i_ino);
    }
}


namespace {

bool atime_needs_update(const path* p, const inode* i) {
    if (i->i_flags & S_NOATIME) return false;
    u32 sf = i->i_sb->s_flags;
    if (sf & MS_NOATIME) return false;
    if ((sf & MS_NODIRATIME) && S_ISDIR(i->i_mode)) return false;
    if (!p->mnt) return true;
    int mf = p->mnt->mnt_flags;
    if (mf & MNT_NOATIME) return false;
    if ((mf & MNT_NODIRATIME) && S_ISDIR(i->i_mode)) return false;
    if (IS_RDONLY(i)) return false;
    if (mf & MNT_RELATIME) {
        // Only when the access time is not newer than a change, or a day old.
        timespec now = current_fs_time(i->i_sb);
        auto not_older = [&i](const timespec& t) {
            return t.tv_sec > i->i_atime.tv_sec || (t.tv_sec == i->i_atime.tv_sec && t.tv_nsec >= i->i_atime.tv_nsec);
        };
        if (not_older(i->i_mtime) || not_older(i->i_ctime)) return true;
        return static_cast<s32>(now.tv_sec - i->i_atime.tv_sec) >= 24 * 60 * 60;
    }
    return true;
}

}  // namespace

int generic_update_time(inode* i, const timespec* time, int which) {
    if (which & S_ATIME) i->i_atime = *time;
    if (which & S_VERSION) {
        spin_guard g(&i->i_lock);
        i->i_version++;
    }
    if (which & S_CTIME) i->i_ctime = *time;
    if (which & S_MTIME) i->i_mtime = *time;
    // With lazy time updates only the times are dirty: they reach the disk
    // with the next write of the record, at fsync, at the last put, or
    // when they expire.
    int flags = I_DIRTY_TIME;
    if (!(i->i_sb->s_flags & MS_LAZYTIME) || (which & S_VERSION)) flags |= I_DIRTY_SYNC;
    __mark_inode_dirty(i, flags);
    return 0;
}

namespace {

int update_time(inode* i, const timespec* time, int which) {
    if (i->i_op->update_time) return i->i_op->update_time(i, time, which);
    return generic_update_time(i, time, which);
}

}  // namespace

void touch_atime(const path* p) {
    inode* i = p->dentry->d_inode;
    if (!atime_needs_update(p, i)) return;
    timespec now = current_fs_time(i->i_sb);
    if (now.tv_sec == i->i_atime.tv_sec && now.tv_nsec == i->i_atime.tv_nsec) return;
    // A read never waits for a frozen file system, nor dirties one, nor
    // writes through a mount that turned read-only: the time is left.
    super_block* sb = i->i_sb;
    if (!sb_start_write_trylock(sb)) return;
    if (!p->mnt || !__mnt_want_write(p->mnt)) {
        ignore_result(update_time(i, &now, S_ATIME));
        if (p->mnt) __mnt_drop_write(p->mnt);
    }
    sb_end_write(sb);
}

int file_update_time(file* f) {
    inode* i = file_inode(f);
    if (i->i_flags & S_NOCMTIME) return 0;
    timespec now = current_fs_time(i->i_sb);
    auto same = [&now](const timespec& t) { return t.tv_sec == now.tv_sec && t.tv_nsec == now.tv_nsec; };
    int which = 0;
    if (!same(i->i_mtime)) which |= S_MTIME;
    if (!same(i->i_ctime)) which |= S_CTIME;
    // A super block that keeps change counters counts every write, even
    // one within the times' granularity.
    if (i->i_sb->s_flags & MS_I_VERSION) which |= S_VERSION;
    if (!which) return 0;
    // A mount made read-only meanwhile: the times are left, not an error.
    if (__mnt_want_write_file(f)) return 0;
    int ret = update_time(i, &now, which);
    __mnt_drop_write_file(f);
    return ret;
}

// The set-id bits a write by the caller must clear from a regular file:
// none for a caller with CAP_FSETID.
int should_remove_suid(dentry* d) {
    u16 mode = d->d_inode->i_mode;
    int kill = 0;
    if (mode & S_ISUID) kill |= ATTR_KILL_SUID;
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) kill |= ATTR_KILL_SGID;
    if (kill && !capable(CAP_FSETID) && S_ISREG(mode)) return kill;
    return 0;
}

// A write drops the file's privileges: set-id bits and file capabilities.
// On a super block that allows it, an inode found to have neither is
// marked so that later writes skip the test, until a mode change or a
// security attribute brings one back (notify_change, setxattr).
int file_remove_suid(file* f) {
    dentry* d = f->f_path.dentry;
    inode* i = d->d_inode;
    if (i->i_flags & S_NOSEC) return 0;
    int kill = should_remove_suid(d);
    int killpriv = cap_inode_need_killpriv(d);
    if (killpriv < 0) return killpriv;
    if (killpriv) {
        int error = cap_inode_killpriv(d);
        if (error) return error;
    }
    if (kill) {
        iattr attr = {};
        attr.ia_valid = static_cast<u32>(kill) | ATTR_FORCE;
        int error = notify_change(d, &attr, nullptr);
        if (error) return error;
    }
    // Not while a set-id bit stays (a writer allowed to keep it): the next
    // writer may not be.
    u16 mode = i->i_mode;
    bool sxid = (mode & S_ISUID) || (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
    if (!sxid && (i->i_sb->s_flags & MS_NOSEC)) inode_set_flags(i, S_NOSEC, S_NOSEC);
    return 0;
}

bool inode_needs_sync(const inode* i) {
    if (IS_SYNC(i)) return true;
    return S_ISDIR(i->i_mode) && ((i->i_sb->s_flags & MS_DIRSYNC) || (i->i_flags & S_DIRSYNC));
}

// Replaces the i_flags bits under mask in one atomic step, so that
// another path setting or clearing other bits at the same time keeps its
// change.
void inode_set_flags(inode* i, u32 flags, u32 mask) {
    WARN_ON_ONCE_AT(flags & ~mask, "fs/inode", 1984);
    u32 old, n;
    do {
        old = read_once(i->i_flags);
        n = (old & ~mask) | flags;
    } while (cmpxchg(&i->i_flags, old, n) != old);
}

void __inode_add_bytes(inode* i, loff_t bytes) {
    i->i_blocks += bytes >> 9;
    bytes &= 511;
    i->i_bytes += bytes;
    if (i->i_bytes >= 512) {
        i->i_blocks++;
        i->i_bytes -= 512;
    }
}

void inode_add_bytes(inode* i, loff_t bytes) {
    spin_guard g(&i->i_lock);
    __inode_add_bytes(i, bytes);
}

void __inode_sub_bytes(inode* i, loff_t bytes) {
    i->i_blocks -= bytes >> 9;
    bytes &= 511;
    if (i->i_bytes < bytes) {
        i->i_blocks--;
        i->i_bytes += 512;
    }
    i->i_bytes -= bytes;
}

void inode_sub_bytes(inode* i, loff_t bytes) {
    spin_guard g(&i->i_lock);
    __inode_sub_bytes(i, bytes);
}

// Without the lock: for a file system filling an inode nobody else sees yet.
void inode_set_bytes(inode* i, loff_t bytes) {
    i->i_blocks = bytes >> 9;
    i->i_bytes = bytes & 511;
}

loff_t inode_get_bytes(inode* i) {
    spin_guard g(&i->i_lock);
    return (static_cast<loff_t>(i->i_blocks) << 9) + i->i_bytes;
}

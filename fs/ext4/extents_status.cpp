// ext4 extent-status cache: a tree per inode of the logical ranges whose
// mapping is known, merged with compatible neighbours on insertion, cut on
// removal; delayed ranges are kept, the others are a cache that the
// mount's shrinker trims, sparing recently looked-up entries once.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/proc_fs.h>
#include <ulvek/ratelimit.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/timekeeping.h>

#include "ext4.h"

namespace {

// One slab cache serves the entries of all mounts: alloc_entry and free_entry both use it, so
// ext4_init_es has to succeed before the first insertion.
constinit kmem_cache* es_cachep = nullptr;

// The bits that decide a range's kind. The referenced mark is left out, so a recent lookup doesn't
// stop two neighbours from merging.
constexpr unsigned STATUS_MASK =
    EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN | EXTENT_STATUS_DELAYED | EXTENT_STATUS_HOLE;
// Fills the block bits of a split-off tail whose entry has no physical mapping (delayed or hole).
constexpr u64 NO_PBLOCK = 0x7FDEADBEEFULL;
// Entries an insertion under memory pressure asks the shrinker for.
constexpr unsigned long RETRY_SHRINK = 128;

ext4_es_inode* es_of(inode* i) { return &EXT4_I(i)->i_es; }
ext4_es_stats* stats_of(inode* i) { return &EXT4_SB(i->i_sb)->s_es_stats; }
// Null passes through, so the result of rb_next or rb_prev can be wrapped directly and tested once
// at either end of the tree.
ext4_extent_status* entry(rbtree_node* n) { return n ? container_of(n, ext4_extent_status, rb_node) : nullptr; }
// The last block, inclusive: an entry at 100 of length 10 ends at 109. The length must not be
// zero, or the subtraction gives a block before the start; the public insertion calls turn away
// empty ranges for this reason.
u32 es_end(const ext4_extent_status* es) { return es->es_lblk + es->es_len - 1; }
bool has(const ext4_extent_status* es, unsigned st) { return ext4_es_status(es) & st; }
bool is_mapped(const ext4_extent_status* es) { return has(es, EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN); }
// The delayed bit of an entry must not change while it is in the tree. alloc_entry counts by this
// test and free_entry uncounts by it again, so a flip in between would unbalance the inode's and
// the mount's counts.
bool reclaimable(const ext4_extent_status* es) { return !has(es, EXTENT_STATUS_DELAYED); }
// Replaces the low 59 bits only; the status and the referenced mark above them stay.
void set_pblk(ext4_extent_status* es, u64 pblk) { es->es_pblk = (es->es_pblk & ~ES_PBLK_MASK) | (pblk & ES_PBLK_MASK); }

// The entry holding lblk, else the first after it, else none.
ext4_extent_status* tree_search(rbtree_root* root, u32 lblk) {
    // Entries don't overlap, so one comparison with each end picks the side to descend.
    rbtree_node* n = root->top_node;
    ext4_extent_status* es = nullptr;
    while (n) {
        es = entry(n);
        if (lblk < es->es_lblk) n = n->left;
        else if (lblk > es_end(es)) n = n->right;
        else return es;
    }
    // On a miss the last node visited is a direct neighbour of lblk: either the first entry after
    // it, or the one before it, whose successor is then the answer. Callers that need lblk covered
    // must therefore check es_lblk themselves.
    if (es && lblk < es->es_lblk) return es;
    if (es && lblk > es_end(es)) return entry(rb_next(&es->rb_node));
    return nullptr;
}

// Puts the inode on the mount's list when its first reclaimable entry appears. The caller holds
// the inode's status_lock, so the lock order is status_lock, then status_list_lock; shrink goes
// the other way round and can only try for the inode's lock.
void list_join(inode* i) {
    ext4_es_stats* st = stats_of(i);
    spin_lock(&st->status_list_lock);
    if (list_empty(&es_of(i)->status_link)) {
        list_add_tail(&es_of(i)->status_link, &st->status_inodes);
        st->status_inode_count++;
    }
    spin_unlock(&st->status_list_lock);
}

// The counterpart of list_join, for when the last reclaimable entry goes. The link is
// reinitialised rather than just unlinked, because list_empty on it is the test of membership.
void list_leave(inode* i) {
    ext4_es_stats* st = stats_of(i);
    spin_lock(&st->status_list_lock);
    if (!list_empty(&es_of(i)->status_link)) {
        list_del_init(&es_of(i)->status_link);
        WARN_ON_ONCE(st->status_inode_count == 0);
        if (st->status_inode_count) st->status_inode_count--;
    }
    spin_unlock(&st->status_list_lock);
}

// Returns an entry that is already counted but not yet linked; insert_entry links it. The
// allocation is atomic because callers hold status_lock, a spinning lock, and it can therefore
// fail under pressure.
ext4_extent_status* alloc_entry(inode* i, u32 lblk, u32 len, u64 pblk) {
    auto* es = static_cast<ext4_extent_status*>(kmem_cache_alloc(es_cachep, GFP_ATOMIC));
    if (!es) return nullptr;
    es->es_lblk = lblk;
    es->es_len = len;
    es->es_pblk = pblk;
    ext4_es_inode* ei = es_of(i);
    if (reclaimable(es)) {
        // Only the step from 0 to 1 joins the list, so status_list_lock isn't taken for further
        // entries.
        if (!ei->reclaimable_count++) list_join(i);
        percpu_counter_inc(&stats_of(i)->reclaim_count);
    }
    ei->status_count++;
    percpu_counter_inc(&stats_of(i)->all_count);
    return es;
}

// The entry must already be out of the tree. Its status is read for the counts before the memory
// is given back.
void free_entry(inode* i, ext4_extent_status* es) {
    ext4_es_inode* ei = es_of(i);
    ei->status_count--;
    percpu_counter_dec(&stats_of(i)->all_count);
    if (reclaimable(es)) {
        if (!--ei->reclaimable_count) list_leave(i);
        percpu_counter_dec(&stats_of(i)->reclaim_count);
    }
    kmem_cache_free(es_cachep, es);
}

void erase_entry(inode* i, ext4_extent_status* es) {
    ext4_es_inode* ei = es_of(i);
    // The cached pointer would otherwise dangle, and the next lookup would read freed memory
    // through it.
    if (ei->status_tree.cache_es == es) ei->status_tree.cache_es = nullptr;
    rb_erase(&es->rb_node, &ei->status_tree.root);
    free_entry(i, es);
}

// a must be the predecessor. Both need the same kind and touching logical ranges; mapped ranges
// must touch physically too. With a at 100, length 10, physical 5000, b has to start at 110 and at
// physical 5010. Holes and delayed ranges have no physical block to compare.
bool can_merge(inode* i, const ext4_extent_status* a, const ext4_extent_status* b) {
    if ((ext4_es_status(a) & STATUS_MASK) != (ext4_es_status(b) & STATUS_MASK)) return false;
    // Summed in 64 bits, since two u32 lengths could wrap and pass the test.
    if (static_cast<u64>(a->es_len) + b->es_len > EXT_MAX_BLOCKS) {
        ext4_warning(i->i_sb,
                     "ES assertion failed when merging extents. The sum of lengths of es1 (%d) and es2 (%d) is "
                     "bigger than allowed file size (%d)\n",
                     a->es_len, b->es_len, EXT_MAX_BLOCKS);
        WARN_ON_ONCE(1);
        return false;
    }
    if (static_cast<u64>(a->es_lblk) + a->es_len != b->es_lblk) return false;
    if (is_mapped(a)) return ext4_es_pblock(a) + a->es_len == ext4_es_pblock(b);
    if (has(a, EXTENT_STATUS_HOLE)) return true;
    return !has(a, EXTENT_STATUS_UNWRITTEN);  // delayed
}

// b joins a (its predecessor); the referenced mark survives.
void absorb(inode* i, ext4_extent_status* a, ext4_extent_status* b) {
    // The caller has checked can_merge, so a's start and physical block already describe the
    // joined range and only the length grows. b is freed here and must not be used afterwards.
    a->es_len += b->es_len;
    if (has(b, EXTENT_STATUS_REFERENCED)) a->es_pblk |= static_cast<u64>(EXTENT_STATUS_REFERENCED) << ES_SHIFT;
    erase_entry(i, b);
}

// Returns the entry that survives, which is the predecessor after a merge; the es passed in is
// freed in that case.
ext4_extent_status* merge_left(inode* i, ext4_extent_status* es) {
    ext4_extent_status* prev = entry(rb_prev(&es->rb_node));
    if (!prev || !can_merge(i, prev, es)) return es;
    absorb(i, prev, es);
    return prev;
}

// Here es itself survives, so a caller's pointer to it stays good.
ext4_extent_status* merge_right(inode* i, ext4_extent_status* es) {
    ext4_extent_status* next = entry(rb_next(&es->rb_node));
    if (next && can_merge(i, es, next)) absorb(i, es, next);
    return es;
}

// The range of n is free in the tree (the caller removed it).
int insert_entry(inode* i, const ext4_extent_status* n) {
    ext4_es_tree* tree = &es_of(i)->status_tree;
    rbtree_node** p = &tree->root.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ext4_extent_status* es = entry(parent);
        if (n->es_lblk < es->es_lblk) {
            // n goes in front of es: n at 100, length 10, physical 5000 and es at 110, length 5,
            // physical 5010 become one entry at 100, length 15, physical 5000. The key changes in
            // place, which is sound because the added range was free and the order of nodes stays
            // the same.
            if (can_merge(i, n, es)) {
                es->es_lblk = n->es_lblk;
                es->es_len += n->es_len;
                if (is_mapped(es)) set_pblk(es, ext4_es_pblock(n));
                // The grown entry may now touch its predecessor as well. The assignment comes
                // after the merge because erase_entry may have cleared cache_es, and es may be
                // gone.
                tree->cache_es = merge_left(i, es);
                return 0;
            }
            p = &parent->left;
        } else if (n->es_lblk > es_end(es)) {
            if (can_merge(i, es, n)) {
                es->es_len += n->es_len;
                tree->cache_es = merge_right(i, es);
                return 0;
            }
            p = &parent->right;
        } else {
            WARN_ON_ONCE(1);
            return -EINVAL;
        }
    }
    ext4_extent_status* es = alloc_entry(i, n->es_lblk, n->es_len, n->es_pblk);
    if (!es) return -ENOMEM;
    rb_link_node(&es->rb_node, parent, p);
    rb_insert_color(&es->rb_node, &tree->root);
    tree->cache_es = es;
    return 0;
}

// Cuts lblk..end out of every entry (the tree lock held for writing).
int remove_range(inode* i, u32 lblk, u32 end) {
    ext4_es_tree* tree = &es_of(i)->status_tree;
    ext4_extent_status* es = tree_search(&tree->root, lblk);
    if (!es || es->es_lblk > end) return 0;
    tree->cache_es = nullptr;
    u32 orig_len = es->es_len;
    // len1 is what remains before the range and len2 what remains after it. For an entry at 100,
    // length 50, and a cut of 110 to 119, len1 is 10 and len2 is 30.
    u32 len1 = lblk > es->es_lblk ? lblk - es->es_lblk : 0;
    u32 len2 = es_end(es) > end ? es_end(es) - end : 0;
    if (len1 && len2) {
        // The range lies inside one entry: it keeps the head, the tail
        // becomes a new entry.
        ext4_extent_status tail;
        tail.es_lblk = end + 1;
        tail.es_len = len2;
        // The tail's physical block moves on by its distance from the start: with the entry at
        // physical 1000, the tail at 120 gets 1020.
        u64 pblk = is_mapped(es) ? ext4_es_pblock(es) + (end + 1 - es->es_lblk) : NO_PBLOCK;
        tail.es_pblk = (es->es_pblk & ~ES_PBLK_MASK) | (pblk & ES_PBLK_MASK);
        // Shortened before the insertion, or insert_entry would find the tail's start inside this
        // entry and refuse it. If the insertion fails the old length is put back, so the entry is
        // whole again and the caller can retry.
        es->es_len = len1;
        int err = insert_entry(i, &tail);
        if (err) es->es_len = orig_len;
        return err;
    }
    if (len2) {
        // The front is cut: an entry at 100, length 50, physical 1000 and an end of 109 give 110,
        // length 40, physical 1010. The physical block is worked out before es_lblk changes.
        u32 skip = end + 1 - es->es_lblk;
        if (is_mapped(es)) set_pblk(es, ext4_es_pblock(es) + skip);
        es->es_lblk = end + 1;
        es->es_len = len2;
        return 0;
    }
    if (len1) {
        es->es_len = len1;
        es = entry(rb_next(&es->rb_node));
    }
    while (es && es_end(es) <= end) {
        // Fetched before the erasure frees es.
        ext4_extent_status* next = entry(rb_next(&es->rb_node));
        erase_entry(i, es);
        es = next;
    }
    if (es && es->es_lblk <= end) {
        u32 skip = end + 1 - es->es_lblk;
        if (is_mapped(es)) set_pblk(es, ext4_es_pblock(es) + skip);
        es->es_lblk = end + 1;
        es->es_len -= skip;
    }
    return 0;
}

// The walk of one inode's entries from lblk to end; true when the number
// to scan ran out.
bool reclaim_range(inode* i, u32 lblk, u32 end, unsigned long* nr_to_scan, unsigned long* freed) {
    ext4_es_inode* ei = es_of(i);
    ext4_extent_status* es = tree_search(&ei->status_tree.root, lblk);
    while (es && es->es_lblk <= end) {
        if (!*nr_to_scan) {
            // The next scan of this inode starts at the first entry not looked at.
            ei->shrink_resume = es->es_lblk;
            return true;
        }
        (*nr_to_scan)--;
        ext4_extent_status* next = entry(rb_next(&es->rb_node));
        if (has(es, EXTENT_STATUS_DELAYED)) {
            // The only record of a reservation: it stays.
        } else if (has(es, EXTENT_STATUS_REFERENCED)) {
            // The second chance: the mark is cleared now, and the entry goes at the next visit
            // unless a lookup has set it again.
            es->es_pblk &= ~(static_cast<u64>(EXTENT_STATUS_REFERENCED) << ES_SHIFT);
        } else {
            erase_entry(i, es);
            (*freed)++;
        }
        es = next;
    }
    ei->shrink_resume = es ? end + 1 : 0;
    return false;
}

// Frees entries of one inode whose tree lock is held for writing.
unsigned long reclaim_inode(inode* i, unsigned long* nr_to_scan) {
    ext4_es_inode* ei = es_of(i);
    unsigned long freed = 0;
    if (!ei->reclaimable_count) return 0;
    // A limit of its own: memory pressure must not use up the mount's
    // budget of warnings.
    static constinit ratelimit_state precached_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (ext4_test_inode_state(i, IST_EXT_PRECACHED) && __ratelimit(&precached_rs))
        ext4_warning(i->i_sb, "forced shrink of precached extents");
    // The walk is circular. With a resume point of 500 it covers 500 to the end, then 0 to 499;
    // the second part runs only if the budget lasted and the first didn't already start at 0.
    u32 start = ei->shrink_resume;
    if (!reclaim_range(i, start, EXT_MAX_BLOCKS, nr_to_scan, &freed) && start)
        reclaim_range(i, 0, start - 1, nr_to_scan, &freed);
    ei->status_tree.cache_es = nullptr;
    return freed;
}

// Scans the mount's inodes in list order and returns the number of entries freed. spare is null or
// the inode whose status_lock the caller holds for writing; it is passed over in the loop and used
// only as a last resort. The second pass runs only if the first freed nothing and skipped some
// inode, and it takes precached inodes too.
unsigned long shrink(ext4_volume_info* sbi, unsigned long nr_to_scan, inode* spare) {
    ext4_es_stats* st = &sbi->s_es_stats;
    u64 start = static_cast<u64>(ktime_get());
    unsigned long freed = 0;
    bool skipped = false;
    for (int pass = 0; pass < 2 && !freed; pass++) {
        spin_lock(&st->status_list_lock);
        // The count taken at the start bounds the pass to about one turn of the list, since inodes
        // are moved to the tail and would otherwise come round again.
        for (unsigned long n = st->status_inode_count; n && nr_to_scan; n--) {
            // The list lock is dropped during each reclaim, so the list may have emptied since the
            // count was read.
            if (list_empty(&st->status_inodes)) break;
            ext4_es_inode* ei = container_of(st->status_inodes.next, ext4_es_inode, status_link);
            list_move_tail(&ei->status_link, &st->status_inodes);
            inode* i = &container_of(ei, ext4_incore_inode, i_es)->vfs_inode;
            // A blocking lock here could deadlock: a thread holding this status_lock may be
            // waiting in list_join or list_leave for the list lock held here.
            if ((pass == 0 && ext4_test_inode_state(i, IST_EXT_PRECACHED)) || i == spare ||
                !write_trylock(&ei->status_lock)) {
                skipped = true;
                continue;
            }
            // Must be dropped first, because reclaim_inode can free the inode's last reclaimable
            // entry and list_leave then takes this lock.
            spin_unlock(&st->status_list_lock);
            freed += reclaim_inode(i, &nr_to_scan);
            write_unlock(&ei->status_lock);
            spin_lock(&st->status_list_lock);
        }
        spin_unlock(&st->status_list_lock);
        if (!skipped) break;
    }
    // Frees entries from the very tree the caller is changing, so the caller must not keep entry
    // pointers across this call; the retry loops search afresh.
    if (!freed && spare) freed = reclaim_inode(spare, &nr_to_scan);
    u64 took = static_cast<u64>(ktime_get()) - start;
    // A running average with a weight of one quarter for the new sample: an average of 400 and a
    // scan of 800 give 500. A zero average is replaced by the sample.
    st->avg_scan_time = st->avg_scan_time ? (took + 3 * st->avg_scan_time) / 4 : took;
    if (took > st->max_scan_time) st->max_scan_time = took;
    st->avg_shrunk = st->avg_shrunk ? (freed + 3 * st->avg_shrunk) / 4 : freed;
    return freed;
}

// A cheap estimate for the memory manager; the per-CPU counter is read without summing its parts
// and never comes out negative.
unsigned long es_count(shrinker* s, shrink_request*) {
    ext4_es_stats* st = container_of(s, ext4_es_stats, es_shrinker);
    s64 n = percpu_counter_read_positive(&st->reclaim_count);
    return static_cast<unsigned long>(n);
}

unsigned long es_scan(shrinker* s, shrink_request* req) {
    ext4_es_stats* st = container_of(s, ext4_es_stats, es_shrinker);
    if (!req->scan_target) return static_cast<unsigned long>(percpu_counter_read_positive(&st->reclaim_count));
    // No inode is spared, since no status_lock is held by this callback.
    return shrink(container_of(st, ext4_volume_info, s_es_stats), req->scan_target, nullptr);
}

// Builds a value for insert_entry, which copies its fields; the rb_node stays unset and must not
// be linked. Status 2 (unwritten) with block 5000 sets bit 60 over the number 5000. A referenced
// bit in status is masked off, so a new entry starts unmarked.
ext4_extent_status make_entry(u32 lblk, u32 len, u64 pblk, unsigned status) {
    ext4_extent_status n;
    n.es_lblk = lblk;
    n.es_len = len;
    n.es_pblk = (static_cast<u64>(status & STATUS_MASK) << ES_SHIFT) | (pblk & ES_PBLK_MASK);
    return n;
}


// Walks only the listed inodes, so one that holds nothing but delayed entries isn't in the inode
// count or the maximum.
int shrinker_info_show(seq_file* m, void*) {
    auto* sbi = static_cast<ext4_volume_info*>(m->private_data);
    ext4_es_stats* st = &sbi->s_es_stats;
    unsigned long inodes = 0;
    ext4_incore_inode* most = nullptr;
    unsigned long most_ino = 0;
    u32 most_count = 0, most_reclaim = 0;
    spin_lock(&st->status_list_lock);
    ext4_es_inode* ei;
    list_for_each_entry(ei, &st->status_inodes, status_link) {
        inodes++;
        ext4_incore_inode* ii = container_of(ei, ext4_incore_inode, i_es);
        if (!most || ei->status_count > most_count) {
            // The inode number is copied under the lock, because the inode may leave the list and
            // go away before the printing.
            most = ii;
            most_ino = ii->vfs_inode.i_ino;
            most_count = ei->status_count;
            most_reclaim = ei->reclaimable_count;
        }
    }
    spin_unlock(&st->status_list_lock);
    // Summed over the CPUs, which costs more than the estimate in es_count but is closer for a
    // report.
    s64 all = percpu_counter_sum(&st->all_count), rec = percpu_counter_sum(&st->reclaim_count);
    seq_printf(m, "stats:\n  %lld objects\n  %lld reclaimable objects\n", all > 0 ? all : 0LL, rec > 0 ? rec : 0LL);
    seq_printf(m, "  %lu/%lu cache hits/misses\n", st->hits, st->misses);
    if (inodes) seq_printf(m, "  %lu inodes on list\n", inodes);
    seq_printf(m, "average:\n  %llu us scan time\n", st->avg_scan_time / 1000);
    seq_printf(m, "  %lu shrunk objects\n", st->avg_shrunk);
    if (inodes)
        seq_printf(m, "maximum:\n  %lu inode (%u objects, %u reclaimable)\n  %llu us max scan time\n", most_ino,
                   most_count, most_reclaim, st->max_scan_time / 1000);
    return 0;
}

// The private data is the sbi handed to proc_create_data at registration.
int shrinker_info_open(inode* i, file* f) { return single_open(f, shrinker_info_show, PDE_DATA(i)); }

constinit const file_operations shrinker_info_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = shrinker_info_open,
    .release = single_release,
};

}  // namespace

int ext4_init_es() {
    // The reclaim flag makes the slab's pages count as reclaimable memory, fitting a cache that
    // has a shrinker.
    es_cachep = kmem_cache_create("ext4_extent_status", sizeof(ext4_extent_status), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    return es_cachep ? 0 : -ENOMEM;
}

void ext4_exit_es() {
    if (es_cachep) kmem_cache_destroy(es_cachep);
    es_cachep = nullptr;
}

void ext4_es_init_tree(ext4_es_inode* ei) {
    ei->status_tree.root.top_node = nullptr;
    ei->status_tree.cache_es = nullptr;
    rwlock_init(&ei->status_lock);
    ei->status_count = ei->reclaimable_count = 0;
    ei->shrink_resume = 0;
    // An empty link means "not on the list"; list_join and list_leave rely on that from the first
    // entry on.
    INIT_LIST_HEAD(&ei->status_link);
}

// Replaces whatever the cache held for the range: old entries are cut out first, which also meets
// insert_entry's demand for a free range. A length of zero is a no-op.
int ext4_es_insert_extent(inode* i, u32 lblk, u32 len, u64 pblk, unsigned status) {
    if (!len) return 0;
    if (static_cast<u64>(lblk) + len - 1 > EXT_MAX_BLOCKS) return -EINVAL;
    ext4_extent_status n = make_entry(lblk, len, pblk, status);
    ext4_es_inode* ei = es_of(i);
    write_lock(&ei->status_lock);
    int err;
    for (;;) {
        // Both steps run again after a shrink. Repeating the removal is harmless, as a range
        // already cut out is simply not found.
        err = remove_range(i, lblk, lblk + len - 1);
        if (!err) err = insert_entry(i, &n);
        if (err != -ENOMEM || !shrink(EXT4_SB(i->i_sb), RETRY_SHRINK, i)) break;
    }
    write_unlock(&ei->status_lock);
    // Anything but a delayed range is only a cache.
    if (err == -ENOMEM && !(status & EXTENT_STATUS_DELAYED)) err = 0;
    return err;
}

// Adds a range only where nothing is known yet. If an entry overlaps it the call does nothing, so
// what was read from disk can't replace newer state such as a delayed range. A failed insertion is
// dropped, since the caller can do without it.
void ext4_es_cache_extent(inode* i, u32 lblk, u32 len, u64 pblk, unsigned status) {
    if (!len || static_cast<u64>(lblk) + len - 1 > EXT_MAX_BLOCKS) return;
    ext4_extent_status n = make_entry(lblk, len, pblk, status);
    ext4_es_inode* ei = es_of(i);
    write_lock(&ei->status_lock);
    ext4_extent_status* es = tree_search(&ei->status_tree.root, lblk);
    // tree_search gives the entry covering lblk or the next one, so a start beyond the last block
    // proves the whole range free.
    if (!es || es->es_lblk > lblk + len - 1) ignore_result(insert_entry(i, &n));
    write_unlock(&ei->status_lock);
}

// Hands out a copy, because the entry itself may be merged, cut or freed once the lock is
// released. It tries cache_es first and then the tree.
int ext4_es_lookup_extent(inode* i, u32 lblk, ext4_extent_status* out) {
    ext4_es_inode* ei = es_of(i);
    ext4_es_stats* st = stats_of(i);
    memset(out, 0, sizeof(*out));
    read_lock(&ei->status_lock);
    ext4_extent_status* es = ei->status_tree.cache_es;
    if (!es || lblk < es->es_lblk || lblk > es_end(es)) {
        es = tree_search(&ei->status_tree.root, lblk);
        // The search may return the entry after lblk, which doesn't count as a hit.
        if (es && es->es_lblk > lblk) es = nullptr;
    }
    if (es) {
        // A plain store under the read lock: a lost mark only costs a
        // second chance.
        es->es_pblk |= static_cast<u64>(EXTENT_STATUS_REFERENCED) << ES_SHIFT;
        out->es_lblk = es->es_lblk;
        out->es_len = es->es_len;
        out->es_pblk = es->es_pblk;
        st->hits++;
    } else {
        st->misses++;
    }
    read_unlock(&ei->status_lock);
    return es ? 1 : 0;
}

int ext4_es_remove_extent(inode* i, u32 lblk, u32 len) {
    if (!len) return 0;
    // A range that runs past the largest block is clamped, not refused, so callers can remove
    // "from here to the end" with a large length. The sum is done in 64 bits to avoid a wrap.
    u32 end = static_cast<u64>(lblk) + len - 1 > EXT_MAX_BLOCKS ? EXT_MAX_BLOCKS : lblk + len - 1;
    ext4_es_inode* ei = es_of(i);
    write_lock(&ei->status_lock);
    int err;
    for (;;) {
        // Only the split of one entry can run out of memory; remove_range then leaves that entry
        // whole, so the retry starts from the same state.
        err = remove_range(i, lblk, end);
        if (err != -ENOMEM || !shrink(EXT4_SB(i->i_sb), RETRY_SHRINK, i)) break;
    }
    write_unlock(&ei->status_lock);
    return err;
}

// Finds the first delayed entry that overlaps lblk to end and copies it whole, so it may start
// before lblk or finish after end. With none found, out stays zeroed and its es_len of 0 tells the
// caller so.
void ext4_es_find_delayed_extent_range(inode* i, u32 lblk, u32 end, ext4_extent_status* out) {
    ext4_es_inode* ei = es_of(i);
    memset(out, 0, sizeof(*out));
    read_lock(&ei->status_lock);
    ext4_extent_status* es = ei->status_tree.cache_es;
    if (!es || lblk < es->es_lblk || lblk > es_end(es)) es = tree_search(&ei->status_tree.root, lblk);
    while (es && es->es_lblk <= end && !has(es, EXTENT_STATUS_DELAYED)) es = entry(rb_next(&es->rb_node));
    if (es && es->es_lblk <= end) {
        ei->status_tree.cache_es = es;
        out->es_lblk = es->es_lblk;
        out->es_len = es->es_len;
        out->es_pblk = es->es_pblk;
    }
    read_unlock(&ei->status_lock);
}

unsigned long ext4_es_shrink(ext4_volume_info* sbi, unsigned long nr) { return shrink(sbi, nr, nullptr); }

// Sets up the list, lock and counters before register_shrinker, because es_count and es_scan may
// be called as soon as it returns. A failure undoes the earlier steps in reverse.
int ext4_es_register_shrinker(ext4_volume_info* sbi) {
    ext4_es_stats* st = &sbi->s_es_stats;
    INIT_LIST_HEAD(&st->status_inodes);
    st->status_inode_count = 0;
    spin_lock_init(&st->status_list_lock);
    st->hits = st->misses = 0;
    st->avg_scan_time = st->max_scan_time = 0;
    st->avg_shrunk = 0;
    int err = percpu_counter_init(&st->all_count, 0, GFP_KERNEL);
    if (err) return err;
    err = percpu_counter_init(&st->reclaim_count, 0, GFP_KERNEL);
    if (err) {
        percpu_counter_destroy(&st->all_count);
        return err;
    }
    st->es_shrinker = {};
    st->es_shrinker.count_items = es_count;
    st->es_shrinker.scan_items = es_scan;
    st->es_shrinker.seek_cost = DEFAULT_SEEKS;
    err = register_shrinker(&st->es_shrinker);
    if (err) {
        percpu_counter_destroy(&st->reclaim_count);
        percpu_counter_destroy(&st->all_count);
        return err;
    }
    // In the volume's /proc directory (sysfs.cpp), which outlives the file.
    st->proc_dir = sbi->s_proc;
    // The result isn't checked: the statistics file is optional, and a mount goes on without it.
    if (st->proc_dir) proc_create_data("es_shrinker_info", 0444, st->proc_dir, &shrinker_info_fops, sbi);
    return 0;
}

void ext4_es_unregister_shrinker(ext4_volume_info* sbi) {
    ext4_es_stats* st = &sbi->s_es_stats;
    if (st->proc_dir) {
        // Removed first, so no reader can reach the counters through the file while they are taken
        // down.
        remove_proc_entry("es_shrinker_info", st->proc_dir);
        st->proc_dir = nullptr;
    }
    // Has to come before the counters are destroyed, since es_count reads reclaim_count.
    unregister_shrinker(&st->es_shrinker);
    percpu_counter_destroy(&st->reclaim_count);
    percpu_counter_destroy(&st->all_count);
}

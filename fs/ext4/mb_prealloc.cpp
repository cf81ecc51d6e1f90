// Preallocated space: what a widened request found beyond what was asked,
// kept for the file that asked (a window of its logical blocks, so that a
// file growing by small writes stays one run) or for the small files of
// one CPU (used front to back, so that they lie side by side). A record is
// on its group's list, which keeps its clusters from every other request,
// and on its owner's list, where requests look for it; it goes when its
// last user leaves it empty or when it is discarded: per file at truncate,
// release and eviction, per locality-group list when one grows past 8,
// per group when a request finds no space.
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/log2.h>
#include <ulvek/mutex.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "mballoc.h"

namespace {

kmem_cache* ext4_pspace_cachep;
DEFINE_MUTEX(pa_cache_mutex);

// The group holding a record's clusters. A used-up locality-group record
// points just past them, maybe into the next group.
u32 pa_group(super_block* sb, const ext4_prealloc_space* pa) {
    u64 block = pa->pa_pstart;
    if (pa->pa_type == PA_GROUP && block) block--;
    u32 group;
    ext4_get_group_no_and_offset(sb, block, &group, nullptr);
    return group;
}

void pa_free_record(ext4_prealloc_space* pa) { kmem_cache_free(ext4_pspace_cachep, pa); }

int lg_list_of(int free) {
    int order = free > 0 ? static_cast<int>(ilog2(static_cast<u32>(free))) : 0;
    return order < PREALLOC_TB_SIZE - 1 ? order : PREALLOC_TB_SIZE - 1;
}

void set_extent_at(super_block* sb, ext4_mb_extent* ex, u64 block, int len) {
    u32 group, off;
    ext4_get_group_no_and_offset(sb, block, &group, &off);
    ex->fe_group = group;
    ex->fe_start = static_cast<int>(off);
    ex->fe_len = len;
}

// The request served from a file's record: the blocks that the record maps
// the requested ones to, as far as the record reaches. Under pa_lock.
void use_inode_pa(ext4_allocation_context* ac, ext4_prealloc_space* pa, int len) {
    u64 start = pa->pa_pstart + (ac->ac_o_ex.fe_logical - pa->pa_lstart);
    set_extent_at(ac->ac_sb, &ac->ac_b_ex, start, len);
    ac->ac_b_ex.fe_logical = ac->ac_o_ex.fe_logical;
    ac->ac_status = ALLOC_STATUS_FOUND;
    ac->ac_pa = pa;
    pa->pa_free -= len;
}

// The clusters of a file's record the request would get, or 0 when the
// record cannot serve it. Under pa_lock.
int inode_pa_share(ext4_allocation_context* ac, const ext4_prealloc_space* pa) {
    int cbits = EXT4_SB(ac->ac_sb)->s_cluster_bits;
    u64 end = pa->pa_pstart + (static_cast<u64>(pa->pa_len) << cbits);
    u64 start = pa->pa_pstart + (ac->ac_o_ex.fe_logical - pa->pa_lstart);
    u64 want_end = start + (static_cast<u64>(ac->ac_o_ex.fe_len) << cbits);
    if (want_end < end) end = want_end;
    int len = static_cast<int>((end - start + EXT4_SB(ac->ac_sb)->s_cluster_ratio - 1) >> cbits);
    // A record whose count went wrong serves nothing rather than blocks twice.
    return len <= pa->pa_free ? len : 0;
}

// The request served from a locality-group record, front first; the record
// moves on when the context is released, after the bitmap shows the use.
void use_group_pa(ext4_allocation_context* ac, ext4_prealloc_space* pa) {
    set_extent_at(ac->ac_sb, &ac->ac_b_ex, pa->pa_pstart, ac->ac_o_ex.fe_len);
    ac->ac_b_ex.fe_logical = ac->ac_o_ex.fe_logical;
    ac->ac_status = ALLOC_STATUS_FOUND;
    ac->ac_pa = pa;
}

ext4_prealloc_space* new_record(ext4_allocation_context* ac, u16 type) {
    auto* pa = static_cast<ext4_prealloc_space*>(kmem_cache_zalloc(ext4_pspace_cachep, GFP_NOFS));
    if (!pa) return nullptr;
    INIT_LIST_HEAD(&pa->pa_inode_list);
    INIT_LIST_HEAD(&pa->pa_group_list);
    INIT_LIST_HEAD(&pa->pa_tmp_list);
    spin_lock_init(&pa->pa_lock);
    atomic_set(&pa->pa_count, 1);
    pa->pa_type = type;
    pa->pa_pstart = ext4_mb_extent_block(ac->ac_sb, ac->ac_b_ex);
    pa->pa_len = pa->pa_free = ac->ac_b_ex.fe_len;
    ac->ac_f_ex = ac->ac_b_ex;
    return pa;
}

void add_to_group(super_block* sb, ext4_prealloc_space* pa, u32 group) {
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    ext4_group_lock(sb, group);
    list_add(&pa->pa_group_list, &grp->bb_prealloc_list);
    ext4_group_unlock(sb, group);
}

int ext4_mb_new_inode_pa(ext4_allocation_context* ac) {
    ext4_volume_info* sbi = EXT4_SB(ac->ac_sb);
    ext4_mb_extent& b = ac->ac_b_ex;
    const ext4_mb_extent& o = ac->ac_o_ex;
    if (b.fe_len < ac->ac_g_ex.fe_len) {
        // The window was not had whole: slide what was found so that it
        // still covers the requested blocks, nearest the window's start.
        u32 win = min(o.fe_logical - ac->ac_g_ex.fe_logical,
                      static_cast<u32>(b.fe_len - o.fe_len) << sbi->s_cluster_bits);
        u32 span = static_cast<u32>(b.fe_len) << sbi->s_cluster_bits;
        u32 offs = o.fe_logical % span;
        if (offs && offs < win) win = offs;
        b.fe_logical = o.fe_logical - (win >> sbi->s_cluster_bits << sbi->s_cluster_bits);
    }
    ext4_prealloc_space* pa = new_record(ac, PA_INODE);
    if (!pa) return -ENOMEM;
    pa->pa_lstart = b.fe_logical;
    ext4_incore_inode* ei = EXT4_I(ac->ac_inode);
    pa->pa_obj_lock = &ei->i_prealloc_lock;
    pa->pa_inode = ac->ac_inode;
    u32 group = b.fe_group;
    use_inode_pa(ac, pa, inode_pa_share(ac, pa));
    atomic_add(pa->pa_free, &sbi->s_mb_preallocated);
    add_to_group(ac->ac_sb, pa, group);
    spin_lock(&ei->i_prealloc_lock);
    list_add(&pa->pa_inode_list, &ei->i_prealloc_list);
    spin_unlock(&ei->i_prealloc_lock);
    return 0;
}

int ext4_mb_new_group_pa(ext4_allocation_context* ac) {
    ext4_prealloc_space* pa = new_record(ac, PA_GROUP);
    if (!pa) return -ENOMEM;
    pa->pa_lstart = static_cast<u32>(pa->pa_pstart);
    pa->pa_obj_lock = &ac->ac_lg->lg_prealloc_lock;
    u32 group = ac->ac_b_ex.fe_group;
    use_group_pa(ac, pa);
    atomic_add(pa->pa_len, &EXT4_SB(ac->ac_sb)->s_mb_preallocated);
    // Filed in a locality-group list when the context is released.
    add_to_group(ac->ac_sb, pa, group);
    return 0;
}

// Chooses a record for release: until release_pa gives its clusters back,
// a request that finds no space waits for it (s_mb_inflight). Under
// pa_lock.
void mark_deleted(super_block* sb, ext4_prealloc_space* pa) {
    pa->pa_deleted = 1;
    atomic_inc(&EXT4_SB(sb)->s_mb_inflight);
}

// Gives a record's clusters that are not in use back to the buddy: those
// of its range still free on disk and not waiting on an uncommitted free
// (a file's record also holds clusters its file took and freed again,
// which stayed out of the buddy while the record covered them). The count
// given back. Under the group lock.
u32 pa_give_back(super_block* sb, const ext4_prealloc_space* pa, u32 group, const ext4_mb_buddy* e4b,
                 const buffer_head* bitmap) {
    u64 base = ext4_group_first_block_no(sb, group);
    if (pa->pa_len <= 0 || pa->pa_pstart < base) return 0;
    u32 off = static_cast<u32>((pa->pa_pstart - base) >> EXT4_SB(sb)->s_cluster_bits);
    u32 end = off + static_cast<u32>(pa->pa_len), sum = 0;
    auto* disk = reinterpret_cast<const unsigned long*>(bitmap->b_addr);
    auto* incore = reinterpret_cast<const unsigned long*>(e4b->bd_bitmap);
    for (u32 k = off; k < end;) {
        u32 s = k;
        while (s < end && (test_bit(s, disk) || !test_bit(s, incore) || ext4_mb_cluster_busy(e4b->bd_info, s))) s++;
        u32 e = s;
        while (e < end && !test_bit(e, disk) && test_bit(e, incore) && !ext4_mb_cluster_busy(e4b->bd_info, e)) e++;
        if (e > s) {
            mb_free_blocks(pa->pa_inode, e4b, s, e - s);
            sum += e - s;
        }
        k = e;
    }
    return sum;
}

// Takes a deleted record off its group's list, its unused clusters back to
// the buddy, and frees it. Without the group lock.
void release_pa(super_block* sb, ext4_prealloc_space* pa) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 group = pa_group(sb, pa);
    ext4_mb_buddy e4b;
    // A used-up record has nothing to give back.
    bool empty = pa->pa_len <= 0;
    buffer_head* bitmap = empty ? nullptr : ext4_read_block_bitmap(sb, group);
    bool loaded = bitmap && !ext4_mb_load_buddy(sb, group, &e4b);
    if (!empty && !bitmap) ext4_error(sb, "Error reading block bitmap for %u", group);
    else if (!loaded && !empty) ext4_error(sb, "Error loading buddy information for %u", group);
    ext4_group_lock(sb, group);
    u32 given = loaded ? pa_give_back(sb, pa, group, &e4b, bitmap) : 0;
    list_del_init(&pa->pa_group_list);
    ext4_group_unlock(sb, group);
    if (loaded) ext4_mb_drop_buddy(&e4b);
    brelse(bitmap);
    // Fewer than the record counts free: some of them are in use on disk.
    if (loaded && given < static_cast<u32>(pa->pa_free)) {
        ext4_msg(sb, KERN_CRIT, "pa %p: logic %lu, phys. %lu, len %lu", pa, static_cast<unsigned long>(pa->pa_lstart),
                 static_cast<unsigned long>(pa->pa_pstart), static_cast<unsigned long>(pa->pa_len));
        ext4_error(sb, "free %u, pa_free %u", given, pa->pa_free);
    }
    atomic_add(static_cast<int>(given), &sbi->s_mb_discarded);
    pa_free_record(pa);
    atomic_dec(&sbi->s_mb_inflight);
}

// Drops one user of a record; the last user of an empty one removes it.
void ext4_mb_drop_pa(super_block* sb, ext4_prealloc_space* pa) {
    spin_lock(&pa->pa_lock);
    if (!atomic_dec_and_test(&pa->pa_count) || pa->pa_free || pa->pa_deleted) {
        spin_unlock(&pa->pa_lock);
        return;
    }
    mark_deleted(sb, pa);
    spin_unlock(&pa->pa_lock);
    spin_lock(pa->pa_obj_lock);
    list_del_init(&pa->pa_inode_list);
    spin_unlock(pa->pa_obj_lock);
    release_pa(sb, pa);
}

// Cuts one locality-group list back to 5 records, leaving those in use.
void ext4_mb_discard_lg_preallocations(super_block* sb, ext4_mb_lg* lg, int order, int entries) {
    LIST_HEAD(discard);
    spin_lock(&lg->lg_prealloc_lock);
    list_link* head = &lg->lg_prealloc_list[order];
    for (list_link *p = head->next, *n = p->next; p != head && entries > 5; p = n, n = p->next) {
        auto* pa = container_of(p, ext4_prealloc_space, pa_inode_list);
        spin_lock(&pa->pa_lock);
        if (atomic_read(&pa->pa_count) || pa->pa_deleted) {
            spin_unlock(&pa->pa_lock);
            continue;
        }
        mark_deleted(sb, pa);
        spin_unlock(&pa->pa_lock);
        list_del_init(&pa->pa_inode_list);
        list_add(&pa->pa_tmp_list, &discard);
        entries--;
    }
    spin_unlock(&lg->lg_prealloc_lock);
    while (!list_empty(&discard)) {
        auto* pa = container_of(discard.next, ext4_prealloc_space, pa_tmp_list);
        list_del(&pa->pa_tmp_list);
        release_pa(sb, pa);
    }
}

// Files a locality-group record by its free count, before the first one
// with more; a list grown past 8 is cut back.
void ext4_mb_lg_insert(super_block* sb, ext4_mb_lg* lg, ext4_prealloc_space* pa) {
    int order = lg_list_of(pa->pa_free);
    int entries = 0;
    bool added = false;
    spin_lock(&lg->lg_prealloc_lock);
    list_link* head = &lg->lg_prealloc_list[order];
    for (list_link* p = head->next; p != head; p = p->next) {
        auto* tmp = container_of(p, ext4_prealloc_space, pa_inode_list);
        spin_lock(&tmp->pa_lock);
        bool deleted = tmp->pa_deleted;
        int free = tmp->pa_free;
        spin_unlock(&tmp->pa_lock);
        if (deleted) continue;
        if (!added && pa->pa_free < free) {
            list_add_tail(&pa->pa_inode_list, p);
            added = true;
            entries++;
        }
        entries++;
    }
    if (!added) {
        list_add_tail(&pa->pa_inode_list, head);
        entries++;
    }
    spin_unlock(&lg->lg_prealloc_lock);
    if (entries > 8) ext4_mb_discard_lg_preallocations(sb, lg, order, entries);
}

}  // namespace

kmem_cache* ext4_free_data_cachep;

int ext4_mb_cache_init() {
    mutex_lock(&pa_cache_mutex);
    if (!ext4_pspace_cachep)
        ext4_pspace_cachep = kmem_cache_create("ext4_prealloc_space", sizeof(ext4_prealloc_space), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!ext4_free_data_cachep)
        ext4_free_data_cachep = kmem_cache_create("ext4_free_data", sizeof(ext4_free_data), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    int err = ext4_pspace_cachep && ext4_free_data_cachep ? 0 : -ENOMEM;
    mutex_unlock(&pa_cache_mutex);
    return err;
}

bool ext4_mb_use_preallocated(ext4_allocation_context* ac) {
    if (!(ac->ac_flags & ALLOC_HINT_DATA)) return false;
    ext4_volume_info* sbi = EXT4_SB(ac->ac_sb);
    ext4_incore_inode* ei = EXT4_I(ac->ac_inode);
    bool extents = ext4_test_inode_flag(ac->ac_inode, IFL_EXTENTS);
    u32 logical = ac->ac_o_ex.fe_logical;
    spin_lock(&ei->i_prealloc_lock);
    for (list_link* p = ei->i_prealloc_list.next; p != &ei->i_prealloc_list; p = p->next) {
        auto* pa = container_of(p, ext4_prealloc_space, pa_inode_list);
        u64 span = static_cast<u64>(pa->pa_len) << sbi->s_cluster_bits;
        if (logical < pa->pa_lstart || logical >= pa->pa_lstart + span) continue;
        // Block maps hold 32-bit numbers.
        if (!extents && pa->pa_pstart + span > 0xFFFFFFFFULL) continue;
        spin_lock(&pa->pa_lock);
        int len = pa->pa_deleted || !pa->pa_free ? 0 : inode_pa_share(ac, pa);
        if (len) {
            atomic_inc(&pa->pa_count);
            use_inode_pa(ac, pa, len);
            spin_unlock(&pa->pa_lock);
            spin_unlock(&ei->i_prealloc_lock);
            return true;
        }
        spin_unlock(&pa->pa_lock);
    }
    spin_unlock(&ei->i_prealloc_lock);
    ext4_mb_lg* lg = ac->ac_lg;
    if (!(ac->ac_flags & ALLOC_HINT_GROUP_ALLOC) || !lg) return false;
    // The locality group's record nearest the goal with room for the
    // request, looking only at lists of records large enough.
    u64 goal = ext4_mb_extent_block(ac->ac_sb, ac->ac_g_ex);
    ext4_prealloc_space* best = nullptr;
    u64 best_dist = 0;
    spin_lock(&lg->lg_prealloc_lock);
    for (int order = lg_list_of(ac->ac_o_ex.fe_len); order < PREALLOC_TB_SIZE; order++) {
        list_link* head = &lg->lg_prealloc_list[order];
        for (list_link* p = head->next; p != head; p = p->next) {
            auto* pa = container_of(p, ext4_prealloc_space, pa_inode_list);
            spin_lock(&pa->pa_lock);
            if (!pa->pa_deleted && pa->pa_free >= ac->ac_o_ex.fe_len) {
                u64 dist = pa->pa_pstart > goal ? pa->pa_pstart - goal : goal - pa->pa_pstart;
                if (!best || dist < best_dist) {
                    atomic_inc(&pa->pa_count);
                    if (best) atomic_dec(&best->pa_count);
                    best = pa;
                    best_dist = dist;
                }
            }
            spin_unlock(&pa->pa_lock);
        }
    }
    spin_unlock(&lg->lg_prealloc_lock);
    if (!best) return false;
    use_group_pa(ac, best);
    return true;
}

int ext4_mb_new_preallocation(ext4_allocation_context* ac) {
    if (ac->ac_flags & ALLOC_HINT_GROUP_ALLOC) return ext4_mb_new_group_pa(ac);
    // Only files map logical blocks one to one.
    if (!S_ISREG(ac->ac_inode->i_mode)) return 0;
    return ext4_mb_new_inode_pa(ac);
}

void ext4_mb_put_pa(ext4_allocation_context* ac) {
    ext4_prealloc_space* pa = ac->ac_pa;
    if (!pa) return;
    ac->ac_pa = nullptr;
    if (pa->pa_type == PA_GROUP) {
        int used = ac->ac_b_ex.fe_len;
        spin_lock(&pa->pa_lock);
        pa->pa_pstart += static_cast<u64>(used) << EXT4_SB(ac->ac_sb)->s_cluster_bits;
        pa->pa_lstart += static_cast<u32>(used) << EXT4_SB(ac->ac_sb)->s_cluster_bits;
        pa->pa_free -= used;
        pa->pa_len -= used;
        bool left = pa->pa_free > 0;
        spin_unlock(&pa->pa_lock);
        if (left) {
            spin_lock(pa->pa_obj_lock);
            list_del_init(&pa->pa_inode_list);
            spin_unlock(pa->pa_obj_lock);
            ext4_mb_lg_insert(ac->ac_sb, ac->ac_lg, pa);
        }
    }
    ext4_mb_drop_pa(ac->ac_sb, pa);
}

u32 ext4_mb_discard_group_preallocations(super_block* sb, u32 group, u32 needed) {
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    if (!grp || list_empty(&grp->bb_prealloc_list)) return 0;
    // A group whose bitmap or buddy cannot be had keeps its space
    // preallocated: nothing is given back.
    buffer_head* bitmap = ext4_read_block_bitmap(sb, group);
    if (!bitmap) {
        ext4_error(sb, "Error reading block bitmap for %u", group);
        return 0;
    }
    ext4_mb_buddy e4b;
    if (ext4_mb_load_buddy(sb, group, &e4b)) {
        ext4_error(sb, "Error loading buddy information for %u", group);
        brelse(bitmap);
        return 0;
    }
    LIST_HEAD(discard);
    u32 freed = 0;
    for (;;) {
        bool busy = false;
        ext4_group_lock(sb, group);
        for (list_link *p = grp->bb_prealloc_list.next, *n = p->next; p != &grp->bb_prealloc_list; p = n, n = p->next) {
            auto* pa = container_of(p, ext4_prealloc_space, pa_group_list);
            spin_lock(&pa->pa_lock);
            if (atomic_read(&pa->pa_count)) {
                spin_unlock(&pa->pa_lock);
                busy = true;
                continue;
            }
            if (pa->pa_deleted) {
                spin_unlock(&pa->pa_lock);
                continue;
            }
            mark_deleted(sb, pa);
            freed += static_cast<u32>(pa->pa_free);
            spin_unlock(&pa->pa_lock);
            list_add(&pa->pa_tmp_list, &discard);
        }
        ext4_group_unlock(sb, group);
        if (freed >= needed || !busy) break;
        yield();
    }
    // Off the owners' lists first (not under the group lock), then off the
    // group's: until then the clusters stay kept from other requests.
    while (!list_empty(&discard)) {
        auto* pa = container_of(discard.next, ext4_prealloc_space, pa_tmp_list);
        list_del(&pa->pa_tmp_list);
        spin_lock(pa->pa_obj_lock);
        list_del_init(&pa->pa_inode_list);
        spin_unlock(pa->pa_obj_lock);
        release_pa(sb, pa);
    }
    ext4_mb_drop_buddy(&e4b);
    brelse(bitmap);
    return freed;
}

void ext4_discard_preallocations(inode* i) {
    if (!S_ISREG(i->i_mode)) return;
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    LIST_HEAD(discard);
    for (;;) {
        bool wait = false;
        spin_lock(&ei->i_prealloc_lock);
        while (!list_empty(&ei->i_prealloc_list)) {
            auto* pa = container_of(ei->i_prealloc_list.next, ext4_prealloc_space, pa_inode_list);
            spin_lock(&pa->pa_lock);
            if (atomic_read(&pa->pa_count)) {
                spin_unlock(&pa->pa_lock);
                spin_unlock(&ei->i_prealloc_lock);
                ext4_msg(sb, KERN_ERR, "uh-oh! used pa while discarding");
                WARN_ON(1);
                wait = true;
                break;
            }
            if (pa->pa_deleted) {
                // Someone else is taking it away.
                spin_unlock(&pa->pa_lock);
                spin_unlock(&ei->i_prealloc_lock);
                wait = true;
                break;
            }
            mark_deleted(sb, pa);
            spin_unlock(&pa->pa_lock);
            list_del_init(&pa->pa_inode_list);
            list_add(&pa->pa_tmp_list, &discard);
        }
        if (!wait) {
            spin_unlock(&ei->i_prealloc_lock);
            break;
        }
        msleep(1000);
    }
    while (!list_empty(&discard)) {
        auto* pa = container_of(discard.next, ext4_prealloc_space, pa_tmp_list);
        list_del(&pa->pa_tmp_list);
        release_pa(sb, pa);
    }
}

void ext4_mb_free_group_pa(ext4_groupinfo* grp) {
    if (!grp->bb_prealloc_list.next) return;  // never set up
    while (!list_empty(&grp->bb_prealloc_list)) {
        auto* pa = container_of(grp->bb_prealloc_list.next, ext4_prealloc_space, pa_group_list);
        list_del(&pa->pa_group_list);
        pa_free_record(pa);
    }
}

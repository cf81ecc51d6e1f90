// The block allocator's groups: the per-group records and locality groups
// from mount to unmount, freeing (at once, or when the freeing transaction
// commits), trimming and the mb_groups file. The groups' buddies are in
// mb_buddy.cpp, the request itself in mb_request.cpp, preallocated space
// in mb_prealloc.cpp.
#include <ulvek/backing-dev.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/mutex.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "mballoc.h"

namespace {

// Group records by block size, 1 KiB to 128 KiB: each the size of a record
// with the counters of its volume's orders.
constexpr int GROUPINFO_CACHES = 8;
constinit const char* const ext4_groupinfo_slab_names[GROUPINFO_CACHES] = {
    "ext4_groupinfo_1k",  "ext4_groupinfo_2k",  "ext4_groupinfo_4k",  "ext4_groupinfo_8k",
    "ext4_groupinfo_16k", "ext4_groupinfo_32k", "ext4_groupinfo_64k", "ext4_groupinfo_128k"};
kmem_cache* ext4_groupinfo_caches[GROUPINFO_CACHES];
DEFINE_MUTEX(ext4_grpinfo_slab_create_mutex);

int groupinfo_cache_index(size_t blocksize) {
    int bits = 0;
    while ((static_cast<size_t>(1) << bits) < blocksize) bits++;
    return bits < 10 ? 0 : bits - 10;
}

kmem_cache* groupinfo_cache(const super_block* sb) { return ext4_groupinfo_caches[groupinfo_cache_index(sb->s_blocksize)]; }

}  // namespace

int ext4_groupinfo_create_slab(size_t blocksize) {
    const int index = groupinfo_cache_index(blocksize);
    if (index >= GROUPINFO_CACHES) return -EINVAL;
    mutex_lock(&ext4_grpinfo_slab_create_mutex);
    if (!ext4_groupinfo_caches[index])
        ext4_groupinfo_caches[index] = kmem_cache_create(ext4_groupinfo_slab_names[index],
                                                         ext4_groupinfo_size(static_cast<unsigned>(index + 10)), 0,
                                                         SLAB_RECLAIM_ACCOUNT, nullptr);
    const bool made = ext4_groupinfo_caches[index];
    mutex_unlock(&ext4_grpinfo_slab_create_mutex);
    if (made) return 0;
    printk(KERN_EMERG "EXT4-fs: no memory for groupinfo slab cache\n");
    return -ENOMEM;
}

int ext4_mb_alloc_groupinfo(super_block* sb, u32 groups) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 need = (groups + sbi->s_desc_per_block - 1) >> sbi->s_desc_per_block_bits;
    if (need <= sbi->s_group_info_slots) return 0;
    u32 slots = 1;
    while (slots < need) slots <<= 1;
    auto* table = static_cast<ext4_groupinfo***>(vzalloc(slots * sizeof(ext4_groupinfo**)));
    if (!table) {
        ext4_msg(sb, KERN_ERR, "can't allocate buddy meta group");
        return -ENOMEM;
    }
    ext4_groupinfo*** old = sbi->s_group_info;
    if (old) memcpy(table, old, sbi->s_group_info_slots * sizeof(ext4_groupinfo**));
    rcu_assign_pointer(sbi->s_group_info, table);
    sbi->s_group_info_slots = slots;
    if (old) {
        synchronize_rcu();
        vfree(old);
    }
    return 0;
}

int ext4_mb_add_groupinfo(super_block* sb, u32 group, ext4_group_desc* gdp) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    kmem_cache* cache = groupinfo_cache(sb);
    BUG_ON(!cache);
    ext4_groupinfo**& meta = sbi->s_group_info[group >> sbi->s_desc_per_block_bits];
    bool made_meta = false;
    // The first group of a descriptor block brings the array.
    if (!meta) {
        auto* fresh = static_cast<ext4_groupinfo**>(kzalloc(sbi->s_desc_per_block * sizeof(ext4_groupinfo*), GFP_NOFS));
        if (!fresh) {
            ext4_msg(sb, KERN_ERR, "can't allocate mem for a buddy group");
            return -ENOMEM;
        }
        // Readers find the array through the table: it is zeroed before
        // it is seen, and so is each record before it is stored.
        rcu_assign_pointer(meta, fresh);
        made_meta = true;
    }
    auto* grp = static_cast<ext4_groupinfo*>(kmem_cache_zalloc(cache, GFP_NOFS));
    if (!grp) {
        ext4_msg(sb, KERN_ERR, "can't allocate buddy mem");
        if (made_meta) {
            ext4_groupinfo** gone = meta;
            rcu_assign_pointer(meta, nullptr);
            synchronize_rcu();
            kfree(gone);
        }
        return -ENOMEM;
    }
    set_bit(GROUPINFO_NEED_INIT, &grp->bb_state);
    INIT_LIST_HEAD(&grp->bb_busy);
    INIT_LIST_HEAD(&grp->bb_prealloc_list);
    grp->bb_largest_free_order = -1;
    init_rwsem(&grp->alloc_sem);
    grp->bb_free = gdp->bg_flags & BG_BLOCK_UNINIT ? ext4_free_clusters_after_init(sb, group, gdp)
                                                   : ext4_free_group_clusters(sb, gdp);
    rcu_assign_pointer(meta[group & (sbi->s_desc_per_block - 1)], grp);
    return 0;
}

int ext4_mb_init(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    int err = ext4_mb_cache_init();
    if (!err) err = ext4_groupinfo_create_slab(sb->s_blocksize);
    if (err) return err;
    sbi->s_mb_last_group = sbi->s_mb_last_start = 0;
    sbi->s_mb_buddies_generated = 0;
    sbi->s_mb_generation_time = 0;
    mutex_init(&sbi->s_buddy_mutex);
    atomic_set(&sbi->s_mb_inflight, 0);
    sbi->s_mb_shrinker = {};
    sbi->s_locality_groups = static_cast<ext4_mb_lg*>(kcalloc(nr_cpu_ids, sizeof(ext4_mb_lg), GFP_KERNEL));
    if (!sbi->s_locality_groups) return -ENOMEM;
    for (u32 cpu = 0; cpu < nr_cpu_ids; cpu++) {
        ext4_mb_lg* lg = &sbi->s_locality_groups[cpu];
        mutex_init(&lg->lg_mutex);
        spin_lock_init(&lg->lg_prealloc_lock);
        for (list_link& l : lg->lg_prealloc_list) INIT_LIST_HEAD(&l);
    }
    err = ext4_mb_alloc_groupinfo(sb, sbi->s_groups_count);
    for (u32 g = 0; !err && g < sbi->s_groups_count; g++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
        if (!gdp) {
            ext4_msg(sb, KERN_ERR, "can't read descriptor %u", g);
            err = -ENOMEM;
            break;
        }
        err = ext4_mb_add_groupinfo(sb, g, gdp);
    }
    if (!err) err = ext4_mb_register_shrinker(sb);
    if (err) {
        sbi->s_mb_shrinker = {};
        ext4_mb_release(sb);
    }
    return err;
}

void ext4_mb_set_defaults(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    sbi->s_mb_stats = 0;
    sbi->s_mb_max_to_scan = 200;
    sbi->s_mb_min_to_scan = 10;
    sbi->s_mb_order2_reqs = 2;
    sbi->s_mb_stream_request = 16;
    u32 prealloc = max(512u >> sbi->s_cluster_bits, 32u);
    if (sbi->s_stripe > 1) {
        u32 up = prealloc + sbi->s_stripe - 1;
        prealloc = up - up % sbi->s_stripe;
    }
    sbi->s_mb_group_prealloc = prealloc;
}

void ext4_mb_release(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (sbi->s_group_info && sbi->s_mb_stats) {
        ext4_msg(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", atomic_read(&sbi->s_bal_allocated),
                 atomic_read(&sbi->s_bal_reqs), atomic_read(&sbi->s_bal_success));
        ext4_msg(sb, KERN_INFO, "mballoc: %u extents scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
                 atomic_read(&sbi->s_bal_ex_scanned), atomic_read(&sbi->s_bal_goals),
                 atomic_read(&sbi->s_bal_2orders), atomic_read(&sbi->s_bal_breaks),
                 atomic_read(&sbi->s_mb_lost_chunks));
        ext4_msg(sb, KERN_INFO, "mballoc: %lu generated and it took %Lu", sbi->s_mb_buddies_generated,
                 static_cast<unsigned long long>(sbi->s_mb_generation_time));
        ext4_msg(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", atomic_read(&sbi->s_mb_preallocated),
                 atomic_read(&sbi->s_mb_discarded));
    }
    if (sbi->s_mb_shrinker.count_items) ext4_mb_unregister_shrinker(sb);
    sbi->s_mb_shrinker = {};
    // Whatever an aborted journal never committed.
    while (!list_empty(&sbi->s_busy_runs)) {
        ext4_free_data* b = container_of(sbi->s_busy_runs.next, ext4_free_data, mount_link);
        list_del(&b->mount_link);
        kmem_cache_free(ext4_free_data_cachep, b);
    }
    // Unmounting or failing a mount: nobody else looks. The files are gone,
    // so whatever preallocated space is left belongs to locality groups.
    ext4_groupinfo*** table = sbi->s_group_info;
    if (table) {
        sbi->s_group_info = nullptr;
        for (u32 k = 0; k < sbi->s_group_info_slots; k++) {
            ext4_groupinfo** meta = table[k];
            if (!meta) continue;
            for (u32 n = 0; n < sbi->s_desc_per_block; n++) {
                ext4_groupinfo* grp = meta[n];
                if (!grp) continue;
                ext4_mb_free_group_pa(grp);
                if (grp->bb_bitmap) kvfree(grp->bb_bitmap);
                kmem_cache_free(groupinfo_cache(sb), grp);
            }
            kfree(meta);
        }
        vfree(table);
        sbi->s_group_info_slots = 0;
    }
    kfree(sbi->s_locality_groups);
    sbi->s_locality_groups = nullptr;
}

void ext4_mb_account_freed(super_block* sb, u32 group, ext4_group_desc* gdp, buffer_head* bitmap_bh, u32 off,
                           u32 count, u32 cleared) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 free = ext4_free_group_clusters(sb, gdp) + cleared;
    ext4_free_group_clusters_set(sb, gdp, free);
    ext4_flex_totals_add(sb, group, cleared, 0, 0);
    ext4_groupinfo* grp = sbi->s_group_info ? ext4_get_group_info(sb, group) : nullptr;
    if (grp) {
        // Something to trim again, and to allocate: a group's buddy in
        // memory takes the clusters its bitmap still holds used; one built
        // later finds them free on disk.
        clear_bit(GROUPINFO_WAS_TRIMMED, &grp->bb_state);
        if (!grp->bb_bitmap) {
            grp->bb_free += cleared;
        } else {
            ext4_mb_buddy e4b = {grp->bb_bitmap + sb->s_blocksize, grp->bb_bitmap, grp, sb,
                                 static_cast<u16>(sb->s_blocksize_bits), group};
            auto* map = reinterpret_cast<const unsigned long*>(grp->bb_bitmap);
            for (u32 k = off, end = off + count; k < end;) {
                u32 s = static_cast<u32>(find_next_bit(map, end, k));
                if (s >= end) break;
                u32 e = static_cast<u32>(find_next_zero_bit(map, end, s));
                ext4_mb_free_uncovered(nullptr, &e4b, s, e - s);
                k = e;
            }
        }
    }
    ext4_block_bitmap_csum_set(sb, group, gdp, bitmap_bh);
    ext4_group_desc_csum_set(sb, group, gdp);
}

namespace {

// With the "discard" option, clusters freed are discarded before they can
// be handed out again; a device that refuses leaves them as they are.
void discard_freed(super_block* sb, u32 group, u32 start, u32 count) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u64 block = ext4_group_first_block_no(sb, group) + (static_cast<u64>(start) << sbi->s_cluster_bits);
    u64 nr = static_cast<u64>(count) << sbi->s_cluster_bits;
    int r = blkdev_issue_discard(sb->s_bdev, block << (sb->s_blocksize_bits - 9), nr << (sb->s_blocksize_bits - 9),
                                 GFP_NOFS, 0);
    if (r && r != -EOPNOTSUPP)
        ext4_msg(sb, KERN_WARNING, "discard request in group:%u block:%u count:%u failed with %d", group, start, count,
                 r);
}

}  // namespace

namespace {

// Files a deferred free with its group, under the group lock: its clusters
// stay used in the buddy until ext4_free_data_callback runs after the
// commit. A pending run of the same transaction that ends where it starts,
// or starts where it ends, joins it (that transaction is still open, so
// its commit has not taken the run yet). False when the record was let go:
// its start lies in a run already pending (a double free).
bool ext4_mb_free_metadata(handle_t* handle, ext4_mb_buddy* e4b, ext4_free_data* new_entry) {
    super_block* sb = e4b->bd_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_groupinfo* grp = e4b->bd_info;
    BUG_ON(!ext4_handle_valid(handle) || !handle->tx);
    if (ext4_mb_cluster_busy(grp, new_entry->start)) {
        ext4_grp_locked_error(sb, new_entry->group, 0,
                              ext4_group_first_block_no(sb, new_entry->group) +
                                  (static_cast<u64>(new_entry->start) << sbi->s_cluster_bits),
                              "Block already on to-be-freed list");
        kmem_cache_free(ext4_free_data_cachep, new_entry);
        return false;
    }
    spin_lock(&sbi->s_busy_lock);
    for (list_link* p = grp->bb_busy.next; p != &grp->bb_busy;) {
        auto* r = container_of(p, ext4_free_data, group_link);
        p = p->next;
        if (r->tid != new_entry->tid) continue;
        if (r->start + r->len == new_entry->start) {
            new_entry->start = r->start;
        } else if (new_entry->start + new_entry->len != r->start) {
            continue;
        }
        new_entry->len += r->len;
        list_del(&r->group_link);
        list_del(&r->mount_link);
        kmem_cache_free(ext4_free_data_cachep, r);
    }
    list_add_tail(&new_entry->group_link, &grp->bb_busy);
    list_add_tail(&new_entry->mount_link, &sbi->s_busy_runs);
    spin_unlock(&sbi->s_busy_lock);
    return true;
}

}  // namespace

void ext4_free_blocks(handle_t* handle, inode* i, buffer_head* bh, u64 block, unsigned long count, int flags) {
    super_block* sb = i->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (bh) {
        // A buffer names one block, the one a block number would give too.
        WARN_ON_ONCE(block && block != bh->b_blocknr);
        WARN_ON_ONCE((flags & FREE_BLOCKS_FORGET) && count > 1);
        block = bh->b_blocknr;
        if (!count) count = 1;
    }
    if (!(flags & FREE_BLOCKS_VALIDATED) && !ext4_data_block_valid(sbi, block, static_cast<u32>(count))) {
        ext4_error(sb, "Freeing blocks not in datazone - block = %llu, count = %lu", block, count);
        return;
    }
    // With a journal every freed metadata block is revoked and its cached
    // copy forgotten, or a checkpoint could write it over the next use.
    if (sbi->s_journal && (flags & FREE_BLOCKS_METADATA)) flags |= FREE_BLOCKS_FORGET;
    if (flags & FREE_BLOCKS_FORGET) {
        const bool revoke = sbi->s_journal && ((flags & FREE_BLOCKS_METADATA) ||
                                               (ext4_should_journal_data(i) && ext4_test_inode_state(i, IST_JDATA)));
        for (unsigned long k = 0; k < count; k++) {
            // A long run of revokes yields the processor now and then.
            cond_resched();
            buffer_head* tbh = k == 0 && bh ? bh : __find_get_block(sb->s_bdev, block + k, static_cast<unsigned>(sb->s_blocksize));
            // A journal must revoke freed metadata, and the freed data of a
            // file whose data it may still hold, even when no buffer holds it
            // (evicted from the cache, never read, or in the file's pages):
            // the log may still hold an older copy.
            if (!tbh && !revoke) continue;
            // The forget consumes a reference: the caller keeps its own.
            if (tbh && tbh == bh) get_bh(tbh);
            ignore_result(ext4_forget(handle, flags & FREE_BLOCKS_METADATA, i, tbh, block + k));
        }
    }
    // Clusters are freed whole. A partial cluster at either end that other
    // blocks of the file still use is kept when the caller says so.
    const u32 ratio = sbi->s_cluster_ratio;
    const int cbits = sbi->s_cluster_bits;
    if (u32 o = static_cast<u32>(block & (ratio - 1))) {
        if (flags & FREE_BLOCKS_NOFREE_FIRST_CLUSTER) {
            if (count <= ratio - o) return;
            block += ratio - o;
            count -= ratio - o;
        } else {
            block -= o;
            count += o;
        }
    }
    if (u32 r = static_cast<u32>(count & (ratio - 1))) {
        if (flags & FREE_BLOCKS_NOFREE_LAST_CLUSTER) {
            count -= r;
            if (!count) return;
        } else {
            count += ratio - r;
        }
    }
    int err = 0;
    while (count && !err) {
        u32 group, off;
        ext4_get_group_no_and_offset(sb, block, &group, &off);
        // A corrupt group keeps the blocks, silently.
        if (sbi->s_group_info && test_bit(GROUPINFO_BBITMAP_CORRUPT, &ext4_get_group_info(sb, group)->bb_state))
            break;
        u32 n = static_cast<u32>(count >> cbits);
        if (off + n > sbi->s_clusters_per_group) n = sbi->s_clusters_per_group - off;
        const u64 nblocks = static_cast<u64>(n) << cbits;
        buffer_head* gd_bh;
        ext4_group_desc* gdp = ext4_get_group_desc(sb, group, &gd_bh);
        buffer_head* bitmap_bh = gdp ? ext4_read_block_bitmap(sb, group) : nullptr;
        if (!bitmap_bh) {
            err = -EIO;
            break;
        }
        u64 bb = ext4_block_bitmap(sb, gdp), ib = ext4_inode_bitmap(sb, gdp), it = ext4_inode_table(sb, gdp);
        auto in_range = [&](u64 b, u64 len) { return b < block + nblocks && block < b + len; };
        if (in_range(bb, 1) || in_range(ib, 1) || in_range(it, sbi->s_itb_per_group)) {
            ext4_error(sb, "Freeing blocks in system zone - Block = %llu, count = %u", block, n);
            brelse(bitmap_bh);
            return;
        }
        err = ext4_journal_get_write_access(handle, bitmap_bh);
        if (!err) err = ext4_journal_get_write_access(handle, gd_bh);
        if (err) {
            brelse(bitmap_bh);
            break;
        }
        // The buddy takes the run back at once, or with a journal once the
        // transaction that frees it commits: until then a crash could leave
        // its old owner pointing at another file's data.
        ext4_mb_buddy e4b;
        if (sbi->s_group_info) {
            err = ext4_mb_load_buddy(sb, group, &e4b);
            if (err) {
                brelse(bitmap_bh);
                break;
            }
        }
        ext4_free_data* busy = nullptr;
        if (ext4_handle_valid(handle) && handle->tx && sbi->s_group_info) {
            // Freeing never fails for want of memory: it waits for some.
            while (!(busy = static_cast<ext4_free_data*>(kmem_cache_alloc(ext4_free_data_cachep, GFP_NOFS)))) {
                cond_resched();
                ignore_result(congestion_wait(BLK_RW_ASYNC, HZ / 50));
            }
            *busy = {{}, {}, group, off, n, handle->tx->seq};
        }
        u32 cleared = 0, doubled = 0;
        bool pending = false;  // the run starts inside one freed already, not yet committed
        if (!busy && test_opt(sb, MNT_DISCARD)) discard_freed(sb, group, off, n);
        {
            // Without a journal a sync may be writing either block: it waits.
            ext4_meta_change bitmap_change(sb, bitmap_bh), desc_change(sb, gd_bh);
            ext4_group_lock(sb, group);
            if (busy) pending = !ext4_mb_free_metadata(handle, &e4b, busy);
            auto* map = reinterpret_cast<unsigned long*>(bitmap_bh->b_addr);
            for (u32 k = off; k < off + n; k++) {
                if (test_and_clear_bit(k, map)) cleared++;
                else doubled++;
            }
            if (sbi->s_group_info && !busy) {
                // Discarded as it was freed: a trimmed group stays trimmed.
                if (!test_opt(sb, MNT_DISCARD)) clear_bit(GROUPINFO_WAS_TRIMMED, &e4b.bd_info->bb_state);
                ext4_mb_free_uncovered(i, &e4b, off, n);
            }
            u32 free = ext4_free_group_clusters(sb, gdp) + cleared;
            ext4_free_group_clusters_set(sb, gdp, free);
            ext4_flex_totals_add(sb, group, cleared, 0, 0);
            ext4_block_bitmap_csum_set(sb, group, gdp, bitmap_bh);
            ext4_group_desc_csum_set(sb, group, gdp);
            ext4_group_unlock(sb, group);
        }
        if (sbi->s_group_info) ext4_mb_drop_buddy(&e4b);
        // The file is charged for what left it, group by group.
        if (!(flags & FREE_BLOCKS_NO_QUOT_UPDATE)) inode_sub_bytes(i, static_cast<loff_t>(nblocks) << sb->s_blocksize_bits);
        percpu_counter_add(&sbi->s_freeclusters_counter, cleared);
        if (doubled && !pending)
            ext4_error(sb, "double-free of inode %lu's block %llu (bit %u in group %u)", i->i_ino, block, off, group);
        err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
        int err2 = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
        if (!err) err = err2;
        brelse(bitmap_bh);
        block += nblocks;
        count -= nblocks;
    }
    if (err) ext4_std_error(sb, err);
}

namespace {

// A deferred free whose transaction has committed: its run becomes
// allocatable. Taken off the mount's list already.
void ext4_free_data_callback(super_block* sb, ext4_free_data* entry) {
    if (test_opt(sb, MNT_DISCARD)) discard_freed(sb, entry->group, entry->start, entry->len);
    ext4_mb_buddy e4b;
    // Kept in memory while the run is pending: this builds nothing.
    bool loaded = !ext4_mb_load_buddy(sb, entry->group, &e4b);
    ext4_group_lock(sb, entry->group);
    list_del(&entry->group_link);
    // Free now: to allocate, and (not discarded above) for a trim.
    if (loaded) {
        if (!test_opt(sb, MNT_DISCARD)) clear_bit(GROUPINFO_WAS_TRIMMED, &e4b.bd_info->bb_state);
        ext4_mb_free_uncovered(nullptr, &e4b, entry->start, entry->len);
    }
    ext4_group_unlock(sb, entry->group);
    kmem_cache_free(ext4_free_data_cachep, entry);
    ext4_mb_drop_buddy(&e4b);
}

}  // namespace

void ext4_journal_commit_callback(jbd2_journal* j, jbd2_transaction* t) {
    auto* sb = static_cast<super_block*>(j->owner_data);
    ext4_volume_info* sbi = EXT4_SB(sb);
    LIST_HEAD(done);
    spin_lock(&sbi->s_busy_lock);
    for (list_link* p = sbi->s_busy_runs.next; p != &sbi->s_busy_runs;) {
        ext4_free_data* b = container_of(p, ext4_free_data, mount_link);
        p = p->next;
        if (!tid_gt(b->tid, t->seq)) list_move_tail(&b->mount_link, &done);
    }
    spin_unlock(&sbi->s_busy_lock);
    while (!list_empty(&done)) {
        ext4_free_data* b = container_of(done.next, ext4_free_data, mount_link);
        list_del(&b->mount_link);
        ext4_free_data_callback(sb, b);
    }
}

// ---- trimming free space ----

namespace {

// Discards the free runs of one group between first and last (clusters)
// that are at least minblocks long: the clusters discarded, or an error.
long ext4_trim_all_free(super_block* sb, u32 group, u32 first, u32 last, u32 minblocks) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_mb_buddy e4b;
    int err = ext4_mb_load_buddy(sb, group, &e4b);
    if (err) {
        ext4_error(sb, "Error in loading buddy information for %u", group);
        return err;
    }
    ext4_groupinfo* grp = e4b.bd_info;
    auto* map = reinterpret_cast<const unsigned long*>(e4b.bd_bitmap);
    long count = 0;
    ext4_group_lock(sb, group);
    if (test_bit(GROUPINFO_WAS_TRIMMED, &grp->bb_state) &&
        minblocks >= static_cast<u32>(atomic_read(&sbi->s_last_trim_minblks))) {
        ext4_group_unlock(sb, group);
        ext4_mb_drop_buddy(&e4b);
        return 0;
    }
    if (first < static_cast<u32>(grp->bb_first_free)) first = static_cast<u32>(grp->bb_first_free);
    u32 free_seen = 0;
    while (first <= last) {
        u32 s = static_cast<u32>(find_next_zero_bit(map, last + 1, first));
        if (s > last) break;
        u32 e = static_cast<u32>(find_next_bit(map, last + 1, s));
        u32 len = e - s;
        if (len >= minblocks) {
            // Out of the buddy while the discard is in flight, so that no
            // request gets clusters the device is dropping.
            ext4_mb_extent ex = {0, static_cast<int>(s), group, static_cast<int>(len)};
            mb_mark_used(&e4b, &ex);
            ext4_group_unlock(sb, group);
            u64 block = ext4_group_first_block_no(sb, group) + (static_cast<u64>(s) << sbi->s_cluster_bits);
            u64 nr = static_cast<u64>(len) << sbi->s_cluster_bits;
            int r = blkdev_issue_discard(sb->s_bdev, block << (sb->s_blocksize_bits - 9), nr << (sb->s_blocksize_bits - 9),
                                         GFP_NOFS, 0);
            ext4_group_lock(sb, group);
            mb_free_blocks(nullptr, &e4b, s, len);
            if (r && r != -EOPNOTSUPP) {
                err = r;
                break;
            }
            count += len;
        }
        free_seen += len;
        first = e + 1;
        if (fatal_signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
        if (need_resched()) {
            ext4_group_unlock(sb, group);
            cond_resched();
            ext4_group_lock(sb, group);
        }
        if (grp->bb_free < free_seen || grp->bb_free - free_seen < minblocks) break;
    }
    if (!err || err == -ERESTARTSYS) set_bit(GROUPINFO_WAS_TRIMMED, &grp->bb_state);
    ext4_group_unlock(sb, group);
    ext4_mb_drop_buddy(&e4b);
    return err ? err : count;
}

}  // namespace

int ext4_trim_fs(super_block* sb, fstrim_range* range) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    u64 start = range->start >> sb->s_blocksize_bits;
    u64 end = start + (range->len >> sb->s_blocksize_bits) - 1;
    u64 minlen = range->minlen >> sb->s_blocksize_bits;
    u32 minblocks = static_cast<u32>(((minlen + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits));
    u64 blocks = ext4_blocks_count(es);
    if (minlen > static_cast<u64>(sbi->s_clusters_per_group) << sbi->s_cluster_bits || start >= blocks ||
        range->len < sb->s_blocksize)
        return -EINVAL;
    if (!sbi->s_group_info) return -EROFS;
    if (end >= blocks) end = blocks - 1;
    if (end <= es->s_first_data_block) {
        range->len = 0;
        return 0;
    }
    if (start < es->s_first_data_block) start = es->s_first_data_block;
    u32 first_group, first_cluster, last_group, last_cluster;
    ext4_get_group_no_and_offset(sb, start, &first_group, &first_cluster);
    ext4_get_group_no_and_offset(sb, end, &last_group, &last_cluster);
    u64 trimmed = 0;
    int ret = 0;
    for (u32 g = first_group; g <= last_group; g++) {
        if (test_bit(GROUPINFO_BBITMAP_CORRUPT, &ext4_get_group_info(sb, g)->bb_state)) continue;
        ret = ext4_mb_init_group(sb, g);
        if (ret) break;
        u32 last = g == last_group ? last_cluster : sbi->s_clusters_per_group - 1;
        if (ext4_get_group_info(sb, g)->bb_free >= minblocks) {
            long n = ext4_trim_all_free(sb, g, g == first_group ? first_cluster : 0, last, minblocks);
            if (n < 0) {
                ret = static_cast<int>(n);
                break;
            }
            trimmed += static_cast<u64>(n);
        }
    }
    if (!ret) atomic_set(&sbi->s_last_trim_minblks, static_cast<int>(minblocks));
    range->len = trimmed << sbi->s_cluster_bits << sb->s_blocksize_bits;
    return ret;
}

// ---- /proc/fs/ext4/<device>/mb_groups ----

namespace {

constexpr int MB_GROUPS_ORDERS = 14;

u32 groups_for_reading(super_block* sb) {
    u32 n = read_once(EXT4_SB(sb)->s_groups_count);
    smp_rmb();
    return n;
}

void* ext4_mb_seq_groups_start(seq_file* m, loff_t* pos) {
    auto* sb = static_cast<super_block*>(m->owner_data);
    if (*pos < 0 || *pos >= groups_for_reading(sb)) return nullptr;
    return reinterpret_cast<void*>(static_cast<unsigned long>(*pos) + 1);
}

void* ext4_mb_seq_groups_next(seq_file* m, void*, loff_t* pos) {
    ++*pos;
    return ext4_mb_seq_groups_start(m, pos);
}

void ext4_mb_seq_groups_stop(seq_file*, void*) {}

int ext4_mb_seq_groups_show(seq_file* m, void* v) {
    auto* sb = static_cast<super_block*>(m->owner_data);
    u32 group = static_cast<u32>(reinterpret_cast<unsigned long>(v) - 1);
    if (group == 0)
        seq_printf(m, "#%-5s: %-5s %-5s %-5s [ %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s ]\n",
                   "group", "free", "frags", "first", "2^0", "2^1", "2^2", "2^3", "2^4", "2^5", "2^6", "2^7", "2^8",
                   "2^9", "2^10", "2^11", "2^12", "2^13");
    // Unlocked: a line may mix counts from before and after a change.
    ext4_mb_free_space f;
    ext4_mb_buddy e4b;
    if (!EXT4_SB(sb)->s_group_info) {
        if (ext4_mb_count_free_space(sb, group, &f)) {
            seq_printf(m, "#%-5u: I/O error\n", group);
            return 0;
        }
    } else {
        if (ext4_mb_load_buddy(sb, group, &e4b)) {
            seq_printf(m, "#%-5u: I/O error\n", group);
            return 0;
        }
        const ext4_groupinfo* grp = e4b.bd_info;
        f.free = read_once(grp->bb_free);
        f.fragments = read_once(grp->bb_fragments);
        f.first_free = read_once(grp->bb_first_free);
        for (int k = 0; k <= ext4_mb_max_order(sb); k++) f.counters[k] = read_once(grp->bb_counters[k]);
        ext4_mb_drop_buddy(&e4b);
    }
    seq_printf(m, "#%-5u: %-5u %-5u %-5u [", group, f.free, f.fragments, f.first_free);
    for (int k = 0; k < MB_GROUPS_ORDERS; k++) seq_printf(m, " %-5u", k <= ext4_mb_max_order(sb) ? f.counters[k] : 0);
    seq_puts(m, " ]\n");
    return 0;
}

constinit const seq_operations ext4_mb_seq_groups_ops = {
    ext4_mb_seq_groups_start,
    ext4_mb_seq_groups_stop,
    ext4_mb_seq_groups_next,
    ext4_mb_seq_groups_show,
};

int ext4_mb_seq_groups_open(inode* i, file* f) {
    int err = seq_open(f, &ext4_mb_seq_groups_ops);
    if (!err) static_cast<seq_file*>(f->private_data)->owner_data = PDE_DATA(i);
    return err;
}

constinit const file_operations ext4_mb_seq_groups_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ext4_mb_seq_groups_open,
    .release = seq_release,
};

}  // namespace

void ext4_mb_proc_add(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (sbi->s_proc) proc_create_data("mb_groups", 0444, sbi->s_proc, &ext4_mb_seq_groups_fops, sb);
}

void ext4_mb_proc_remove(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // Waits out readers inside the file; later reads fail.
    if (sbi->s_proc) remove_proc_entry("mb_groups", sbi->s_proc);
}

// One allocation request: a file's data request is widened to a size class
// (16 KiB up to 8 MiB, clipped by the file's neighbouring runs and its
// preallocated space) so that files grow in large runs; small files are
// served from their CPU's locality group, large ones as streams that start
// where the last stream ended. The search tries the goal, then passes over
// the groups with looser criteria: an aligned power-of-two chunk, a group
// whose average free run is long enough, a group with enough free space,
// anything. The extent found is held from other requests until its bitmap
// bits are set inside the caller's handle; what it has beyond the request
// becomes preallocated space.
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/log2.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

#include "mballoc.h"

namespace {

int max_order(super_block* sb) { return ext4_mb_max_order(sb); }

// The extent found becomes the request's: taken out of the group's buddy,
// so that no other request gets it before the bitmap shows it used. Under
// the group lock.
void ext4_mb_use_best_found(ext4_allocation_context* ac, ext4_mb_buddy& e4b) {
    ext4_volume_info* sbi = EXT4_SB(ac->ac_sb);
    ext4_mb_extent& b = ac->ac_b_ex;
    b.fe_len = min(b.fe_len, ac->ac_g_ex.fe_len);
    b.fe_logical = ac->ac_g_ex.fe_logical;
    mb_mark_used(&e4b, &b);
    atomic_inc(&e4b.bd_info->bb_pins);
    atomic_inc(&sbi->s_mb_inflight);
    ac->ac_pinned = e4b.bd_info;
    ac->ac_f_ex = b;
    ac->ac_status = ALLOC_STATUS_FOUND;
    if (ac->ac_flags & ALLOC_STREAM_ALLOC) {
        spin_lock(&sbi->s_busy_lock);
        sbi->s_mb_last_group = b.fe_group;
        sbi->s_mb_last_start = static_cast<u32>(b.fe_start);
        spin_unlock(&sbi->s_busy_lock);
    }
}

void unpin(ext4_allocation_context* ac) {
    if (!ac->ac_pinned) return;
    atomic_dec(&ac->ac_pinned->bb_pins);
    atomic_dec(&EXT4_SB(ac->ac_sb)->s_mb_inflight);
    ac->ac_pinned = nullptr;
}

// Gives clusters the context took out of the buddy back to it.
void give_back(super_block* sb, u32 group, u32 start, u32 len) {
    ext4_mb_buddy e4b;
    if (!len) return;
    int err = ext4_mb_load_buddy(sb, group, &e4b);
    if (err) {
        ext4_warning(sb, "mb_load_buddy failed (%d)", err);
        return;
    }
    ext4_group_lock(sb, group);
    mb_free_blocks(nullptr, &e4b, start, len);
    ext4_group_unlock(sb, group);
    ext4_mb_drop_buddy(&e4b);
}

void take(ext4_allocation_context* ac, ext4_mb_buddy& e4b, const ext4_mb_extent& ex) {
    ac->ac_b_ex.fe_group = e4b.bd_group;
    ac->ac_b_ex.fe_start = ex.fe_start;
    ac->ac_b_ex.fe_len = ex.fe_len;
    ext4_mb_use_best_found(ac, e4b);
}

int ext4_mb_find_by_goal(ext4_allocation_context* ac) {
    super_block* sb = ac->ac_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    const ext4_mb_extent& g = ac->ac_g_ex;
    if (!(ac->ac_flags & ALLOC_HINT_TRY_GOAL)) return 0;
    ext4_groupinfo* grp = ext4_get_group_info(sb, g.fe_group);
    if (!grp || !grp->bb_free) return 0;
    ext4_mb_buddy e4b;
    int err = ext4_mb_load_buddy(sb, g.fe_group, &e4b);
    if (err) return err;
    if (test_bit(GROUPINFO_BBITMAP_CORRUPT, &grp->bb_state)) {
        ext4_mb_drop_buddy(&e4b);
        return 0;
    }
    ext4_group_lock(sb, g.fe_group);
    ext4_mb_extent ex;
    int len = mb_find_extent(&e4b, static_cast<u32>(g.fe_start), g.fe_len, &ex);
    if (len >= g.fe_len && static_cast<u32>(g.fe_len) == sbi->s_stripe) {
        u64 block = ext4_group_first_block_no(sb, g.fe_group) + static_cast<u32>(ex.fe_start);
        if (block % sbi->s_stripe == 0) {
            ac->ac_found++;
            take(ac, e4b, ex);
        }
    } else if (len >= g.fe_len || (len > 0 && (ac->ac_flags & ALLOC_HINT_MERGE))) {
        ac->ac_found++;
        take(ac, e4b, ex);
    }
    ext4_group_unlock(sb, g.fe_group);
    ext4_mb_drop_buddy(&e4b);
    return 0;
}

// Whether a group is worth scanning at this criteria, from its counts
// alone. Unlocked first (a group never built is built here), then again
// under the group lock.
bool ext4_mb_good_group(ext4_allocation_context* ac, u32 group, int cr) {
    super_block* sb = ac->ac_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    if (!grp) return false;
    u32 free = read_once(grp->bb_free);
    int want = ac->ac_g_ex.fe_len;
    if (!free || (cr <= 2 && free < static_cast<u32>(want))) return false;
    if (test_bit(GROUPINFO_BBITMAP_CORRUPT, &grp->bb_state)) return false;
    if (test_bit(GROUPINFO_NEED_INIT, &grp->bb_state)) {
        if (ext4_mb_init_group(sb, group)) return false;
        free = read_once(grp->bb_free);
        if (!free || (cr <= 2 && free < static_cast<u32>(want))) return false;
    }
    u32 frags = static_cast<u32>(read_once(grp->bb_fragments));
    if (!frags) return false;
    switch (cr) {
    case 0: {
        u32 flex = 1u << sbi->s_log_groups_per_flex;
        if ((ac->ac_flags & ALLOC_HINT_DATA) && flex >= 4 && !(group & (flex - 1))) return false;
        if (ac->ac_2order > max_order(sb) || free / frags >= static_cast<u32>(want)) return true;
        return read_once(grp->bb_largest_free_order) >= ac->ac_2order;
    }
    case 1:
        return free / frags >= static_cast<u32>(want);
    case 2:
        return free >= static_cast<u32>(want);
    default:
        return true;
    }
}

// Criteria 0: a free chunk of exactly the request's power-of-two order or
// the next order that has one, straight from the buddy's counts and maps.
void ext4_mb_simple_scan_group(ext4_allocation_context* ac, ext4_mb_buddy& e4b) {
    ext4_groupinfo* grp = e4b.bd_info;
    for (int k = ac->ac_2order; k <= max_order(e4b.bd_sb); k++) {
        if (grp->bb_counters[k] <= 0) continue;
        u32 max;
        const u8* map = mb_find_buddy(&e4b, k, &max);
        u32 i = mb_find_next_zero(map, max, 0);
        BUG_ON(i >= max);
        ac->ac_found++;
        ext4_mb_extent ex = {0, static_cast<int>(i << k), e4b.bd_group, 1 << k};
        take(ac, e4b, ex);
        if (read_once(EXT4_SB(e4b.bd_sb)->s_mb_stats)) atomic_inc(&EXT4_SB(e4b.bd_sb)->s_bal_2orders);
        return;
    }
}

// Criteria 1 on a striped volume: a free stripe starting on a stripe
// boundary of the volume.
void ext4_mb_scan_aligned(ext4_allocation_context* ac, ext4_mb_buddy& e4b) {
    super_block* sb = e4b.bd_sb;
    u32 stripe = EXT4_SB(sb)->s_stripe, max = EXT4_SB(sb)->s_clusters_per_group;
    u64 first = ext4_group_first_block_no(sb, e4b.bd_group);
    u32 i = static_cast<u32>((first + stripe - 1) / stripe * stripe - first);
    for (; i < max; i += stripe) {
        ext4_mb_extent ex;
        if (mb_find_extent(&e4b, i, static_cast<int>(stripe), &ex) >= static_cast<int>(stripe)) {
            ac->ac_found++;
            take(ac, e4b, ex);
            return;
        }
    }
}

// After each extent measured: gives up the search past mb_max_to_scan
// extents, and past mb_min_to_scan (or at the group's end) takes a best
// extent of this group that covers the request.
void ext4_mb_check_limits(ext4_allocation_context* ac, ext4_mb_buddy& e4b, bool finishing) {
    ext4_volume_info* sbi = EXT4_SB(ac->ac_sb);
    ext4_mb_extent& b = ac->ac_b_ex;
    if (ac->ac_status == ALLOC_STATUS_FOUND) return;
    if (ac->ac_found > read_once(sbi->s_mb_max_to_scan) && !(ac->ac_flags & ALLOC_HINT_FIRST)) {
        ac->ac_status = ALLOC_STATUS_BREAK;
        return;
    }
    if (b.fe_len < ac->ac_g_ex.fe_len) return;
    if ((finishing || ac->ac_found > read_once(sbi->s_mb_min_to_scan)) && b.fe_group == e4b.bd_group) {
        ext4_mb_extent ex;
        if (mb_find_extent(&e4b, static_cast<u32>(b.fe_start), ac->ac_g_ex.fe_len, &ex) >= ac->ac_g_ex.fe_len)
            take(ac, e4b, ex);
    }
}

// Weighs one free extent against the best so far.
void measure(ext4_allocation_context* ac, ext4_mb_buddy& e4b, const ext4_mb_extent& ex) {
    ext4_mb_extent& b = ac->ac_b_ex;
    int want = ac->ac_g_ex.fe_len;
    ac->ac_found++;
    if ((ac->ac_flags & ALLOC_HINT_FIRST) || ex.fe_len == want) {
        take(ac, e4b, ex);
        return;
    }
    if (!b.fe_len) {
        b = {b.fe_logical, ex.fe_start, e4b.bd_group, ex.fe_len};
        return;
    }
    if ((b.fe_len < want && ex.fe_len > b.fe_len) || (b.fe_len >= want && ex.fe_len > want && ex.fe_len < b.fe_len))
        b = {b.fe_logical, ex.fe_start, e4b.bd_group, ex.fe_len};
    ext4_mb_check_limits(ac, e4b, false);
}

// Criteria 1 to 3: every free extent of the group from its first free
// cluster, the best kept.
void ext4_mb_complex_scan_group(ext4_allocation_context* ac, ext4_mb_buddy& e4b) {
    super_block* sb = e4b.bd_sb;
    u32 max = EXT4_SB(sb)->s_clusters_per_group;
    int budget = static_cast<int>(e4b.bd_info->bb_free);
    u32 i = static_cast<u32>(e4b.bd_info->bb_first_free);
    auto* map = reinterpret_cast<const unsigned long*>(e4b.bd_bitmap);
    while (budget > 0 && ac->ac_status == ALLOC_STATUS_CONTINUE) {
        i = static_cast<u32>(find_next_zero_bit(map, max, i));
        if (i >= max) {
            ext4_grp_locked_error(sb, e4b.bd_group, 0, 0, "%d free clusters as per group info. But bitmap says 0", budget);
            break;
        }
        ext4_mb_extent ex;
        mb_find_extent(&e4b, i, ac->ac_g_ex.fe_len, &ex);
        if (ex.fe_len > budget) {
            ext4_grp_locked_error(sb, e4b.bd_group, 0, 0, "%d free clusters as per group info. But got %d blocks", budget,
                                  ex.fe_len);
            break;
        }
        measure(ac, e4b, ex);
        i += static_cast<u32>(ex.fe_len);
        budget -= ex.fe_len;
    }
    ext4_mb_check_limits(ac, e4b, true);
}

void ext4_mb_try_best_found(ext4_allocation_context* ac) {
    ext4_mb_extent b = ac->ac_b_ex;
    ext4_mb_buddy e4b;
    if (ext4_mb_load_buddy(ac->ac_sb, b.fe_group, &e4b)) return;
    ext4_group_lock(ac->ac_sb, b.fe_group);
    ext4_mb_extent ex;
    if (mb_find_extent(&e4b, static_cast<u32>(b.fe_start), b.fe_len, &ex) > 0) take(ac, e4b, ex);
    ext4_group_unlock(ac->ac_sb, b.fe_group);
    ext4_mb_drop_buddy(&e4b);
}

int ext4_mb_regular_allocator(ext4_allocation_context* ac) {
    super_block* sb = ac->ac_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 ngroups = read_once(sbi->s_groups_count);
    smp_rmb();
    if (!ext4_test_inode_flag(ac->ac_inode, IFL_EXTENTS) && sbi->s_blockfile_groups < ngroups)
        ngroups = sbi->s_blockfile_groups;
    int err = ext4_mb_find_by_goal(ac);
    if (err || ac->ac_status == ALLOC_STATUS_FOUND || (ac->ac_flags & ALLOC_HINT_GOAL_ONLY)) return err;
    u32 len = static_cast<u32>(ac->ac_g_ex.fe_len);
    u32 i = len ? 32 - __builtin_clz(len) : 0;
    ac->ac_2order = 0;
    if (i >= read_once(sbi->s_mb_order2_reqs) && i && len == 1u << (i - 1)) ac->ac_2order = static_cast<u8>(i - 1);
    if (ac->ac_flags & ALLOC_STREAM_ALLOC) {
        spin_lock(&sbi->s_busy_lock);
        ac->ac_g_ex.fe_group = sbi->s_mb_last_group;
        ac->ac_g_ex.fe_start = static_cast<int>(sbi->s_mb_last_start);
        spin_unlock(&sbi->s_busy_lock);
    }
    int cr = ac->ac_2order ? 0 : 1;
repeat:
    for (; cr < 4 && ac->ac_status == ALLOC_STATUS_CONTINUE; cr++) {
        ac->ac_criteria = static_cast<u8>(cr);
        u32 group = ac->ac_g_ex.fe_group;
        for (u32 n = 0; n < ngroups; n++, group++) {
            cond_resched();
            if (group >= ngroups) group = 0;
            if (!ext4_mb_good_group(ac, group, cr)) continue;
            ext4_mb_buddy e4b;
            err = ext4_mb_load_buddy(sb, group, &e4b);
            if (err) return err;
            ext4_group_lock(sb, group);
            if (ext4_mb_good_group(ac, group, cr)) {
                if (cr == 0 && ac->ac_2order <= max_order(sb)) ext4_mb_simple_scan_group(ac, e4b);
                else if (cr == 1 && sbi->s_stripe && ac->ac_g_ex.fe_len % sbi->s_stripe == 0)
                    ext4_mb_scan_aligned(ac, e4b);
                else ext4_mb_complex_scan_group(ac, e4b);
            }
            ext4_group_unlock(sb, group);
            ext4_mb_drop_buddy(&e4b);
            if (ac->ac_status != ALLOC_STATUS_CONTINUE) break;
        }
    }
    if (ac->ac_b_ex.fe_len > 0 && ac->ac_status != ALLOC_STATUS_FOUND && !(ac->ac_flags & ALLOC_HINT_FIRST)) {
        ext4_mb_try_best_found(ac);
        if (ac->ac_status != ALLOC_STATUS_FOUND) {
            // Someone took it meanwhile: the first fit anywhere.
            ac->ac_b_ex.fe_len = 0;
            ac->ac_status = ALLOC_STATUS_CONTINUE;
            ac->ac_flags |= ALLOC_HINT_FIRST;
            atomic_inc(&sbi->s_mb_lost_chunks);
            cr = 3;
            goto repeat;
        }
    }
    return 0;
}

// Sets the found extent in the on-disk bitmap and descriptor inside the
// handle. -EAGAIN: the extent overlaps the volume's metadata, or the bitmap
// shows some of it used already; either way it stays out of the buddy for
// good, so that no retry takes it again.
int mark_diskspace_used(ext4_allocation_context* ac, handle_t* handle) {
    super_block* sb = ac->ac_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    const ext4_mb_extent& b = ac->ac_b_ex;
    u32 group = b.fe_group, start = static_cast<u32>(b.fe_start), len = static_cast<u32>(b.fe_len);
    buffer_head* bitmap_bh = ext4_read_block_bitmap(sb, group);
    if (!bitmap_bh) return -EIO;
    buffer_head* gdp_bh;
    ext4_group_desc* gdp = ext4_get_group_desc(sb, group, &gdp_bh);
    int err = gdp ? ext4_journal_get_write_access(handle, bitmap_bh) : -EIO;
    if (!err) err = ext4_journal_get_write_access(handle, gdp_bh);
    if (err) {
        brelse(bitmap_bh);
        return err;
    }
    auto* map = reinterpret_cast<unsigned long*>(bitmap_bh->b_addr);
    u64 block = ext4_mb_extent_block(sb, b);
    u32 nblocks = len << sbi->s_cluster_bits;
    if (!ext4_data_block_valid(sbi, block, nblocks)) {
        ext4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", block, block + nblocks);
        {
            ext4_meta_change bitmap_change(sb, bitmap_bh);
            ext4_group_lock(sb, group);
            for (u32 k = start; k < start + len; k++) set_bit(k, map);
            ext4_group_unlock(sb, group);
        }
        err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
        brelse(bitmap_bh);
        return err ? err : -EAGAIN;
    }
    {
        // Without a journal a sync may be writing either block: it waits.
        ext4_meta_change bitmap_change(sb, bitmap_bh), desc_change(sb, gdp_bh);
        ext4_group_lock(sb, group);
        if (find_next_bit(map, start + len, start) < start + len) {
            // The buddy was built from this bitmap and has kept in step since:
            // only a bitmap changed behind the allocator gets here.
            ext4_group_unlock(sb, group);
            err = -EAGAIN;
        } else {
            for (u32 k = start; k < start + len; k++) set_bit(k, map);
            s64 change = -static_cast<s64>(len);
            if (gdp->bg_flags & BG_BLOCK_UNINIT) {
                gdp->bg_flags &= static_cast<u16>(~BG_BLOCK_UNINIT);
                u32 now = ext4_free_clusters_after_init(sb, group, gdp);
                change += static_cast<s64>(now) - ext4_free_group_clusters(sb, gdp);
                ext4_free_group_clusters_set(sb, gdp, now);
            }
            ext4_free_group_clusters_set(sb, gdp, ext4_free_group_clusters(sb, gdp) - len);
            ext4_flex_totals_add(sb, group, change, 0, 0);
            ext4_block_bitmap_csum_set(sb, group, gdp, bitmap_bh);
            ext4_group_desc_csum_set(sb, group, gdp);
            ext4_group_unlock(sb, group);
        }
    }
    if (err) {
        ext4_error(sb, "Allocating blocks %llu-%llu already in use in group %u", block, block + nblocks, group);
        brelse(bitmap_bh);
        return err;
    }
    percpu_counter_add(&sbi->s_freeclusters_counter, -static_cast<s64>(len));
    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
    if (!err) err = ext4_handle_dirty_metadata(handle, nullptr, gdp_bh);
    brelse(bitmap_bh);
    return err;
}

// After a failure: what the context took goes back (a file's record gets
// its clusters back; a found extent without a record returns to the buddy).
void discard_allocated_blocks(ext4_allocation_context* ac) {
    ext4_prealloc_space* pa = ac->ac_pa;
    if (!pa) {
        const ext4_mb_extent& f = ac->ac_f_ex;
        if (f.fe_len > 0) give_back(ac->ac_sb, f.fe_group, static_cast<u32>(f.fe_start), static_cast<u32>(f.fe_len));
    } else if (pa->pa_type == PA_INODE) {
        spin_lock(&pa->pa_lock);
        pa->pa_free += ac->ac_b_ex.fe_len;
        spin_unlock(&pa->pa_lock);
    }
}

// Gives back the preallocated space of every group until `needed`
// clusters came free: how many did.
u32 discard_preallocations(super_block* sb, u32 needed) {
    u32 freed = 0, ngroups = read_once(EXT4_SB(sb)->s_groups_count);
    for (u32 g = 0; g < ngroups && freed < needed; g++) freed += ext4_mb_discard_group_preallocations(sb, g, needed - freed);
    return freed;
}

}  // namespace

void ext4_mb_initialize_context(ext4_allocation_context* ac, ext4_alloc_request* ar) {
    inode* i = ar->owner;
    super_block* sb = i->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 len = min(ar->len, sbi->s_clusters_per_group);
    u64 goal = ar->goal;
    if (goal < sbi->s_es->s_first_data_block || goal >= ext4_blocks_count(sbi->s_es))
        goal = sbi->s_es->s_first_data_block;
    u32 group, off;
    ext4_get_group_no_and_offset(sb, goal, &group, &off);
    u32 logical = ar->logical & ~(sbi->s_cluster_ratio - 1);
    *ac = {};
    ac->ac_inode = i;
    ac->ac_sb = sb;
    ac->ac_status = ALLOC_STATUS_CONTINUE;
    ac->ac_o_ex = {logical, static_cast<int>(off), group, static_cast<int>(len)};
    ac->ac_g_ex = ac->ac_o_ex;
    ac->ac_b_ex.fe_logical = logical;
    // Only a file's blocks map logical blocks one to one.
    unsigned flags = ar->flags;
    if (!S_ISREG(i->i_mode)) flags &= ~ALLOC_HINT_DATA;
    ac->ac_flags = static_cast<u16>(flags);
    if (!(flags & ALLOC_HINT_DATA) || (flags & ALLOC_HINT_GOAL_ONLY)) return;
    u64 size = logical + (static_cast<u64>(len) << sbi->s_cluster_bits);
    u64 isize = (static_cast<u64>(i_size_read(i)) + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
    // The last piece of a file nobody writes gets exactly what it needs.
    if (size == isize && atomic_read(&sbi->s_lock_busy) <= 2 && atomic_read(&i->i_writecount) <= 0) {
        ac->ac_flags |= ALLOC_HINT_NOPREALLOC;
        return;
    }
    if (!read_once(sbi->s_mb_group_prealloc) || max(size, isize) > read_once(sbi->s_mb_stream_request)) {
        ac->ac_flags |= ALLOC_STREAM_ALLOC;
        return;
    }
    ac->ac_lg = &sbi->s_locality_groups[smp_processor_id()];
    ac->ac_flags |= ALLOC_HINT_GROUP_ALLOC;
    mutex_lock(&ac->ac_lg->lg_mutex);
}

void ext4_mb_normalize_request(ext4_allocation_context* ac, ext4_alloc_request* ar) {
    super_block* sb = ac->ac_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!(ac->ac_flags & ALLOC_HINT_DATA) || (ac->ac_flags & (ALLOC_HINT_GOAL_ONLY | ALLOC_HINT_NOPREALLOC))) return;
    if (ac->ac_flags & ALLOC_HINT_GROUP_ALLOC) {
        // Read once: a tunable written meanwhile could be anything.
        u32 n = read_once(sbi->s_mb_group_prealloc);
        ac->ac_g_ex.fe_len = static_cast<int>(n && n < sbi->s_clusters_per_group ? n : sbi->s_clusters_per_group);
        if (!n) ac->ac_g_ex.fe_len = ac->ac_o_ex.fe_len;
        return;
    }
    int bits = sb->s_blocksize_bits, cbits = sbi->s_cluster_bits;
    u32 logical = ac->ac_o_ex.fe_logical;
    u64 size = static_cast<u64>(logical + (static_cast<u64>(ac->ac_o_ex.fe_len) << cbits)) << bits;
    u64 isize = static_cast<u64>(i_size_read(ac->ac_inode));
    if (size < isize) size = isize;
    u64 maxb = 2ULL << bits;
    constexpr u64 KiB = 1024, MiB = 1024 * KiB;
    u64 start_off = 0, win = 0;
    if (size <= 1 * MiB) {
        for (win = 16 * KiB; win < size; win <<= 1) {
        }
    } else {
        u64 byte = static_cast<u64>(logical) << bits;
        if (size <= 4 * MiB || maxb <= 2048) win = 2 * MiB;
        else if (size <= 8 * MiB || maxb <= 4096) win = 4 * MiB;
        else if ((static_cast<u64>(ac->ac_o_ex.fe_len) << cbits) <= (8 * MiB >> bits) || maxb <= 8192) win = 8 * MiB;
        if (win) {
            start_off = byte / win * win;
        } else {
            start_off = byte;
            win = static_cast<u64>(ac->ac_o_ex.fe_len) << cbits << bits;
        }
    }
    s64 start = static_cast<s64>(start_off >> bits);
    s64 end = start + static_cast<s64>(win >> bits);
    if (ar->pleft && start <= ar->lleft) start = static_cast<s64>(ar->lleft) + 1;
    if (ar->pright && end - 1 >= ar->lright) end = ar->lright;
    // The file's preallocated space bounds the window on each side.
    ext4_incore_inode* ei = EXT4_I(ac->ac_inode);
    bool covered = false;
    spin_lock(&ei->i_prealloc_lock);
    for (list_link* p = ei->i_prealloc_list.next; p != &ei->i_prealloc_list; p = p->next) {
        auto* pa = container_of(p, ext4_prealloc_space, pa_inode_list);
        spin_lock(&pa->pa_lock);
        if (!pa->pa_deleted) {
            s64 ps = pa->pa_lstart, pe = ps + (static_cast<s64>(pa->pa_len) << cbits);
            if (ps <= logical && logical < pe) covered = true;
            else if (ps < end && pe > start) {
                if (pe <= logical) start = max(start, pe);
                else end = min(end, ps);
            }
        }
        spin_unlock(&pa->pa_lock);
    }
    spin_unlock(&ei->i_prealloc_lock);
    // Neighbours that do not match the file's map (or space that already
    // maps the block) leave the request as it was asked.
    if (covered || start > logical || end <= logical) return;
    s64 bpg = static_cast<s64>(sbi->s_clusters_per_group) << cbits;
    if (end - start > bpg) {
        end = start + bpg;
        if (end <= logical) {
            start = logical;
            end = start + bpg;
        }
    }
    ac->ac_g_ex.fe_logical = static_cast<u32>(start);
    ac->ac_g_ex.fe_len = static_cast<int>((end - start + sbi->s_cluster_ratio - 1) >> cbits);
    // Next to a neighbour's run when the window touches it: the file
    // stays one run.
    u64 goal = 0;
    u64 span = static_cast<u64>(end - start);
    bool merge = false;
    if (ar->pright && ar->lright == static_cast<u64>(end) && ar->pright >= span) {
        goal = ar->pright - span;
        merge = true;
    }
    if (ar->pleft && static_cast<u64>(ar->lleft) + 1 == static_cast<u64>(start)) {
        goal = ar->pleft + 1;
        merge = true;
    }
    if (merge && goal >= sbi->s_es->s_first_data_block && goal < ext4_blocks_count(sbi->s_es)) {
        u32 group, off;
        ext4_get_group_no_and_offset(sb, goal, &group, &off);
        ac->ac_g_ex.fe_group = group;
        ac->ac_g_ex.fe_start = static_cast<int>(off);
        ac->ac_flags |= ALLOC_HINT_TRY_GOAL;
    }
}

void ext4_mb_release_context(ext4_allocation_context* ac) {
    ext4_volume_info* sbi = EXT4_SB(ac->ac_sb);
    ext4_mb_put_pa(ac);
    unpin(ac);
    if (ac->ac_flags & ALLOC_HINT_GROUP_ALLOC) mutex_unlock(&ac->ac_lg->lg_mutex);
    ac->ac_flags &= static_cast<u16>(~ALLOC_HINT_GROUP_ALLOC);
    if (read_once(sbi->s_mb_stats) && ac->ac_g_ex.fe_len > 1) {
        atomic_inc(&sbi->s_bal_reqs);
        atomic_add(ac->ac_b_ex.fe_len, &sbi->s_bal_allocated);
        if (ac->ac_b_ex.fe_len >= ac->ac_o_ex.fe_len) atomic_inc(&sbi->s_bal_success);
        atomic_add(ac->ac_found, &sbi->s_bal_ex_scanned);
        if (ac->ac_g_ex.fe_start == ac->ac_b_ex.fe_start && ac->ac_g_ex.fe_group == ac->ac_b_ex.fe_group)
            atomic_inc(&sbi->s_bal_goals);
        if (ac->ac_found > read_once(sbi->s_mb_max_to_scan)) atomic_inc(&sbi->s_bal_breaks);
    }
}

u64 ext4_mb_new_blocks(handle_t* handle, ext4_alloc_request* ar, int* errp) {
    super_block* sb = ar->owner->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    *errp = 0;
    if (ar->len == 0) {
        *errp = -EINVAL;
        return 0;
    }
    u32 want = (ar->len + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
    if (want > sbi->s_clusters_per_group) want = sbi->s_clusters_per_group;
    // Clusters reserved by delayed writes were counted when promised; any
    // other request holds its clusters in the dirty count while it runs,
    // so that requests at the same time cannot together take space the
    // test kept back (the root-reserved blocks, the reserved pool).
    s64 claimed = 0;
    if (!(ar->flags & ALLOC_DELALLOC_RESERVED)) {
        while (want && ext4_claim_free_clusters(sbi, want, ar->flags)) {
            yield();
            want >>= 1;
        }
        claimed = want;
    }
    if (!want) {
        ar->len = 0;
        *errp = -ENOSPC;
        return 0;
    }
    ext4_alloc_request req = *ar;
    req.len = want;
    ext4_allocation_context ac;
    ext4_mb_initialize_context(&ac, &req);
    int err = 0, waits = 0;
    u64 block = 0;
    if (!ext4_mb_use_preallocated(&ac)) {
        ext4_mb_normalize_request(&ac, &req);
    repeat:
        err = ext4_mb_regular_allocator(&ac);
        if (!err && ac.ac_status == ALLOC_STATUS_FOUND && ac.ac_b_ex.fe_len > ac.ac_o_ex.fe_len)
            err = ext4_mb_new_preallocation(&ac);
        if (err) goto out;
    }
    if (ac.ac_status == ALLOC_STATUS_FOUND) {
        // Never more than asked: the caller maps what it is given, and
        // what no record keeps goes back to the buddy.
        if (ac.ac_b_ex.fe_len > ac.ac_o_ex.fe_len) {
            if (!ac.ac_pa)
                give_back(sb, ac.ac_b_ex.fe_group, static_cast<u32>(ac.ac_b_ex.fe_start + ac.ac_o_ex.fe_len),
                          static_cast<u32>(ac.ac_b_ex.fe_len - ac.ac_o_ex.fe_len));
            ac.ac_b_ex.fe_len = ac.ac_o_ex.fe_len;
            if (!ac.ac_pa) ac.ac_f_ex.fe_len = ac.ac_o_ex.fe_len;
        }
        err = mark_diskspace_used(&ac, handle);
        if (err == -EAGAIN) {
            // Fenced off: search again.
            ext4_mb_put_pa(&ac);
            unpin(&ac);
            ac.ac_b_ex = {};
            ac.ac_f_ex = {};
            ac.ac_b_ex.fe_logical = ac.ac_o_ex.fe_logical;
            ac.ac_status = ALLOC_STATUS_CONTINUE;
            err = 0;
            goto repeat;
        }
        if (!err) block = ext4_mb_extent_block(sb, ac.ac_b_ex);
    } else {
        // Space may be held as preallocations nobody uses, or for a moment
        // by other requests between taking an extent and filing what they
        // do not use as preallocated space, or by a release under way.
        bool others = atomic_read(&sbi->s_mb_inflight) > 0 && waits++ < 16;
        if (others) msleep(1);
        if (discard_preallocations(sb, static_cast<u32>(ac.ac_o_ex.fe_len)) || others) {
            ac.ac_b_ex = {};
            ac.ac_b_ex.fe_logical = ac.ac_o_ex.fe_logical;
            ac.ac_status = ALLOC_STATUS_CONTINUE;
            ac.ac_flags &= static_cast<u16>(~ALLOC_HINT_FIRST);
            goto repeat;
        }
        err = -ENOSPC;
    }
out:
    if (err) {
        discard_allocated_blocks(&ac);
        ac.ac_b_ex.fe_len = 0;
    }
    u32 got = err ? 0 : static_cast<u32>(ac.ac_b_ex.fe_len);
    ext4_mb_release_context(&ac);
    // What was taken has left the free count by now.
    if (claimed) percpu_counter_add(&sbi->s_dirtyclusters_counter, -claimed);
    *errp = err;
    if (!got) {
        ar->len = 0;
        return 0;
    }
    unsigned blocks = got << sbi->s_cluster_bits;
    ar->len = blocks < ar->len ? blocks : ar->len;
    inode_add_bytes(ar->owner, static_cast<loff_t>(got) << sbi->s_cluster_bits << sb->s_blocksize_bits);
    // The clusters taken were promised to delayed writes: the promise is
    // kept now, before any tree block of the same mapping is looked for.
    if (ar->flags & ALLOC_DELALLOC_RESERVED) ext4_da_update_reserve_space(ar->owner, static_cast<int>(got));
    return block;
}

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
#include <ulvek/errno.h>
#include <ulvek/log2.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

#include "mballoc.h"

namespace {

int max_order(super_block* sb) { return sb->s_blocksize_bits + 1; }

// The extent found becomes the request's: held from other requests until
// the bitmap shows it used. Under the group lock.
void use_best_found(ext4_allocation_context* ac, ext4_mb_view& v) {
    ext4_volume_info* sbi = EXT4_SB(ac->ac_sb);
    ext4_mb_extent& b = ac->ac_b_ex;
    b.fe_len = min(b.fe_len, ac->ac_g_ex.fe_len);
    b.fe_logical = ac->ac_g_ex.fe_logical;
    ac->ac_f_ex = b;
    ac->ac_status = ALLOC_STATUS_FOUND;
    ac->ac_hold.group = b.fe_group;
    ac->ac_hold.start = static_cast<u32>(b.fe_start);
    ac->ac_hold.len = static_cast<u32>(b.fe_len);
    list_add(&ac->ac_hold.link, &v.grp->bb_holds);
    ext4_mb_summary_stale(v.grp);
    if (ac->ac_flags & ALLOC_STREAM_ALLOC) {
        spin_lock(&sbi->s_busy_lock);
        sbi->s_mb_last_group = b.fe_group;
        sbi->s_mb_last_start = static_cast<u32>(b.fe_start);
        spin_unlock(&sbi->s_busy_lock);
    }
}

void release_hold(ext4_allocation_context* ac) {
    if (list_empty(&ac->ac_hold.link)) return;
    super_block* sb = ac->ac_sb;
    ext4_group_lock(sb, ac->ac_hold.group);
    list_del_init(&ac->ac_hold.link);
    ext4_mb_summary_stale(ext4_get_group_info(sb, ac->ac_hold.group));
    ext4_group_unlock(sb, ac->ac_hold.group);
}

// The free extent starting exactly at `start`, 0 long when that cluster
// may not be handed out. Under the group lock.
u32 extent_at(const ext4_mb_view& v, u32 start) {
    u32 s, l;
    if (start >= v.max || !ext4_mb_next_free(v, start, &s, &l) || s != start) return 0;
    return l;
}

void take(ext4_allocation_context* ac, ext4_mb_view& v, u32 start, u32 len) {
    ac->ac_b_ex.fe_group = v.group;
    ac->ac_b_ex.fe_start = static_cast<int>(start);
    ac->ac_b_ex.fe_len = static_cast<int>(len);
    use_best_found(ac, v);
}

int find_by_goal(ext4_allocation_context* ac) {
    super_block* sb = ac->ac_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    const ext4_mb_extent& g = ac->ac_g_ex;
    if (!(ac->ac_flags & ALLOC_HINT_TRY_GOAL)) return 0;
    ext4_groupinfo* grp = ext4_get_group_info(sb, g.fe_group);
    if (!grp || !grp->bb_free || test_bit(GROUPINFO_BBITMAP_CORRUPT, &grp->bb_state)) return 0;
    ext4_mb_view v;
    if (ext4_mb_load_view(sb, g.fe_group, &v)) return 0;
    ext4_group_lock(sb, g.fe_group);
    u32 start = static_cast<u32>(g.fe_start), len = extent_at(v, start);
    u32 want = static_cast<u32>(g.fe_len);
    if (len >= want && want == sbi->s_stripe) {
        u64 block = ext4_group_first_block_no(sb, g.fe_group) + start;
        if (block % sbi->s_stripe == 0) {
            ac->ac_found++;
            take(ac, v, start, len);
        }
    } else if (len >= want || (len && (ac->ac_flags & ALLOC_HINT_MERGE))) {
        ac->ac_found++;
        take(ac, v, start, len);
    }
    ext4_group_unlock(sb, g.fe_group);
    ext4_mb_drop_view(&v);
    return 0;
}

// Whether a group is worth scanning at this criteria. Unlocked it looks
// at the last summary, which may be stale or missing (then the group
// passes); locked it sums the group afresh.
bool good_group(ext4_allocation_context* ac, ext4_mb_view* locked, u32 group, int cr) {
    super_block* sb = ac->ac_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    if (!grp || test_bit(GROUPINFO_BBITMAP_CORRUPT, &grp->bb_state)) return false;
    if (locked) ext4_mb_summarize(*locked);
    bool known = test_bit(GROUPINFO_SUMMARY_VALID, &grp->bb_state);
    u32 free = known ? grp->bb_sum_free : grp->bb_free;
    u32 want = static_cast<u32>(ac->ac_g_ex.fe_len);
    if (!free || (cr <= 2 && free < want)) return false;
    if (!known) return true;
    u32 frags = grp->bb_fragments;
    if (!frags) return false;
    switch (cr) {
    case 0: {
        u32 flex = 1u << sbi->s_log_groups_per_flex;
        if ((ac->ac_flags & ALLOC_HINT_DATA) && flex >= 4 && !(group & (flex - 1))) return false;
        if (ac->ac_2order > max_order(sb) || free / frags >= want) return true;
        return grp->bb_largest_free_order >= ac->ac_2order;
    }
    case 1:
        return free / frags >= want;
    case 2:
        return free >= want;
    default:
        return true;
    }
}

// Criteria 0: the smallest aligned power-of-two chunk of at least the
// request's order, where the group's free space cut into the largest
// aligned chunks has one.
void simple_scan(ext4_allocation_context* ac, ext4_mb_view& v) {
    int top = max_order(v.sb);
    u32 first[32];
    bool seen[32] = {};
    u32 s, l;
    for (u32 from = 0; ext4_mb_next_free(v, from, &s, &l); from = s + l) {
        for (u32 b = s; b < s + l;) {
            int order = ext4_mb_chunk_order(b, s + l - b, top);
            if (order >= ac->ac_2order && !seen[order]) {
                seen[order] = true;
                first[order] = b;
            }
            b += 1u << order;
        }
    }
    for (int k = ac->ac_2order; k <= top; k++) {
        if (!seen[k]) continue;
        ac->ac_found++;
        take(ac, v, first[k], 1u << k);
        if (read_once(EXT4_SB(v.sb)->s_mb_stats)) atomic_inc(&EXT4_SB(v.sb)->s_bal_2orders);
        return;
    }
}

// Criteria 1 on a striped volume: a free stripe starting on a stripe
// boundary of the volume.
void scan_aligned(ext4_allocation_context* ac, ext4_mb_view& v) {
    u32 stripe = EXT4_SB(v.sb)->s_stripe;
    u64 first = ext4_group_first_block_no(v.sb, v.group);
    u32 i = static_cast<u32>((first + stripe - 1) / stripe * stripe - first);
    for (; i < v.max; i += stripe) {
        if (extent_at(v, i) >= stripe) {
            ac->ac_found++;
            take(ac, v, i, stripe);
            return;
        }
    }
}

// After each extent measured: gives up the search past mb_max_to_scan
// extents, and past mb_min_to_scan (or at the group's end) takes a best
// extent of this group that covers the request.
void check_limits(ext4_allocation_context* ac, ext4_mb_view& v, bool finishing) {
    ext4_volume_info* sbi = EXT4_SB(ac->ac_sb);
    ext4_mb_extent& b = ac->ac_b_ex;
    if (ac->ac_status == ALLOC_STATUS_FOUND) return;
    if (ac->ac_found > read_once(sbi->s_mb_max_to_scan) && !(ac->ac_flags & ALLOC_HINT_FIRST)) {
        ac->ac_status = ALLOC_STATUS_BREAK;
        return;
    }
    if (b.fe_len < ac->ac_g_ex.fe_len) return;
    if ((finishing || ac->ac_found > read_once(sbi->s_mb_min_to_scan)) && b.fe_group == v.group) {
        u32 len = extent_at(v, static_cast<u32>(b.fe_start));
        if (len >= static_cast<u32>(ac->ac_g_ex.fe_len)) take(ac, v, static_cast<u32>(b.fe_start), len);
    }
}

// Weighs one free extent against the best so far.
void measure(ext4_allocation_context* ac, ext4_mb_view& v, u32 start, u32 len) {
    ext4_mb_extent& b = ac->ac_b_ex;
    int want = ac->ac_g_ex.fe_len;
    ac->ac_found++;
    if ((ac->ac_flags & ALLOC_HINT_FIRST) || static_cast<int>(len) == want) {
        take(ac, v, start, len);
        return;
    }
    if (!b.fe_len) {
        b = {b.fe_logical, static_cast<int>(start), v.group, static_cast<int>(len)};
        return;
    }
    if ((b.fe_len < want && static_cast<int>(len) > b.fe_len) ||
        (b.fe_len >= want && static_cast<int>(len) > want && static_cast<int>(len) < b.fe_len))
        b = {b.fe_logical, static_cast<int>(start), v.group, static_cast<int>(len)};
    check_limits(ac, v, false);
}

// Criteria 1 to 3: every free extent of the group from its first free
// cluster, the best kept.
void complex_scan(ext4_allocation_context* ac, ext4_mb_view& v) {
    u32 budget = v.grp->bb_sum_free, from = v.grp->bb_first_free, s, l;
    while (budget && ac->ac_status == ALLOC_STATUS_CONTINUE && ext4_mb_next_free(v, from, &s, &l)) {
        measure(ac, v, s, l);
        from = s + l;
        budget = l < budget ? budget - l : 0;
    }
    check_limits(ac, v, true);
}

void try_best_found(ext4_allocation_context* ac) {
    ext4_mb_extent b = ac->ac_b_ex;
    ext4_mb_view v;
    if (ext4_mb_load_view(ac->ac_sb, b.fe_group, &v)) return;
    ext4_group_lock(ac->ac_sb, b.fe_group);
    u32 len = extent_at(v, static_cast<u32>(b.fe_start));
    if (len) take(ac, v, static_cast<u32>(b.fe_start), len);
    ext4_group_unlock(ac->ac_sb, b.fe_group);
    ext4_mb_drop_view(&v);
}

int regular_allocator(ext4_allocation_context* ac) {
    super_block* sb = ac->ac_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 ngroups = read_once(sbi->s_groups_count);
    smp_rmb();
    if (!ext4_test_inode_flag(ac->ac_inode, IFL_EXTENTS) && sbi->s_blockfile_groups < ngroups)
        ngroups = sbi->s_blockfile_groups;
    int err = find_by_goal(ac);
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
            if (!good_group(ac, nullptr, group, cr)) continue;
            ext4_mb_view v;
            // An unreadable bitmap was reported and marks the group.
            if (ext4_mb_load_view(sb, group, &v)) continue;
            ext4_group_lock(sb, group);
            bool gg = good_group(ac, &v, group, cr);
                    if (gg) {
                if (cr == 0 && ac->ac_2order <= max_order(sb)) simple_scan(ac, v);
                else if (cr == 1 && sbi->s_stripe && ac->ac_g_ex.fe_len % sbi->s_stripe == 0) scan_aligned(ac, v);
                else complex_scan(ac, v);
            }
            ext4_group_unlock(sb, group);
            ext4_mb_drop_view(&v);
            if (ac->ac_status != ALLOC_STATUS_CONTINUE) break;
        }
    }
    if (ac->ac_b_ex.fe_len > 0 && ac->ac_status != ALLOC_STATUS_FOUND && !(ac->ac_flags & ALLOC_HINT_FIRST)) {
        try_best_found(ac);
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
// handle. -EAGAIN: the extent is not free on disk after all (then it
// stays as it is) or overlaps the volume's metadata (then it is marked
// used for good, so that no retry takes it again).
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
        u32 clipped = len, resume;
        ext4_mb_clip_run(sb, group, ext4_get_group_info(sb, group), start, &clipped, &resume, CLIP_BUSY);
        if (clipped != len || find_next_bit(map, start + len, start) < start + len) {
            ext4_group_unlock(sb, group);
            err = -EAGAIN;
        } else {
            for (u32 k = start; k < start + len; k++) set_bit(k, map);
            if (gdp->bg_flags & BG_BLOCK_UNINIT) {
                gdp->bg_flags &= static_cast<u16>(~BG_BLOCK_UNINIT);
                ext4_free_group_clusters_set(sb, gdp, ext4_free_clusters_after_init(sb, group, gdp));
            }
            u32 free = ext4_free_group_clusters(sb, gdp) - len;
            ext4_free_group_clusters_set(sb, gdp, free);
            ext4_get_group_info(sb, group)->bb_free = free;
            ext4_block_bitmap_csum_set(sb, group, gdp, bitmap_bh);
            ext4_group_desc_csum_set(sb, group, gdp);
            ext4_group_unlock(sb, group);
        }
    }
    if (err) {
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
// its clusters back; a held extent is let go at the release).
void discard_allocated_blocks(ext4_allocation_context* ac) {
    ext4_prealloc_space* pa = ac->ac_pa;
    if (pa && pa->pa_type == PA_INODE) {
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
    INIT_LIST_HEAD(&ac->ac_hold.link);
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
    release_hold(ac);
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
    // Clusters reserved by delayed writes were counted when promised.
    if (!(ar->flags & ALLOC_DELALLOC_RESERVED))
        while (want && !ext4_has_free_clusters(sbi, want, ar->flags)) {
            yield();
            want >>= 1;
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
    int err = 0;
    u64 block = 0;
    if (!ext4_mb_use_preallocated(&ac)) {
        ext4_mb_normalize_request(&ac, &req);
    repeat:
        err = regular_allocator(&ac);
        if (!err && ac.ac_status == ALLOC_STATUS_FOUND && ac.ac_b_ex.fe_len > ac.ac_o_ex.fe_len)
            err = ext4_mb_new_preallocation(&ac);
        if (err) goto out;
    }
    if (ac.ac_status == ALLOC_STATUS_FOUND) {
        // Never more than asked: the caller maps what it is given.
        if (ac.ac_b_ex.fe_len > ac.ac_o_ex.fe_len) ac.ac_b_ex.fe_len = ac.ac_o_ex.fe_len;
        err = mark_diskspace_used(&ac, handle);
        if (err == -EAGAIN) {
            // Taken on disk after all, or fenced off: search again.
            ext4_mb_put_pa(&ac);
            release_hold(&ac);
            ac.ac_b_ex = {};
            ac.ac_b_ex.fe_logical = ac.ac_o_ex.fe_logical;
            ac.ac_status = ALLOC_STATUS_CONTINUE;
            err = 0;
            goto repeat;
        }
        if (!err) block = ext4_mb_extent_block(sb, ac.ac_b_ex);
    } else {
        // Space may be held as preallocations nobody uses.
        if (discard_preallocations(sb, static_cast<u32>(ac.ac_o_ex.fe_len))) {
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

// The buddy of each block group: an in-core copy of the group's block
// bitmap that also marks preallocated space, runs freed by uncommitted
// transactions and extents taken by requests not yet on disk, and beside it
// for each order k from 1 to block-size bits + 1 a map of the aligned
// chunks of 2^k clusters that are free and not part of a free chunk of the
// next order (bit clear). Per-order counts of such chunks let a search see
// at once whether a group has a free chunk of a size and where. A group is
// built on first use from its on-disk bitmap, its preallocations and its
// uncommitted frees, and kept in step by every allocation, free and trim;
// reclaim may take the blocks of a group nobody holds, and the next use
// builds them again.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <asm/timex.h>

#include "mballoc.h"

namespace {

// Buddy maps start at byte offsets that are not word aligned for the top
// orders: single bits go byte by byte.
inline bool mb_test_bit(const u8* map, u32 bit) { return map[bit >> 3] & (1u << (bit & 7)); }
inline void mb_set_bit(u8* map, u32 bit) { map[bit >> 3] = static_cast<u8>(map[bit >> 3] | (1u << (bit & 7))); }
inline void mb_clear_bit(u8* map, u32 bit) { map[bit >> 3] = static_cast<u8>(map[bit >> 3] & ~(1u << (bit & 7))); }

// Sets or clears count bits from first, whole bytes at a time in between.
void mb_change_bits(u8* map, u32 first, u32 count, bool set) {
    // For first 5 and count 14, end is 19: bits 5 to 7 go singly, byte 1 (bits 8 to 15) by memset,
    // and bits 16 to 18 singly. A count of 0 changes nothing.
    u32 end = first + count;
    while (first < end && (first & 7)) {
        set ? mb_set_bit(map, first) : mb_clear_bit(map, first);
        first++;
    }
    if (end - first >= 8) {
        u32 bytes = (end - first) >> 3;
        memset(map + (first >> 3), set ? 0xFF : 0, bytes);
        first += bytes << 3;
    }
    for (; first < end; first++) set ? mb_set_bit(map, first) : mb_clear_bit(map, first);
}

// For the kernel's word-wise searches. Their bit numbers match those of the byte-wise helpers
// above on little-endian machines, and the map must start on a word boundary, as a whole bitmap
// block does.
const unsigned long* words(const u8* map) { return reinterpret_cast<const unsigned long*>(map); }

// Scans down from the top order, so the first nonzero counter is the answer; -1 means the group
// has no free chunk. It has to run after each change to bb_counters.
void mb_set_largest_free_order(ext4_groupinfo* grp, int max_order) {
    grp->bb_largest_free_order = -1;
    for (int k = max_order; k >= 0; k--)
        if (grp->bb_counters[k] > 0) {
            grp->bb_largest_free_order = k;
            break;
        }
}

// Marks a group's block bitmap unusable and its free space gone from the
// volume's count, once.
void mark_bitmap_corrupt(super_block* sb, ext4_groupinfo* grp) {
    // The test-and-set makes the subtraction happen once however often the group is found bad. It
    // uses bb_free as it stands, so callers must mind whether they update bb_free before or after
    // this call.
    if (!test_and_set_bit(GROUPINFO_BBITMAP_CORRUPT, &grp->bb_state))
        percpu_counter_add(&EXT4_SB(sb)->s_freeclusters_counter, -static_cast<s64>(grp->bb_free));
}

// Sets every order's map to ones and counts the bitmap's free space anew.
u32 mb_regenerate_buddy(super_block* sb, u8* buddy, const u8* bitmap, ext4_groupinfo* grp) {
    // ext4_mb_generate_buddy only clears bits and adds to counters, so both need this reset first.
    // The free count is returned, not stored: bb_free is left to the caller.
    memset(buddy, 0xFF, sb->s_blocksize);
    grp->bb_fragments = 0;
    memset(grp->bb_counters, 0, (ext4_mb_max_order(sb) + 1) * sizeof(int));
    return ext4_mb_generate_buddy(sb, buddy, bitmap, grp);
}

// GFP_NOFS keeps the allocation from re-entering the filesystem to reclaim memory. Since the
// result may come from either allocator, it must be released with kvfree.
void* alloc_pair(size_t size) {
    void* p = kmalloc(size, GFP_NOFS);
    return p ? p : vmalloc(size);
}

}  // namespace

// Cuts each free run into the largest aligned chunks that fit and records each chunk at its own
// order only. The caller must pass a buddy of all ones and zeroed counters. In a full group
// bb_first_free ends up as the cluster count and the largest order as -1.
u32 ext4_mb_generate_buddy(super_block* sb, u8* buddy, const u8* bitmap, ext4_groupinfo* grp) {
    u32 max = EXT4_SB(sb)->s_clusters_per_group;
    int top = ext4_mb_max_order(sb);
    // The const_cast only satisfies the struct: order 0, whose map is the bitmap, is never written
    // below.
    ext4_mb_buddy e4b = {buddy, const_cast<u8*>(bitmap), grp, sb, static_cast<u16>(sb->s_blocksize_bits), 0};
    u32 free = 0, frags = 0;
    u32 s = static_cast<u32>(find_next_zero_bit(words(bitmap), max, 0));
    grp->bb_first_free = static_cast<int>(s);
    while (s < max) {
        u32 e = static_cast<u32>(find_next_bit(words(bitmap), max, s));
        frags++;
        free += e - s;
        for (u32 b = s; b < e;) {
            // The order is limited by the alignment of b and by what is left of the run; the extra
            // top bit caps it and keeps ctz defined for b = 0. A free run 5 to 12 becomes 5 (order
            // 0), 6-7 (order 1), 8-11 (order 2) and 12 (order 0).
            int order = __builtin_ctz(b | (1u << top));
            int fit = 31 - __builtin_clz(e - b);
            if (fit < order) order = fit;
            grp->bb_counters[order]++;
            if (order) {
                u32 bits;
                mb_clear_bit(mb_find_buddy(&e4b, order, &bits), b >> order);
            }
            b += 1u << order;
        }
        s = static_cast<u32>(find_next_zero_bit(words(bitmap), max, e));
    }
    grp->bb_fragments = static_cast<int>(frags);
    mb_set_largest_free_order(grp, top);
    return free;
}

// The word-wise search needs an aligned map and a whole number of 32-bit units; the short maps of
// the top orders go bit by bit. Returns max when no zero bit is found.
u32 mb_find_next_zero(const u8* map, u32 max, u32 from) {
    if (!(reinterpret_cast<unsigned long>(map) & 3) && !(max & 31))
        return static_cast<u32>(find_next_zero_bit(reinterpret_cast<const unsigned long*>(map), max, from));
    for (; from < max; from++)
        if (!mb_test_bit(map, from)) return from;
    return max;
}

u8* mb_find_buddy(const ext4_mb_buddy* e4b, int order, u32* max) {
    u32 bs = 1u << e4b->bd_blkbits;
    if (order > e4b->bd_blkbits + 1) {
        *max = 0;
        return nullptr;
    }
    if (order == 0) {
        *max = bs << 3;
        return e4b->bd_bitmap;
    }
    *max = (bs << 3) >> order;
    // The maps lie end to end in one block, each half the size of the one before. With 4096-byte
    // blocks order 1 starts at byte 0, order 2 at 2048, order 3 at 3072, and order 13, the last,
    // at 4095 with 4 bits in use.
    return e4b->bd_buddy + (bs - (bs >> (order - 1)));
}

// The cluster must be free. A free chunk is marked at one order only, so the first clear bit on
// the way up names the chunk that holds it. No clear bit means a single cluster, order 0; a
// cluster in use would give 0 as well.
int mb_find_order_for_block(const ext4_mb_buddy* e4b, u32 cluster) {
    int top = e4b->bd_blkbits + 1;
    for (int k = 1; k <= top; k++) {
        cluster >>= 1;
        u32 max;
        if (!mb_test_bit(mb_find_buddy(e4b, k, &max), cluster)) return k;
    }
    return 0;
}

// Measures the free space from cluster onward, chunk by chunk, until needed is reached or a used
// cluster stops it. The result may exceed needed, since whole chunks are added. A cluster that is
// in use or out of range gives length 0 and a zeroed extent.
int mb_find_extent(const ext4_mb_buddy* e4b, u32 cluster, int needed, ext4_mb_extent* ex) {
    u32 bits = 8u << e4b->bd_blkbits;
    if (cluster >= bits || mb_test_bit(e4b->bd_bitmap, cluster)) {
        *ex = {0, 0, 0, 0};
        return 0;
    }
    int order = mb_find_order_for_block(e4b, cluster);
    u32 chunk = cluster >> order;
    // Only the part of the first chunk from cluster onward counts. With 5 to 12 free, cluster 7
    // lies in chunk 6-7, giving 1; if 4 are needed, chunk 8-11 is added and the result is 5.
    u32 len = ((chunk + 1) << order) - cluster;
    while (static_cast<u32>(needed) > len) {
        u32 max;
        if (!mb_find_buddy(e4b, order, &max) || chunk + 1 >= max) break;
        u32 next = (chunk + 1) << order;
        if (next >= bits || mb_test_bit(e4b->bd_bitmap, next)) break;
        order = mb_find_order_for_block(e4b, next);
        chunk = next >> order;
        len += 1u << order;
    }
    ex->fe_logical = 0;
    ex->fe_start = static_cast<int>(cluster);
    ex->fe_group = e4b->bd_group;
    ex->fe_len = static_cast<int>(len);
    return static_cast<int>(len);
}

// Takes a wholly free extent out of the buddy, the bitmap and the counters. Chunks that fit inside
// the extent are taken whole; a chunk that sticks out is split until its parts fit.
void mb_mark_used(const ext4_mb_buddy* e4b, const ext4_mb_extent* ex) {
    ext4_groupinfo* grp = e4b->bd_info;
    u32 bits = 8u << e4b->bd_blkbits;
    u32 start = static_cast<u32>(ex->fe_start), len = static_cast<u32>(ex->fe_len), len0 = len;
    BUG_ON(start + len > bits || ex->fe_group != e4b->bd_group);
    grp->bb_free -= len;
    // bb_first_free is a lower bound, not an exact position: the cluster just past the extent may
    // itself be in use.
    if (grp->bb_first_free == static_cast<int>(start)) grp->bb_first_free = static_cast<int>(start + len);
    // Read before the bitmap changes. Free space on both sides means one run is cut in two; on
    // neither side, a whole run disappears; on one side, the run only shrinks.
    bool left = start > 0 && !mb_test_bit(e4b->bd_bitmap, start - 1);
    bool right = start + len < bits && !mb_test_bit(e4b->bd_bitmap, start + len);
    if (left && right) grp->bb_fragments++;
    else if (!left && !right) grp->bb_fragments--;
    while (len) {
        int order = mb_find_order_for_block(e4b, start);
        u32 max;
        // Taking 8 to 10 from a free chunk 8-15 splits it into 8-11 and 12-15, then 8-11 into 8-9
        // and 10-11. Chunk 8-9 is taken whole, 10-11 is split and 10 taken, which leaves 11 at
        // order 0 and 12-15 at order 2.
        if (!(start & ((1u << order) - 1)) && len >= (1u << order)) {
            mb_set_bit(mb_find_buddy(e4b, order, &max), start >> order);
            grp->bb_counters[order]--;
            start += 1u << order;
            len -= 1u << order;
            continue;
        }
        // Split the chunk: both halves become free chunks one order down.
        BUG_ON(order == 0);
        mb_set_bit(mb_find_buddy(e4b, order, &max), start >> order);
        grp->bb_counters[order]--;
        u8* lower = mb_find_buddy(e4b, order - 1, &max);
        u32 half = (start >> order) << 1;
        mb_clear_bit(lower, half);
        mb_clear_bit(lower, half + 1);
        grp->bb_counters[order - 1] += 2;
    }
    mb_set_largest_free_order(grp, e4b->bd_blkbits + 1);
    // The loop has advanced start and used up len, hence the original start and len0. Splits down
    // to order 0 clear bits in the bitmap, and this sets those of the whole extent.
    mb_change_bits(e4b->bd_bitmap, static_cast<u32>(ex->fe_start), len0, true);
}

// Returns a range to the buddy, merging it with free neighbours as far up as the orders go.
// Freeing nothing only warns, and a group already marked corrupt is left untouched.
void mb_free_blocks(inode* i, const ext4_mb_buddy* e4b, u32 first, u32 count) {
    super_block* sb = e4b->bd_sb;
    ext4_groupinfo* grp = e4b->bd_info;
    int top = e4b->bd_blkbits + 1;
    if (!count) {
        ext4_warning(sb, "freeing no clusters in group %u", e4b->bd_group);
        return;
    }
    u32 last = first + count - 1;
    BUG_ON(last >= (8u << e4b->bd_blkbits));
    if (test_bit(GROUPINFO_BBITMAP_CORRUPT, &grp->bb_state)) return;
    u8* bitmap = e4b->bd_bitmap;
    // Looks for a cluster in the range that is already free; a result of last + 1 means there is
    // none and the range can be freed.
    u32 already = static_cast<u32>(find_next_zero_bit(words(bitmap), last + 1, first));
    if (already <= last) {
        // The bitmap no longer says what is in use: keep the group out of
        // allocation (its free space leaves the volume's count as it was),
        // with a buddy that at least matches its bitmap.
        u64 block = ext4_group_first_block_no(sb, e4b->bd_group) +
                    (static_cast<u64>(already) << EXT4_SB(sb)->s_cluster_bits);
        // Marking comes before bb_free is replaced, so the volume's count loses the amount the
        // group had before this free.
        mark_bitmap_corrupt(sb, grp);
        mb_change_bits(bitmap, first, count, false);
        u32 free = mb_regenerate_buddy(sb, e4b->bd_buddy, bitmap, grp);
        grp->bb_free = free;
        ext4_grp_locked_error(sb, e4b->bd_group, i ? i->i_ino : 0UL, block,
                              "freeing already freed block (bit %u); block bitmap corrupt.", already);
        return;
    }
    grp->bb_free += count;
    if (static_cast<int>(first) < grp->bb_first_free) grp->bb_first_free = static_cast<int>(first);
    // The outside neighbours are not touched by the change, so left and right can be read on
    // either side of it. Two free neighbours join two runs into one; none makes a new run.
    bool left = first > 0 && !mb_test_bit(bitmap, first - 1);
    mb_change_bits(bitmap, first, count, false);
    bool right = last + 1 < (8u << e4b->bd_blkbits) && !mb_test_bit(bitmap, last + 1);
    if (left && right) grp->bb_fragments--;
    else if (!left && !right) grp->bb_fragments++;
    // Signed: a border step may take last below 0.
    int lo = static_cast<int>(first), hi = static_cast<int>(last);
    // Order 0: a border cluster whose partner is in use stays a single
    // free cluster; one whose partner is free takes it along upward.
    if (lo & 1) {
        if (!mb_test_bit(bitmap, static_cast<u32>(lo - 1))) {
            grp->bb_counters[0]--;
            lo--;
        } else {
            grp->bb_counters[0]++;
            lo++;
        }
    }
    if (!(hi & 1)) {
        if (!mb_test_bit(bitmap, static_cast<u32>(hi + 1))) {
            grp->bb_counters[0]--;
            hi++;
        } else {
            grp->bb_counters[0]++;
            hi--;
        }
    }
    // After the border steps lo to hi covers whole pairs, which halving turns into order 1 chunks.
    // If a lone cluster's partner is in use, lo has passed hi and nothing goes upward: freeing 0
    // beside a used 1 gives hi = -1.
    if (lo <= hi) {
        lo >>= 1;
        hi >>= 1;
        // Suppose 5 is freed while 4 and 6-7 are free and 0 to 3 are in use. Order 0 gives up 4;
        // at order 1, chunk 2 finds chunk 3 free and absorbs it; at order 2, chunk 1 finds chunk 0
        // not free and stays, so 4-7 is one free chunk.
        for (int k = 1;; k++) {
            u32 max;
            u8* map = mb_find_buddy(e4b, k, &max);
            if (lo & 1) {
                // A set bit means the partner is not a free chunk of this order, so the border
                // chunk is final here and leaves the range. A clear bit means the partner is
                // withdrawn from this order and rises with the range.
                if (mb_test_bit(map, static_cast<u32>(lo - 1))) {
                    mb_clear_bit(map, static_cast<u32>(lo));
                    grp->bb_counters[k]++;
                    lo++;
                } else {
                    mb_set_bit(map, static_cast<u32>(lo - 1));
                    grp->bb_counters[k]--;
                    lo--;
                }
            }
            if (!(hi & 1)) {
                if (mb_test_bit(map, static_cast<u32>(hi + 1))) {
                    mb_clear_bit(map, static_cast<u32>(hi));
                    grp->bb_counters[k]++;
                    hi--;
                } else {
                    mb_set_bit(map, static_cast<u32>(hi + 1));
                    grp->bb_counters[k]--;
                    hi++;
                }
            }
            if (lo > hi) break;
            // At the top order there is nowhere further to merge, so what remains is recorded
            // here. This also clears again a partner's bit that the border steps just set, and the
            // counter makes up for it.
            if (lo == hi || k == top) {
                mb_change_bits(map, static_cast<u32>(lo), static_cast<u32>(hi - lo + 1), false);
                grp->bb_counters[k] += hi - lo + 1;
                break;
            }
            lo >>= 1;
            hi >>= 1;
        }
    }
    mb_set_largest_free_order(grp, top);
}

// Each record covers start up to, but not including, start + len.
bool ext4_mb_cluster_busy(const ext4_groupinfo* grp, u32 cluster) {
    for (const list_link* p = grp->bb_busy.next; p != &grp->bb_busy; p = p->next) {
        const ext4_free_data* b = container_of(const_cast<list_link*>(p), ext4_free_data, group_link);
        if (cluster >= b->start && cluster < b->start + b->len) return true;
    }
    return false;
}

// Frees a range except for clusters that a preallocation still holds; those must stay in use in
// the buddy. With 10 to 19 freed and 13 to 15 preallocated, it frees 10-12, skips to 16 and frees
// 16-19.
void ext4_mb_free_uncovered(inode* i, const ext4_mb_buddy* e4b, u32 first, u32 count) {
    super_block* sb = e4b->bd_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    u64 base = ext4_group_first_block_no(sb, e4b->bd_group);
    u32 end = first + count;
    while (first < end) {
        // The part up to the next record that covers some of the range.
        u32 stop = end, skip_to = end;
        ext4_groupinfo* grp = e4b->bd_info;
        for (list_link* p = grp->bb_prealloc_list.next; p != &grp->bb_prealloc_list; p = p->next) {
            auto* pa = container_of(p, ext4_prealloc_space, pa_group_list);
            // Start and length are read under one hold of pa_lock so that they belong together.
            // The start becomes a cluster number within the group.
            spin_lock(&pa->pa_lock);
            u32 s = static_cast<u32>((pa->pa_pstart - base) >> sbi->s_cluster_bits);
            u32 len = pa->pa_len > 0 ? static_cast<u32>(pa->pa_len) : 0;
            spin_unlock(&pa->pa_lock);
            // Records that are empty or end at or before first are passed over. A chosen record
            // therefore ends beyond first, so skip_to moves forward and the outer loop ends.
            if (!len || s + len <= first || s >= end) continue;
            u32 from = s > first ? s : first;
            // The list need not be sorted: the earliest overlap wins. If it begins at first
            // itself, stop equals first and nothing is freed in this round.
            if (from < stop) {
                stop = from;
                skip_to = s + len < end ? s + len : end;
            }
        }
        if (stop > first) mb_free_blocks(i, e4b, first, stop - first);
        first = skip_to;
    }
}

int ext4_mb_init_group(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    if (!grp) return -EIO;
    // A quick look without the mutex; the test is repeated under it, since another task may have
    // built the group while this one waited.
    if (read_once(grp->bb_bitmap)) return 0;
    mutex_lock(&sbi->s_buddy_mutex);
    int err = 0;
    // Reclaim only takes blocks away; only this builds them.
    if (!read_once(grp->bb_bitmap)) {
        u64 t0 = get_cycles();
        size_t bs = sb->s_blocksize;
        // Bitmap and buddy share one allocation, bitmap first, so bb_bitmap stands for both and
        // one kvfree releases them. Allocation and disk read come before the group lock is taken.
        auto* pair = static_cast<u8*>(alloc_pair(2 * bs));
        buffer_head* bh = pair ? ext4_read_block_bitmap(sb, group) : nullptr;
        if (!pair) err = -ENOMEM;
        else if (!bh) err = -EIO;
        if (!err) {
            u8* bitmap = pair;
            u8* buddy = pair + bs;
            u64 base = ext4_group_first_block_no(sb, group);
            // The copy and both lists must describe the same moment, so the lock is held from the
            // copy until the pair is published.
            ext4_group_lock(sb, group);
            memcpy(bitmap, bh->b_addr, bs);
            // Bits past the group's clusters never count as free.
            if (sbi->s_clusters_per_group < 8 * bs)
                mb_change_bits(bitmap, sbi->s_clusters_per_group, static_cast<u32>(8 * bs) - sbi->s_clusters_per_group,
                               true);
            // Preallocated and uncommitted clusters may look free in the bitmap copied from the
            // buffer. They are marked used before the buddy is generated, so that no search can
            // hand them out.
            for (list_link* p = grp->bb_prealloc_list.next; p != &grp->bb_prealloc_list; p = p->next) {
                auto* pa = container_of(p, ext4_prealloc_space, pa_group_list);
                spin_lock(&pa->pa_lock);
                u32 s = static_cast<u32>((pa->pa_pstart - base) >> sbi->s_cluster_bits);
                int len = pa->pa_len;
                spin_unlock(&pa->pa_lock);
                if (len > 0) mb_change_bits(bitmap, s, static_cast<u32>(len), true);
            }
            for (list_link* p = grp->bb_busy.next; p != &grp->bb_busy; p = p->next) {
                const ext4_free_data* b = container_of(p, ext4_free_data, group_link);
                mb_change_bits(bitmap, b->start, b->len, true);
            }
            memset(grp->bb_counters, 0, (ext4_mb_max_order(sb) + 1) * sizeof(int));
            memset(buddy, 0xFF, bs);
            u32 free = ext4_mb_generate_buddy(sb, buddy, bitmap, grp);
            u32 recorded = grp->bb_free;
            if (free != recorded) {
                // The counted value replaces the recorded one first, so mark_bitmap_corrupt takes
                // the new count off the volume's total.
                grp->bb_free = free;
                mark_bitmap_corrupt(sb, grp);
            }
            // The blocks are complete before anyone sees them (readers
            // take the group lock).
            grp->bb_bitmap = pair;
            clear_bit(GROUPINFO_NEED_INIT, &grp->bb_state);
            atomic_inc(&sbi->s_mb_resident);
            if (free != recorded)
                ext4_grp_locked_error(sb, group, 0, 0, "block bitmap and bg descriptor inconsistent: %u vs %u free clusters",
                                      free, recorded);
            ext4_group_unlock(sb, group);
            // The pair now belongs to the group; without this the cleanup below would free maps
            // already in use.
            pair = nullptr;
            spin_lock(&sbi->s_busy_lock);
            sbi->s_mb_buddies_generated++;
            sbi->s_mb_generation_time += get_cycles() - t0;
            spin_unlock(&sbi->s_busy_lock);
        }
        brelse(bh);
        if (pair) kvfree(pair);
    }
    mutex_unlock(&sbi->s_buddy_mutex);
    return err;
}

// On success the group is pinned and the caller must end with ext4_mb_drop_buddy. On failure the
// map pointers stay null and there is no pin to drop.
int ext4_mb_load_buddy(super_block* sb, u32 group, ext4_mb_buddy* e4b) {
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    e4b->bd_sb = sb;
    e4b->bd_group = group;
    e4b->bd_info = grp;
    e4b->bd_blkbits = static_cast<u16>(sb->s_blocksize_bits);
    e4b->bd_bitmap = e4b->bd_buddy = nullptr;
    if (!grp) return -EIO;
    for (;;) {
        ext4_group_lock(sb, group);
        u8* pair = grp->bb_bitmap;
        // The pin is taken under the group lock, where reclaim also tests it, so the pair cannot
        // be taken between reading the pointer and counting the user.
        if (pair) atomic_inc(&grp->bb_pins);
        ext4_group_unlock(sb, group);
        if (pair) {
            e4b->bd_bitmap = pair;
            e4b->bd_buddy = pair + sb->s_blocksize;
            return 0;
        }
        // Built, or reclaimed again before it could be held: once more.
        int err = ext4_mb_init_group(sb, group);
        if (err) return err;
    }
}

// Nulling the pointers makes a second drop do nothing, so one load cannot give back two pins.
void ext4_mb_drop_buddy(ext4_mb_buddy* e4b) {
    if (!e4b->bd_bitmap) return;
    atomic_dec(&e4b->bd_info->bb_pins);
    e4b->bd_bitmap = e4b->bd_buddy = nullptr;
}

// Frees up to nr pairs in at most one round over the groups. The cursor is saved so that the next
// call goes on where this one stopped; a cursor at or past the last group wraps to 0.
unsigned long ext4_mb_reclaim_buddies(super_block* sb, unsigned long nr) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 ngroups = read_once(sbi->s_groups_count);
    unsigned long freed = 0;
    u32 g = read_once(sbi->s_mb_reclaim_cursor);
    for (u32 n = 0; n < ngroups && freed < nr; n++, g++) {
        if (g >= ngroups) g = 0;
        ext4_groupinfo* grp = ext4_get_group_info(sb, g);
        // An unlocked look skips unbuilt groups cheaply; what it sees is checked again under the
        // group lock.
        if (!grp || !read_once(grp->bb_bitmap)) continue;
        u8* pair = nullptr;
        // Uncommitted frees keep their group: the commit gives them to the
        // buddy without building it.
        ext4_group_lock(sb, g);
        if (grp->bb_bitmap && !atomic_read(&grp->bb_pins) && list_empty(&grp->bb_busy)) {
            pair = grp->bb_bitmap;
            grp->bb_bitmap = nullptr;
        }
        ext4_group_unlock(sb, g);
        if (!pair) continue;
        // Once detached under the lock with no pins, the pair can no longer be found by anyone, so
        // it is freed after the lock is dropped.
        kvfree(pair);
        atomic_dec(&sbi->s_mb_resident);
        freed++;
    }
    write_once(sbi->s_mb_reclaim_cursor, g);
    return freed;
}

namespace {

unsigned long buddy_count(shrinker* s, shrink_request*) {
    ext4_volume_info* sbi = container_of(s, ext4_volume_info, s_mb_shrinker);
    // Counts built groups, the same unit in which buddy_scan is asked to free and reports its
    // result.
    return static_cast<unsigned long>(atomic_read(&sbi->s_mb_resident));
}

unsigned long buddy_scan(shrinker* s, shrink_request* req) {
    ext4_volume_info* sbi = container_of(s, ext4_volume_info, s_mb_shrinker);
    return ext4_mb_reclaim_buddies(sbi->s_sb, req->scan_target);
}

}  // namespace

int ext4_mb_register_shrinker(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // Everything the callbacks read is set before registration, since reclaim may call them as
    // soon as the shrinker is registered.
    atomic_set(&sbi->s_mb_resident, 0);
    sbi->s_mb_reclaim_cursor = 0;
    sbi->s_mb_shrinker = {};
    sbi->s_mb_shrinker.count_items = buddy_count;
    sbi->s_mb_shrinker.scan_items = buddy_scan;
    sbi->s_mb_shrinker.seek_cost = DEFAULT_SEEKS;
    return register_shrinker(&sbi->s_mb_shrinker);
}

void ext4_mb_unregister_shrinker(super_block* sb) { unregister_shrinker(&EXT4_SB(sb)->s_mb_shrinker); }

// Reports free space as the on-disk bitmap shows it. Preallocations and uncommitted frees are not
// overlaid, so the figures can exceed those of the in-core buddy, which is neither used nor
// changed.
int ext4_mb_count_free_space(super_block* sb, u32 group, ext4_mb_free_space* f) {
    buffer_head* bh = ext4_read_block_bitmap(sb, group);
    if (!bh) return -EIO;
    auto* buddy = static_cast<u8*>(alloc_pair(sb->s_blocksize));
    if (!buddy) {
        brelse(bh);
        return -ENOMEM;
    }
    memset(buddy, 0xFF, sb->s_blocksize);
    // The zeroed scratch record supplies the cleared counters that ext4_mb_generate_buddy needs
    // and keeps the results away from the group's own record.
    ext4_groupinfo scratch = {};
    f->free = ext4_mb_generate_buddy(sb, buddy, reinterpret_cast<const u8*>(bh->b_addr), &scratch);
    f->fragments = scratch.bb_fragments;
    f->first_free = scratch.bb_first_free;
    memcpy(f->counters, scratch.bb_counters, sizeof(f->counters));
    kvfree(buddy);
    brelse(bh);
    return 0;
}

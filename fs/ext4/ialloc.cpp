// Inode allocation: inode bitmaps, the group chosen for a new inode (the
// Orlov spread for directories, near the parent for the rest), new inodes
// and freeing their numbers.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "../internal.h"
#include "ext4.h"

// Hands out and takes back inode numbers, keeping the bitmap, group descriptor, flexible-group
// totals and volume-wide counters in step. __ext4_new_inode picks a starting group, claims a bit
// in the bitmap that ext4_read_inode_bitmap supplies, then updates the descriptor and fills the
// in-memory inode; ext4_free_inode undoes the accounting. Bitmap and descriptor changes are made
// under the group lock, with checksums recomputed after the fields they cover. A group whose
// bitmap proves wrong is marked corrupt and passed over from then on. ext4_init_inode_table zeroes
// the unused part of a group's table and shares alloc_sem with allocation.
void ext4_mark_ibitmap_corrupt(super_block* sb, u32 group, ext4_group_desc* gdp) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!sbi->s_group_info) return;
    // The test-and-set lets only the first caller take the group's free inodes out of the volume
    // counter; a second report of the same group must not subtract them again.
    if (!test_and_set_bit(GROUPINFO_IBITMAP_CORRUPT, &ext4_get_group_info(sb, group)->bb_state) && gdp)
        percpu_counter_add(&sbi->s_freeinodes_counter, -static_cast<s64>(ext4_free_inodes_count(sb, gdp)));
}

namespace {

// IFL_INHERITED selects what a new inode takes from its directory, and the other two narrow that
// by file type. Flag 0x00010000 is in the first mask but not the second, so a regular file does
// not inherit it.
constexpr u32 IFL_INHERITED = 0x0001C4CF, IFL_REG_MASK = 0x0000C4CF, IFL_OTHER_MASK = 0x000000C0;

u32 ext4_mask_flags(u16 mode, u32 flags) {
    if (S_ISDIR(mode)) return flags;
    if (S_ISREG(mode)) return flags & IFL_REG_MASK;
    return flags & IFL_OTHER_MASK;
}

// Either feature means descriptors carry a checksum and the uninitialised flags and unused-inode
// count have to be maintained.
bool desc_csums(super_block* sb) { return ext4_has_metadata_csum(sb) || ext4_has_ro_compat(sb, RO_COMPAT_UNINIT_BG); }

bool ibitmap_corrupt(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    return sbi->s_group_info && test_bit(GROUPINFO_IBITMAP_CORRUPT, &ext4_get_group_info(sb, group)->bb_state);
}

// Figures for one candidate in find_group_orlov. They are read without the group lock, so a choice
// based on them is a hint that the bitmap search must confirm.
struct orlov_stats {
    u32 free_inodes;
    u64 free_clusters;
    u32 used_dirs;
};

// A group's (or with flexible groups of size f > 1, a flexible group's)
// figures.
void get_orlov_stats(super_block* sb, u32 g, u32 flex_size, orlov_stats* st) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    *st = {};
    // When no totals are available the call leaves the zeroed record untouched, and the
    // descriptors are summed instead.
    if (flex_size > 1 && ext4_flex_totals_get(sb, g, &st->free_clusters, &st->free_inodes, &st->used_dirs)) return;
    // The last flexible group may be short: with 100 groups and a flex_size of 16, g = 6 covers
    // groups 96 to 99, not 96 to 111.
    u32 first = g * flex_size, last = first + flex_size;
    if (last > sbi->s_groups_count) last = sbi->s_groups_count;
    for (u32 k = first; k < last; k++) {
        ext4_group_desc* d = ext4_get_group_desc(sb, k, nullptr);
        if (!d) continue;
        st->free_inodes += ext4_free_inodes_count(sb, d);
        st->free_clusters += ext4_free_group_clusters(sb, d);
        st->used_dirs += ext4_used_dirs_count(sb, d);
    }
}

// Returns 0 with *group set, or -1 when no group has a free inode. Until found_flex, g, ngroups
// and *group count flexible groups if flex_size is above 1; the code there turns the choice into a
// real group number, while the fallback works in real groups throughout.
int find_group_orlov(super_block* sb, inode* parent, u32* group, const qstr* name) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 real_ngroups = sbi->s_groups_count;
    u32 ipg = sbi->s_inodes_per_group;
    u32 parent_group = EXT4_I(parent)->i_block_group;
    u32 flex_size = sbi->s_log_groups_per_flex && ext4_has_incompat(sb, INCOMPAT_FLEX_BG)
                        ? 1u << sbi->s_log_groups_per_flex
                        : 1;
    u32 ngroups = real_ngroups;
    if (flex_size > 1) {
        // Rounded up so that a short last flexible group is counted: 100 groups of 16 give 115 /
        // 16 = 7. Parent group 37 becomes flexible group 2.
        ngroups = (real_ngroups + flex_size - 1) / flex_size;
        parent_group /= flex_size;
    }
    s64 fi = percpu_counter_read_positive(&sbi->s_freeinodes_counter);
    u32 freei = static_cast<u32>(fi);
    u32 avefreei = freei / ngroups;
    u64 freec = static_cast<u64>(percpu_counter_read_positive(&sbi->s_freeclusters_counter));
    u64 avefreec = freec / ngroups;
    u32 ndirs = static_cast<u32>(percpu_counter_read_positive(&sbi->s_dirs_counter));
    orlov_stats st;
    u32 g;

    // Directories made in the root or in a top directory are spread over the volume: among groups
    // with at least average free inodes and clusters, the one with the fewest directories wins.
    if (parent == sb->s_root->d_inode || ext4_test_inode_flag(parent, IFL_TOP_DIR)) {
        u32 start;
        // Hashing the name gives the same starting group for the same name and seed.
        // find_group_other passes no name and gets a random start.
        if (name) {
            ext4_hash_request hinfo = {};
            hinfo.hash_version = HASH_HALF_MD4;
            hinfo.seed = sbi->s_hash_seed;
            ext4fs_dirhash(reinterpret_cast<const char*>(name->name), static_cast<int>(name->len), &hinfo);
            start = hinfo.hash;
        } else {
            get_random_bytes(&start, sizeof(start));
        }
        u32 parent_g = start % ngroups;
        u32 best_ndir = ipg;
        int ret = -1;
        for (u32 k = 0; k < ngroups; k++) {
            g = (parent_g + k) % ngroups;
            get_orlov_stats(sb, g, flex_size, &st);
            if (!st.free_inodes || st.free_inodes < avefreei || st.free_clusters < avefreec) continue;
            // Equal counts do not replace the earlier choice, so the start position settles ties:
            // counts of 9, 4 and 4 select the second group. Starting from ipg also rules out a
            // group with that many directories or more.
            if (st.used_dirs >= best_ndir) continue;
            best_ndir = st.used_dirs;
            *group = g;
            ret = 0;
        }
        if (ret) goto fallback;
        goto found_flex;
    }
    {
        // Other directories stay near their parent unless a group is crowded. With 700
        // directories, 7 groups and 8192 inodes a group, the limit is 100 + 512 = 612.
        u32 max_dirs = ndirs / ngroups + ipg / 16;
        // The unsigned difference may wrap, and the cast turns it negative so that it can be
        // raised to 1. With ipg 8192 and flex_size 16 the allowance is 32768: an average of 40000
        // asks for 7232 free inodes, an average of 20000 for just 1.
        s32 min_inodes = static_cast<s32>(avefreei - ipg * flex_size / 4);
        if (min_inodes < 1) min_inodes = 1;
        s32 min_clusters = static_cast<s32>(static_cast<u32>(avefreec) - sbi->s_clusters_per_group * flex_size / 4);
        u32 start = parent_group;
        // ~0u means that nothing has been allocated from this directory since its inode was set
        // up. Otherwise the search resumes where the last allocation went, converted to a flexible
        // group if needed.
        if (EXT4_I(parent)->i_last_alloc_group != ~0u) {
            start = EXT4_I(parent)->i_last_alloc_group;
            if (flex_size > 1) start /= flex_size;
        }
        for (u32 k = 0; k < ngroups; k++) {
            g = (start + k) % ngroups;
            get_orlov_stats(sb, g, flex_size, &st);
            if (st.used_dirs >= max_dirs) continue;
            if (st.free_inodes < static_cast<u32>(min_inodes)) continue;
            if (st.free_clusters < static_cast<u64>(static_cast<s64>(min_clusters))) continue;
            *group = g;
            goto found_flex;
        }
    }
fallback: {
    // The first round wants an average share of free inodes. The counter behind the average is
    // approximate, so a round may find nothing; the second drops the limit to 0 and takes any
    // group with a free inode before giving up.
    u32 avefree = freei / real_ngroups;
    for (;;) {
        u32 start = EXT4_I(parent)->i_block_group;
        for (u32 k = 0; k < real_ngroups; k++) {
            g = (start + k) % real_ngroups;
            ext4_group_desc* d = ext4_get_group_desc(sb, g, nullptr);
            if (d && ext4_free_inodes_count(sb, d) && ext4_free_inodes_count(sb, d) >= avefree) {
                *group = g;
                return 0;
            }
        }
        if (!avefree) return -1;
        avefree = 0;
    }
}
found_flex:
    if (flex_size == 1) return 0;
    g = *group * flex_size;
    // The flexible group was chosen by its sums, so a member with a free inode still has to be
    // found. The second bound stops a short last flexible group from running past the volume.
    for (u32 k = 0; k < flex_size && g + k < real_ngroups; k++) {
        ext4_group_desc* d = ext4_get_group_desc(sb, g + k, nullptr);
        if (d && ext4_free_inodes_count(sb, d)) {
            *group = g + k;
            return 0;
        }
    }
    // The totals can be out of date by now, and then the plain group search decides.
    goto fallback;
}

// A group without a descriptor counts as full.
bool has_free(super_block* sb, u32 g, bool need_clusters) {
    ext4_group_desc* d = ext4_get_group_desc(sb, g, nullptr);
    return d && ext4_free_inodes_count(sb, d) && (!need_clusters || ext4_free_group_clusters(sb, d));
}

// Places everything but directories, close to the parent so that names and inodes are read
// together. Returns 0 with *group set, or -1 if no group has a free inode.
int find_group_other(super_block* sb, inode* parent, u32* group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 parent_group = EXT4_I(parent)->i_block_group;
    u32 ngroups = sbi->s_groups_count;
    u32 flex_size = sbi->s_log_groups_per_flex && ext4_has_incompat(sb, INCOMPAT_FLEX_BG)
                        ? 1u << sbi->s_log_groups_per_flex
                        : 1;
    if (flex_size > 1) {
        auto scan_flex = [&](u32 pg) {
            // flex_size is a power of two, so the mask finds the first member: group 37 with a
            // size of 16 gives 32, and groups 32 to 47 are scanned.
            u32 first = pg & ~(flex_size - 1);
            for (u32 k = first; k < first + flex_size && k < ngroups; k++)
                if (has_free(sb, k, false)) {
                    *group = k;
                    return true;
                }
            return false;
        };
        if (scan_flex(parent_group)) return 0;
        if (EXT4_I(parent)->i_last_alloc_group != ~0u && scan_flex(EXT4_I(parent)->i_last_alloc_group)) return 0;
        return find_group_orlov(sb, parent, group, nullptr);
    }
    if (has_free(sb, parent_group, true)) {
        *group = parent_group;
        return 0;
    }
    // Adding the parent's inode number gives directories in one group different probe paths. With
    // 10 groups, parent group 3 and inode 14, g starts at 7 and the doubling steps try 8, 0, 4 and
    // 2. Both g and step are below ngroups, so one subtraction is enough to wrap.
    u32 g = static_cast<u32>((parent_group + parent->i_ino) % ngroups);
    for (u32 step = 1; step < ngroups; step <<= 1) {
        g += step;
        if (g >= ngroups) g -= ngroups;
        if (has_free(sb, g, true)) {
            *group = g;
            return 0;
        }
    }
    // The last resort visits each group once, ending with the parent's own, and no longer asks for
    // free clusters: an inode whose data lies elsewhere is better than a failure.
    g = parent_group;
    for (u32 k = 0; k < ngroups; k++) {
        if (++g >= ngroups) g = 0;
        if (has_free(sb, g, false)) {
            *group = g;
            return 0;
        }
    }
    return -1;
}

}  // namespace

// Returns the group's inode bitmap with a reference the caller must drop with brelse, or null
// after reporting the error. The bitmap is built in memory if the group's is uninitialised, and
// otherwise read from disk and checked.
buffer_head* ext4_read_inode_bitmap(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    buffer_head* gd_bh;
    ext4_group_desc* gdp = ext4_get_group_desc(sb, group, &gd_bh);
    if (!gdp) return nullptr;
    u64 bitmap_blk = ext4_inode_bitmap(sb, gdp);
    // The block number comes from the descriptor, so it is checked against the volume's range
    // before a buffer is asked for.
    buffer_head* bh = ext4_block_in_volume(sbi, bitmap_blk, 1)
                          ? __getblk(sb->s_bdev, bitmap_blk, static_cast<unsigned>(sb->s_blocksize))
                          : nullptr;
    if (!bh) {
        ext4_error(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", group, bitmap_blk);
        return nullptr;
    }
    // A false result means there is nothing to fill here. After a true one the buffer is locked,
    // and each path below has to see it unlocked.
    if (!ext4_bitmap_lock_for_fill(bh)) goto verify;
    if (read_once(gdp->bg_flags) & BG_INODE_UNINIT) {
        bool good;
        {
            // The new bitmap's checksum goes into the descriptor.
            ext4_meta_change desc_change(sb, gd_bh);
            ext4_group_lock(sb, group);
            // The uninitialised flag is believed only if the descriptor's checksum holds;
            // otherwise a damaged flag would make a bitmap in use look empty.
            good = ext4_group_desc_csum_verify(sb, group, gdp);
            if (good) {
                memset(bh->b_addr, 0, (sbi->s_inodes_per_group + 7) / 8);
                // Bits past the last inode are set so that they are not taken for free inodes.
                // With 8192 inodes and a 4096-byte block, 1024 bytes are cleared and bits 8192 to
                // 32767 are set.
                ext4_mark_bitmap_end(static_cast<int>(sbi->s_inodes_per_group),
                                     static_cast<int>(sb->s_blocksize * 8), bh->b_addr);
                // The bitmap's checksum is stored in the descriptor, so the descriptor's own
                // checksum has to be computed after it.
                ext4_inode_bitmap_csum_set(sb, group, gdp, bh, sbi->s_inodes_per_group / 8);
                ext4_group_desc_csum_set(sb, group, gdp);
                set_buffer_flag(bh, BUF_BITMAP_VALID);
                set_buffer_flag(bh, BUF_UPTODATE);
                set_buffer_flag(bh, BUF_VERIFIED);
            }
            ext4_group_unlock(sb, group);
        }
        unlock_buffer(bh);
        if (good) return bh;
        ext4_error(sb, "Checksum bad for group %u", group);
        // A descriptor that fails its checksum vouches for neither bitmap.
        ext4_mark_bbitmap_corrupt(sb, group);
        ext4_mark_ibitmap_corrupt(sb, group, gdp);
        brelse(bh);
        return nullptr;
    }
    if (!ext4_bitmap_read_locked(bh)) {
        ext4_error(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", group, bitmap_blk);
        brelse(bh);
        return nullptr;
    }
verify:
    // The checksum is compared once for a cached buffer, after which BUF_VERIFIED skips it. That
    // matters because __ext4_new_inode sets a bit in one lock section and updates the checksum in
    // a later one; a comparison between the two would fail on a sound bitmap.
    ext4_group_lock(sb, group);
    if (!buffer_flag(bh, BUF_VERIFIED) &&
        !ext4_inode_bitmap_csum_verify(sb, group, gdp, bh, sbi->s_inodes_per_group / 8)) {
        ext4_group_unlock(sb, group);
        brelse(bh);
        ext4_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", group, bitmap_blk);
        ext4_mark_ibitmap_corrupt(sb, group, gdp);
        return nullptr;
    }
    set_buffer_flag(bh, BUF_VERIFIED);
    ext4_group_unlock(sb, group);
    return bh;
}

// Starts from the volume's seed and folds in the inode number, then the generation, so a record
// copied to another number or left from an earlier use does not match. Both fields must be set
// before the call.
void ext4_inode_csum_seed_set(inode* i) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    if (!ext4_has_metadata_csum(i->i_sb)) return;
    u32 inum = static_cast<u32>(i->i_ino), gen = i->i_generation;
    ext4_incore_inode* ei = EXT4_I(i);
    ei->i_csum_seed = ext4_chksum(sbi, sbi->s_csum_seed, &inum, 4);
    ei->i_csum_seed = ext4_chksum(sbi, ei->i_csum_seed, &gen, 4);
}

namespace {

// Without a journal a crash shortly after a deletion can leave the old
// record on the disk; fsck untangles that best when the number has not
// gone to a new file meanwhile. An inode deleted less than RECENT_MIN
// seconds ago (RECENT_DIRTY more while its table block is not yet
// written) is passed over; only a table block in the cache is looked at.
constexpr u32 RECENT_MIN = 5, RECENT_DIRTY = 30;

bool recently_deleted(super_block* sb, u32 group, u32 bit) {
    const ext4_group_desc* gdp = ext4_get_group_desc(sb, group, nullptr);
    if (!gdp) return false;
    const unsigned size = static_cast<unsigned>(EXT4_SB(sb)->s_inode_size);
    const unsigned per_block = static_cast<unsigned>(sb->s_blocksize) / size;
    // With 256-byte records and 4096-byte blocks there are 16 to a block, so bit 37 is slot 5 of
    // the table's block 2. A block that is not cached gives null, and the inode is treated as not
    // recent.
    buffer_head* bh = __find_get_block(sb->s_bdev, ext4_inode_table(sb, gdp) + bit / per_block,
                                       static_cast<unsigned>(sb->s_blocksize));
    if (!bh) return false;
    bool recent = false;
    if (buffer_uptodate(bh)) {
        const auto* raw = reinterpret_cast<const ext4_disk_inode*>(bh->b_addr + (bit % per_block) * size);
        const u32 dtime = raw->i_dtime, now = static_cast<u32>(get_seconds());
        const u32 limit = RECENT_MIN + (buffer_dirty(bh) ? RECENT_DIRTY : 0);
        // A deletion at second 1000 still counts at 1004 but not at 1005; if the block is dirty it
        // counts up to 1034.
        recent = dtime && dtime < now && now < dtime + limit;
    }
    brelse(bh);
    return recent;
}

}  // namespace

// The lock makes reading and advancing the counter one step, so two new inodes do not draw the
// same value.
unsigned long ext4_get_inode_generation(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    spin_lock(&sbi->s_next_gen_lock);
    unsigned long gen = sbi->s_next_generation++;
    spin_unlock(&sbi->s_next_gen_lock);
    return gen;
}

// Returns the new inode locked and in the inode cache, or an error pointer. The order is fixed:
// claim a bit, account for it in the descriptor, fill in the inode, insert it in the cache, then
// write its record.
inode* __ext4_new_inode(handle_t* handle, inode* dir, u16 mode, const qstr* qname, u32 goal, int) {
    // A directory without links has been removed, and nothing may be created in it.
    if (!dir || !dir->i_nlink) return ERR_PTR<inode>(-EPERM);
    super_block* sb = dir->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    inode* i = new_inode(sb);
    if (!i) return ERR_PTR<inode>(-ENOMEM);
    ext4_incore_inode* ei = EXT4_I(i);
    if (test_opt(sb, MNT_GRPID)) {
        i->i_mode = mode;
        i->i_uid = current->cred->fsuid;
        i->i_gid = dir->i_gid;
    } else {
        inode_init_owner(i, dir, mode);
    }
    u32 group = 0, bit = 0;
    int err = 0;
    buffer_head* bitmap_bh = nullptr;
    buffer_head* gd_bh;
    ext4_group_desc* gdp;
    rw_semaphore* grp_alloc_sem;
    bool got = false;
    // A goal set for tests steers every allocation that names none.
    if (!goal) goal = read_once(sbi->s_inode_goal);
    // Inode numbers start at 1 and bits at 0: with 8192 inodes a group, goal 8193 means group 1,
    // bit 0. A goal beyond the last inode is ignored and the usual search is used.
    if (goal && goal <= sbi->s_es->s_inodes_count) {
        group = (goal - 1) / sbi->s_inodes_per_group;
        bit = (goal - 1) % sbi->s_inodes_per_group;
    } else {
        int r = S_ISDIR(mode) ? find_group_orlov(sb, dir, &group, qname) : find_group_other(sb, dir, &group);
        EXT4_I(dir)->i_last_alloc_group = group;
        if (r < 0) {
            err = -ENOSPC;
            goto out;
        }
    }
    // Tries each group at most once, starting with the chosen one and wrapping after the last. The
    // starting bit applies to the first group only.
    for (u32 n = 0; n < sbi->s_groups_count && !got; n++) {
        if (n) {
            group = group + 1 == sbi->s_groups_count ? 0 : group + 1;
            bit = 0;
        }
        gdp = ext4_get_group_desc(sb, group, nullptr);
        if (!gdp) {
            err = -EIO;
            goto out;
        }
        if (!ext4_free_inodes_count(sb, gdp) || ibitmap_corrupt(sb, group)) continue;
        // Drops the previous group's bitmap, so that just one is held at a time and the exits have
        // one to release.
        brelse(bitmap_bh);
        bitmap_bh = ext4_read_inode_bitmap(sb, group);
        if (!bitmap_bh || ibitmap_corrupt(sb, group)) continue;
        auto* map = reinterpret_cast<unsigned long*>(bitmap_bh->b_addr);
        for (;;) {
            bit = static_cast<u32>(find_next_zero_bit(map, sbi->s_inodes_per_group, bit));
            if (bit >= sbi->s_inodes_per_group) break;
            // Numbers below s_first_ino are reserved and their bits should be set. With
            // s_first_ino 11, a clear bit 9 stands for inode 10: the bitmap is wrong, and the
            // search moves to the next group.
            if (group == 0 && bit + 1 < static_cast<u32>(sbi->s_first_ino)) {
                ext4_error(sb, "reserved inode found cleared - inode=%lu", static_cast<unsigned long>(bit + 1));
                break;
            }
            if (!sbi->s_journal && recently_deleted(sb, group, bit)) {
                bit++;
                continue;
            }
            // The journal has to be told before the bitmap is changed, so this comes ahead of
            // setting the bit.
            err = ext4_journal_get_write_access(handle, bitmap_bh);
            if (err) goto out;
            bool taken;
            {
                ext4_meta_change bitmap_change(sb, bitmap_bh);
                ext4_group_lock(sb, group);
                // The search for a zero bit ran without the lock, so another task may have taken
                // it since. The test-and-set under the lock decides who owns the number; the loser
                // goes on from the next bit.
                taken = test_and_set_bit(bit, map);
                ext4_group_unlock(sb, group);
            }
            if (!taken) {
                got = true;
                break;
            }
            bit++;
        }
    }
    if (!got) {
        err = -ENOSPC;
        goto out;
    }
    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
    if (err) goto out;
    gdp = ext4_get_group_desc(sb, group, &gd_bh);
    // Without group info there is no semaphore to take, and the null is tested at both uses.
    grp_alloc_sem = sbi->s_group_info ? &ext4_get_group_info(sb, group)->alloc_sem : nullptr;
    if (desc_csums(sb) && (gdp->bg_flags & BG_BLOCK_UNINIT)) {
        buffer_head* block_bitmap_bh = ext4_read_block_bitmap(sb, group);
        if (!block_bitmap_bh) {
            err = -EIO;
            goto out;
        }
        err = ext4_journal_get_write_access(handle, block_bitmap_bh);
        if (!err) {
            ext4_meta_change desc_change(sb, gd_bh);
            ext4_group_lock(sb, group);
            // The flag was first read without the lock, and another task may have cleared it while
            // the block bitmap was read. Testing again keeps the free-cluster change from being
            // applied twice.
            if (gdp->bg_flags & BG_BLOCK_UNINIT) {
                gdp->bg_flags &= static_cast<u16>(~BG_BLOCK_UNINIT);
                u32 now = ext4_free_clusters_after_init(sb, group, gdp);
                // The totals take the difference, so this must run before the descriptor's old
                // count is overwritten.
                ext4_flex_totals_add(sb, group, static_cast<s64>(now) - ext4_free_group_clusters(sb, gdp), 0, 0);
                ext4_free_group_clusters_set(sb, gdp, now);
                ext4_block_bitmap_csum_set(sb, group, gdp, block_bitmap_bh);
                ext4_group_desc_csum_set(sb, group, gdp);
            }
            ext4_group_unlock(sb, group);
        }
        if (!err) err = ext4_handle_dirty_metadata(handle, nullptr, block_bitmap_bh);
        brelse(block_bitmap_bh);
        if (err) goto out;
    }
    err = ext4_journal_get_write_access(handle, gd_bh);
    if (err) goto out;
    // The table's zeroing must see the unused count before or after this
    // change, not in between.
    if (grp_alloc_sem) down_read(grp_alloc_sem);
    {
        ext4_meta_change desc_change(sb, gd_bh);
        ext4_group_lock(sb, group);
        if (desc_csums(sb)) {
            // Records are used from the front of the table, and the unused count covers the tail
            // behind the highest one used. With 8192 inodes and 8000 unused, used is 192; taking
            // bit 200 lowers the count to 7991, while bit 50 leaves it alone. In an uninitialised
            // group the stored count is disregarded and used starts at 0.
            u32 used = sbi->s_inodes_per_group - ext4_itable_unused_count(sb, gdp);
            if (gdp->bg_flags & BG_INODE_UNINIT) {
                gdp->bg_flags &= static_cast<u16>(~BG_INODE_UNINIT);
                used = 0;
            }
            if (bit + 1 > used) ext4_itable_unused_set(sb, gdp, sbi->s_inodes_per_group - (bit + 1));
        }
        ext4_free_inodes_set(sb, gdp, ext4_free_inodes_count(sb, gdp) - 1);
        if (S_ISDIR(mode)) ext4_used_dirs_set(sb, gdp, ext4_used_dirs_count(sb, gdp) + 1);
        ext4_flex_totals_add(sb, group, 0, -1, S_ISDIR(mode) ? 1 : 0);
        if (desc_csums(sb)) {
            ext4_inode_bitmap_csum_set(sb, group, gdp, bitmap_bh, sbi->s_inodes_per_group / 8);
            ext4_group_desc_csum_set(sb, group, gdp);
        }
        ext4_group_unlock(sb, group);
    }
    if (grp_alloc_sem) up_read(grp_alloc_sem);
    err = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
    if (err) goto out;
    percpu_counter_dec(&sbi->s_freeinodes_counter);
    if (S_ISDIR(mode)) percpu_counter_inc(&sbi->s_dirs_counter);

    // The reverse of the goal's split: group 2, bit 10 with 8192 inodes a group is inode 16395.
    i->i_ino = group * sbi->s_inodes_per_group + bit + 1;
    i->i_blocks = 0;
    i->i_mtime = i->i_atime = i->i_ctime = ei->i_crtime = ext4_current_time(i);
    memset(ei->i_data, 0, sizeof(ei->i_data));
    ei->i_dir_start_lookup = 0;
    ei->i_disksize = 0;
    ei->i_flags = ext4_mask_flags(mode, EXT4_I(dir)->i_flags & IFL_INHERITED);
    ei->i_file_acl = 0;
    ei->i_dtime = 0;
    ei->i_block_group = group;
    ei->i_last_alloc_group = ~0u;
    ext4_set_inode_flags(i);
    if (insert_inode_locked(i)) {
        // The bitmap gave a number a cached inode holds: writing this
        // record would overwrite that file's.
        ext4_error(sb, "failed to insert inode %lu: doubly allocated?", i->i_ino);
        err = -EIO;
        goto out;
    }
    // The generation comes before the checksum seed, which is computed from it and from i_ino.
    i->i_generation = static_cast<u32>(ext4_get_inode_generation(sb));
    ext4_inode_csum_seed_set(i);
    ei->i_state_flags = 0;
    ext4_set_inode_state(i, IST_NEW);
    ei->i_extra_isize = sbi->s_want_extra_isize;
    ei->i_inline_off = 0;
    // Small content may live in the record.
    if (ext4_has_incompat(sb, INCOMPAT_INLINE_DATA) && ei->i_extra_isize &&
        (S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode)))
        ext4_set_inode_state(i, IST_MAY_INLINE);
    if (ext4_has_incompat(sb, INCOMPAT_EXTENTS) && (S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode))) {
        ext4_set_inode_flag(i, IFL_EXTENTS);
        ignore_result(ext4_ext_tree_init(handle, i));
    }
    // A data-only sync of the new file waits for its creation too.
    if (ext4_handle_valid(handle) && handle->tx) ei->i_datasync_tid = handle->tx->seq;
    err = ext4_mark_inode_dirty(handle, i);
    if (err) {
        // The inode is already in the cache and locked, so it must be unlocked before the
        // reference is dropped. Its links are cleared first, since ext4_free_inode turns away an
        // inode that still has any.
        clear_nlink(i);
        unlock_new_inode(i);
        iput(i);
        brelse(bitmap_bh);
        return ERR_PTR<inode>(err);
    }
    brelse(bitmap_bh);
    return i;
out:
    iput(i);
    brelse(bitmap_bh);
    return ERR_PTR<inode>(err);
}

// Gives an inode's number back to its group. It returns nothing: on failure the number stays
// taken, which loses one inode but does not let two files share it.
void ext4_free_inode(handle_t* handle, inode* i) {
    super_block* sb = i->i_sb;
    if (!sb) {
        printk(KERN_ERR "EXT4-fs: %s:%d: inode on nonexistent device\n", "ext4_free_inode", __LINE__);
        return;
    }
    ext4_volume_info* sbi = EXT4_SB(sb);
    unsigned long ino = i->i_ino;
    bool is_dir = S_ISDIR(i->i_mode);
    // Only the last reference to an inode without links may free it.
    if (int count = atomic_read(&i->i_count); count > 1) {
        printk(KERN_ERR "%s:%d: inode #%lu: count=%d", "ext4_free_inode", __LINE__, ino, count);
        return;
    }
    if (i->i_nlink) {
        printk(KERN_ERR "%s:%d: inode #%lu: nlink=%d\n", "ext4_free_inode", __LINE__, ino, int(i->i_nlink));
        return;
    }
    // Without this check a reserved or out-of-range number would clear a bit that belongs to the
    // file system or lies in a group that does not exist.
    if (ino < static_cast<unsigned long>(sbi->s_first_ino) || ino > sbi->s_es->s_inodes_count) {
        ext4_error(sb, "reserved or nonexistent inode %lu", ino);
        return;
    }
    u32 group = static_cast<u32>((ino - 1) / sbi->s_inodes_per_group);
    u32 bit = static_cast<u32>((ino - 1) % sbi->s_inodes_per_group);
    buffer_head* bitmap_bh = ext4_read_inode_bitmap(sb, group);
    if (!bitmap_bh || ibitmap_corrupt(sb, group)) {
        brelse(bitmap_bh);
        return;
    }
    buffer_head* gd_bh;
    ext4_group_desc* gdp = ext4_get_group_desc(sb, group, &gd_bh);
    // Write access to both buffers is obtained before either is changed, so a failure leaves
    // bitmap and descriptor in agreement.
    int werr = gdp ? ext4_journal_get_write_access(handle, bitmap_bh) : 0;
    if (!werr && gdp) werr = ext4_journal_get_write_access(handle, gd_bh);
    if (!gdp || werr) {
        // The inode's number stays taken: the checker gives it back.
        if (werr) ext4_std_error(sb, werr);
        brelse(bitmap_bh);
        return;
    }
    bool cleared;
    {
        ext4_meta_change bitmap_change(sb, bitmap_bh), desc_change(sb, gd_bh);
        ext4_group_lock(sb, group);
        // The old value of the bit decides whether anything is counted. If it was already clear,
        // raising the free count again would leave it higher than the bitmap's free bits.
        cleared = test_and_clear_bit(bit, reinterpret_cast<unsigned long*>(bitmap_bh->b_addr));
        if (cleared) {
            ext4_free_inodes_set(sb, gdp, ext4_free_inodes_count(sb, gdp) + 1);
            if (is_dir) ext4_used_dirs_set(sb, gdp, ext4_used_dirs_count(sb, gdp) - 1);
            ext4_flex_totals_add(sb, group, 0, 1, is_dir ? -1 : 0);
            ext4_inode_bitmap_csum_set(sb, group, gdp, bitmap_bh, sbi->s_inodes_per_group / 8);
            ext4_group_desc_csum_set(sb, group, gdp);
        }
        ext4_group_unlock(sb, group);
    }
    if (cleared) {
        if (is_dir) percpu_counter_dec(&sbi->s_dirs_counter);
        percpu_counter_inc(&sbi->s_freeinodes_counter);
        ignore_result(ext4_handle_dirty_metadata(handle, nullptr, gd_bh));
        ignore_result(ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh));
    } else {
        ext4_error(sb, "bit already cleared for inode %lu", ino);
        // A number freed twice shows that the bitmap cannot be relied on, so the group is closed
        // to further inode allocation. This comes after the group lock is released.
        ext4_mark_ibitmap_corrupt(sb, group, gdp);
    }
    brelse(bitmap_bh);
}

// Zeroes the part of a group's inode table that has never been used and records that in the
// descriptor. Returns 0 when done or already zeroed, 1 when the group cannot be handled, and a
// negative error if the journal or device fails.
int ext4_init_inode_table(super_block* sb, u32 group, bool barrier) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (sb->s_flags & MS_RDONLY) return 1;
    buffer_head* gd_bh;
    ext4_group_desc* gdp = ext4_get_group_desc(sb, group, &gd_bh);
    if (!gdp || (read_once(gdp->bg_flags) & BG_INODE_ZEROED)) return 0;
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    if (!grp) return 1;
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_MISC, 1);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    int ret = 0;
    // Held for writing from reading the unused count until the flag is set. An inode allocated
    // earlier is counted in used and its block is spared; one allocated later waits, so its record
    // is written after the zeroing. The handle is started first, the order allocation also
    // follows.
    down_write(&grp->alloc_sem);
    // Inode records in use lie in the first blocks; the rest of the table
    // holds nothing yet.
    s64 used = 0;
    // Rounded up to whole blocks so that a partly used one is not wiped: with 16 records a block,
    // 192 used inodes take 12 blocks and 193 take 13. An uninitialised group has none in use.
    if (!(gdp->bg_flags & BG_INODE_UNINIT))
        used = (static_cast<s64>(sbi->s_inodes_per_group) - ext4_itable_unused_count(sb, gdp) +
                sbi->s_inodes_per_block - 1) / sbi->s_inodes_per_block;
    if (used < 0 || used > sbi->s_itb_per_group) {
        ext4_error(sb, "Something is wrong with group %u: used itable blocks: %d; itable unused count: %u", group,
                   static_cast<int>(used), ext4_itable_unused_count(sb, gdp));
        ret = 1;
        goto out;
    }
    ret = ext4_journal_get_write_access(handle, gd_bh);
    if (ret) goto out;
    if (u64 num = sbi->s_itb_per_group - static_cast<u64>(used)) {
        u64 blk = ext4_inode_table(sb, gdp) + static_cast<u64>(used);
        // The device counts 512-byte sectors: for 4096-byte blocks the shift is 12 - 9 = 3, or 8
        // sectors a block.
        const int shift = sb->s_blocksize_bits - 9;
        ret = blkdev_issue_zeroout(sb->s_bdev, blk << shift, num << shift, GFP_NOFS, true);
        if (ret < 0) goto out;
        // The flush comes before the flag is set, so that the descriptor does not claim a zeroed
        // table while the zeros are still in the device's cache.
        if (barrier) ignore_result(blkdev_issue_flush(sb->s_bdev, GFP_NOFS, nullptr));
    }
    {
        ext4_meta_change desc_change(sb, gd_bh);
        ext4_group_lock(sb, group);
        // Also reached when the table has no unused blocks: nothing needs writing then, but the
        // flag keeps later calls from looking again.
        gdp->bg_flags |= BG_INODE_ZEROED;
        ext4_group_desc_csum_set(sb, group, gdp);
        ext4_group_unlock(sb, group);
    }
    ret = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
out:
    up_write(&grp->alloc_sem);
    // The handle is stopped on success and failure alike, and an earlier error takes precedence
    // over the one from stopping it.
    int err = ext4_journal_stop(handle);
    return ret ? ret : err;
}

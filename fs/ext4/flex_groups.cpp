// Flexible-group totals: free clusters, free inodes and used directories
// of each flexible group, kept beside the descriptors so that choosing a
// group for a new inode reads one record a flexible group.
#include <ulvek/errno.h>
#include <ulvek/log2.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ext4.h"

namespace {

bool keeps_totals(super_block* sb) {
    return ext4_has_incompat(sb, INCOMPAT_FLEX_BG) && EXT4_SB(sb)->s_log_groups_per_flex;
}

// Flexible group f's totals, inside an RCU read section. The length is
// read before the array: a grown array is published before its length.
ext4_flex_group_totals* totals_of(ext4_volume_info* sbi, u32 f) {
    u32 len = read_once(sbi->s_flex_groups_allocated);
    smp_rmb();
    ext4_flex_group_totals* t = rcu_dereference(sbi->s_flex_groups);
    return t && f < len ? &t[f] : nullptr;
}

void read_totals(const ext4_flex_group_totals* from, s64* c, int* i, int* d) {
    *c = atomic64_read(&from->free_clusters);
    *i = atomic_read(&from->free_inodes);
    *d = atomic_read(&from->used_dirs);
}

}  // namespace

int ext4_alloc_flex_bg_array(super_block* sb, u32 n) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!keeps_totals(sb) || !n) return 0;
    u32 needed = ((n - 1) >> sbi->s_log_groups_per_flex) + 1;
    if (needed <= sbi->s_flex_groups_allocated) return 0;
    u32 len = roundup_pow_of_two(needed);
    auto* grown = static_cast<ext4_flex_group_totals*>(vzalloc(len * sizeof(ext4_flex_group_totals)));
    // What the old array held when it was copied: updates made to it
    // until no one can reach it any more are carried over after.
    u32 old_len = sbi->s_flex_groups_allocated;
    auto* seen = old_len ? static_cast<ext4_flex_group_totals*>(vmalloc(old_len * sizeof(ext4_flex_group_totals)))
                         : nullptr;
    if (!grown || (old_len && !seen)) {
        vfree(grown);
        vfree(seen);
        ext4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", static_cast<int>(len));
        return -ENOMEM;
    }
    ext4_flex_group_totals* old = sbi->s_flex_groups;
    for (u32 k = 0; k < old_len; k++) {
        s64 c;
        int i, d;
        read_totals(&old[k], &c, &i, &d);
        atomic64_set(&seen[k].free_clusters, c);
        atomic_set(&seen[k].free_inodes, i);
        atomic_set(&seen[k].used_dirs, d);
        atomic64_set(&grown[k].free_clusters, c);
        atomic_set(&grown[k].free_inodes, i);
        atomic_set(&grown[k].used_dirs, d);
    }
    rcu_assign_pointer(sbi->s_flex_groups, grown);
    write_once(sbi->s_flex_groups_allocated, len);
    if (old) {
        synchronize_rcu();
        for (u32 k = 0; k < old_len; k++) {
            s64 c, c0;
            int i, d, i0, d0;
            read_totals(&old[k], &c, &i, &d);
            read_totals(&seen[k], &c0, &i0, &d0);
            atomic64_add(c - c0, &grown[k].free_clusters);
            atomic_add(i - i0, &grown[k].free_inodes);
            atomic_add(d - d0, &grown[k].used_dirs);
        }
        vfree(old);
    }
    vfree(seen);
    return 0;
}

int ext4_fill_flex_info(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!keeps_totals(sb)) return 0;
    if (int err = ext4_alloc_flex_bg_array(sb, sbi->s_groups_count)) return err;
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
        if (!gdp) continue;
        ext4_flex_totals_add(sb, g, ext4_free_group_clusters(sb, gdp), static_cast<int>(ext4_free_inodes_count(sb, gdp)),
                             static_cast<int>(ext4_used_dirs_count(sb, gdp)));
    }
    return 0;
}

void ext4_free_flex_groups(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    vfree(sbi->s_flex_groups);
    sbi->s_flex_groups = nullptr;
    sbi->s_flex_groups_allocated = 0;
}

void ext4_flex_totals_add(super_block* sb, u32 g, s64 clusters, int inodes, int dirs) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!keeps_totals(sb)) return;
    u32 f = g >> sbi->s_log_groups_per_flex;
    rcu_read_lock();
    if (ext4_flex_group_totals* t = totals_of(sbi, f)) {
        if (clusters) atomic64_add(clusters, &t->free_clusters);
        if (inodes) atomic_add(inodes, &t->free_inodes);
        if (dirs) atomic_add(dirs, &t->used_dirs);
    }
    rcu_read_unlock();
}

bool ext4_flex_totals_get(super_block* sb, u32 f, u64* clusters, u32* inodes, u32* dirs) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!keeps_totals(sb)) return false;
    rcu_read_lock();
    ext4_flex_group_totals* t = totals_of(sbi, f);
    bool found = t;
    if (found) {
        s64 c;
        int i, d;
        read_totals(t, &c, &i, &d);
        // Racing updates may show a count passing below 0 for a moment.
        *clusters = c > 0 ? static_cast<u64>(c) : 0;
        *inodes = i > 0 ? static_cast<u32>(i) : 0;
        *dirs = d > 0 ? static_cast<u32>(d) : 0;
    }
    rcu_read_unlock();
    return found;
}

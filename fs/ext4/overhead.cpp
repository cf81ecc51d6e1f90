// The volume's overhead: the clusters that hold its own structures (the
// superblock copies and descriptor tables, the bitmaps, the inode tables)
// and an internal journal, which statfs leaves out of the volume's size.
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/sort.h>
#include <ulvek/vmalloc.h>

#include "ext4.h"

namespace {

// A run of clusters [first, last] holding metadata.
struct meta_run {
    u64 first, last;
};

int by_first(const void* a, const void* b) {
    u64 x = static_cast<const meta_run*>(a)->first, y = static_cast<const meta_run*>(b)->first;
    return x < y ? -1 : x > y;
}

}  // namespace

int ext4_calculate_overhead(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    // With flexible groups the bitmaps and tables of many groups lie
    // together, and under bigalloc several of them share a cluster: the
    // runs are merged so that each cluster counts once.
    u64 n = static_cast<u64>(sbi->s_groups_count) * 4 + 1;
    auto* runs = static_cast<meta_run*>(vmalloc(n * sizeof(meta_run)));
    if (!runs) return -ENOMEM;
    const int cb = sbi->s_cluster_bits;
    u64 count = 0;
    auto add = [&](u64 first, u64 len) {
        if (len) runs[count++] = {first >> cb, (first + len - 1) >> cb};
    };
    add(0, es->s_first_data_block);
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        u64 base = ext4_group_first_block_no(sb, g);
        u64 len = ext4_bg_num_gdb(sb, g);
        if (ext4_bg_has_super(sb, g)) len += 1 + es->s_reserved_gdt_blocks;
        add(base, len);
        const ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
        if (gdp) {
            add(ext4_block_bitmap(sb, gdp), 1);
            add(ext4_inode_bitmap(sb, gdp), 1);
            add(ext4_inode_table(sb, gdp), sbi->s_itb_per_group);
        }
        if ((g & 255) == 255) cond_resched();
    }
    sort(runs, count, sizeof(meta_run), by_first, nullptr);
    u64 clusters = 0, end = 0;  // end: one past the last cluster counted
    for (u64 k = 0; k < count; k++) {
        u64 first = runs[k].first > end ? runs[k].first : end;
        if (runs[k].last + 1 > first) {
            clusters += runs[k].last + 1 - first;
            end = runs[k].last + 1;
        }
    }
    vfree(runs);
    // The journal's blocks are taken for good too, when they are the
    // volume's own.
    if (sbi->s_journal && !sbi->s_journal_bdev)
        clusters += (sbi->s_journal->journal_blocks + sbi->s_cluster_ratio - 1) >> cb;
    sbi->s_overhead = static_cast<u32>(clusters);
    return 0;
}

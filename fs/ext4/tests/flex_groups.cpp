// The flexible-group totals against the group descriptors they sum, after
// directories and files are made across the groups and removed again, on
// 1 KiB blocks and on 16 KiB clusters.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "ext4_fixture.h"

namespace {

// Each flexible group's totals equal the sums of its descriptors.
void totals_match(ktest* t, ext4_image_fixture& m, const char* when) {
    // m must be mounted, since the descriptors are read through the live volume.
    ext4_volume_info* sbi = m.info();
    super_block* sb = sbi->s_sb;
    u32 per = 1u << sbi->s_log_groups_per_flex;
    for (u32 f = 0; f * per < sbi->s_groups_count; f++) {
        u64 clusters = 0;
        u32 inodes = 0, dirs = 0;
        // The last flexible group may be short. With 16 groups in each and 40 in all, the third
        // sums only groups 32 to 39.
        for (u32 g = f * per; g < (f + 1) * per && g < sbi->s_groups_count; g++) {
            ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
            clusters += ext4_free_group_clusters(sb, gdp);
            inodes += ext4_free_inodes_count(sb, gdp);
            dirs += ext4_used_dirs_count(sb, gdp);
        }
        u64 c = 0;
        u32 i = 0, d = 0;
        if (!KT_EXPECT(t, ext4_flex_totals_get(sb, f, &c, &i, &d))) return;
        // Prints both sides together with the stage, because the expectations below don't say
        // which flexible group or which step differed.
        if (c != clusters || i != inodes || d != dirs)
            printk("ktest: %s: flexible group %u: totals %llu %u %u, descriptors %llu %u %u\n", when, f, c, i, d,
                   clusters, inodes, dirs);
        KT_EXPECT_EQ(t, c, clusters);
        KT_EXPECT_EQ(t, i, inodes);
        KT_EXPECT_EQ(t, d, dirs);
    }
}

void spread_and_remove(ktest* t, ext4_image_fixture& m) {
    // Static because 24 KiB is too much for a kernel stack. The size also ends inside a cluster:
    // with 16 KiB clusters the file takes two and fills half of the second.
    static char buf[24 << 10];
    memset(buf, 'x', sizeof(buf));
    char p[96];
    // Top-level directories spread over the groups, a file in each.
    for (int k = 0; k < 12; k++) {
        snprintf(p, sizeof(p), "%s/top%d", m.dir(), k);
        KT_EXPECT_EQ(t, sys_mkdir(p, 0755), 0L);
        snprintf(p, sizeof(p), "%s/top%d/f", m.dir(), k);
        long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    // Delayed allocation may not have given the data its blocks yet. The sync forces that, so the
    // comparison covers the files' clusters too.
    sys_sync();
    totals_match(t, m, "made");
    // Only every second directory goes, so the totals must follow a partial removal. The file is
    // unlinked first, as rmdir needs an empty directory.
    for (int k = 0; k < 12; k += 2) {
        snprintf(p, sizeof(p), "%s/top%d/f", m.dir(), k);
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        snprintf(p, sizeof(p), "%s/top%d", m.dir(), k);
        KT_EXPECT_EQ(t, sys_rmdir(p), 0L);
    }
    sys_sync();
    totals_match(t, m, "removed");
}

}  // namespace

KTEST_SUITE(flex_group_totals) {
    kernel_ds_scope ds;
    static const char* const images[] = {"sparse_super2", "bigalloc_1k"};
    for (const char* image : images) {
        ext4_image_fixture m(image, "flext", false);
        KT_ASSERT(t, m.mount(0) == 0);
        // With a value of 0, each flexible group would be a single group and the sums would prove
        // little.
        KT_ASSERT(t, m.info()->s_log_groups_per_flex > 0);
        totals_match(t, m, "mounted");
        spread_and_remove(t, m);
        m.umount();
    }
}

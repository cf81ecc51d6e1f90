// The extent-status cache on a file of a mounted volume: merging and
// splitting on insertion, removal of everything, lookups counted as hits
// and misses, delayed entries kept from the shrinker, and the second
// chance a looked-up entry gets.
#include <ulvek/ktest.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

struct want {
    u32 block, lblk, len;
    u64 pblk;
    unsigned status;
};

void expect_entries(ktest* t, inode* i, const want* w, size_t n) {
    for (size_t k = 0; k < n; k++) {
        ext4_extent_status es;
        KT_EXPECT_EQ(t, ext4_es_lookup_extent(i, w[k].block, &es), 1);
        KT_EXPECT_EQ(t, es.es_lblk, w[k].lblk);
        KT_EXPECT_EQ(t, es.es_len, w[k].len);
        KT_EXPECT_EQ(t, ext4_es_status(&es) & ~EXTENT_STATUS_REFERENCED, w[k].status);
        if (w[k].status & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN))
            KT_EXPECT_EQ(t, ext4_es_pblock(&es), w[k].pblk);
    }
}

}  // namespace

KTEST_SUITE(extent_status_cache) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "es", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/es_file", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    path pt;
    KT_ASSERT(t, kern_path(p, 0, &pt) == 0);
    inode* i = pt.dentry->d_inode;
    ext4_es_inode* ei = &EXT4_I(i)->i_es;
    ext4_es_stats* st = &m.info()->s_es_stats;
    constexpr unsigned W = EXTENT_STATUS_WRITTEN, D = EXTENT_STATUS_DELAYED;

    // Neighbours with following blocks merge; others stay apart.
    KT_EXPECT_EQ(t, ext4_es_insert_extent(i, 0, 10, 100, W), 0);
    KT_EXPECT_EQ(t, ext4_es_insert_extent(i, 10, 10, 110, W), 0);
    KT_EXPECT_EQ(t, ei->status_count, 1u);
    const want merged[] = {{15, 0, 20, 100, W}};
    expect_entries(t, i, merged, 1);
    KT_EXPECT_EQ(t, ext4_es_insert_extent(i, 20, 10, 200, W), 0);
    KT_EXPECT_EQ(t, ei->status_count, 2u);
    // A delayed range inside a written one splits it in three.
    KT_EXPECT_EQ(t, ext4_es_insert_extent(i, 5, 3, 0, D), 0);
    const want split[] = {{4, 0, 5, 100, W}, {6, 5, 3, 0, D}, {10, 8, 12, 108, W}, {25, 20, 10, 200, W}};
    expect_entries(t, i, split, 4);
    KT_EXPECT_EQ(t, ei->status_count, 4u);
    KT_EXPECT_EQ(t, ei->reclaimable_count, 3u);
    // Caching never overrides what is known.
    ext4_es_cache_extent(i, 6, 1, 0, EXTENT_STATUS_HOLE);
    expect_entries(t, i, split + 1, 1);
    // A gap misses, a covered block hits.
    unsigned long hits = st->hits, misses = st->misses;
    ext4_extent_status es;
    KT_EXPECT_EQ(t, ext4_es_lookup_extent(i, 31, &es), 0);
    KT_EXPECT_EQ(t, es.es_len, 0u);
    KT_EXPECT_EQ(t, st->misses, misses + 1);
    KT_EXPECT_EQ(t, ext4_es_lookup_extent(i, 0, &es), 1);
    KT_EXPECT_EQ(t, st->hits, hits + 1);
    // The delayed range is found from before it, and not past the end.
    ext4_es_find_delayed_extent_range(i, 0, 100, &es);
    KT_EXPECT_EQ(t, es.es_lblk, 5u);
    ext4_es_find_delayed_extent_range(i, 8, 100, &es);
    KT_EXPECT_EQ(t, es.es_len, 0u);
    // Removing every block empties the tree and takes the inode off the
    // shrinker's list.
    KT_EXPECT_EQ(t, ext4_es_remove_extent(i, 0, 0xFFFFFFFF), 0);
    KT_EXPECT_EQ(t, ei->status_count, 0u);
    KT_EXPECT(t, list_empty(&ei->status_link));

    // Delayed entries are not reclaimable: the inode is not listed and
    // the shrinker leaves them.
    KT_EXPECT_EQ(t, ext4_es_insert_extent(i, 40, 4, 0, D), 0);
    KT_EXPECT(t, list_empty(&ei->status_link));
    ext4_es_shrink(m.info(), 1000);
    KT_EXPECT_EQ(t, ei->status_count, 1u);
    // A looked-up entry survives one visit of the shrinker, not two.
    KT_EXPECT_EQ(t, ext4_es_insert_extent(i, 0, 10, 500, W), 0);
    KT_EXPECT(t, !list_empty(&ei->status_link));
    KT_EXPECT_EQ(t, ext4_es_lookup_extent(i, 3, &es), 1);
    ext4_es_shrink(m.info(), 1000);
    KT_EXPECT_EQ(t, ei->status_count, 2u);
    ext4_es_shrink(m.info(), 1000);
    KT_EXPECT_EQ(t, ei->status_count, 1u);
    KT_EXPECT(t, list_empty(&ei->status_link));
    KT_EXPECT_EQ(t, ext4_es_remove_extent(i, 0, 0xFFFFFFFF), 0);

    // Through block mapping: a written file's runs are looked up once,
    // then answered from the cache, also after the shrinker took them.
    static u8 buf[16384];
    memset(buf, 0x5A, sizeof(buf));
    fd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(buf), sizeof(buf), 0, 0, 0),
                 static_cast<long>(sizeof(buf)));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    struct ext4_map_blocks map = {};
    map.m_lblk = 1;
    map.m_len = 1;
    KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, i, &map, 0), 1);
    u64 pblk = map.m_pblk;
    // The last logical block number maps nothing: an error, not a hole.
    struct ext4_map_blocks last = {};
    last.m_lblk = 0xFFFFFFFF;
    last.m_len = 1;
    KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, i, &last, 0), -EIO);
    KT_EXPECT_EQ(t, ext4_es_lookup_extent(i, 1, &es), 1);
    KT_EXPECT_EQ(t, ext4_es_pblock(&es) + 1 - es.es_lblk, pblk);
    ext4_es_shrink(m.info(), 100000);
    ext4_es_shrink(m.info(), 100000);
    KT_EXPECT_EQ(t, ei->status_count, 0u);
    map.m_lblk = 1;
    map.m_len = 1;
    KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, i, &map, 0), 1);
    KT_EXPECT_EQ(t, map.m_pblk, pblk);
    // The mount's statistics file, with this inode on the list.
    ignore_result(sys_mkdir("/es_proc", 0755));
    if (KT_EXPECT_EQ(t, sys_mount("proc", "/es_proc", "proc", 0, nullptr), 0L)) {
        char f[96];
        snprintf(f, sizeof(f), "/es_proc/fs/ext4/%s/es_shrinker_info", i->i_sb->s_id);
        long pfd = sys_openat(AT_FDCWD, f, O_RDONLY, 0);
        static char text[512];
        memset(text, 0, sizeof(text));
        long n = pfd >= 0 ? sys_read(static_cast<unsigned>(pfd), text, sizeof(text) - 1) : pfd;
        if (pfd >= 0) ignore_result(sys_close(static_cast<unsigned>(pfd)));
        KT_EXPECT(t, n > 0);
        KT_EXPECT(t, !strncmp(text, "stats:\n", 7));
        KT_EXPECT(t, strstr(text, "cache hits/misses\n") != nullptr);
        KT_EXPECT(t, strstr(text, "inodes on list\n") != nullptr);
        KT_EXPECT(t, strstr(text, "maximum:\n") != nullptr);
        KT_EXPECT_EQ(t, sys_umount("/es_proc", 0), 0L);
    }
    // Cutting the file forgets its runs.
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 4096, 0), 0L);
    KT_EXPECT_EQ(t, ext4_es_lookup_extent(i, 2, &es), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    path_put(&pt);
    m.umount();
}

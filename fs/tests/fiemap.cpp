// The extent map walked block by block over a file with a hole (runs,
// the last flag, counting, a short slot array, the flag check, a partial
// range), the block map over the same file, and the generic ioctls a file
// system without the operations refuses or answers.
#include <ulvek/fiemap.h>
#include <ulvek/namei.h>

#include "fixture.h"

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

constexpr unsigned kBits = 12;

// File blocks 0-1 lie on disk blocks 100-101, block 2 is a hole, block 3
// lies on disk block 7.
int map_block(inode*, sector_t block, buffer_head* bh, int) {
    u64 disk;
    u32 run;
    if (block <= 1) {
        disk = 100 + block;
        run = 2 - static_cast<u32>(block);
    } else if (block == 3) {
        disk = 7;
        run = 1;
    } else {
        return 0;
    }
    u32 wanted = bh->b_size >> kBits;
    if (wanted && run > wanted) run = wanted;
    bh->b_blocknr = disk;
    bh->b_size = run << kBits;
    set_buffer_flag(bh, BUF_MAPPED);
    return 0;
}

struct fiemap_case {
    const char* what;
    u32 flags, slots;
    u64 start, len;
    int ret;
    u32 mapped;
    u32 reply_flags;
};

}  // namespace

KTEST_SUITE(fiemap_block_walk) {
    kernel_ds_scope ds;
    scratch_fs fs("fm");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, write_file("/fm/f", "") == 0);
    KT_ASSERT(t, sys_truncate("/fm/f", 4 << kBits) == 0);
    path p;
    KT_ASSERT(t, kern_path("/fm/f", 0, &p) == 0);
    inode* i = p.dentry->d_inode;
    KT_ASSERT(t, i->i_blkbits == kBits);

    constexpr u64 whole = ~0ULL >> 1;
    const fiemap_case cases[] = {
        {"whole file", 0, 4, 0, whole, 0, 2, 0},
        {"counting only", 0, 0, 0, whole, 0, 2, 0},
        {"one slot", 0, 1, 0, whole, 0, 1, 0},
        {"sync is supported", FIEMAP_FLAG_SYNC, 4, 0, whole, 0, 2, FIEMAP_FLAG_SYNC},
        {"xattr is not", FIEMAP_FLAG_XATTR | FIEMAP_FLAG_SYNC, 4, 0, whole, -EBADR, 0, FIEMAP_FLAG_XATTR},
        {"first block only", 0, 4, 0, 1 << kBits, 0, 1, 0},
    };
    fiemap_extent e[4];
    for (const auto& c : cases) {
        memset(e, 0xa5, sizeof e);
        fiemap_info info = {c.flags, 0, c.slots, e};
        KT_EXPECT_EQ(t, __generic_block_fiemap(i, &info, c.start, c.len, map_block), c.ret);
        KT_EXPECT_EQ(t, info.fi_extents_mapped, c.mapped);
        KT_EXPECT_EQ(t, info.fi_flags, c.reply_flags);
        if (c.ret || !c.slots) continue;
        // The first run merges blocks 0-1 (one block when the range ends there).
        bool partial = c.len == (1 << kBits);
        KT_EXPECT_EQ(t, e[0].fe_logical, 0ull);
        KT_EXPECT_EQ(t, e[0].fe_physical, 100ull << kBits);
        KT_EXPECT_EQ(t, e[0].fe_length, static_cast<u64>(partial ? 1 : 2) << kBits);
        KT_EXPECT_EQ(t, e[0].fe_flags, FIEMAP_EXTENT_MERGED);
        KT_EXPECT_EQ(t, e[0].fe_reserved[0] | e[0].fe_reserved64[0], 0ull);
        if (c.mapped < 2) continue;
        KT_EXPECT_EQ(t, e[1].fe_logical, 3ull << kBits);
        KT_EXPECT_EQ(t, e[1].fe_physical, 7ull << kBits);
        KT_EXPECT_EQ(t, e[1].fe_length, 1ull << kBits);
        KT_EXPECT_EQ(t, e[1].fe_flags, FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST);
    }
    // The block map through the same function: disk blocks, 0 for the hole.
    const sector_t bmap_want[] = {100, 101, 0, 7, 0};
    for (sector_t b = 0; b < 5; b++) KT_EXPECT_EQ(t, generic_block_bmap(i->i_mapping, b, map_block), bmap_want[b]);
    // A slot the caller cannot write fails the fill.
    fiemap_info bad = {0, 0, 1, reinterpret_cast<fiemap_extent*>(8)};
    {
        mm_segment_t old = get_fs();
        set_fs(USER_DS);
        KT_EXPECT_EQ(t, __generic_block_fiemap(i, &bad, 0, whole, map_block), -EFAULT);
        set_fs(old);
    }
    path_put(&p);

    // tmpfs has no extent map and no block map, but reserves space.
    scratch_fs tfs("fmt", "tmpfs");
    KT_ASSERT(t, tfs.ok());
    long fd = sys_openat(AT_FDCWD, "/fmt/g", O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    u64 req[(sizeof(fiemap) + sizeof(fiemap_extent)) / sizeof(u64)] = {};
    auto* h = reinterpret_cast<fiemap*>(req);
    h->fm_length = 4096;
    h->fm_extent_count = 1;
    KT_EXPECT_EQ(t, sys_ioctl(fd, FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(req)), -EOPNOTSUPP);
    int block = 0;
    KT_EXPECT_EQ(t, sys_ioctl(fd, 0x20000001, reinterpret_cast<unsigned long>(&block)), -EINVAL);
    struct {
        s16 type, whence;
        s64 start, len;
        s32 sysid;
        u32 pid;
        s32 pad[4];
    } resv = {0, 0, 0, 2 << kBits, 0, 0, {}};
    KT_EXPECT_EQ(t, sys_ioctl(fd, 0x80305828, reinterpret_cast<unsigned long>(&resv)), 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_fstat64(fd, &st), 0);
    KT_EXPECT_EQ(t, st.st_size, 0);
    KT_EXPECT(t, st.st_blocks >= 16);
    resv.whence = 3;
    KT_EXPECT_EQ(t, sys_ioctl(fd, 0x80305828, reinterpret_cast<unsigned long>(&resv)), -EINVAL);
    ignore_result(sys_close(fd));
}

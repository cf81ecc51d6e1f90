// Control requests on ext4 files: the swap with the boot-loader inode, the
// extent tree loaded whole into the status cache, and FIEMAP's cache and
// attribute flags.
#include <ulvek/errno.h>
#include <ulvek/fiemap.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include <uapi/ulvek/inode-flags.h>

#include "../extents_status.h"
#include "../../../tests/kernel/log-count.h"
#include "ext4_fixture.h"

extern "C" {
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fsync(unsigned int fd);
long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
}

namespace {

constexpr unsigned SWAP_BOOT = 0x20006611, PRECACHE = 0x20006612, RESIZE_FS = 0x80086610;

char fill_of(u32 blk, char salt) { return static_cast<char>(salt + blk % 19); }

// Even blocks 0, 2, .. 2(n-1) written with their fill, odd ones holes: n
// runs, more than the inode's root holds once n > 4.
bool put_every_other(long fd, u32 bs, u32 n, char salt) {
    static char buf[4096];
    for (u32 k = 0; k < n; k++) {
        memset(buf, fill_of(2 * k, salt), bs);
        if (sys_pwrite64(static_cast<unsigned>(fd), buf, bs, 0, 2 * k * bs, 0) != static_cast<long>(bs)) return false;
    }
    return sys_fsync(static_cast<unsigned>(fd)) == 0;
}

bool holds_every_other(long fd, u32 bs, u32 n, char salt) {
    static char buf[4096];
    for (u32 b = 0; b < 2 * n - 1; b++) {
        if (sys_pread64(static_cast<unsigned>(fd), buf, bs, 0, b * bs, 0) != static_cast<long>(bs)) return false;
        char want = b % 2 ? 0 : fill_of(b, salt);
        if (memchr_inv(buf, want, bs)) return false;
    }
    return true;
}

long swap_boot(long fd) { return sys_ioctl(static_cast<unsigned>(fd), SWAP_BOOT, 0); }

}  // namespace

// A file swapped with inode 5: the first swap makes the never-used inode
// an empty regular file and gives it the file's blocks; the second gives
// them back. Each swap hands out two new generations. With metadata
// checksums the moved tree blocks are stamped for their new owner, so the
// file reads back after a remount. Then the refusals.
KTEST_SUITE(swap_boot_loader) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("csum_1k", "journal_2k")) {
        ext4_image_fixture m(image, "sb", false);
        KT_ASSERT(t, m.mount(0) == 0);
        unsigned before = t->failures;
        super_block* sb = m.info()->s_sb;
        const u32 bs = static_cast<u32>(sb->s_blocksize), n = 6;
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/loader", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT(t, put_every_other(fd, bs, n, 'a'));
        inode* a = ext4_inode_of(p);
        KT_ASSERT(t, a);
        const loff_t size = a->i_size;
        const u64 blocks = a->i_blocks;
        const u32 gen = a->i_generation;

        KT_EXPECT_EQ(t, swap_boot(fd), 0L);
        KT_EXPECT_EQ(t, a->i_size, 0LL);
        KT_EXPECT_EQ(t, a->i_blocks, 0ULL);
        KT_EXPECT(t, a->i_generation != gen);
        inode* boot = ext4_iget(sb, EXT4_BOOT_LOADER_INO);
        KT_ASSERT(t, !IS_ERR(boot));
        KT_EXPECT_EQ(t, boot->i_size, size);
        KT_EXPECT_EQ(t, boot->i_blocks, blocks);
        KT_EXPECT(t, S_ISREG(boot->i_mode) && boot->i_nlink == 1 && boot->i_uid == 0);
        KT_EXPECT_EQ(t, boot->i_generation, a->i_generation + 1);
        iput(boot);
        // The file, empty now, gets new content; the second swap exchanges
        // it with the first.
        KT_EXPECT(t, put_every_other(fd, bs, 1, 'q'));
        KT_EXPECT_EQ(t, swap_boot(fd), 0L);
        KT_EXPECT_EQ(t, a->i_size, size);
        KT_EXPECT(t, holds_every_other(fd, bs, n, 'a'));
        ignore_result(sys_close(static_cast<unsigned>(fd)));

        // Refusals, each leaving the file as it was: read-only descriptor,
        // two names, immutable, and an owner without the administrator's
        // capability.
        char r[80], r2[80];
        long rf = sys_openat(AT_FDCWD, m.at("/refused", r, sizeof(r)), O_RDWR | O_CREAT, 0666);
        KT_ASSERT(t, rf >= 0);
        KT_EXPECT(t, put_every_other(rf, bs, 1, 'r'));
        long ro = sys_openat(AT_FDCWD, r, O_RDONLY, 0);
        KT_EXPECT_EQ(t, swap_boot(ro), static_cast<long>(-EBADF));
        ignore_result(sys_close(static_cast<unsigned>(ro)));
        KT_EXPECT_EQ(t, sys_link(r, m.at("/refused2", r2, sizeof(r2))), 0L);
        KT_EXPECT_EQ(t, swap_boot(rf), static_cast<long>(-EINVAL));
        KT_EXPECT_EQ(t, sys_unlink(r2), 0L);
        int flags = IFL_IMMUTABLE;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(rf), FSFLAGS_IOC_SET, reinterpret_cast<unsigned long>(&flags)), 0L);
        KT_EXPECT_EQ(t, swap_boot(rf), static_cast<long>(-EPERM));
        flags = 0;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(rf), FSFLAGS_IOC_SET, reinterpret_cast<unsigned long>(&flags)), 0L);
        KT_EXPECT_EQ(t, sys_fchown(static_cast<unsigned>(rf), 1000, 1000), 0L);
        {
            as_user u;
            KT_EXPECT_EQ(t, swap_boot(rf), static_cast<long>(-EPERM));
        }
        KT_EXPECT(t, holds_every_other(rf, bs, 1, 'r'));
        ignore_result(sys_close(static_cast<unsigned>(rf)));

        // After a remount (tree blocks checked again as they are read) both
        // inodes hold what the swaps left, and the free count agrees.
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        sb = m.info()->s_sb;
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0 && holds_every_other(fd, bs, n, 'a'));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        boot = ext4_iget(sb, EXT4_BOOT_LOADER_INO);
        KT_ASSERT(t, !IS_ERR(boot));
        KT_EXPECT_EQ(t, boot->i_size, static_cast<loff_t>(bs));
        KT_EXPECT_EQ(t, boot->i_blocks, static_cast<u64>(bs / 512));
        iput(boot);
        KT_EXPECT_EQ(t, static_cast<u64>(percpu_counter_sum(&m.info()->s_freeclusters_counter)),
                     ext4_count_free_clusters(sb));
        m.umount();
        if (t->failures != before) printk("  image %s\n", image);
    }
    // Inline content lives in the inode's own record and cannot change
    // owners: refused, the content kept.
    ext4_image_fixture m("inline", "sbi", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/tiny", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, "inline", 6), 6L);
    KT_EXPECT(t, ext4_has_inline_data(ext4_inode_of(p)));
    KT_EXPECT_EQ(t, swap_boot(fd), static_cast<long>(-EINVAL));
    char buf[8] = {};
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), buf, sizeof(buf), 0, 0, 0), 6L);
    KT_EXPECT(t, !memcmp(buf, "inline", 6));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

namespace {

// The status the cache holds for lblk, 0 when it knows nothing.
unsigned cached(inode* i, u32 lblk, u64* pblk = nullptr) {
    ext4_extent_status es;
    if (!ext4_es_lookup_extent(i, lblk, &es)) return 0;
    if (pblk) *pblk = ext4_es_pblock(&es) + (lblk - es.es_lblk);
    return ext4_es_status(&es) & ~EXTENT_STATUS_REFERENCED;
}

constexpr unsigned kSlots = 4;
union fiemap_req {
    fiemap fm;
    u8 bytes[sizeof(fiemap) + kSlots * sizeof(fiemap_extent)];
    const fiemap_extent& ext(unsigned k) const { return fm.fm_extents[k]; }
};

long fiemap_of(long fd, u32 flags, fiemap_req* r) {
    memset(r, 0, sizeof(*r));
    r->fm.fm_length = ~0ULL;
    r->fm.fm_flags = flags;
    r->fm.fm_extent_count = kSlots;
    return sys_ioctl(static_cast<unsigned>(fd), FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(r));
}

u32 disk_word(ext4_image_fixture& m, u64 byte) {
    u32 w;
    memcpy(&w, m.disk() + byte, 4);
    return w;
}

}  // namespace

// A file of six runs (a tree one level deep) read after a remount: nothing
// of it is cached until the precache request (no permission needed) or
// FIEMAP's cache flag loads every run and the holes between; the flag is
// then refused as one ext4 does not take (EBADR, named in the reply).
KTEST_SUITE(extent_precache) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "pc", false);
    KT_ASSERT(t, m.mount(0) == 0);
    const u32 bs = static_cast<u32>(m.info()->s_sb->s_blocksize), n = 6;
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/runs", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, put_every_other(fd, bs, n, 'c'));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    u64 want[n];
    {
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i);
        for (u32 k = 0; k < n; k++) {
            struct ext4_map_blocks map = {};
            map.m_lblk = 2 * k;
            map.m_len = 1;
            KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, i, &map, 0), 1);
            want[k] = map.m_pblk;
        }
    }
    for (int way = 0; way < 2; way++) {
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i);
        KT_EXPECT_EQ(t, cached(i, 2 * n - 2), 0u);
        if (way == 0) {
            as_user u;
            KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), PRECACHE, 0), 0L);
        } else {
            fiemap_req r;
            KT_EXPECT_EQ(t, fiemap_of(fd, FIEMAP_FLAG_CACHE, &r), static_cast<long>(-EBADR));
            KT_EXPECT_EQ(t, r.fm.fm_flags, FIEMAP_FLAG_CACHE);
        }
        KT_EXPECT(t, ext4_test_inode_state(i, IST_EXT_PRECACHED));
        bool runs = true, holes = true;
        for (u32 k = 0; k < n; k++) {
            u64 pb = 0;
            runs = runs && cached(i, 2 * k, &pb) == EXTENT_STATUS_WRITTEN && pb == want[k];
            if (k + 1 < n) holes = holes && cached(i, 2 * k + 1) == EXTENT_STATUS_HOLE;
        }
        KT_EXPECT(t, runs);
        KT_EXPECT(t, holes);
        KT_EXPECT(t, holds_every_other(fd, bs, n, 'c'));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        if (t->failures) printk("  %s\n", way ? "FIEMAP_FLAG_CACHE" : "precache request");
    }
    m.umount();
}

// FIEMAP_FLAG_XATTR: attributes inside the inode are one inline record
// at the inode's own record past its fixed part (where their header
// lies on the disk); attributes in a block are that block; no attributes,
// no record.
KTEST_SUITE(fiemap_attributes) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "fx", false);
    KT_ASSERT(t, m.mount(0) == 0);
    super_block* sb = m.info()->s_sb;
    const u64 bs = sb->s_blocksize;
    const u32 isize = static_cast<u32>(m.info()->s_inode_size);
    static char big[700];
    memset(big, 'B', sizeof(big));
    char p[3][80];
    for (const char* rel : values<const char*>("/xa_none", "/xa_small", "/xa_big")) {
        int k = rel[4] == 'n' ? 0 : rel[4] == 's' ? 1 : 2;
        long fd = sys_openat(AT_FDCWD, m.at(rel, p[k], sizeof(p[k])), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    KT_EXPECT_EQ(t, sys_setxattr(p[1], "trusted.s", "tiny", 4, 0), 0L);
    KT_EXPECT_EQ(t, sys_setxattr(p[2], "trusted.b", big, sizeof(big), 0), 0L);
    sys_sync();
    constexpr u32 XATTR_MAGIC = 0xEA020000;
    fiemap_req r;
    for (int k = 0; k < 3; k++) {
        long fd = sys_openat(AT_FDCWD, p[k], O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, fiemap_of(fd, FIEMAP_FLAG_XATTR | FIEMAP_FLAG_SYNC, &r), 0L);
        inode* i = ext4_inode_of(p[k]);
        if (k == 0) {
            KT_EXPECT_EQ(t, r.fm.fm_mapped_extents, 0u);
        } else if (k == 1) {
            ext4_iloc iloc;
            KT_ASSERT(t, __ext4_get_inode_loc(i, &iloc, 0) == 0);
            u32 fixed = EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(i)->i_extra_isize;
            u64 at = iloc.bh->b_blocknr * bs + iloc.offset + fixed;
            brelse(iloc.bh);
            KT_EXPECT_EQ(t, r.fm.fm_mapped_extents, 1u);
            KT_EXPECT_EQ(t, r.ext(0).fe_physical, at);
            KT_EXPECT_EQ(t, r.ext(0).fe_length, static_cast<u64>(isize - fixed));
            // (The generic fill marks inline data unaligned.)
            KT_EXPECT_EQ(t, r.ext(0).fe_flags,
                         FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED);
            KT_EXPECT_EQ(t, disk_word(m, r.ext(0).fe_physical), XATTR_MAGIC);
        } else {
            KT_EXPECT_EQ(t, r.fm.fm_mapped_extents, 1u);
            KT_EXPECT_EQ(t, r.ext(0).fe_physical, EXT4_I(i)->i_file_acl * bs);
            KT_EXPECT_EQ(t, r.ext(0).fe_length, bs);
            KT_EXPECT_EQ(t, r.ext(0).fe_flags, FIEMAP_EXTENT_LAST);
            KT_EXPECT_EQ(t, disk_word(m, r.ext(0).fe_physical), XATTR_MAGIC);
        }
        // Flags ext4 does not know are named back.
        KT_EXPECT_EQ(t, fiemap_of(fd, 0x100, &r), static_cast<long>(-EBADR));
        KT_EXPECT_EQ(t, r.fm.fm_flags, 0x100u);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        if (t->failures) printk("  file %s\n", p[k]);
    }
    m.umount();
}

// A whole-volume resize to the size the volume has says only that it
// starts; one to a smaller size is refused. Neither changes the volume.
KTEST_SUITE(resize_fs_same_or_smaller) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_2k", "rs", false);
    KT_ASSERT(t, m.mount(0) == 0);
    const u64 blocks = ext4_blocks_count(m.info()->s_es);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/", p, sizeof(p)), O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    struct {
        u64 target;
        long ret;
        const char* said;
    } const cases[] = {
        {blocks, 0, "resizing filesystem from"},
        {blocks - 1, -EINVAL, "can't shrink FS - resize aborted"},
    };
    for (const auto& c : cases) {
        printk(KERN_INFO "ext4 test: resize to %llu\n", static_cast<unsigned long long>(c.target));
        u64 target = c.target;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), RESIZE_FS, reinterpret_cast<unsigned long>(&target)),
                     c.ret);
        KT_EXPECT_EQ(t, log_count(c.said, "ext4 test: resize to"), 1);
        KT_EXPECT_EQ(t, log_count("resized filesystem to", "ext4 test: resize to"), 0);
        KT_EXPECT_EQ(t, ext4_blocks_count(m.info()->s_es), blocks);
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

void ext4_swapped_boot_host_volume(ktest* t, const char* root) {
    char p[96];
    snprintf(p, sizeof(p), "%s/boot_swapped", root);
    long fd = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT, 0644);
    if (!KT_EXPECT(t, fd >= 0)) return;
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_fstat64(static_cast<unsigned long>(fd), &st), 0L);
    const u32 bs = st.st_blksize;
    // The boot-loader inode gets six runs (a tree block), the file one
    // block of its own afterwards.
    KT_EXPECT(t, put_every_other(fd, bs, 6, 'h'));
    KT_EXPECT_EQ(t, swap_boot(fd), 0L);
    KT_EXPECT(t, put_every_other(fd, bs, 1, 'k'));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

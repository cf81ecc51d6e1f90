// Directory entries added linearly: on a volume without hashed
// directories a directory that still carries the index mark loses it with
// the first name added, since its index (if any) no longer follows the
// entries.
#include <ulvek/blkdev.h>
#include <ulvek/ktest.h>
#include <ulvek/pagemap.h>

#include "ext4_fixture.h"
#include "tests/kernel/log-count.h"


KTEST_SUITE(dir_add_clears_stale_index_mark) {
    kernel_ds_scope ds;
    ext4_image_fixture m("rev0", "staleidx", false);
    // A first-layout volume is lifted to the dynamic one by a writable
    // mount only, with the first layout's inode size and first inode.
    auto* des = reinterpret_cast<ext4_disk_super*>(m.disk() + 1024);
    KT_ASSERT(t, des->s_inode_size == EXT4_GOOD_OLD_INODE_SIZE && !des->s_feature_compat);
    des->s_rev_level = 0;
    des->s_first_ino = 0;
    des->s_inode_size = 0;
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    KT_EXPECT_EQ(t, m.info()->s_es->s_rev_level, 0u);
    m.umount();
    KT_ASSERT(t, m.mount(0) == 0);
    const ext4_disk_super* es = m.info()->s_es;
    KT_EXPECT_EQ(t, es->s_rev_level, 1u);
    KT_EXPECT_EQ(t, es->s_first_ino, EXT4_GOOD_OLD_FIRST_INO);
    KT_EXPECT_EQ(t, es->s_inode_size, EXT4_GOOD_OLD_INODE_SIZE);
    KT_ASSERT(t, !ext4_has_compat(m.info()->s_sb, COMPAT_HASHED_DIRS));
    char dir[80], file[96];
    m.at("/stale", dir, sizeof dir);
    KT_ASSERT(t, sys_mkdir(dir, 0755) == 0);
    inode* d = ext4_inode_of(dir);
    KT_ASSERT(t, d);
    ext4_set_inode_flag(d, IFL_HASH_INDEXED);
    snprintf(file, sizeof file, "%s/name", dir);
    long fd = sys_openat(AT_FDCWD, file, O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    sys_close(static_cast<unsigned>(fd));
    KT_EXPECT(t, !ext4_test_inode_flag(d, IFL_HASH_INDEXED));
    m.umount();
}

namespace {


// The physical block behind logical block 0 of the directory at path.
u64 first_block_of(const char* path) {
    inode* d = ext4_inode_of(path);
    if (!d) return 0;
    struct ext4_map_blocks map = {};
    map.m_lblk = 0;
    map.m_len = 1;
    return ext4_map_blocks(nullptr, d, &map, 0) > 0 ? map.m_pblk : 0;
}

}  // namespace

// An index root of a version or depth this system does not know is
// refused with its warning, and the directory is searched linearly: its
// names are still found.
KTEST_SUITE(dir_unknown_index_refused) {
    kernel_ds_scope ds;
    struct {
        unsigned offset;  // in the root block
        u8 value;
        const char* warning;
    } const cases[] = {
        {28, 3, "Unrecognised inode hash code 3"},
        {30, 2, "Unimplemented inode hash depth: 0x0002"},
        {31, 1, "Unimplemented inode hash flags: 0x0001"},
    };
    ext4_image_fixture m("uninit_bg", "dxbad", false);
    for (const auto& c : cases) {
        KT_ASSERT(t, m.reload());
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        char dir[80], name[96];
        m.at("/many", dir, sizeof dir);
        const u64 root = first_block_of(dir);
        inode* d = ext4_inode_of(dir);
        KT_ASSERT(t, root && d && ext4_test_inode_flag(d, IFL_HASH_INDEXED));
        const u32 bs = static_cast<u32>(d->i_sb->s_blocksize);
        m.umount();
        KT_ASSERT(t, m.replug());
        m.disk()[root * bs + c.offset] = c.value;
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        printk(KERN_INFO "dir_unknown_index_refused: %u\n", c.offset);
        snprintf(name, sizeof name, "%s/entry_000123", dir);
        long fd = sys_openat(AT_FDCWD, name, O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0);
        if (fd >= 0) sys_close(static_cast<unsigned>(fd));
        char mark[48];
        snprintf(mark, sizeof mark, "dir_unknown_index_refused: %u", c.offset);
        KT_EXPECT(t, log_count(c.warning, mark) >= 1);
        m.umount();
    }
}

// Listing an unindexed directory block by block reads its next blocks
// ahead on the device: after the names of its first blocks, read fresh
// from the disk, a later block of it is already cached.
KTEST_SUITE(dir_linear_listing_reads_ahead) {
    kernel_ds_scope ds;
    ext4_image_fixture m("rev0", "dirra", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char dir[80], name[128];
    m.at("/wide", dir, sizeof dir);
    KT_ASSERT(t, sys_mkdir(dir, 0755) == 0);
    for (int k = 0; k < 400; k++) {
        snprintf(name, sizeof name, "%s/a_rather_long_name_%04d", dir, k);
        long fd = sys_openat(AT_FDCWD, name, O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        sys_close(static_cast<unsigned>(fd));
    }
    inode* d = ext4_inode_of(dir);
    KT_ASSERT(t, d && !ext4_test_inode_flag(d, IFL_HASH_INDEXED));
    const u32 bs = static_cast<u32>(d->i_sb->s_blocksize);
    KT_ASSERT(t, d->i_size >= 8 * bs);
    m.umount();
    KT_ASSERT(t, m.replug());
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    d = ext4_inode_of(dir);
    KT_ASSERT(t, d);
    const u64 later = first_block_of(dir) + 6;  // the directory's blocks lie together
    struct ext4_map_blocks map = {};
    map.m_lblk = 6;
    map.m_len = 1;
    KT_ASSERT(t, ext4_map_blocks(nullptr, d, &map, 0) > 0 && map.m_pblk == later);
    address_space* dev = d->i_sb->s_bdev->bd_inode->i_mapping;
    const unsigned long index = static_cast<unsigned long>(later >> (PAGE_CACHE_SHIFT - d->i_sb->s_blocksize_bits));
    page* before = find_get_page(dev, index);
    const bool cached_before = before && PageFlag(before, PG_uptodate);
    if (before) put_page(before);
    KT_ASSERT(t, !cached_before);
    long fd = sys_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    // Names of the first two blocks: the window opens at the second.
    static char buf[3072];
    KT_EXPECT(t, sys_getdents64(static_cast<unsigned>(fd), buf, sizeof buf) > 0);
    page* p = find_get_page(dev, index);
    KT_EXPECT(t, p && PageFlag(p, PG_uptodate));
    if (p) put_page(p);
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}

namespace {

// A name of 200 bytes, numbered.
const char* long_name(char* buf, size_t n, const char* dir, int k) {
    char tail[8];
    snprintf(tail, sizeof tail, "%04d", k);
    int len = snprintf(buf, n, "%s/", dir);
    for (int c = 0; c < 196; c++) buf[len++] = 'n';
    snprintf(buf + len, n - len, "%s", tail);
    return buf;
}

}  // namespace

// A one-block directory that is full and would become indexed, whose last
// record ends before the block does, followed by a record of length 0: the
// conversion refuses the damaged block instead of walking it for ever.
KTEST_SUITE(dir_conversion_refuses_zero_record) {
    kernel_ds_scope ds;
    ext4_image_fixture m("uninit_bg", "dxconv", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char dir[80], name[320];
    m.at("/conv", dir, sizeof dir);
    KT_ASSERT(t, sys_mkdir(dir, 0755) == 0);
    inode* d = ext4_inode_of(dir);
    KT_ASSERT(t, d);
    const u32 bs = static_cast<u32>(d->i_sb->s_blocksize);
    // 208-byte records after "." and "..": as many as one block takes.
    const int fit = static_cast<int>((bs - 24) / 208);
    for (int k = 0; k < fit; k++) {
        long fd = sys_openat(AT_FDCWD, long_name(name, sizeof name, dir, k), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        sys_close(static_cast<unsigned>(fd));
    }
    KT_ASSERT(t, d->i_size == bs && !ext4_test_inode_flag(d, IFL_HASH_INDEXED));
    const u64 blk = first_block_of(dir);
    KT_ASSERT(t, blk);
    m.umount();
    KT_ASSERT(t, m.replug());
    // The last record shrinks to its own size; the bytes after it are 0.
    u8* b = m.disk() + blk * bs;
    const u32 last = 24 + static_cast<u32>(fit - 1) * 208;
    KT_ASSERT(t, (b[last + 4] | b[last + 5] << 8) > 208);
    b[last + 4] = 208;
    b[last + 5] = 0;
    memset(b + last + 208, 0, bs - last - 208);
    KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
    printk(KERN_INFO "dir_conversion_refuses_zero_record: damaged\n");
    long fd = sys_openat(AT_FDCWD, long_name(name, sizeof name, dir, fit), O_RDWR | O_CREAT, 0644);
    KT_EXPECT_EQ(t, fd, static_cast<long>(-EFSCORRUPTED));
    if (fd >= 0) sys_close(static_cast<unsigned>(fd));
    KT_EXPECT(t, log_count("rec_len is smaller than minimal", "dir_conversion_refuses_zero_record: damaged") >= 1);
    // The names already there are still found.
    fd = sys_openat(AT_FDCWD, long_name(name, sizeof name, dir, 0), O_RDONLY, 0);
    KT_EXPECT(t, fd >= 0);
    if (fd >= 0) sys_close(static_cast<unsigned>(fd));
    m.umount();
}

// The directory hashes against e2fsprogs' own (debugfs dx_hash, seed
// 11111111-2222-3333-4444-555555555555): a name below 0x80 hashes alike
// in both variants of each function, a byte 0xE9 apart; a 255-byte name
// takes eight half-MD4 and sixteen TEA passes. An empty name gives the
// legacy constant or the untouched state, a zero seed counts as none, and
// an unknown version is refused with hash 0.
KTEST_SUITE(directory_hashes) {
    static const u32 seed[4] = {0x11111111, 0x33332222, 0x55554444, 0x55555555};
    static char long_name[256];
    memset(long_name, 'n', 200);
    for (int k = 0; k < 50; k++) long_name[200 + k] = static_cast<char>('0' + k % 10);
    memcpy(long_name + 250, "abcde", 5);
    struct {
        int version;
        const char* name;
        int len;
        u32 hash, minor;
    } const cases[] = {
        {HASH_LEGACY, "abc", 3, 0x75afd992, 0},
        {HASH_LEGACY, "caf\xe9", 4, 0x65f23bce, 0},
        {HASH_LEGACY, long_name, 255, 0x62bbd5b6, 0},
        {HASH_HALF_MD4, "abc", 3, 0xc86b9968, 0xc424cd37},
        {HASH_HALF_MD4, "caf\xe9", 4, 0x42ecfa5a, 0x144aca96},
        {HASH_HALF_MD4, long_name, 255, 0x358df9ae, 0x478081cc},
        {HASH_TEA, "abc", 3, 0x01cc14de, 0xf45a95e1},
        {HASH_TEA, "caf\xe9", 4, 0xcd2d91de, 0x89457428},
        {HASH_TEA, long_name, 255, 0xdeab182e, 0xc986e7f4},
        {HASH_LEGACY_UNSIGNED, "abc", 3, 0x75afd992, 0},
        {HASH_LEGACY_UNSIGNED, "caf\xe9", 4, 0x7c3849d0, 0},
        {HASH_LEGACY_UNSIGNED, long_name, 255, 0x62bbd5b6, 0},
        {HASH_HALF_MD4_UNSIGNED, "abc", 3, 0xc86b9968, 0xc424cd37},
        {HASH_HALF_MD4_UNSIGNED, "caf\xe9", 4, 0x4934ce16, 0xfa22c126},
        {HASH_HALF_MD4_UNSIGNED, long_name, 255, 0x358df9ae, 0x478081cc},
        {HASH_TEA_UNSIGNED, "abc", 3, 0x01cc14de, 0xf45a95e1},
        {HASH_TEA_UNSIGNED, "caf\xe9", 4, 0x4cf144c6, 0x5dad3510},
        {HASH_TEA_UNSIGNED, long_name, 255, 0xdeab182e, 0xc986e7f4},
        // Empty names: the legacy start value, else the state as it was.
        {HASH_LEGACY, "", 0, 0x2547fc5a, 0},
        {HASH_HALF_MD4, "", 0, 0x33332222, 0x55554444},
        {HASH_TEA, "", 0, 0x11111110, 0x33332222},
    };
    for (const auto& c : cases) {
        ext4_hash_request h = {};
        h.hash_version = c.version;
        h.seed = seed;
        KT_EXPECT_EQ(t, ext4fs_dirhash(c.name, c.len, &h), 0);
        if (!KT_EXPECT(t, h.hash == c.hash && h.minor_hash == c.minor))
            printk(KERN_ERR "hash version %d of %d bytes: %#x/%#x, want %#x/%#x\n", c.version, c.len, h.hash,
                   h.minor_hash, c.hash, c.minor);
    }
    static const u32 zero_seed[4] = {};
    ext4_hash_request h = {};
    h.hash_version = HASH_TEA;
    h.seed = zero_seed;
    KT_EXPECT_EQ(t, ext4fs_dirhash("", 0, &h), 0);
    KT_EXPECT(t, h.hash == 0x67452300 && h.minor_hash == 0xefcdab89);
    // The end-of-directory value is never given out: an empty name keeps
    // the seed's word as its major hash, so a seed can ask for it.
    const struct {
        u32 word, hash;
    } eof_cases[] = {{0xFFFFFFFF, 0xFFFFFFFC}, {0xFFFFFFFE, 0xFFFFFFFC}, {0xFFFFFFFB, 0xFFFFFFFA}};
    for (const auto& c : eof_cases) {
        const u32 s[4] = {c.word, 0, 0, 0};
        h.hash_version = HASH_TEA_UNSIGNED;
        h.seed = s;
        KT_EXPECT_EQ(t, ext4fs_dirhash("", 0, &h), 0);
        KT_EXPECT_EQ(t, h.hash, c.hash);
    }
    h.hash_version = HASH_HALF_MD4;
    static const u32 md4_eof_seed[4] = {0, 0xFFFFFFFF, 7, 0};
    h.seed = md4_eof_seed;
    KT_EXPECT_EQ(t, ext4fs_dirhash("", 0, &h), 0);
    KT_EXPECT(t, h.hash == 0xFFFFFFFC && h.minor_hash == 7);
    h.hash_version = 6;
    h.hash = 1;
    KT_EXPECT_EQ(t, ext4fs_dirhash("abc", 3, &h), -1);
    KT_EXPECT_EQ(t, h.hash, 0u);
}

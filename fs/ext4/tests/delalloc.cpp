// Delayed allocation: what a buffered write reserves and where the
// reservation goes (writeback, truncation of whole and half pages), a
// volume filled until write() says ENOSPC, and the mount options that keep
// immediate allocation.
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "../../../mm/tests/vm_fixture.h"
#include "../inline.h"
#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

s64 dirty_clusters(ext4_image_fixture& m) {
    return percpu_counter_sum(&m.info()->s_dirtyclusters_counter);
}

bool delayed_at(inode* i, u32 blk) {
    ext4_extent_status es;
    return ext4_es_lookup_extent(i, blk, &es) && (ext4_es_status(&es) & EXTENT_STATUS_DELAYED);
}

long put(long fd, u64 off, u32 len, char fill) {
    static char buf[65536];
    memset(buf, fill, len);
    return sys_pwrite64(static_cast<unsigned>(fd), buf, len, 0, static_cast<u32>(off),
                        static_cast<u32>(off >> 32));
}

// Whether [off, off + len) of the file reads as `fill`.
bool holds(long fd, u64 off, u32 len, char fill) {
    static char buf[65536];
    if (sys_pread64(static_cast<unsigned>(fd), buf, len, 0, static_cast<u32>(off),
                    static_cast<u32>(off >> 32)) != static_cast<long>(len))
        return false;
    return !memchr_inv(buf, fill, len);
}

}  // namespace

// Reservations on a 1 KiB-block volume (four blocks to a page), a
// journalled 4 KiB one and a 1 KiB one whose files have block maps.
KTEST_SUITE(delalloc_reservations) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("csum_1k", "ext4_journal", "ext2_1k")) {
        ext4_image_fixture m(image, "da", false);
        KT_ASSERT(t, m.mount(0) == 0);
        unsigned before = t->failures;
        const u32 bs = static_cast<u32>(m.info()->s_sb->s_blocksize);
        const s64 dirty0 = dirty_clusters(m);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/da", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i);
        ext4_incore_inode* ei = EXT4_I(i);

        // A block written into a hole reserves one cluster and no block;
        // stat counts the reservation. Writing it again reserves nothing.
        KT_EXPECT_EQ(t, put(fd, 3ULL * bs, bs, 'a'), static_cast<long>(bs));
        KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 1u);
        KT_EXPECT_EQ(t, dirty_clusters(m), dirty0 + 1);
        KT_EXPECT_EQ(t, i->i_blocks, 0ULL);
        KT_EXPECT(t, delayed_at(i, 3));
        KT_EXPECT_EQ(t, ei->i_disksize, 0LL);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_fstat64(static_cast<unsigned long>(fd), &st), 0L);
        KT_EXPECT_EQ(t, st.st_blocks, static_cast<s64>(bs / 512));
        KT_EXPECT_EQ(t, put(fd, 3ULL * bs, bs, 'b'), static_cast<long>(bs));
        KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 1u);
        // Writeback allocates it, takes the reservation and raises the
        // on-disk size.
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, dirty_clusters(m), dirty0);
        KT_EXPECT_EQ(t, i->i_blocks, static_cast<u64>(bs / 512));
        KT_EXPECT(t, !delayed_at(i, 3));
        KT_EXPECT_EQ(t, ei->i_disksize, 4LL * bs);

        // Three delayed blocks cut off by a truncate give their three
        // reservations back.
        KT_EXPECT_EQ(t, put(fd, 4ULL * bs, 3 * bs, 'c'), static_cast<long>(3 * bs));
        KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 3u);
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 4 * bs, 0), 0L);
        KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, dirty_clusters(m), dirty0);
        KT_EXPECT(t, !delayed_at(i, 4) && !delayed_at(i, 6));

        // Cutting the second half of a page of four delayed blocks drops
        // only those two; the first half is written as it should be.
        if (bs == 1024) {
            KT_EXPECT_EQ(t, put(fd, 8ULL * bs, 4 * bs, 'd'), static_cast<long>(4 * bs));
            KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 4u);
            KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 10 * bs, 0), 0L);
            KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 2u);
            KT_EXPECT(t, delayed_at(i, 8) && delayed_at(i, 9));
            KT_EXPECT(t, !delayed_at(i, 10) && !delayed_at(i, 11));
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
            KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 0u);
            KT_EXPECT_EQ(t, dirty_clusters(m), dirty0);
        }
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        u64 size = bs == 1024 ? 10ULL * bs : 4ULL * bs;

        // A file reaching past the direct slots and the single indirect
        // block: every block waits, and writeback allocates the data with
        // the map's blocks beside it.
        constexpr u32 DEEP = 280;
        char d[80];
        long dfd = sys_openat(AT_FDCWD, m.at("/far", d, sizeof(d)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, dfd >= 0);
        for (u32 k = 0; k < DEEP; k++)
            KT_EXPECT_EQ(t, put(dfd, static_cast<u64>(k) * bs, bs, static_cast<char>('0' + k % 64)),
                         static_cast<long>(bs));
        inode* di = ext4_inode_of(d);
        KT_ASSERT(t, di);
        KT_EXPECT_EQ(t, EXT4_I(di)->i_reserved_data_blocks, DEEP);
        KT_EXPECT_EQ(t, di->i_blocks, 0ULL);
        KT_EXPECT(t, delayed_at(di, 0) && delayed_at(di, DEEP - 1));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(dfd)), 0L);
        KT_EXPECT_EQ(t, EXT4_I(di)->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, dirty_clusters(m), dirty0);
        // A 1 KiB block map adds the single indirect block, the double one
        // and one below it.
        const u64 data = static_cast<u64>(DEEP) * (bs / 512);
        if (ext4_test_inode_flag(di, IFL_EXTENTS)) KT_EXPECT(t, di->i_blocks >= data);
        else KT_EXPECT_EQ(t, di->i_blocks, data + 3 * 2);
        ignore_result(sys_close(static_cast<unsigned>(dfd)));
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0);
        KT_EXPECT(t, holds(fd, 0, 3 * bs, 0) && holds(fd, 3ULL * bs, bs, 'b'));
        if (bs == 1024)
            KT_EXPECT(t, holds(fd, 4ULL * bs, 4 * bs, 0) && holds(fd, 8ULL * bs, 2 * bs, 'd'));
        KT_EXPECT_EQ(t, ext4_inode_of(p)->i_size, static_cast<loff_t>(size));
        dfd = sys_openat(AT_FDCWD, d, O_RDONLY, 0);
        KT_EXPECT(t, dfd >= 0);
        bool same = true;
        for (u32 k = 0; same && k < DEEP; k++)
            same = holds(dfd, static_cast<u64>(k) * bs, bs, static_cast<char>('0' + k % 64));
        KT_EXPECT(t, same);
        ignore_result(sys_close(static_cast<unsigned>(dfd)));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures != before) printk("  image %s\n", image);
    }
}

// Without delayed allocation (the option, or journalled data) a write
// allocates its block at once and reserves nothing.
KTEST_SUITE(delalloc_options) {
    kernel_ds_scope ds;
    struct {
        const char* image;
        const char* opts;
    } const cases[] = {{"ext4", "nodelalloc"}, {"ext4_journal", "data=journal"}};
    for (const auto& c : cases) {
        ext4_image_fixture m(c.image, "dn", false);
        KT_ASSERT(t, m.mount(0, c.opts) == 0);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/now", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, put(fd, 0, 8192, 'n'), 8192L);
        inode* i = ext4_inode_of(p);
        KT_EXPECT(t, i && i->i_blocks > 0 && EXT4_I(i)->i_reserved_data_blocks == 0);
        KT_EXPECT(t, i && i->i_mapping->a_ops != &ext4_da_aops);
        KT_EXPECT_EQ(t, dirty_clusters(m), 0LL);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
    }
}

// A volume filled through delayed writes: the write that finds no room
// fails with ENOSPC (never the writeback after it), everything accepted
// reaches the disk, and the counters come back to where they started.
KTEST_SUITE(delalloc_fill_volume) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("ext4", "journal_1k", "ext2_1k", "bigalloc", "bigalloc_1k")) {
        ext4_image_fixture m(image, "df", false);
        KT_ASSERT(t, m.mount(0) == 0);
        unsigned before = t->failures;
        ext4_volume_info* sbi = m.info();
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/fill", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        u64 total = 0;
        long r = 0;
        for (u32 k = 0; k < 4096; k++) {
            r = put(fd, total, 65536, static_cast<char>('A' + k % 26));
            if (r > 0) total += static_cast<u64>(r);
            if (r != 65536) break;
        }
        // The last write stopped short or failed with ENOSPC.
        KT_EXPECT(t, r == -ENOSPC || (r > 0 && r < 65536));
        if (r > 0) KT_EXPECT_EQ(t, put(fd, total, 65536, 'z'), static_cast<long>(-ENOSPC));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        inode* i = ext4_inode_of(p);
        KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, dirty_clusters(m), 0LL);
        KT_EXPECT_EQ(t, static_cast<u64>(percpu_counter_sum(&sbi->s_freeclusters_counter)),
                     ext4_count_free_clusters(sbi->s_sb));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0);
        KT_EXPECT_EQ(t, ext4_inode_of(p)->i_size, static_cast<loff_t>(total));
        bool same = true;
        for (u64 off = 0; same && off + 65536 <= total; off += 65536)
            same = holds(fd, off, 65536, static_cast<char>('A' + (off / 65536) % 26));
        KT_EXPECT(t, same);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures != before) printk("  image %s\n", image);
    }
}

// Stores through a shared mapping into a sparse file on a 1 KiB-block
// volume: the fault reserves a cluster for each block of the page and
// allocates none (writeback does); once write() has found the volume full,
// a store into a hole is refused (SIGBUS) rather than accepted and lost
// when writeback finds no block.
KTEST_SUITE(delalloc_mapped_writes) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "dm", false);
    KT_ASSERT(t, m.mount(0) == 0);
    super_block* sb = m.info()->s_sb;
    char p[80], q[80];
    long fd = sys_openat(AT_FDCWD, m.at("/mapped", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    long sp = sys_openat(AT_FDCWD, m.at("/sparse", q, sizeof(q)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0 && sp >= 0);
    for (long x : values<long>(fd, sp)) KT_ASSERT(t, sys_ftruncate64(static_cast<unsigned>(x), 0, 4 * PAGE_SIZE, 0) == 0);
    inode* i = ext4_inode_of(p);
    KT_ASSERT(t, i);
    const u64 free0 = ext4_count_free_clusters(sb);
    const s64 dirty0 = dirty_clusters(m);
    file* f = fget(static_cast<unsigned>(fd));
    file* g = fget(static_cast<unsigned>(sp));
    {
        vm_test::user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = vm_mmap(f, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        KT_EXPECT(t, vm_test::put_u32(a + PAGE_SIZE + 8, 0x12345678));
        KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 4u);
        KT_EXPECT_EQ(t, dirty_clusters(m), dirty0 + 4);
        KT_EXPECT(t, !delayed_at(i, 3) && delayed_at(i, 4) && delayed_at(i, 7) && !delayed_at(i, 8));
        KT_EXPECT_EQ(t, ext4_count_free_clusters(sb), free0);
        KT_EXPECT_EQ(t, vm_munmap(a, 4 * PAGE_SIZE), 0);
    }
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 0u);
    KT_EXPECT_EQ(t, dirty_clusters(m), dirty0);
    KT_EXPECT_EQ(t, i->i_blocks, 8ULL);

    // Filled by write() until it says ENOSPC, then a store into a hole.
    long fill = sys_openat(AT_FDCWD, m.at("/fill", q, sizeof(q)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fill >= 0);
    u64 total = 0;
    long r = 0;
    while ((r = put(fill, total, 65536, 'F')) > 0) total += static_cast<u64>(r);
    KT_EXPECT_EQ(t, r, static_cast<long>(-ENOSPC));
    {
        vm_test::user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = vm_mmap(g, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        KT_EXPECT(t, !vm_test::put_u32(a + 2 * PAGE_SIZE, 0x5A5A5A5A));
        KT_EXPECT_EQ(t, vm_munmap(a, 4 * PAGE_SIZE), 0);
    }
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(sp)), 0L);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fill)), 0L);
    fput(f);
    fput(g);
    for (long x : values<long>(fd, sp, fill)) ignore_result(sys_close(static_cast<unsigned>(x)));
    m.umount();

    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, holds(fd, 0, PAGE_SIZE + 8, 0) && holds(fd, PAGE_SIZE + 12, 3 * PAGE_SIZE - 12, 0));
    u32 w = 0;
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(&w), 4, 0, PAGE_SIZE + 8, 0), 4L);
    KT_EXPECT_EQ(t, w, 0x12345678u);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    fd = sys_openat(AT_FDCWD, m.at("/fill", q, sizeof(q)), O_RDONLY, 0);
    KT_EXPECT_EQ(t, ext4_inode_of(q)->i_size, static_cast<loff_t>(total));
    bool same = true;
    for (u64 off = 0; same && off + 65536 <= total; off += 65536) same = holds(fd, off, 65536, 'F');
    KT_EXPECT(t, same);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

// A file whose content is in the inode and outgrows it: the content moves
// to block 0 as a delayed block (a cluster reserved, no block taken) and
// reaches the disk with writeback, the write that outgrew it beside.
KTEST_SUITE(delalloc_inline_conversion) {
    kernel_ds_scope ds;
    ext4_image_fixture m("inline", "dz", false);
    KT_ASSERT(t, m.mount(0) == 0);
    const s64 dirty0 = dirty_clusters(m);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/grows", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    inode* i = ext4_inode_of(p);
    KT_ASSERT(t, i);
    KT_EXPECT(t, i->i_mapping->a_ops == &ext4_da_aops);
    KT_EXPECT_EQ(t, put(fd, 0, 100, 'i'), 100L);
    KT_EXPECT(t, ext4_has_inline_data(i));
    KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 0u);

    KT_EXPECT_EQ(t, put(fd, 300, 50, 'o'), 50L);
    KT_EXPECT(t, !ext4_has_inline_data(i) && ext4_test_inode_flag(i, IFL_EXTENTS));
    KT_EXPECT(t, delayed_at(i, 0));
    KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 1u);
    KT_EXPECT_EQ(t, dirty_clusters(m), dirty0 + 1);
    KT_EXPECT_EQ(t, i->i_blocks, 0ULL);
    KT_EXPECT(t, holds(fd, 0, 100, 'i') && holds(fd, 100, 200, 0) && holds(fd, 300, 50, 'o'));
    // Later writes stay on blocks.
    KT_EXPECT_EQ(t, put(fd, 350, 10, 'p'), 10L);
    KT_EXPECT(t, !ext4_has_inline_data(i));

    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT(t, !delayed_at(i, 0));
    KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 0u);
    KT_EXPECT_EQ(t, dirty_clusters(m), dirty0);
    KT_EXPECT_EQ(t, i->i_blocks, 8ULL);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();

    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_EXPECT(t, fd >= 0);
    KT_EXPECT_EQ(t, ext4_inode_of(p)->i_size, 360LL);
    KT_EXPECT(t, holds(fd, 0, 100, 'i') && holds(fd, 100, 200, 0) && holds(fd, 300, 50, 'o') &&
                     holds(fd, 350, 10, 'p'));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}


// Writeback of a delayed block whose run cannot go into the extent tree:
// the inode's four slots are taken, the tree needs a block and the volume
// has none (the reserved pool emptied, everything else allocated). The
// allocator took the block's reservation before the insertion failed; the
// block stays delayed with its reservation, so no other write is promised
// the same space, and it reaches the disk once space is freed.
KTEST_SUITE(delalloc_failed_insert_keeps_reservation) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "dk", false);
    KT_ASSERT(t, m.mount(0) == 0);
    ext4_volume_info* sbi = m.info();
    const u32 bs = static_cast<u32>(sbi->s_sb->s_blocksize);
    const s64 pool = atomic64_read(&sbi->s_resv_clusters);
    atomic64_set(&sbi->s_resv_clusters, 0);
    char p[80], q[80];
    long fd = sys_openat(AT_FDCWD, m.at("/frag", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    inode* i = ext4_inode_of(p);
    KT_ASSERT(t, i);
    ext4_incore_inode* ei = EXT4_I(i);
    for (u32 k = 0; k < 4; k++) {
        KT_EXPECT_EQ(t, put(fd, 2ULL * k * bs, bs, static_cast<char>('a' + k)), static_cast<long>(bs));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    }
    const u16* root = reinterpret_cast<const u16*>(ei->i_data);
    KT_ASSERT(t, root[1] == 4 && root[3] == 0);  // entries, depth

    // The write reserves a cluster (the volume still has room, so it
    // delays); then fillers take every cluster not promised.
    KT_EXPECT_EQ(t, put(fd, 8ULL * bs, bs, 'e'), static_cast<long>(bs));
    KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 1u);
    auto spare = [&] {
        return percpu_counter_sum(&sbi->s_freeclusters_counter) - dirty_clusters(m);
    };
    for (int n = 0; n < 8 && spare() > 0; n++) {
        long f = sys_openat(AT_FDCWD, m.at(n ? "/filler1" : "/filler0", q, sizeof(q)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, f >= 0);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_fstat64(static_cast<unsigned long>(f), &st), 0L);
        u64 len = static_cast<u64>(spare()) * bs, off = static_cast<u64>(st.st_size);
        ignore_result(sys_fallocate(static_cast<int>(f), 0, static_cast<u32>(off), static_cast<u32>(off >> 32),
                                    static_cast<u32>(len), static_cast<u32>(len >> 32)));
        ignore_result(sys_close(static_cast<unsigned>(f)));
    }
    KT_ASSERT(t, spare() == 0);

    // Writeback allocates the reserved cluster, then finds no block for
    // the tree.
    KT_EXPECT(t, sys_fsync(static_cast<unsigned>(fd)) < 0);
    KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 1u);
    KT_EXPECT_EQ(t, dirty_clusters(m), 1LL);
    KT_EXPECT_EQ(t, spare(), 0LL);
    KT_EXPECT(t, delayed_at(i, 8));
    KT_EXPECT(t, root[1] == 4 && root[3] == 0);
    // The cluster is still spoken for.
    long other = sys_openat(AT_FDCWD, m.at("/other", q, sizeof(q)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, other >= 0);
    KT_EXPECT_EQ(t, put(other, 0, bs, 'o'), static_cast<long>(-ENOSPC));
    ignore_result(sys_close(static_cast<unsigned>(other)));

    // Space comes back: the block goes out with a tree block.
    KT_EXPECT_EQ(t, sys_unlink(m.at("/filler0", q, sizeof(q))), 0L);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 0u);
    KT_EXPECT_EQ(t, dirty_clusters(m), 0LL);
    KT_EXPECT_EQ(t, root[3], 1u);
    KT_EXPECT_EQ(t, static_cast<u64>(percpu_counter_sum(&sbi->s_freeclusters_counter)),
                 ext4_count_free_clusters(sbi->s_sb));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    atomic64_set(&sbi->s_resv_clusters, pool);
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    for (u32 k = 0; k < 5; k++) KT_EXPECT(t, holds(fd, 2ULL * k * bs, bs, static_cast<char>('a' + k)));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

// A file rewritten in place (truncated to 0, or a new copy renamed over
// it) gets its delayed blocks allocated at the close or the rename, so the
// next commit holds its data, not an empty file; "noauto_da_alloc" leaves
// them to the periodic write-back. The control request does the same on
// demand, for the file's owner only.
KTEST_SUITE(delalloc_allocated_on_replace) {
    kernel_ds_scope ds;
    enum class how { truncate, truncate_empty, rename, request };
    struct {
        how by;
        const char* opts;
        bool allocated;
    } const cases[] = {
        {how::truncate, nullptr, true},        {how::truncate, "noauto_da_alloc", false},
        {how::truncate_empty, nullptr, true},  {how::rename, nullptr, true},
        {how::rename, "auto_da_alloc=0", false}, {how::request, "noauto_da_alloc", true},
    };
    constexpr unsigned ALLOC_DA_BLKS = 0x2000660C;
    for (const auto& c : cases) {
        ext4_image_fixture m("csum_1k", "darep", false);
        KT_ASSERT(t, m.mount(0, c.opts) == 0);
        char p[80], q[80];
        const char* file = m.at("/file", p, sizeof(p));
        long fd = sys_openat(AT_FDCWD, file, O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        // The file to rewrite (the request's file is written anew, not over).
        if (c.by != how::truncate_empty && c.by != how::request) KT_EXPECT_EQ(t, put(fd, 0, 8192, 'o'), 8192L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        sys_sync();
        inode* i = nullptr;
        if (c.by == how::rename) {
            fd = sys_openat(AT_FDCWD, m.at("/copy", q, sizeof(q)), O_RDWR | O_CREAT, 0644);
            KT_ASSERT(t, fd >= 0);
            KT_EXPECT_EQ(t, put(fd, 0, 8192, 'n'), 8192L);
            ignore_result(sys_close(static_cast<unsigned>(fd)));
            i = ext4_inode_of(q);
            KT_EXPECT(t, i && EXT4_I(i)->i_reserved_data_blocks > 0);
            if (i) ihold(i);
            KT_EXPECT_EQ(t, sys_rename(q, file), 0L);
        } else {
            fd = sys_openat(AT_FDCWD, file, O_RDWR | (c.by == how::request ? 0 : O_TRUNC), 0);
            KT_ASSERT(t, fd >= 0);
            KT_EXPECT_EQ(t, put(fd, 0, 8192, 'n'), 8192L);
            i = ext4_inode_of(file);
            if (i) ihold(i);
            KT_EXPECT(t, i && EXT4_I(i)->i_reserved_data_blocks > 0);
            if (c.by == how::request) {
                {
                    as_user u;
                    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), ALLOC_DA_BLKS, 0), static_cast<long>(-EACCES));
                }
                KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), ALLOC_DA_BLKS, 0), 0L);
            }
            ignore_result(sys_close(static_cast<unsigned>(fd)));
        }
        KT_ASSERT(t, i);
        KT_EXPECT_EQ(t, filemap_fdatawait(i->i_mapping), 0);
        KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks == 0, c.allocated);
        KT_EXPECT_EQ(t, delayed_at(i, 0), !c.allocated);
        KT_EXPECT_EQ(t, dirty_clusters(m) == 0, c.allocated);
        iput(i);
        fd = sys_openat(AT_FDCWD, file, O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0 && holds(fd, 0, 8192, 'n'));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures) printk("  case %d %s\n", static_cast<int>(c.by), c.opts ? c.opts : "");
    }
}

namespace {

struct background_write {
    address_space* mapping;
    loff_t start, end;
    int ret;
    bool done;
};

int write_range(void* data) {
    auto* w = static_cast<background_write*>(data);
    w->ret = filemap_fdatawrite_range(w->mapping, w->start, w->end);
    write_once(w->done, true);
    return 0;
}

struct background_commit {
    jbd2_journal* j;
    tid_t tid;
    bool done;
};

int commit_and_wait(void* data) {
    auto* c = static_cast<background_commit*>(data);
    ignore_result(jbd2_log_start_commit(c->j, c->tid));
    ignore_result(jbd2_log_wait_commit(c->j, c->tid));
    write_once(c->done, true);
    return 0;
}

bool wait_for(const bool* flag, int ticks) {
    for (int n = 0; n < ticks && !read_once(*flag); n++) schedule_timeout_uninterruptible(1);
    return read_once(*flag);
}

}  // namespace

// Writeback that has to wait for its journal handle holds no page lock
// meanwhile: the commit it waits for writes the file's ordered data back,
// which locks the same pages. The first range's allocation puts the file
// in the running transaction; handles are then held off (as a freeze
// does) while writeback of a delayed range starts, and the commit of that
// transaction must still finish. On block maps the range crosses several
// indirect blocks, one allocation request each.
KTEST_SUITE(delalloc_writeback_waits_for_handle_unlocked) {
    kernel_ds_scope ds;
    constexpr u32 first = 64 << 10, second = 512 << 10;
    for (const char* image : values<const char*>("ind_journal_1k", "ext4_journal")) {
        ext4_image_fixture m(image, "wbh", false);
        KT_ASSERT(t, m.mount(0) == 0);
        unsigned before = t->failures;
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/o", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i);
        KT_EXPECT_EQ(t, put(fd, 0, first, 'a'), static_cast<long>(first));
        KT_EXPECT_EQ(t, filemap_fdatawrite(i->i_mapping), 0);
        KT_EXPECT_EQ(t, filemap_fdatawait(i->i_mapping), 0);
        for (u32 off = first; off < first + second; off += 65536)
            KT_EXPECT_EQ(t, put(fd, off, 65536, 'b'), 65536L);
        jbd2_journal* j = m.info()->s_journal;
        jbd2_journal_lock_updates(j);
        jbd2_transaction* running = j->j_running_transaction;
        static background_write w;
        static background_commit c;
        w = {i->i_mapping, first, first + second - 1, 0, false};
        c = {j, running ? running->seq : 0, false};
        task_struct* wt = kthread_run(write_range, &w, "ext4-wbh");
        KT_EXPECT(t, !IS_ERR(wt));
        // Long enough for writeback to reach its handle.
        schedule_timeout_uninterruptible(10);
        bool committed = false;
        if (KT_EXPECT(t, running) && KT_EXPECT(t, !IS_ERR(kthread_run(commit_and_wait, &c, "ext4-wbc")))) {
            committed = wait_for(&c.done, 300);
            KT_EXPECT(t, committed);
        }
        jbd2_journal_unlock_updates(j);
        if (running && !IS_ERR(wt)) {
            // Once handles may start again, both finish either way.
            while (!read_once(c.done) || !read_once(w.done)) schedule_timeout_uninterruptible(1);
            KT_EXPECT_EQ(t, w.ret, 0);
        }
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 0u);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0);
        bool same = holds(fd, 0, first, 'a');
        for (u32 off = first; off < first + second; off += 65536) same = same && holds(fd, off, 65536, 'b');
        KT_EXPECT(t, same);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures != before) printk("  %s: commit %s\n", image, committed ? "done" : "held up");
    }
}

namespace {

struct data_sem_holder {
    inode* i;
    bool held, lookup_done, released;
};

// Holds the inode's map semaphore for writing until the lookup is done,
// or for 30 ticks at most.
int hold_data_sem(void* arg) {
    auto* h = static_cast<data_sem_holder*>(arg);
    down_write(&EXT4_I(h->i)->i_data_sem);
    write_once(h->held, true);
    for (int n = 0; n < 30 && !read_once(h->lookup_done); n++) schedule_timeout_uninterruptible(1);
    write_once(h->released, true);
    up_write(&EXT4_I(h->i)->i_data_sem);
    return 0;
}

}  // namespace

// A lookup of a delayed block is answered from the status cache: no walk
// of the map (which a writer of the map would hold up), and no mapping.
KTEST_SUITE(delalloc_lookup_from_cache) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("ext4", "ind_journal_1k")) {
        ext4_image_fixture m(image, "dlc", false);
        KT_ASSERT(t, m.mount(0) == 0);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/d", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, put(fd, 0, 8192, 'd'), 8192L);
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i);
        static data_sem_holder h;
        h = {i, false, false, false};
        KT_ASSERT(t, !IS_ERR(kthread_run(hold_data_sem, &h, "ext4-dlc")));
        while (!read_once(h.held)) schedule_timeout_uninterruptible(1);
        struct ext4_map_blocks map = {};
        map.m_lblk = 0;
        map.m_len = 1;
        KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, i, &map, 0), 0);
        KT_EXPECT(t, !read_once(h.released));
        KT_EXPECT_EQ(t, map.m_flags, 0u);
        write_once(h.lookup_done, true);
        while (!read_once(h.released)) schedule_timeout_uninterruptible(1);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures) printk("  image %s\n", image);
    }
}

// A page lost to a memory error is dropped from a file's cache; once its
// data is on the disk the file reads it back from there. (With journalled
// data the page's blocks may sit in the journal alone, so that mode is
// not read back here.)
KTEST_SUITE(ext4_error_remove_page_by_mode) {
    kernel_ds_scope ds;
    static const struct {
        const char* image;
        const char* opts;
    } cases[] = {{"ext4", nullptr}, {"ext4", "nodelalloc"}};
    for (const auto& c : cases) {
        ext4_image_fixture m(c.image, "er", false);
        KT_ASSERT(t, m.mount(0, c.opts) == 0);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/lost", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, put(fd, 0, 4096, 'e'), 4096L);
        KT_EXPECT_EQ(t, sys_sync(), 0L);
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i && i->i_mapping->a_ops->error_remove_page);
        page* pg = pagecache_get_page(i->i_mapping, 0, PCGET_LOCK, 0);
        KT_ASSERT(t, pg);
        KT_EXPECT_EQ(t, i->i_mapping->a_ops->error_remove_page(i->i_mapping, pg), 0);
        unlock_page(pg);
        put_page(pg);
        KT_EXPECT(t, find_get_entry(i->i_mapping, 0) == nullptr);
        char b = 0;
        KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), &b, 1, 0, 0, 0), 1L);
        KT_EXPECT_EQ(t, b, 'e');
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
    }
}

// ext4 size changes and hole punching at the edges of the last page.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/falloc.h>

#include "../../../mm/tests/vm_fixture.h"
#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

// A file of 1 KiB blocks grown by truncate while its last page is mapped
// and writable: the page is write-protected, so that a store into its
// new part faults again and gets its blocks provided (a full volume then
// refuses the store instead of writeback failing later); the data
// written both sides of the old size is kept.
void truncate_up_under_mapping_with(ktest* t, const char* opts) {
    ext4_image_fixture m("csum_1k", "tu", false);
    KT_ASSERT(t, m.mount(0, opts) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/tu", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 1000, 'a'));
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    {
        vm_test::user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        KT_EXPECT(t, vm_test::put_u32(a + 8, 0x11111111));
        KT_EXPECT(t, pte_write(vm_test::pte_of(us.mm, a)));
        KT_EXPECT_EQ(t, sys_ftruncate(static_cast<unsigned>(fd), 4096), 0L);
        KT_EXPECT(t, !pte_write(vm_test::pte_of(us.mm, a)));
        KT_EXPECT(t, vm_test::put_u32(a + 3000, 0x22222222));
        KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
    }
    fput(f);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(0, opts) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    u32 v[2] = {};
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(&v[0]), 4, 0, 8, 0), 4L);
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(&v[1]), 4, 0, 3000, 0), 4L);
    KT_EXPECT_EQ(t, v[0], 0x11111111u);
    KT_EXPECT_EQ(t, v[1], 0x22222222u);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

KTEST_SUITE(truncate_up_under_mapping) {
    kernel_ds_scope ds;
    static constexpr const char* options[] = {nullptr, "nodelalloc"};
    for (const char* opts : options) {
        unsigned before = t->failures;
        truncate_up_under_mapping_with(t, opts);
        if (t->failures != before) printk("  options %s\n", opts ? opts : "(none)");
    }
}

// A hole punched from inside the file to past its end takes every block
// up to the end of the page holding the end of file, not only the whole
// blocks below the size; on both block maps.
KTEST_SUITE(punch_to_end_of_file) {
    kernel_ds_scope ds;
    static constexpr const char* images[] = {"ext4", "ext2"};
    for (const char* image : images) {
        unsigned before = t->failures;
        ext4_image_fixture m(image, "pe", false);
        KT_ASSERT(t, m.mount(0, nullptr) == 0);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/pe", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 10000, 'a'));
        KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
        KT_EXPECT(t, ext4_disk_byte_of(fd, 9999) != 0);
        KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 20000), 0L);
        KT_EXPECT(t, ext4_disk_byte_of(fd, 0) != 0);
        KT_EXPECT_EQ(t, ext4_disk_byte_of(fd, 4096), 0ULL);
        KT_EXPECT_EQ(t, ext4_disk_byte_of(fd, 9999), 0ULL);
        KT_EXPECT(t, ext4_reads_as(fd, 0, 4096, 'a'));
        KT_EXPECT(t, ext4_reads_as(fd, 4096, 10000 - 4096, 0));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures != before) printk("  image %s\n", image);
    }
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

// A block-mapped file on a volume whose extent files may grow further: a
// write reaching past what the block map addresses is cut to end there,
// and one starting at that end fails with EFBIG; the size never passes it
// (the block map refuses the first block past its end).
KTEST_SUITE(block_map_write_limit) {
    kernel_ds_scope ds;
    constexpr unsigned FLAGS_GET = 0x40046601, FLAGS_SET = 0x80046602;
    constexpr u32 FL_EXTENTS = 0x80000;
    ext4_image_fixture m("journal_2k", "bl", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/bl", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    KT_ASSERT(t, fd >= 0);
    u32 fl = 0;
    KT_ASSERT(t, sys_ioctl(static_cast<unsigned>(fd), FLAGS_GET, reinterpret_cast<unsigned long>(&fl)) == 0);
    fl &= ~FL_EXTENTS;
    KT_ASSERT(t, sys_ioctl(static_cast<unsigned>(fd), FLAGS_SET, reinterpret_cast<unsigned long>(&fl)) == 0);
    const loff_t limit = m.info()->s_bitmap_maxbytes;
    KT_ASSERT(t, limit < m.info()->s_sb->s_maxbytes);
    static char buf[8192];
    memset(buf, 'w', sizeof(buf));
    const loff_t at = limit - 2048;
    const u32 lo = static_cast<u32>(at), hi = static_cast<u32>(at >> 32);
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), buf, sizeof(buf), 0, lo, hi), 2048L);
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), buf, 1, 0, static_cast<u32>(limit),
                                 static_cast<u32>(limit >> 32)),
                 static_cast<long>(-EFBIG));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    KT_EXPECT_EQ(t, i_size_read(file_inode(f)), limit);
    fput(f);
    KT_EXPECT(t, ext4_reads_as(fd, static_cast<u64>(at), 2048, 'w'));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// A file unlinked while open stays on the orphan chain through a
// truncate: the chain is what frees it should the box stop before its
// last close.
KTEST_SUITE(truncate_unlinked_keeps_orphan) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "to", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/to", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 10000, 'a'));
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
    inode* ino = ext4_inode_of(p);
    KT_ASSERT(t, ino);
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    KT_EXPECT(t, !list_empty(&EXT4_I(ino)->i_orphan));
    KT_EXPECT_EQ(t, m.info()->s_es->s_last_orphan, static_cast<u32>(ino->i_ino));
    KT_EXPECT_EQ(t, sys_ftruncate(static_cast<unsigned>(fd), 100), 0L);
    KT_EXPECT(t, !list_empty(&EXT4_I(ino)->i_orphan));
    KT_EXPECT_EQ(t, m.info()->s_es->s_last_orphan, static_cast<u32>(ino->i_ino));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

// What reclaim meets on ext4: pages that still need blocks, which its
// page-at-a-time writes leave to writepages (an allocation takes a journal
// handle, which may wait for a commit that waits for the page), and inodes
// dirtied while unused, which writeback hands back to the inode LRU.
#include <ulvek/ktest.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/writeback.h>

#include "../../../mm/tests/vm_fixture.h"
#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_sync();

namespace {

// What pageout does with the page at index: take its dirty state for I/O
// and hand it, locked, to the file system's writepage.
int reclaim_write(inode* i, unsigned long index) {
    page* p = find_lock_page(i->i_mapping, index);
    if (!p) return -1;
    int ret = -2;
    if (clear_page_dirty_for_io(p)) {
        wb_control wbc = {32, 0, 0, WB_RANGE_MAX, SYNC_NO_WAIT, WBC_FROM_RECLAIM};
        ret = i->i_mapping->a_ops->writepage(p, &wbc);
        wait_on_page_writeback(p);
    } else {
        unlock_page(p);
    }
    put_page(p);
    return ret;
}

bool page_dirty(inode* i, unsigned long index) {
    page* p = find_get_page(i->i_mapping, index);
    if (!p) return false;
    bool dirty = PageFlag(p, PG_dirty);
    put_page(p);
    return dirty;
}

}  // namespace

KTEST_SUITE(reclaim_writepage_leaves_delayed_pages) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "rw", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    long fd = sys_openat(AT_FDCWD, m.at("/f", path, sizeof(path)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    static char buf[2 * PAGE_CACHE_SIZE];
    memset(buf, 'x', sizeof(buf));
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), buf, sizeof(buf), 0, 0, 0), static_cast<long>(sizeof(buf)));
    inode* i = ext4_inode_of(path);
    KT_ASSERT(t, i);
    const u32 reserved = EXT4_I(i)->i_reserved_data_blocks;
    KT_EXPECT(t, reserved > 0);
    // Delayed: nothing is allocated, the page stays dirty.
    KT_EXPECT_EQ(t, reclaim_write(i, 0), 0);
    KT_EXPECT(t, page_dirty(i, 0));
    KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, reserved);
    KT_EXPECT_EQ(t, i->i_blocks, 0ULL);
    // The flusher's pass allocates; an overwrite of allocated blocks is
    // then written by reclaim itself.
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 0u);
    memset(buf, 'y', PAGE_CACHE_SIZE);
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), buf, PAGE_CACHE_SIZE, 0, 0, 0), static_cast<long>(PAGE_CACHE_SIZE));
    KT_EXPECT_EQ(t, reclaim_write(i, 0), 0);
    KT_EXPECT(t, !page_dirty(i, 0));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    static char back[2 * PAGE_CACHE_SIZE];
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), back, sizeof(back), 0, 0, 0), static_cast<long>(sizeof(back)));
    KT_EXPECT(t, !memchr_inv(back, 'y', PAGE_CACHE_SIZE) && !memchr_inv(back + PAGE_CACHE_SIZE, 'x', PAGE_CACHE_SIZE));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

// An inode the shrinker found dirty leaves the LRU; once writeback has
// cleaned it, it must be reclaimable again (a read of many files dirties
// their access times, and their inodes filled memory for good).
KTEST_SUITE(reclaim_inode_back_on_lru_after_writeback) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "ino", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    long fd = sys_openat(AT_FDCWD, m.at("/i", path, sizeof(path)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    inode* i = ext4_inode_of(path);
    KT_ASSERT(t, i);
    const unsigned long ino = i->i_ino;
    super_block* sb = i->i_sb;
    // Dirtied while its name held it; the name pruned, it waits on the
    // LRU dirty.
    inode* held = ilookup(sb, ino);
    KT_ASSERT(t, held == i);
    __mark_inode_dirty(held, I_DIRTY_SYNC);
    iput(held);
    shrink_dcache_sb(sb);
    KT_EXPECT_EQ(t, atomic_read(&i->i_count), 0);
    const unsigned long all = 2 * static_cast<unsigned long>(sb->s_nr_inodes_unused) + 2;
    ignore_result(prune_icache_sb(sb, all));
    KT_EXPECT(t, list_empty(&i->i_lru));
    sys_sync();
    KT_EXPECT(t, !(i->i_state & I_DIRTY_ALL));
    KT_EXPECT(t, !list_empty(&i->i_lru));
    // Its second chance, then it goes.
    for (int pass = 0; pass < 2; pass++) ignore_result(prune_icache_sb(sb, all));
    KT_EXPECT(t, ilookup(sb, ino) == nullptr);
    m.umount();
}

// Reclaim's page-at-a-time writes: a page whose blocks are still delayed
// needs an allocation, and so a journal handle, which may wait for a commit
// that itself waits for the page; it stays dirty for writepages instead.
#include <ulvek/ktest.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/writeback.h>

#include "../../../mm/tests/vm_fixture.h"
#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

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

// Block-based page operations on a file system over the RAM disk: a write
// fault on a hole allocates the blocks behind the page, writes past the
// initialised end of a file without holes zero-fill the gap, and direct
// I/O through io_submit completes from the disk's completion.
#include <asm/mman.h>
#include <ulvek/aio.h>
#include <ulvek/mm.h>
#include <ulvek/swap.h>

#include "../../mm/tests/vm_fixture.h"
#include "../../tests/kernel/cpu-pin.h"
#include "../../fs/tests/aio_records.h"
#include "block_fs_fixture.h"

extern "C" long sys_ftruncate(unsigned int fd, unsigned long length);

namespace {

constexpr int DISK_MINOR = 48;

using blkt::all_bytes;
using blkt::inode_of;

using namespace aio_test;

constexpr u16 IOCB_CMD_PREAD = 0, IOCB_CMD_PWRITE = 1;

long submit(unsigned long ctx, u16 op, long fd, void* buf, u64 n, s64 offset) {
    iocb_rec r = aio_test::request(op, static_cast<int>(fd), buf, n, offset, 77);
    return aio_test::submit(ctx, &r);
}

long events_now(unsigned long ctx, event_rec* ev) { return take(ctx, ev, 1); }

}  // namespace

KTEST_SUITE(block_page_mkwrite_allocates_the_faulted_blocks) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    blkt::mounted m("pcmkw", DISK_MINOR, 512, "bs=1024");
    KT_ASSERT(t, m.ok());
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    // A sparse file whose last page holds one byte.
    KT_ASSERT(t, sys_ftruncate(fd, 2 * 4096 + 1) == 0);
    blkt::sb_info* s = blkt::SBI(m.sb());
    inode* i = inode_of(fd);
    KT_ASSERT(t, i != nullptr);
    KT_EXPECT_EQ(t, s->allocated, 0ul);
    {
        vm_test::user_space us;
        KT_ASSERT(t, us.mm);
        vm_test::as_user_process up;
        file* f = fget(static_cast<unsigned>(fd));
        unsigned long addr = vm_mmap(f, 0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        fput(f);
        KT_ASSERT(t, !IS_ERR_VALUE(addr));
        // Reading a hole allocates nothing; the first write of a page maps
        // its four blocks.
        u32 v = 1;
        KT_EXPECT(t, vm_test::get_u32(addr + 4096 + 100, &v) && v == 0);
        KT_EXPECT_EQ(t, s->allocated, 0ul);
        KT_EXPECT(t, vm_test::put_u32(addr + 4096 + 100, 0xfeedf00d));
        KT_EXPECT_EQ(t, s->allocated, 4ul);
        // The last page: only the block holding the byte inside the file.
        KT_EXPECT(t, vm_test::put_u32(addr + 2 * 4096, 0x00c0ffee));
        KT_EXPECT_EQ(t, s->allocated, 5ul);
        KT_EXPECT(t, blkt::II(i)->map[8] != 0 && blkt::II(i)->map[9] == 0);
        KT_EXPECT_EQ(t, sys_fsync(fd), 0);
        // On the disk at the block the fault allocated.
        sector_t blk = blkt::II(i)->map[4];
        u32 on_disk;
        memcpy(&on_disk, m.disk().data() + blk * 1024 + 100, 4);
        KT_EXPECT_EQ(t, on_disk, 0xfeedf00du);
        KT_EXPECT_EQ(t, vm_munmap(addr, 3 * 4096), 0);
    }
    ignore_result(sys_close(fd));
}

KTEST_SUITE(cont_write_zero_fills_to_the_write) {
    kernel_ds_scope ds;
    blkt::mounted m("pccont", DISK_MINOR + 1, 512, "cont,bs=512");
    KT_ASSERT(t, m.ok());
    // Stale bytes on the disk must never show through.
    memset(m.disk().data(), 0xee, 512 * 512);
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    static char buf[12288];
    memset(buf, 'A', 5000);
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, 5000, 0), 5000);
    inode* i = inode_of(fd);
    KT_ASSERT(t, i != nullptr);
    KT_EXPECT_EQ(t, blkt::II(i)->initialized, 5000);
    // A write at 10000 first zeroes 5000-9999 through the file system's
    // own write_begin/write_end: every block up to the write is allocated.
    KT_EXPECT_EQ(t, pwrite_at(fd, "0123456789", 10, 10000), 10);
    // Initialised up to the end of the block holding the write's end.
    KT_EXPECT_EQ(t, blkt::II(i)->initialized, 10240);
    KT_EXPECT_EQ(t, blkt::SBI(m.sb())->allocated, 20ul);
    KT_EXPECT_EQ(t, pread_at(fd, buf, 10010, 0), 10010);
    KT_EXPECT(t, all_bytes(buf, 5000, 'A'));
    KT_EXPECT(t, all_bytes(buf + 5000, 5000, 0));
    KT_EXPECT_EQ(t, memcmp(buf + 10000, "0123456789", 10), 0);
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    // Block 9 holds bytes 4608-5119: zero from 5000 on; blocks 10-18 wholly.
    sector_t b9 = blkt::II(i)->map[9];
    KT_EXPECT(t, b9 && all_bytes(m.disk().data() + b9 * 512 + 392, 120, 0));
    for (unsigned b = 10; b < 19; b++) {
        sector_t blk = blkt::II(i)->map[b];
        KT_EXPECT(t, blk && all_bytes(m.disk().data() + blk * 512, 512, 0));
    }
    // Extending by writing nothing at the new size fills the gap the same way.
    {
        mutex_guard g(&i->i_mutex);
        KT_EXPECT_EQ(t, generic_cont_expand_simple(i, 20000), 0);
    }
    KT_EXPECT_EQ(t, i_size_read(i), 20000);
    KT_EXPECT_EQ(t, blkt::SBI(m.sb())->allocated, 40ul);
    KT_EXPECT_EQ(t, pread_at(fd, buf, 9990, 10010), 9990);
    KT_EXPECT(t, all_bytes(buf, 9990, 0));
    ignore_result(sys_close(fd));
}

KTEST_SUITE(direct_io_completes_from_the_disk) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    blkt::mounted m("pcaio", DISK_MINOR + 2, 512);
    KT_ASSERT(t, m.ok());
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    static char buf[8192];
    for (unsigned k = 0; k < sizeof(buf); k++) buf[k] = static_cast<char>(k * 13);
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, sizeof(buf), 0), 8192);
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    ignore_result(sys_close(fd));
    fd = m.open("f", O_RDWR | O_DIRECT);
    KT_ASSERT(t, fd >= 0);
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long ctx = 0;
    KT_ASSERT(t, sys_io_setup(4, &ctx) == 0);
    unsigned long ubuf = vm_test::map_anon(2 * 4096);
    KT_ASSERT(t, !IS_ERR_VALUE(ubuf));
    char* u = reinterpret_cast<char*>(ubuf);
    // The disk completes 20 ticks after submission: io_submit returns
    // first, the event comes with the last bio.
    m.disk().rd()->complete_delay = 20;
    event_rec ev = {};
    KT_EXPECT_EQ(t, submit(ctx, IOCB_CMD_PREAD, fd, u, 8192, 0), 1);
    KT_EXPECT_EQ(t, events_now(ctx, &ev), 0);
    KT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, &ev, nullptr), 1);
    KT_EXPECT_EQ(t, ev.res, 8192);
    KT_EXPECT_EQ(t, ev.data, 77u);
    KT_EXPECT_EQ(t, memcmp(u, buf, 8192), 0);
    // A write inside the file is asynchronous too; one that grows the file
    // is finished before io_submit returns.
    memset(u, 0x3c, 4096);
    KT_EXPECT_EQ(t, submit(ctx, IOCB_CMD_PWRITE, fd, u, 4096, 4096), 1);
    KT_EXPECT_EQ(t, events_now(ctx, &ev), 0);
    KT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, &ev, nullptr), 1);
    KT_EXPECT_EQ(t, ev.res, 4096);
    KT_EXPECT_EQ(t, submit(ctx, IOCB_CMD_PWRITE, fd, u, 4096, 8192), 1);
    KT_EXPECT_EQ(t, events_now(ctx, &ev), 1);
    KT_EXPECT_EQ(t, ev.res, 4096);
    inode* i = inode_of(fd);
    KT_EXPECT_EQ(t, i_size_read(i), 12288);
    sector_t blk = blkt::II(i)->map[1];
    KT_EXPECT(t, blk && all_bytes(m.disk().data() + blk * 4096, 4096, 0x3c));
    // An O_DSYNC write completes from the file system's "dio" queue after
    // syncing what it wrote.
    long dfd = m.open("f", O_RDWR | O_DIRECT | O_DSYNC);
    KT_EXPECT(t, dfd >= 0);
    memset(u, 0x5d, 4096);
    KT_EXPECT(t, m.sb()->s_dio_done_wq == nullptr);
    KT_EXPECT_EQ(t, submit(ctx, IOCB_CMD_PWRITE, dfd, u, 4096, 0), 1);
    KT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, &ev, nullptr), 1);
    KT_EXPECT_EQ(t, ev.res, 4096);
    KT_EXPECT(t, m.sb()->s_dio_done_wq != nullptr);
    ignore_result(sys_close(dfd));
    m.disk().rd()->complete_delay = 0;
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
    ignore_result(sys_close(fd));
}

KTEST_SUITE(freeze_bdev_nests_and_emergency_thaw) {
    kernel_ds_scope ds;
    blkt::mounted m("pcfrz", DISK_MINOR + 3, 256);
    KT_ASSERT(t, m.ok());
    super_block* sb = m.sb();
    KT_ASSERT(t, sb != nullptr);
    bdev* b = sb->s_bdev;
    // Nested: the file system thaws with the last thaw only.
    KT_EXPECT(t, freeze_bdev(b) == sb);
    KT_EXPECT(t, freeze_bdev(b) == sb);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KT_EXPECT_EQ(t, thaw_bdev(b, sb), 0);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KT_EXPECT_EQ(t, thaw_bdev(b, sb), 0);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
    KT_EXPECT_EQ(t, thaw_bdev(b, sb), 0);
    // The emergency thaw undoes every freeze, from a worker.
    for (int k = 0; k < 3; k++) KT_EXPECT(t, freeze_bdev(b) == sb);
    emergency_thaw_all();
    flush_scheduled_work();
    KT_EXPECT_EQ(t, b->bd_fsfreeze_count, 0);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
    char path[48];
    KT_EXPECT_EQ(t, write_file(m.at("after", path, sizeof(path)), "x"), 1);

    // A device with nothing mounted: freezing only syncs it, and a frozen
    // device takes no new mount.
    ram_disk_node bare("pcfrz2", DISK_MINOR + 4, 64);
    KT_ASSERT(t, bare.ok());
    bdev* bb = blkdev_get_by_path(bare.path(), FMODE_READ, nullptr);
    KT_ASSERT(t, !IS_ERR(bb));
    KT_EXPECT(t, freeze_bdev(bb) == nullptr);
    KT_EXPECT(t, freeze_bdev(bb) == nullptr);
    KT_EXPECT_EQ(t, sys_mount(bare.path(), "/pcfrz2", "blkt", 0, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, thaw_bdev(bb, nullptr), 0);
    KT_EXPECT_EQ(t, thaw_bdev(bb, nullptr), 0);
    KT_EXPECT_EQ(t, bb->bd_fsfreeze_count, 0);
    blkdev_put(bb, FMODE_READ);
}

KTEST_SUITE(hole_punch_and_page_removal) {
    kernel_ds_scope ds;
    blkt::mounted m("pcpunch", DISK_MINOR + 5, 256);
    KT_ASSERT(t, m.ok());
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    static char buf[3 * 4096];
    memset(buf, 'B', sizeof(buf));
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, sizeof(buf), 0), 3 * 4096);
    inode* i = inode_of(fd);
    address_space* mapping = i->i_mapping;
    // Inside one page: only those bytes are zeroed, nothing leaves.
    truncate_pagecache_range(i, 100, 200);
    KT_EXPECT_EQ(t, mapping->nrpages, 3ul);
    KT_EXPECT_EQ(t, pread_at(fd, buf, 4096, 0), 4096);
    KT_EXPECT(t, buf[99] == 'B' && buf[201] == 'B' && all_bytes(buf + 100, 101, 0));
    // A whole page leaves the cache.
    page* p1 = find_get_page(mapping, 1);
    KT_ASSERT(t, p1 != nullptr);
    truncate_pagecache_range(i, 4096, 2 * 4096 - 1);
    KT_EXPECT_EQ(t, mapping->nrpages, 2ul);
    KT_EXPECT(t, p1->mapping == nullptr);
    lock_page(p1);
    KT_EXPECT_EQ(t, truncate_inode_page(mapping, p1), -EIO);
    unlock_page(p1);
    put_page(p1);
    // Only a regular file's pages may be dropped for a memory error.
    page* p2 = find_lock_page(mapping, 2);
    KT_ASSERT(t, p2 != nullptr);
    KT_EXPECT_EQ(t, generic_error_remove_page(nullptr, p2), -EINVAL);
    KT_EXPECT_EQ(t, generic_error_remove_page(m.sb()->s_root->d_inode->i_mapping, p2), -EIO);
    KT_EXPECT_EQ(t, generic_error_remove_page(mapping, p2), 0);
    KT_EXPECT(t, p2->mapping == nullptr);
    unlock_page(p2);
    put_page(p2);
    // A clean idle page can be invalidated; a dirty one cannot.
    page* p0 = find_lock_page(mapping, 0);
    KT_ASSERT(t, p0 != nullptr);
    KT_EXPECT_EQ(t, invalidate_inode_page(p0), 0);
    unlock_page(p0);
    put_page(p0);
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    p0 = find_lock_page(mapping, 0);
    KT_ASSERT(t, p0 != nullptr);
    lru_add_drain_all();
    KT_EXPECT_EQ(t, invalidate_inode_page(p0), 1);
    unlock_page(p0);
    put_page(p0);
    ignore_result(sys_close(fd));
}

KTEST_SUITE(direct_write_zeroes_the_rest_of_a_new_block) {
    kernel_ds_scope ds;
    blkt::mounted m("pcdz", DISK_MINOR + 6, 256);
    KT_ASSERT(t, m.ok());
    memset(m.disk().data(), 0xee, 256 * 512);
    long fd = m.open("f", O_RDWR | O_CREAT | O_DIRECT);
    KT_ASSERT(t, fd >= 0);
    page* p = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, p != nullptr);
    char* buf = static_cast<char*>(page_address(p));
    memset(buf, 'D', 512);
    // 512 bytes into the second sector of a 4 KiB block the write allocates:
    // the block's other seven sectors are written as zeros.
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, 512, 512), 512);
    inode* i = inode_of(fd);
    sector_t blk = blkt::II(i)->map[0];
    KT_ASSERT(t, blk != 0);
    const char* on_disk = m.disk().data() + blk * 4096;
    KT_EXPECT(t, all_bytes(on_disk, 512, 0));
    KT_EXPECT(t, all_bytes(on_disk + 512, 512, 'D'));
    KT_EXPECT(t, all_bytes(on_disk + 1024, 3072, 0));
    // Rewriting inside the now existing block touches only its sectors.
    memset(buf, 'E', 512);
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, 512, 2048), 512);
    KT_EXPECT(t, all_bytes(on_disk + 512, 512, 'D'));
    KT_EXPECT(t, all_bytes(on_disk + 2048, 512, 'E'));
    KT_EXPECT(t, all_bytes(on_disk + 2560, 1536, 0));
    // With holes skipped, a write into a hole inside the file goes through
    // the cache instead of allocating directly.
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 3 * 4096), 0);
    blkt::SBI(m.sb())->dio_flags = DIOF_SKIP_HOLES;
    unsigned long before = blkt::SBI(m.sb())->allocated;
    memset(buf, 'F', 4096);
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, 4096, 4096), 4096);
    KT_EXPECT_EQ(t, blkt::SBI(m.sb())->allocated, before + 1);
    KT_EXPECT_EQ(t, pread_at(fd, buf, 4096, 4096), 4096);
    KT_EXPECT(t, all_bytes(buf, 4096, 'F'));
    blkt::SBI(m.sb())->dio_flags = 0;
    put_page(p);
    ignore_result(sys_close(fd));
}

KTEST_SUITE(fault_around_maps_cached_pages) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    blkt::mounted m("pcfa", DISK_MINOR + 8, 512);
    KT_ASSERT(t, m.ok());
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    static char buf[8 * 4096];
    memset(buf, 'M', sizeof(buf));
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, sizeof(buf), 0), 8 * 4096);
    // Page 5 leaves the cache: fault-around must not read it in.
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    page* gone = find_lock_page(inode_of(fd)->i_mapping, 5);
    KT_ASSERT(t, gone != nullptr);
    KT_EXPECT_EQ(t, truncate_inode_page(inode_of(fd)->i_mapping, gone), 0);
    unlock_page(gone);
    put_page(gone);
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    file* f = fget(static_cast<unsigned>(fd));
    unsigned long addr = vm_mmap(f, 0, 8 * 4096, PROT_READ, MAP_SHARED, 0);
    fput(f);
    KT_ASSERT(t, !IS_ERR_VALUE(addr));
    u32 v = 0;
    KT_EXPECT(t, vm_test::get_u32(addr, &v) && v == 0x4d4d4d4d);
    for (unsigned k = 1; k < 8; k++)
        KT_EXPECT_EQ(t, pte_present(vm_test::pte_of(us.mm, addr + k * 4096)), k != 5);
    KT_EXPECT(t, vm_test::get_u32(addr + 5 * 4096, &v) && v == 0x4d4d4d4d);
    KT_EXPECT_EQ(t, vm_munmap(addr, 8 * 4096), 0);
    ignore_result(sys_close(fd));
}

KTEST_SUITE(unmount_writes_dirty_file_data) {
    kernel_ds_scope ds;
    blkt::mounted m("pcumnt", DISK_MINOR + 9, 256);
    KT_ASSERT(t, m.ok());
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, pwrite_at(fd, "left dirty", 10, 0), 10);
    sector_t blk = blkt::II(inode_of(fd))->map[0];
    ignore_result(sys_close(fd));
    KT_ASSERT(t, blk != 0);
    // No fsync: the unmount itself must write the file's pages.
    KT_EXPECT_EQ(t, m.unmount(), 0);
    KT_EXPECT_EQ(t, memcmp(m.disk().data() + blk * 4096, "left dirty", 10), 0);
}

// The last reference to a linked inode of an instance that is going away
// (unmount, a failed mount) is not cached: its dirty data must be written
// before it is evicted.
KTEST_SUITE(last_iput_on_an_inactive_instance_writes_the_inode) {
    kernel_ds_scope ds;
    blkt::mounted m("pciput", DISK_MINOR + 10, 256);
    KT_ASSERT(t, m.ok());
    super_block* sb = m.sb();
    inode* i = new_inode(sb);
    KT_ASSERT(t, i != nullptr);
    i->i_private = kzalloc(sizeof(blkt::inode_info), GFP_KERNEL);
    KT_ASSERT(t, i->i_private != nullptr);
    i->i_ino = get_next_ino();
    i->i_mode = S_IFREG | 0644;
    i->i_mapping->a_ops = &blkt::aops;
    __insert_inode_hash(i, i->i_ino);
    page* p = nullptr;
    void* fsdata = nullptr;
    KT_ASSERT(t, blkt::write_begin(nullptr, i->i_mapping, 0, 11, 0, &p, &fsdata) == 0);
    memcpy(page_address(p), "still dirty", 11);
    KT_EXPECT_EQ(t, blkt::write_end(nullptr, i->i_mapping, 0, 11, 11, p, fsdata), 11);
    sector_t blk = blkt::II(i)->map[0];
    KT_ASSERT(t, blk != 0 && i->i_nlink == 1 && (i->i_state & I_DIRTY_PAGES));
    sb->s_flags &= ~MS_ACTIVE;
    iput(i);
    sb->s_flags |= MS_ACTIVE;
    KT_EXPECT_EQ(t, memcmp(m.disk().data() + blk * 4096, "still dirty", 11), 0);
}

namespace {

// What the test's launder does with the dirty page it is handed (locked,
// its dirty bit cleared).
enum class launder_how { write, fail, redirty };
launder_how launder_mode;
unsigned launder_calls;

int test_launder_page(page* p) {
    launder_calls++;
    switch (launder_mode) {
        case launder_how::write: {
            // Synchronously, as a network file system's does; the page
            // comes back locked.
            wb_control wbc = {};
            wbc.sync_mode = SYNC_WAIT_ALL;
            wbc.to_write = 1;
            int err = blkt::writepage(p, &wbc);
            wait_on_page_writeback(p);
            lock_page(p);
            return err;
        }
        case launder_how::fail:
            ignore_result(set_page_dirty(p));
            return -EIO;
        case launder_how::redirty:
            ignore_result(set_page_dirty(p));
            return 0;
    }
    return 0;
}

}  // namespace

// Strict invalidation unmaps and drops a mapped page, writes a dirty page
// through the owner's launder first, keeps a page the launder could not
// write (its error is the result) and reports a page dirtied again before
// its removal as busy.
KTEST_SUITE(strict_invalidation_launders_unmaps_and_drops) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    blkt::mounted m("pcinv", DISK_MINOR + 7, 256);
    KT_ASSERT(t, m.ok());
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    static char buf[4096];
    for (unsigned k = 0; k < 4; k++) {
        memset(buf, 'A' + k, sizeof(buf));
        KT_ASSERT(t, pwrite_at(fd, buf, sizeof(buf), k * 4096) == 4096);
    }
    KT_ASSERT(t, sys_fsync(fd) == 0);
    inode* i = inode_of(fd);
    address_space* mapping = i->i_mapping;
    static address_space_ops ops;
    ops = blkt::aops;
    ops.launder_page = test_launder_page;
    mapping->a_ops = &ops;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    file* f = fget(static_cast<unsigned>(fd));
    unsigned long addr = vm_mmap(f, 0, 4 * 4096, PROT_READ, MAP_SHARED, 0);
    fput(f);
    KT_ASSERT(t, !IS_ERR_VALUE(addr));

    struct {
        const char* what;
        unsigned long index;
        bool mapped;           // faulted in through the mapping
        bool dirty;            // rewritten with 'W' first
        launder_how launder;
        int ret;
        bool stays;
    } const cases[] = {
        {"mapped", 0, true, false, launder_how::write, 0, false},
        {"dirty, written by the launder", 1, false, true, launder_how::write, 0, false},
        {"dirty, the launder fails", 2, false, true, launder_how::fail, -EIO, true},
        {"dirty, dirtied again", 3, false, true, launder_how::redirty, -EBUSY, true},
    };
    for (const auto& c : cases) {
        const unsigned long at = addr + c.index * 4096;
        u32 v = 0;
        if (c.mapped) {
            KT_EXPECT(t, vm_test::get_u32(at, &v));
            KT_EXPECT(t, pte_present(vm_test::pte_of(us.mm, at)));
        }
        if (c.dirty) {
            memset(buf, 'W', sizeof(buf));
            KT_EXPECT_EQ(t, pwrite_at(fd, buf, sizeof(buf), c.index * 4096), 4096);
        }
        launder_mode = c.launder;
        launder_calls = 0;
        if (!KT_EXPECT_EQ(t, invalidate_inode_pages2_range(mapping, c.index, c.index), c.ret))
            printk(KERN_ERR "%s\n", c.what);
        KT_EXPECT_EQ(t, launder_calls, c.dirty ? 1u : 0u);
        page* p = find_get_page(mapping, c.index);
        KT_EXPECT_EQ(t, p != nullptr, c.stays);
        if (p) put_page(p);
        if (c.mapped) {
            KT_EXPECT(t, !pte_present(vm_test::pte_of(us.mm, at)));
            // The next fault reads the file again.
            KT_EXPECT(t, vm_test::get_u32(at, &v) && v == 0x41414141);
        }
        if (c.dirty && !c.stays) {
            sector_t blk = blkt::II(i)->map[c.index];
            KT_EXPECT(t, all_bytes(m.disk().data() + blk * 4096, 4096, 'W'));
        }
    }
    // Once the launder can write, the whole file goes.
    launder_mode = launder_how::write;
    KT_EXPECT_EQ(t, invalidate_inode_pages2(mapping), 0);
    KT_EXPECT_EQ(t, mapping->nrpages, 0ul);
    KT_EXPECT_EQ(t, vm_munmap(addr, 4 * 4096), 0);
    mapping->a_ops = &blkt::aops;
    ignore_result(sys_close(fd));
}

namespace {

backing_dev_info* seen_writing_to;

int recording_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                          void** fsdata) {
    seen_writing_to = current->backing_dev_info;
    return blkt::write_begin(f, mapping, pos, len, flags, pagep, fsdata);
}

}  // namespace

// While a write copies into the cache, the task names the device it is
// writing to (reclaim lets it write that device's pages however congested
// the device is), and names none once the write is over.
KTEST_SUITE(writer_names_its_device_while_writing) {
    kernel_ds_scope ds;
    blkt::mounted m("pcbdi", DISK_MINOR + 11, 256);
    KT_ASSERT(t, m.ok());
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    inode* i = inode_of(fd);
    static address_space_ops ops;
    ops = blkt::aops;
    ops.write_begin = recording_write_begin;
    i->i_mapping->a_ops = &ops;
    seen_writing_to = nullptr;
    KT_EXPECT_EQ(t, pwrite_at(fd, "x", 1, 0), 1);
    KT_EXPECT(t, seen_writing_to && seen_writing_to == inode_to_bdi(i));
    KT_EXPECT(t, !current->backing_dev_info);
    i->i_mapping->a_ops = &blkt::aops;
    ignore_result(sys_close(fd));
}

// Buffer heads on a RAM disk: reads and writes at every block size checked
// against the disk's memory, the write direction of ll_rw_block, the bound
// on __getblk over busy buffers of another size, and the buffer-less write
// that must not call a page up to date whose read failed.
#include <ulvek/bio.h>
#include <ulvek/cpu.h>
#include <ulvek/kthread.h>
#include <ulvek/buffer_head.h>
#include <ulvek/pagemap.h>
#include <uapi/ulvek/sysinfo.h>

#include "ram_disk_fixture.h"
#include "fs/internal.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr int DISK_MINOR = 2;

void fill_pattern(char* data, size_t n) {
    for (size_t k = 0; k < n; k++) data[k] = static_cast<char>(k * 7 + 3 + (k >> 9));
}

}  // namespace

KTEST_SUITE(buffer_reads_and_writes_every_block_size) {
    ram_disk_node d("pcbh", DISK_MINOR, 64);
    KT_ASSERT(t, d.ok());
    fill_pattern(d.data(), 64 * 512);
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    static const unsigned sizes[] = {512, 1024, 2048, 4096};
    for (unsigned s : sizes) {
        KT_EXPECT_EQ(t, set_blocksize(b, s), 0);
        unsigned blocks = 64 * 512 / s;
        for (unsigned k = 0; k < blocks; k += 3) {
            buffer_head* bh = __bread(b, k, s);
            if (!KT_EXPECT(t, bh != nullptr)) continue;
            KT_EXPECT_EQ(t, bh->b_size, s);
            KT_EXPECT_EQ(t, memcmp(bh->b_addr, d.data() + k * s, s), 0);
            // A changed buffer written back lands in place, nothing else moves.
            bh->b_addr[0] ^= 0xff;
            bh->b_addr[s - 1] ^= 0x55;
            mark_buffer_dirty(bh);
            KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
            KT_EXPECT_EQ(t, memcmp(bh->b_addr, d.data() + k * s, s), 0);
            brelse(bh);
        }
    }
    // Past the end of the disk there is no buffer.
    KT_EXPECT(t, __bread(b, 64 * 512 / 4096, 4096) == nullptr);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

KTEST_SUITE(ll_rw_block_direction_is_the_write_bit) {
    ram_disk_node d("pcll", DISK_MINOR + 1, 64);
    KT_ASSERT(t, d.ok());
    fill_pattern(d.data(), 64 * 512);
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR + 1), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_ASSERT(t, set_blocksize(b, 1024) == 0);
    // A clean buffer that was never read: a synchronous write has nothing
    // to write, and must not put the buffer's stale memory on the disk.
    buffer_head* bh = __getblk(b, 5, 1024);
    KT_ASSERT(t, bh && !buffer_uptodate(bh));
    memset(bh->b_addr, 0xee, 1024);
    unsigned long w = d.writes(), r = d.reads();
    ll_rw_block(WRITE_SYNC, 1, &bh);
    wait_on_buffer(bh);
    KT_EXPECT_EQ(t, d.writes(), w);
    KT_EXPECT_EQ(t, d.reads(), r);
    KT_EXPECT(t, static_cast<unsigned char>(d.data()[5 * 1024]) != 0xee);
    // A read fills it from the disk; a dirty buffer is written by either
    // write value.
    ll_rw_block(0, 1, &bh);
    wait_on_buffer(bh);
    KT_EXPECT(t, buffer_uptodate(bh));
    KT_EXPECT_EQ(t, memcmp(bh->b_addr, d.data() + 5 * 1024, 1024), 0);
    // The read-if-needed pair: a stale buffer comes back locked for reading.
    buffer_head* other = __getblk(b, 6, 1024);
    KT_ASSERT(t, other && !buffer_uptodate(other));
    KT_EXPECT_EQ(t, bh_uptodate_or_lock(other), 0);
    KT_EXPECT(t, buffer_locked(other));
    KT_EXPECT_EQ(t, bh_submit_read(other), 0);
    KT_EXPECT_EQ(t, memcmp(other->b_addr, d.data() + 6 * 1024, 1024), 0);
    KT_EXPECT_EQ(t, bh_uptodate_or_lock(other), 1);
    KT_EXPECT(t, !buffer_locked(other));
    brelse(other);
    static const int writes[] = {OP_WRITE, WRITE_SYNC};
    for (int rw : writes) {
        bh->b_addr[0]++;
        mark_buffer_dirty(bh);
        ll_rw_block(rw, 1, &bh);
        wait_on_buffer(bh);
        KT_EXPECT(t, !buffer_dirty(bh));
        KT_EXPECT_EQ(t, memcmp(bh->b_addr, d.data() + 5 * 1024, 1024), 0);
    }
    brelse(bh);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

KTEST_SUITE(getblk_gives_up_on_busy_buffers_of_another_size) {
    ram_disk_node d("pcgb", DISK_MINOR + 2, 64);
    KT_ASSERT(t, d.ok());
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR + 2), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_ASSERT(t, set_blocksize(b, 1024) == 0);
    // Page 1 holds 1 KiB buffers, one of them in use.
    buffer_head* busy = __getblk(b, 4, 1024);
    KT_ASSERT(t, busy != nullptr);
    // A 2 KiB block of that page cannot be made while the buffer is busy.
    KT_EXPECT(t, __getblk(b, 3, 2048) == nullptr);
    brelse(busy);
    // With the device switched to the new size the block is found.
    KT_EXPECT_EQ(t, set_blocksize(b, 2048), 0);
    buffer_head* bh = __getblk(b, 3, 2048);
    KT_EXPECT(t, bh && bh->b_size == 2048);
    brelse(bh);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// A CPU taken down gives back the buffers of its lookup cache, so they can
// be freed.
KTEST_SUITE(dead_cpu_releases_its_cached_buffers) {
    ram_disk_node d("pcdead", DISK_MINOR + 5, 64);
    KT_ASSERT(t, d.ok());
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR + 5), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_ASSERT(t, set_blocksize(b, 4096) == 0);
    buffer_head* bh = nullptr;
    {
        cpu_pin on;
        KT_ASSERT(t, on.pin(1));
        bh = __getblk(b, 3, 4096);  // also held by CPU 1's cache
    }
    KT_ASSERT(t, bh != nullptr);
    int held = atomic_read(&bh->b_refs);
    KT_ASSERT(t, cpu_down(1) == 0);
    KT_EXPECT_EQ(t, atomic_read(&bh->b_refs), held - 1);
    KT_EXPECT_EQ(t, cpu_up(1), 0);
    brelse(bh);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

KTEST_SUITE(nobh_write_after_failed_read_reads_again) {
    ram_disk_node d("pcnobh", DISK_MINOR + 3, 64);
    KT_ASSERT(t, d.ok());
    memset(d.data(), 0x77, 64 * 512);
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR + 3), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_ASSERT(t, set_blocksize(b, 1024) == 0);
    address_space* mapping = b->bd_inode->i_mapping;
    page* p;
    void* fsdata;
    // Bytes 10-109 of block 0: blocks 0-3 must be read; block 2's read fails.
    ram_disk_fail(d.rd(), 0, 4, 2, 1);
    KT_EXPECT_EQ(t, nobh_write_begin(mapping, 10, 100, 0, &p, &fsdata, blkdev_get_block), -EIO);
    p = find_lock_page(mapping, 0);
    KT_ASSERT(t, p != nullptr);
    KT_EXPECT(t, !PageFlag(p, PG_uptodate));
    KT_EXPECT(t, !PageFlag(p, PG_mappedtodisk));
    // Reclaim may drop the clean buffers; the next write must read again.
    KT_EXPECT(t, try_to_free_buffers(p));
    unlock_page(p);
    put_page(p);
    KT_ASSERT(t, nobh_write_begin(mapping, 10, 100, 0, &p, &fsdata, blkdev_get_block) == 0);
    memset(static_cast<char*>(page_address(p)) + 10, 0x11, 100);
    KT_EXPECT_EQ(t, nobh_write_end(nullptr, mapping, 10, 100, 100, p, fsdata), 100);
    p = find_get_page(mapping, 0);
    KT_ASSERT(t, p != nullptr);
    KT_EXPECT(t, PageFlag(p, PG_uptodate));
    const auto* c = static_cast<const unsigned char*>(page_address(p));
    bool ok = true;
    for (unsigned k = 0; k < 4096; k++) ok &= c[k] == (k >= 10 && k < 110 ? 0x11 : 0x77);
    KT_EXPECT(t, ok);
    put_page(p);
    KT_EXPECT_EQ(t, sync_blockdev(b), 0);
    KT_EXPECT_EQ(t, static_cast<unsigned char>(d.data()[4000]), 0x77);
    KT_EXPECT_EQ(t, static_cast<unsigned char>(d.data()[50]), 0x11);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

namespace {

int create_flags[MAX_BUFS_PER_PAGE];

// Maps nothing (every block a hole) and notes what each call asked for.
int note_create(inode*, sector_t block, buffer_head*, int create) {
    create_flags[block % MAX_BUFS_PER_PAGE] = create;
    return 0;
}

}  // namespace

// A buffer-less write allocates every block of the page up to its end, the
// ones before the written range too, so that a full disk shows at write()
// and not later in writeback; blocks after it are only looked up.
KTEST_SUITE(nobh_write_allocates_up_to_the_end_of_the_write) {
    ram_disk_node d("pcnobh2", DISK_MINOR + 4, 64);
    KT_ASSERT(t, d.ok());
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR + 4), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_ASSERT(t, set_blocksize(b, 1024) == 0);
    address_space* mapping = b->bd_inode->i_mapping;
    for (int& c : create_flags) c = -1;
    page* p;
    void* fsdata;
    // Bytes 10-109 of the page's third block (page 3: blocks 12-15).
    KT_ASSERT(t, nobh_write_begin(mapping, 3 * 4096 + 2048 + 10, 100, 0, &p, &fsdata, note_create) == 0);
    KT_EXPECT_EQ(t, create_flags[12 % MAX_BUFS_PER_PAGE], 1);
    KT_EXPECT_EQ(t, create_flags[13 % MAX_BUFS_PER_PAGE], 1);
    KT_EXPECT_EQ(t, create_flags[14 % MAX_BUFS_PER_PAGE], 1);
    KT_EXPECT_EQ(t, create_flags[15 % MAX_BUFS_PER_PAGE], 0);
    // All holes: everything outside the write reads as zeros.
    const auto* c = static_cast<const unsigned char*>(page_address(p));
    KT_EXPECT(t, c[0] == 0 && c[2057] == 0 && c[2158] == 0 && c[4095] == 0);
    KT_EXPECT(t, !PageFlag(p, PG_mappedtodisk));
    KT_EXPECT_EQ(t, nobh_write_end(nullptr, mapping, 3 * 4096 + 2048 + 10, 100, 100, p, fsdata), 100);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// Failed synchronous writes report each block, at most ten lines within
// five seconds and then how many were left out; the buffer keeps the write
// error.
KTEST_SUITE(buffer_io_errors_are_rate_limited) {
    ram_disk_node d("pcbioerr", DISK_MINOR + 4, 64);
    KT_ASSERT(t, d.ok());
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR + 4), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_ASSERT(t, set_blocksize(b, 512) == 0);
    ram_disk_fail(d.rd(), OP_WRITE, 0, 64, 15);
    int failed = 0;
    auto fail_write = [&](sector_t block) {
        buffer_head* bh = __bread_gfp(b, block, 512, 0);
        if (!KT_EXPECT(t, bh != nullptr)) return;
        mark_buffer_dirty(bh);
        failed += sync_dirty_buffer(bh) == -EIO && buffer_flag(bh, BUF_WRITE_ERROR);
        __brelse(bh);
    };
    // Two failures leave the limit inside a window of its own, whatever
    // came before; once that has passed, the next failure opens a new one.
    fail_write(0);
    fail_write(1);
    schedule_timeout_uninterruptible(5 * HZ + 2);
    printk("bio-error-mark\n");
    for (sector_t block = 2; block < 14; block++) fail_write(block);
    KT_EXPECT_EQ(t, log_count("Buffer I/O error on dev pcbioerr, logical block ", "bio-error-mark"), 10);
    schedule_timeout_uninterruptible(5 * HZ + 2);
    fail_write(14);
    KT_EXPECT_EQ(t, failed, 15);
    KT_EXPECT_EQ(t, log_count("buffer_io_error: 2 callbacks suppressed\n", "bio-error-mark"), 1);
    KT_EXPECT_EQ(t, log_count("Buffer I/O error on dev pcbioerr, logical block 14, lost sync page write\n",
                              "bio-error-mark"), 1);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

namespace {

struct bread_call {
    bdev* b;
    buffer_head* got;
    int done;
};

int bread_it(void* arg) {
    auto* c = static_cast<bread_call*>(arg);
    c->got = __bread_gfp(c->b, 20, 1024, 0);
    write_once(c->done, 1);
    return 0;
}

}  // namespace

// What failures and races leave behind: a page read whose one buffer failed
// is unlocked, flagged and not up to date; a reader meeting a read in
// flight waits for it and sends none of its own; a rewrite forgets an
// earlier write error; a quiet buffer fails without a report.
KTEST_SUITE(buffer_failures_and_waits) {
    ram_disk_node d("pcbufst", DISK_MINOR + 6, 128);
    KT_ASSERT(t, d.ok());
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR + 6), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_ASSERT(t, set_blocksize(b, 1024) == 0);
    address_space* mapping = b->bd_inode->i_mapping;

    // Page 0 holds blocks 0-3; block 2 (sectors 4-5) fails.
    ram_disk_fail(d.rd(), 0, 4, 2, 1);
    page* p = pagecache_get_page(mapping, 0, PCGET_CREATE | PCGET_LOCK, GFP_KERNEL);
    KT_ASSERT(t, p);
    KT_EXPECT_EQ(t, mapping->a_ops->readpage(nullptr, p), 0);
    wait_on_page_locked(p);
    KT_EXPECT(t, !PageFlag(p, PG_uptodate));
    KT_EXPECT(t, PageFlag(p, PG_error));
    unsigned uptodate = 0, k = 0;
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    do {
        uptodate |= buffer_uptodate(bh) << k++;
        KT_EXPECT(t, !buffer_locked(bh));
        bh = bh->b_page_next;
    } while (bh != head);
    KT_EXPECT_EQ(t, uptodate, 0xbu);
    put_page(p);

    // A read in flight (ours, by the lock): the second reader waits for it.
    bh = __getblk_gfp(b, 20, 1024, 0);
    KT_ASSERT(t, bh);
    lock_buffer(bh);
    bread_call c = {b, nullptr, 0};
    task_struct* reader = kthread_run(bread_it, &c, "kt-bread");
    KT_ASSERT(t, !IS_ERR(reader));
    schedule_timeout_uninterruptible(5);
    KT_EXPECT(t, !read_once(c.done));
    unsigned long reads = d.reads();
    get_bh(bh);
    bh->b_done = end_buffer_read_sync;
    KT_EXPECT_EQ(t, submit_bh(0, bh), 0);
    unsigned long until = jiffies + 5 * HZ;
    while (!read_once(c.done) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, read_once(c.done));
    KT_EXPECT(t, c.got == bh);
    KT_EXPECT_EQ(t, d.reads(), reads + 1);
    if (c.got) __brelse(c.got);
    __brelse(bh);

    // A failed write is remembered until the buffer is written again.
    bh = __bread_gfp(b, 30, 1024, 0);
    KT_ASSERT(t, bh);
    ram_disk_fail(d.rd(), OP_WRITE, 60, 2, 1);
    mark_buffer_dirty(bh);
    KT_EXPECT_EQ(t, sync_dirty_buffer(bh), -EIO);
    KT_EXPECT(t, buffer_flag(bh, BUF_WRITE_ERROR));
    set_buffer_flag(bh, BUF_UPTODATE);  // what memory holds is still good
    mark_buffer_dirty(bh);
    KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
    KT_EXPECT(t, !buffer_flag(bh, BUF_WRITE_ERROR));
    __brelse(bh);

    // Past any window of earlier failures, so that the loud one is reported.
    schedule_timeout_uninterruptible(5 * HZ + 2);
    printk("quiet-buffer-mark\n");
    ram_disk_fail(d.rd(), OP_WRITE, 80, 4, 2);
    for (sector_t block = 40; block < 42; block++) {
        bh = __bread_gfp(b, block, 1024, 0);
        if (!KT_EXPECT(t, bh != nullptr)) break;
        if (block == 40) set_buffer_flag(bh, BUF_QUIET);
        mark_buffer_dirty(bh);
        KT_EXPECT_EQ(t, sync_dirty_buffer(bh), -EIO);
        clear_buffer_flag(bh, BUF_QUIET);
        __brelse(bh);
    }
    KT_EXPECT_EQ(t, log_count("pcbufst, logical block 40,", "quiet-buffer-mark"), 0);
    KT_EXPECT_EQ(t, log_count("pcbufst, logical block 41,", "quiet-buffer-mark"), 1);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// A disk that ends inside its last block (five sectors, 4096-byte blocks):
// reading through the page cache clips the request at the disk's end,
// rather than sending the device a request past it.
KTEST_SUITE(page_reads_stop_at_the_end_of_the_disk) {
    ram_disk_node d("pceod", DISK_MINOR, 5);
    KT_ASSERT(t, d.ok());
    fill_pattern(d.data(), 5 * 512);
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR), FMODE_READ, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    long fd = d.open(O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, set_blocksize(b, 4096) == 0);
    KT_ASSERT(t, b->bd_inode->i_blkbits == 12);
    static char buf[4096];
    memset(buf, 0x5a, sizeof(buf));
    printk("eod-read-mark\n");
    KT_EXPECT_EQ(t, pread_at(fd, buf, sizeof(buf), 0), 5 * 512);
    KT_EXPECT_EQ(t, memcmp(buf, d.data(), 5 * 512), 0);
    KT_EXPECT_EQ(t, log_count("attempt to access beyond end of device", "eod-read-mark"), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    blkdev_put(b, FMODE_READ);
}

// Clipping at the disk's end cuts the last segment only: a bio that ends
// inside it is shortened (a read zeroes the cut part); one that runs past
// it is left for the device to refuse, rather than cut into nothing.
KTEST_SUITE(bio_clipped_only_within_its_last_segment) {
    ram_disk_node d("pcclip", DISK_MINOR, 5);
    KT_ASSERT(t, d.ok());
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR), FMODE_READ, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    page* pages[3];
    for (auto& p : pages) {
        p = alloc_page(GFP_KERNEL);
        KT_ASSERT(t, p);
        memset(page_address(p), 0x5a, PAGE_SIZE);
    }
    static constexpr struct {
        unsigned lens[3];
        unsigned remaining_after;  // bytes
        unsigned last_len_after;
    } cases[] = {
        {{2048, 1024, 0}, 2560, 512},          // ends 512 bytes past the disk: cut
        {{4096, 4096, 4096}, 12288, 4096},     // ends pages past it: left whole
    };
    for (const auto& c : cases) {
        bio* bi = bio_alloc(GFP_KERNEL, 3);
        KT_ASSERT(t, bi);
        bi->target_bdev = b;
        bi->cursor.sector = 0;
        unsigned n = 0, total = 0;
        for (; n < 3 && c.lens[n]; n++) {
            bi->segments[n] = {pages[n], c.lens[n], 0};
            total += c.lens[n];
        }
        bi->seg_count = static_cast<u16>(n);
        bi->cursor.remaining = total;
        guard_bio_eod(0, bi);
        KT_EXPECT_EQ(t, bi->cursor.remaining, c.remaining_after);
        KT_EXPECT_EQ(t, bi->segments[n - 1].len, c.last_len_after);
        bio_put(bi);
    }
    // The cut part of the read was zeroed.
    KT_EXPECT_EQ(t, static_cast<unsigned char*>(page_address(pages[1]))[512], 0);
    KT_EXPECT_EQ(t, static_cast<unsigned char*>(page_address(pages[1]))[511], 0x5a);
    for (auto* p : pages) __free_page(p);
    blkdev_put(b, FMODE_READ);
}

// Pages a block device caches count as the system's buffer memory.
KTEST_SUITE(block_device_pages_are_buffer_ram) {
    ram_disk_node d("pcbr", 30, 64);
    KT_ASSERT(t, d.ok());
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, 30), FMODE_READ, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_EXPECT_EQ(t, set_blocksize(b, 4096), 0);
    sysinfo before;
    si_meminfo(&before);
    for (unsigned k = 0; k < 4; k++) brelse(__bread(b, k, 4096));
    sysinfo after;
    si_meminfo(&after);
    KT_EXPECT(t, after.bufferram >= before.bufferram + 4);
    blkdev_put(b, FMODE_READ);
}

// Reclaim of page-cache pages that carry buffer heads: clean ones are freed
// with their buffers, dirty ones met by direct reclaim are left for the
// flushers, marked to go as soon as their write ends.
#include <ulvek/buffer_head.h>
#include <ulvek/ktest.h>
#include <ulvek/pagemap.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "../../block/tests/ram_disk_fixture.h"

namespace {

constexpr unsigned kPages = 16;
constexpr unsigned kBlock = 1024;
constexpr unsigned kPerPage = PAGE_SIZE / kBlock;

// Reads every block of the first kPages pages of the disk's cache through
// buffer heads, so that each page holds its buffers.
void read_through_buffers(bdev* b) {
    for (unsigned k = 0; k < kPages * kPerPage; k++) {
        buffer_head* bh = __bread(b, k, kBlock);
        if (bh) brelse(bh);
    }
}

unsigned long pages_with_buffers(address_space* mapping) {
    unsigned long n = 0;
    for (unsigned long i = 0; i < kPages; i++) {
        page* p = find_get_page(mapping, i);
        if (!p) continue;
        if (page_has_private(p)) n++;
        put_page(p);
    }
    return n;
}

}  // namespace

KTEST_SUITE(reclaim_frees_clean_pages_with_buffers) {
    ram_disk_node disk("rcbh", 71, kPages * (PAGE_SIZE >> 9));
    KT_ASSERT(t, disk.ok());
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, 71), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_ASSERT(t, set_blocksize(b, kBlock) == 0);
    address_space* mapping = b->bd_inode->i_mapping;
    read_through_buffers(b);
    KT_EXPECT_EQ(t, pages_with_buffers(mapping), static_cast<unsigned long>(kPages));
    // The per-CPU lookup cache holds references on the latest buffers.
    invalidate_bh_lrus();
    lru_add_drain_all();
    for (int k = 0; k < 8 && mapping->nrpages; k++) shrink_all_memory(1UL << 20);
    KT_EXPECT_EQ(t, mapping->nrpages, 0UL);

    // Dirty buffers: direct reclaim leaves the pages to the flushers and
    // marks them to be freed once written.
    read_through_buffers(b);
    for (unsigned k = 0; k < kPages * kPerPage; k += kPerPage) {
        buffer_head* bh = __getblk(b, k, kBlock);
        if (!KT_EXPECT(t, bh != nullptr)) continue;
        mark_buffer_dirty(bh);
        brelse(bh);
    }
    invalidate_bh_lrus();
    lru_add_drain_all();
    zone* z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    long immediate = zone_page_state_snapshot(z, NR_VMSCAN_IMMEDIATE);
    long written = zone_page_state_snapshot(z, NR_VMSCAN_WRITE);
    shrink_all_memory(1UL << 20);
    KT_EXPECT_EQ(t, pages_with_buffers(mapping), static_cast<unsigned long>(kPages));
    KT_EXPECT_EQ(t, zone_page_state_snapshot(z, NR_VMSCAN_WRITE), written);
    unsigned long marked = 0, dirty = 0;
    for (unsigned long i = 0; i < kPages; i++) {
        page* p = find_get_page(mapping, i);
        if (!p) continue;
        if (PageFlag(p, PG_dirty)) dirty++;
        if (PageFlag(p, PG_dirty) && PageFlag(p, PG_reclaim)) marked++;
        put_page(p);
    }
    KT_EXPECT_EQ(t, dirty, static_cast<unsigned long>(kPages));
    KT_EXPECT(t, marked > 0);
    KT_EXPECT(t, zone_page_state_snapshot(z, NR_VMSCAN_IMMEDIATE) - immediate >= static_cast<long>(marked));
    // Once written they are clean, and go with their buffers.
    KT_EXPECT_EQ(t, sync_blockdev(b), 0);
    invalidate_bh_lrus();
    for (int k = 0; k < 8 && mapping->nrpages; k++) shrink_all_memory(1UL << 20);
    KT_EXPECT_EQ(t, mapping->nrpages, 0UL);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

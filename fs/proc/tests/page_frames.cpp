// The page-frame files: the read rules, and the words of frames whose state
// the test knows (a slab page, the zero page, a free block, a hole).
#include <ulvek/bootmem.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/slab.h>

#include "../internal.h"
#include "proc_fixture.h"

namespace {

u64 word_of(long fd, unsigned long pfn) {
    u64 w = 0;
    return read_at(fd, u64{pfn} * 8, &w, 8) == 8 ? w : ~u64{0};
}

constexpr u64 bit(unsigned n) { return u64{1} << n; }
enum : unsigned { SLAB = 7, BUDDY = 10, MMAP = 11, NOPAGE = 20, ZERO = 24 };

// The head of a free block, taken from the largest order that has one.
unsigned long free_block_pfn() {
    zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
    spin_lock_irq(&z->lock);
    unsigned long pfn = 0;
    for (int order = MAX_ORDER - 1; order >= 0 && !pfn; order--)
        for (auto& l : z->free_area[order].block_list)
            if (!list_empty(&l)) {
                pfn = page_to_pfn(container_of(l.next, page, lru));
                break;
            }
    spin_unlock_irq(&z->lock);
    return pfn;
}

}  // namespace

KTEST_SUITE(proc_page_frames) {
    kernel_ds_scope ds;
    proc_mount_scope mnt("/procf");
    KT_ASSERT(t, mnt.ok);
    long flags = sys_open("/procf/kpageflags", O_RDONLY, 0);
    long count = sys_open("/procf/kpagecount", O_RDONLY, 0);
    KT_ASSERT(t, flags >= 0 && count >= 0);

    u64 buf[2];
    const u64 end = u64{max_pfn} * 8;
    const struct {
        u64 pos;
        size_t len;
        long result;
    } reads[] = {
        {4, 8, -EINVAL},        // not at a word
        {0, 12, -EINVAL},       // not whole words
        {0, 0, 0},
        {end, 8, 0},            // past the last frame
        {end - 8, 16, 8},       // cut at the last frame
    };
    const long files[] = {flags, count};
    for (const auto& r : reads) {
        for (long fd : files)
            if (!KT_EXPECT_EQ(t, read_at(fd, r.pos, buf, r.len), r.result))
                printk("  read of %u at %llu\n", static_cast<unsigned>(r.len), r.pos);
    }

    // A slab page: the slab bit, not mapped, count 0.
    void* obj = kmalloc(64, gfp_kernel);
    KT_ASSERT(t, obj);
    unsigned long slab_pfn = page_to_pfn(virt_to_head_page(obj));
    u64 w = word_of(flags, slab_pfn);
    KT_EXPECT(t, (w & bit(SLAB)) && !(w & bit(MMAP)) && !(w & bit(NOPAGE)));
    KT_EXPECT_EQ(t, word_of(count, slab_pfn), u64{0});
    kfree(obj);

    KT_EXPECT(t, word_of(flags, page_to_pfn(zero_page)) & bit(ZERO));
    unsigned long free_pfn = free_block_pfn();
    KT_ASSERT(t, free_pfn);
    w = word_of(flags, free_pfn);
    KT_EXPECT(t, (w & bit(BUDDY)) && !(w & bit(MMAP)));
    // Its map-count field holds the free-block marker, not a count: no mappings.
    KT_EXPECT_EQ(t, word_of(count, free_pfn), u64{0});
    KT_EXPECT_EQ(t, stable_page_flags(nullptr), bit(NOPAGE));
    // The box's second 256 MiB of RAM starts at 512 MiB: the frames between
    // have no descriptors.
    for (unsigned long pfn = 0; pfn < max_pfn; pfn += PAGES_PER_SECTION)
        if (!pfn_valid(pfn)) {
            KT_EXPECT_EQ(t, word_of(flags, pfn), bit(NOPAGE));
            KT_EXPECT_EQ(t, word_of(count, pfn), u64{0});
            break;
        }
    ignore_result(sys_close(static_cast<unsigned>(flags)));
    ignore_result(sys_close(static_cast<unsigned>(count)));
}

// The boot-time allocator on a private node over 64 frames of its own:
// packing, goals and alignment, exclusive reservations, and the hand-over
// in aligned runs of 32 frames, which passes over frames without a memory
// map.
#include <ulvek/bootmem.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/pfn.h>
#include <ulvek/string.h>

#include "mm/bootmem_node.h"

namespace {

constexpr unsigned kFrames = 64;
constinit u8 bitmap[kFrames / 8 + 4];
constinit unsigned long released[kFrames];
constinit unsigned n_released;

void record(unsigned long pfn, unsigned order) { released[n_released++] = pfn << 8 | order; }

}  // namespace

KTEST_SUITE(bootmem_node_allocation) {
    // 64 frames from the page allocator, aligned to 32 frames.
    page* block = alloc_pages(gfp_kernel, 6);
    KT_ASSERT(t, block);
    unsigned long first = page_to_pfn(block);
    bootmem_node b{};
    KT_EXPECT_EQ(t, bootmem_node_init(&b, bitmap, first, first + kFrames), 8ul);
    bootmem_node_free(&b, first, first + kFrames);
    KT_EXPECT_EQ(t, b.free_pages, static_cast<unsigned long>(kFrames));

    // Two small allocations share a frame.
    char* a = static_cast<char*>(bootmem_node_alloc(&b, 100, 4, 0, 0));
    char* c = static_cast<char*>(bootmem_node_alloc(&b, 100, 4, 0, 0));
    KT_ASSERT(t, a && c);
    KT_EXPECT(t, c == a + 100);
    KT_EXPECT_EQ(t, b.free_pages, static_cast<unsigned long>(kFrames - 1));
    // A goal inside the node is honoured, with the alignment.
    char* g = static_cast<char*>(bootmem_node_alloc(&b, PAGE_SIZE, 4 * PAGE_SIZE, PFN_PHYS(first + 9), 0));
    KT_ASSERT(t, g);
    KT_EXPECT_EQ(t, virt_to_phys(g) >> PAGE_SHIFT, ALIGN_UP(first + 9, 4UL));
    // An exclusive reservation that meets a reserved frame changes nothing.
    unsigned long free_before = b.free_pages;
    KT_EXPECT_EQ(t, bootmem_node_reserve(&b, first + 30, first + 40, BOOTMEM_EXCLUSIVE), 0);
    KT_EXPECT_EQ(t, bootmem_node_reserve(&b, first + 38, first + 44, BOOTMEM_EXCLUSIVE), -EBUSY);
    KT_EXPECT_EQ(t, b.free_pages, free_before - 10);
    KT_EXPECT_EQ(t, bootmem_node_reserve(&b, first + 41, first + 42, BOOTMEM_EXCLUSIVE), 0);
    // Nothing fits: a run longer than the node.
    KT_EXPECT(t, bootmem_node_alloc(&b, (kFrames + 1) * PAGE_SIZE, PAGE_SIZE, 0, 0) == nullptr);

    // Hand-over: frames 0 (packed) and 12 (goal) and 30-39, 41 are held.
    // The second run of 32 is not whole, so it goes frame by frame.
    n_released = 0;
    unsigned long count = bootmem_node_release(&b, record);
    KT_EXPECT_EQ(t, count, static_cast<unsigned long>(kFrames - 1 - 1 - 10 - 1));
    unsigned order5 = 0;
    for (unsigned i = 0; i < n_released; ++i) order5 += (released[i] & 0xff) == 5;
    KT_EXPECT_EQ(t, order5, 0u);  // frame 0 and 12 break the first run too
    // A node that is entirely free hands over two runs of 32.
    bootmem_node_free(&b, first, first + kFrames);
    n_released = 0;
    KT_EXPECT_EQ(t, bootmem_node_release(&b, record), static_cast<unsigned long>(kFrames));
    KT_EXPECT_EQ(t, n_released, 2u);
    KT_EXPECT_EQ(t, released[0], first << 8 | 5);
    __free_pages(block, 6);
}

// A node reaching past the end of the first section into the second, which
// has no memory map on this board (its RAM stops at 256 MB, or starts again
// at 512 MB): only the frames with descriptors are handed over. Only the
// private bitmap is written; the frames are never touched.
KTEST_SUITE(bootmem_node_release_without_map) {
    constexpr unsigned long edge = PAGES_PER_SECTION;
    KT_ASSERT(t, pfn_valid(edge - 1) && !pfn_valid(edge));
    bootmem_node b{};
    bootmem_node_init(&b, bitmap, edge - kFrames / 2, edge + kFrames / 2);
    bootmem_node_free(&b, edge - kFrames / 2, edge + kFrames / 2);
    n_released = 0;
    KT_EXPECT_EQ(t, bootmem_node_release(&b, record), static_cast<unsigned long>(kFrames / 2));
    KT_EXPECT_EQ(t, n_released, 1u);
    KT_EXPECT_EQ(t, released[0], (edge - kFrames / 2) << 8 | 5);
}

// RAM that ends inside a section (a 16 MB box's does, far inside its one
// section): the frames past it are not valid, as they have no descriptors
// that stand for memory; the last frame of RAM is. The descriptors a buddy
// lookup can reach past the RAM (up to the end of its largest block) are
// there and never free. Only a run whose RAM ends inside a section checks
// this.
KTEST_SUITE(sparse_map_ends_with_ram) {
    constexpr unsigned long kSectionMask = PAGES_PER_SECTION - 1;
    if (!(max_pfn & kSectionMask)) return;
    KT_EXPECT(t, pfn_valid(max_pfn - 1));
    KT_EXPECT(t, !pfn_valid(max_pfn));
    KT_EXPECT(t, !pfn_valid(max_pfn | kSectionMask));
    const unsigned long block_end = ALIGN_UP(max_pfn, 1UL << (MAX_ORDER - 1));
    KT_ASSERT(t, block_end > max_pfn);  // the run's RAM ends inside a largest block too
    unsigned free_past_ram = 0;
    for (unsigned long pfn = max_pfn; pfn < block_end; pfn++) free_past_ram += PageBuddy(pfn_to_page(pfn));
    KT_EXPECT_EQ(t, free_past_ram, 0u);
}

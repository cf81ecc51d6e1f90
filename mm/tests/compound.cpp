// Compound pages: the layout of head and tails, references taken and
// dropped through any frame counted on the head (from both CPUs at once
// too), the whole block back in the buddy lists with the last one, and
// high-order requests failing cleanly when no block of their order is
// left.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "mm/internal.h"
#include "tests/kernel/order-hog.h"
#include "tests/kernel/second-thread.h"

namespace {

constexpr unsigned kOrder = 3;
constexpr unsigned kFrames = 1u << kOrder;

// Whether the frame lies inside a free block of the buddy lists.
bool frame_free(page* p) {
    const unsigned long pfn = page_to_pfn(p);
    zone* z = page_zone(p);
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    bool found = false;
    for (unsigned o = 0; o < MAX_ORDER && !found; ++o) {
        const unsigned long start = pfn & ~((1UL << o) - 1);
        if (!pfn_valid(start)) break;
        page* q = pfn_to_page(start);
        found = PageBuddy(q) && page_order(q) >= o;
    }
    spin_unlock_irqrestore(&z->lock, flags);
    return found;
}

bool block_free(page* head, unsigned frames) {
    for (unsigned i = 0; i < frames; ++i)
        if (!frame_free(head + i)) return false;
    return true;
}

// Every frame reports the head's count; the tails' own counts stay 0 and
// their pins are the references taken through them.
bool counts_are(page* head, int count, const int* pins) {
    for (unsigned i = 0; i < kFrames; ++i) {
        if (page_count(head + i) != count) return false;
        if (i && (atomic_read(&head[i]._count) != 0 || atomic_read(&head[i]._mapcount) != pins[i] - 1)) return false;
    }
    return true;
}

// Reference steps: "+k" takes one through frame k, "-k" drops one.
struct ref_case {
    const char* name;
    const char* steps;
};

constinit const ref_case kRefCases[] = {
    {"head only", "-0"},
    {"the tail's reference outlives the head's", "+5 -0 -5"},
    {"one tail twice", "+1 +1 -1 -1 -0"},
    {"head and last tail", "+0 +7 -7 -0 -0"},
    {"several tails, dropped out of order", "+2 +6 +3 -6 -0 -2 -3"},
};

bool run_case(ktest* t, const ref_case& c) {
    page* head = alloc_pages(gfp_kernel | gfp_compound, kOrder);
    if (!KT_EXPECT(t, head)) return false;
    int count = 1, pins[kFrames] = {};
    bool ok = true;
    for (const char* s = c.steps; *s && ok;) {
        const bool get = *s == '+';
        const unsigned k = static_cast<unsigned>(s[1] - '0');
        s += s[2] ? 3 : 2;
        if (get) {
            get_page(head + k);
            count++;
            if (k) pins[k]++;
        } else {
            count--;
            if (k) pins[k]--;
            put_page(head + k);
        }
        // The block goes back whole with the last reference, not before.
        ok = count ? counts_are(head, count, pins) && !frame_free(head) : block_free(head, kFrames);
    }
    return KT_EXPECT(t, ok && count == 0);
}

// A compound block other than a slab's, and the frame count the helpers
// above assume.
void check_layout(ktest* t, page* head) {
    KT_EXPECT(t, PageHead(head) && !PageTail(head));
    KT_EXPECT_EQ(t, compound_order(head), kOrder);
    bool tails = true;
    for (unsigned i = 1; i < kFrames; ++i) {
        page* q = head + i;
        tails &= PageTail(q) && compound_head(q) == head;
        tails &= page_address(q) == static_cast<u8*>(page_address(head)) + i * PAGE_SIZE;
        tails &= virt_to_head_page(static_cast<u8*>(page_address(q)) + 123) == head;
    }
    KT_EXPECT(t, tails);
}

}  // namespace

KTEST_SUITE(compound_page_refs) {
    page* head = alloc_pages(gfp_kernel | gfp_compound | gfp_zero, kOrder);
    KT_ASSERT(t, head);
    check_layout(t, head);
    __free_pages(head, kOrder);
    KT_EXPECT(t, block_free(head, kFrames));

    for (const ref_case& c : kRefCases)
        if (!run_case(t, c)) pr_info("compound_page_refs: \"%s\" failed\n", c.name);

    // A large kmalloc buffer is a compound block outside the slabs: a
    // reference on a frame inside it (a packet fragment's) keeps all of it
    // past the kfree.
    u8* buf = static_cast<u8*>(kmalloc_order(4 * PAGE_SIZE, gfp_kernel, 2));
    KT_ASSERT(t, buf);
    page* inner = virt_to_page(buf + 2 * PAGE_SIZE + 100);
    get_page(inner);
    kfree(buf);
    KT_EXPECT(t, page_count(inner) == 1 && !frame_free(virt_to_page(buf)));
    put_page(inner);
    KT_EXPECT(t, block_free(virt_to_page(buf), 4));

    // A multi-page slab counts references through its tails on the head
    // alone: the tails' words belong to the slab.
    void* obj = kmalloc(4 * PAGE_SIZE, gfp_kernel);
    KT_ASSERT(t, obj);
    page* slab_head = virt_to_head_page(obj);
    page* slab_tail = virt_to_page(static_cast<u8*>(obj) + PAGE_SIZE);
    KT_EXPECT(t, PageSlab(slab_head) && PageTail(slab_tail));
    const int before = page_count(slab_head), tail_map = atomic_read(&slab_tail->_mapcount);
    get_page(slab_tail);
    KT_EXPECT(t, page_count(slab_head) == before + 1 && atomic_read(&slab_tail->_mapcount) == tail_map);
    put_page(slab_tail);
    KT_EXPECT_EQ(t, page_count(slab_head), before);
    kfree(obj);

    // Splitting is for plain blocks: a compound one stays whole.
    head = alloc_pages(gfp_kernel | gfp_compound, 1);
    KT_ASSERT(t, head);
    split_page(head, 1);
    KT_EXPECT(t, PageTail(head + 1) && atomic_read(&head[1]._count) == 0);
    put_page(head);
    KT_EXPECT(t, block_free(head, 2));
}

namespace {

constexpr u32 kRounds = 3000;

constinit volatile u32 go;
constinit page* shared_head;
alignas(8) constinit u8 tp1_stack[8192] = {};

// References through every frame, the tails' from both CPUs at once.
void hammer(unsigned cpu) {
    for (u32 r = 0; r < kRounds; ++r) {
        page* a = shared_head + 1 + (r + cpu) % (kFrames - 1);
        page* b = shared_head + (r * 3 + cpu) % kFrames;
        get_page(a);
        get_page(b);
        put_page(a);
        get_page(a);
        put_page(b);
        put_page(a);
    }
}

void tp1_hammer(void*) {
    while (!go) second_thread_pause();
    hammer(1);
}

}  // namespace

KTEST_SUITE(compound_refs_two_cpus) {
    go = 0;
    shared_head = alloc_pages(gfp_kernel | gfp_compound, kOrder);
    KT_ASSERT(t, shared_head);
    second_thread tp1;
    KT_ASSERT(t, tp1.start(tp1_hammer, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(10000000));
    go = 1;
    hammer(0);
    KT_EXPECT_EQ(t, tp1.wait(200000000), static_cast<u32>(TP1_DONE));
    const int no_pins[kFrames] = {};
    KT_EXPECT(t, counts_are(shared_head, 1, no_pins));
    put_page(shared_head);
    KT_EXPECT(t, block_free(shared_head, kFrames));
}

// With every block of order 3 and up taken, requests of those orders fail
// at once and quietly while single frames still come; once the blocks are
// back, an order-3 compound page comes again.
KTEST_SUITE(high_order_under_pressure) {
    {
        order_hog hog(kOrder);
        KT_EXPECT(t, hog.count() > 0);
        constexpr unsigned kOrders[] = {kOrder, kOrder + 1, MAX_ORDER - 1};
        for (unsigned order : kOrders) KT_EXPECT(t, !alloc_pages(order_hog::kQuiet | gfp_compound, order));
        KT_EXPECT_EQ(t, __get_free_pages(order_hog::kQuiet, kOrder), 0ul);
        page* single = alloc_pages(order_hog::kQuiet, 0);
        page* pair = alloc_pages(order_hog::kQuiet | gfp_compound, 1);
        KT_EXPECT(t, single && pair && PageTail(pair + 1));
        if (single) __free_page(single);
        if (pair) __free_pages(pair, 1);
    }
    page* head = alloc_pages(order_hog::kQuiet | gfp_compound, kOrder);
    KT_ASSERT(t, head);
    check_layout(t, head);
    put_page(head);
    KT_EXPECT(t, block_free(head, kFrames));
}

// Slab caches: the kmalloc classes, the geometry and array sizes a new
// cache gets, merging, slabinfo, and objects churned on both CPUs with
// every freed object poisoned.
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "mm/slab.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/second-thread.h"

// Requests map onto the power-of-two classes from 128 bytes up.
KTEST_SUITE(kmalloc_class_table) {
    static constexpr struct {
        size_t size;
        unsigned objsize;
    } cases[] = {{1, 128},   {100, 128},    {128, 128},        {129, 256},        {192, 256},
                 {193, 256}, {257, 512},    {4096, 4096},      {4097, 8192},      {(1u << 21) + 1, 1u << 22},
                 {1u << 22, 1u << 22}};
    for (const auto& c : cases) {
        kmem_cache* k = kmalloc_slab(c.size, 0);
        if (!KT_EXPECT(t, k && !ZERO_OR_NULL_PTR(k))) continue;
        if (!KT_EXPECT_EQ(t, k->objsize, c.objsize)) printk("kmalloc class of %zu\n", c.size);
    }
    KT_EXPECT(t, kmalloc_slab(0, 0) == ZERO_SIZE_PTR);
    KT_EXPECT(t, kmalloc_slab((1u << 22) + 1, gfp_no_warn) == nullptr);
    // Without no-warn the first such request is reported, once, at the
    // place the limit is known by.
    printk(KERN_INFO "slab: class limit mark\n");
    KT_EXPECT(t, kmalloc_slab((1u << 22) + 1, 0) == nullptr);
    KT_EXPECT(t, kmalloc_slab(~size_t{0}, 0) == nullptr);
    KT_EXPECT_EQ(t, log_count(" at mm/slab_common:766", "slab: class limit mark"), 1);
    KT_EXPECT(t, __kmalloc((1u << 22) + 1, gfp_kernel | gfp_no_warn) == nullptr);
    KT_EXPECT(t, __kmalloc(0, gfp_kernel) == ZERO_SIZE_PTR);
    // Every kmalloc object is 128-byte aligned, and ksize is the class.
    void* p[4];
    for (auto& q : p) {
        q = kmalloc(40, gfp_kernel);
        KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(q) & 127, 0ul);
        KT_EXPECT_EQ(t, ksize(q), 128u);
    }
    for (auto* q : p) kfree(q);
    kzfree(ZERO_SIZE_PTR);
    KT_EXPECT_EQ(t, ksize(ZERO_SIZE_PTR), 0u);
}

// Geometry and per-CPU array sizes of caches made after start-up.
KTEST_SUITE(cache_geometry_table) {
    static constexpr struct {
        size_t size;
        unsigned objsize, objperslab, limit, batch, shared;
        bool off_slab;
    } cases[] = {
        {8, 16, 240, 120, 60, 8, false},
        {20, 24, 163, 120, 60, 8, false},
        {256, 256, 16, 120, 60, 8, true},
        {257, 264, 15, 54, 27, 8, false},  // the index fits the left-over
        {4096, 4096, 1, 24, 12, 8, true},
        {4097, 4104, 1, 8, 4, 0, false},
        {131073, 131080, 1, 1, 1, 0, false},
    };
    for (const auto& c : cases) {
        // A constructor keeps the cache from merging into an existing one.
        kmem_cache* k = kmem_cache_create("geometry", c.size, 0, 0, [](void*) {});
        if (!KT_EXPECT(t, k != nullptr)) continue;
        bool ok = KT_EXPECT_EQ(t, k->objsize, c.objsize);
        ok &= KT_EXPECT_EQ(t, k->objperslab, c.objperslab);
        ok &= KT_EXPECT_EQ(t, k->limit, c.limit);
        ok &= KT_EXPECT_EQ(t, k->batchcount, c.batch);
        ok &= KT_EXPECT_EQ(t, k->sharedfactor, c.shared);
        ok &= KT_EXPECT_EQ(t, !!(k->flags & KC_OFF_SLAB), c.off_slab);
        if (c.off_slab && c.objperslab <= 128) ok &= KT_EXPECT(t, k->index_cache == kmalloc_caches[7]);
        if (!ok) printk("cache geometry of %zu bytes\n", c.size);
        void* obj = kmem_cache_alloc(k, gfp_kernel);
        KT_EXPECT(t, obj != nullptr);
        kmem_cache_free(k, obj);
        kmem_cache_destroy(k);
    }
    // No slab order holds an object above 4 MiB.
    KT_EXPECT(t, kmem_cache_create("too-big", (4u << 20) + 1, 0, 0, nullptr) == nullptr);
}

namespace {

// Slabs of a cache, full, partial and empty (slabinfo's count).
unsigned long slab_count(kmem_cache* c) {
    unsigned long counts[5];
    get_slabinfo(c, counts);
    return counts[3];
}

}  // namespace

// A plain 128-byte cache merges into kmalloc-128; a constructor or
// deferred freeing keeps caches apart.
KTEST_SUITE(cache_merging) {
    kmem_cache* k128 = kmalloc_caches[7];
    int users = k128->users;
    kmem_cache* m = kmem_cache_create("merged", 128, 0, 0, nullptr);
    KT_EXPECT(t, m == k128);
    KT_EXPECT_EQ(t, k128->users, users + 1);
    kmem_cache* n = kmem_cache_create("not-merged", 128, 0, KC_RCU_FREE, nullptr);
    KT_EXPECT(t, n && n != k128);
    kmem_cache_destroy(n);
    kmem_cache_destroy(m);
    KT_EXPECT_EQ(t, k128->users, users);

    // A user that leaves a merged cache takes back the pages of what it
    // freed there: its objects were parked in the CPUs' and the shared
    // arrays, and would pin their slabs in a cache that lives on.
    kmem_cache* host = kmem_cache_create("merge-host", 744, 0, 0, nullptr);
    kmem_cache* guest = kmem_cache_create("merge-guest", 744, 0, 0, nullptr);
    KT_ASSERT(t, host && guest == host);
    void* kept = kmem_cache_alloc(host, gfp_kernel);
    unsigned long before = slab_count(host);
    static void* objs[200];
    for (auto& o : objs) o = kmem_cache_alloc(guest, gfp_kernel);
    KT_EXPECT(t, slab_count(host) >= before + 200 / host->objperslab);
    for (auto* o : objs) kmem_cache_free(guest, o);
    kmem_cache_destroy(guest);
    KT_EXPECT_EQ(t, slab_count(host), before);
    kmem_cache_free(host, kept);
    kmem_cache_destroy(host);
    void* p = kmalloc(100, gfp_kernel);
    KT_EXPECT(t, p != nullptr);
    kfree(p);

    // The last destroy of a cache that still holds an object reports it
    // with a stack dump and leaves the cache listed with no users.
    kmem_cache* busy = kmem_cache_create("busy-at-destroy", 200, 0, KC_RCU_FREE, nullptr);
    KT_ASSERT(t, busy != nullptr);
    void* held = kmem_cache_alloc(busy, gfp_kernel);
    KT_ASSERT(t, held != nullptr);
    printk("slab-destroy-mark\n");
    kmem_cache_destroy(busy);
    KT_EXPECT_EQ(t, log_count("kmem_cache_destroy busy-at-destroy: Slab cache still has objects\n", "slab-destroy-mark"), 1);
    KT_EXPECT_EQ(t, log_count("Call Trace:", "slab-destroy-mark"), 1);
    KT_EXPECT_EQ(t, busy->users, 0);
    kmem_cache_free(busy, held);
}

// A type-stable cache: a slab emptied and destroyed keeps its pages, and
// what its objects held, until a grace period has passed; only then do the
// pages go back. Destroying the cache waits for such slabs.
KTEST_SUITE(rcu_free_slab_pages) {
    kmem_cache* c = kmem_cache_create("rcu-free-probe", 200, 0, SLAB_RCU_FREE, nullptr);
    KT_ASSERT(t, c);
    KT_EXPECT(t, c->flags & KC_RCU_FREE);
    auto* obj = static_cast<u32*>(kmem_cache_alloc(c, gfp_kernel));
    KT_ASSERT(t, obj);
    obj[0] = 0x50c4e7u;
    page* p = virt_to_head_page(obj);
    kmem_cache_free(c, obj);
    kmem_cache_shrink(c);
    // Nothing here lets a grace period end: a reader may still look at
    // the object.
    rcu_read_lock();
    KT_EXPECT(t, PageSlab(p) && slab_owner(p) == c);
    KT_EXPECT_EQ(t, read_once(obj[0]), 0x50c4e7u);
    rcu_read_unlock();
    synchronize_sched();
    rcu_barrier_sched();
    KT_EXPECT(t, !(PageSlab(p) && slab_owner(p) == c));
    obj = static_cast<u32*>(kmem_cache_alloc(c, gfp_kernel));
    KT_ASSERT(t, obj);
    kmem_cache_free(c, obj);
    kmem_cache_destroy(c);
}

// The header, one line per cache newest first, and the writes.
KTEST_SUITE(slabinfo_text) {
    kmem_cache* k = kmem_cache_create("slabinfo-probe", 40, 0, 0, [](void*) {});
    KT_ASSERT(t, k);
    void* obj = kmem_cache_alloc(k, gfp_kernel);
    static char buf[16384];
    size_t len = slabinfo_show(buf, sizeof(buf));
    KT_ASSERT(t, len < sizeof(buf));
    KT_EXPECT(t, !strncmp(buf, "slabinfo - version: 2.1\n# name            <active_objs>", 52));
    const char* line = strstr(buf, "\nslabinfo-probe ");
    KT_ASSERT(t, line);
    // The newest cache comes right after the header.
    KT_EXPECT(t, line == strchr(strchr(buf, '\n') + 1, '\n'));
    KT_EXPECT(t, !strncmp(strstr(line, " : tunables"), " : tunables  120   60    8 : slabdata ", 38));
    KT_EXPECT_EQ(t, slabinfo_write("kmalloc-128 0 0 0", 17), 17);
    KT_EXPECT_EQ(t, kmalloc_caches[7]->limit, 120u);
    KT_EXPECT_EQ(t, slabinfo_write("no-such-cache 1 1 0", 19), -EINVAL);
    static char longtext[129];
    memset(longtext, 'x', sizeof(longtext));
    KT_EXPECT_EQ(t, slabinfo_write(longtext, sizeof(longtext)), -EINVAL);
    KT_EXPECT_EQ(t, slabinfo_write("slabinfo-probe 30 10 0", 22), 22);
    KT_EXPECT_EQ(t, k->limit, 30u);
    KT_EXPECT_EQ(t, k->sharedfactor, 0u);
    kmem_cache_free(k, obj);
    kmem_cache_destroy(k);
}

namespace {

constexpr u32 POISON = 0x6b6b6b6b;
constexpr unsigned WORDS = 16;
constexpr u32 ROUNDS = 1200;
constexpr unsigned HELD = 24;  // more than a batch: slabs fill and empty

constinit kmem_cache* poisoned;
constinit volatile u32 go;
constinit u32 corrupt[2], failed[2];
alignas(8) constinit u8 tp1_stack[8192] = {};

void poison(void* p) {
    auto* w = static_cast<u32*>(p);
    for (unsigned i = 0; i < WORDS; ++i) w[i] = POISON;
}

bool is_poison(const void* p) {
    auto* w = static_cast<const volatile u32*>(p);
    for (unsigned i = 0; i < WORDS; ++i)
        if (w[i] != POISON) return false;
    return true;
}

void churn(unsigned cpu) {
    void* held[HELD];
    for (u32 r = 0; r < ROUNDS; ++r) {
        unsigned n = 1 + (r * 7 + cpu) % HELD;
        for (unsigned i = 0; i < n; ++i) {
            held[i] = kmem_cache_alloc(poisoned, gfp_kernel);
            if (!held[i]) {
                failed[cpu]++;
                return;
            }
            // Whatever a free object went through, nobody wrote to it.
            if (!is_poison(held[i])) corrupt[cpu]++;
            auto* w = static_cast<u32*>(held[i]);
            for (unsigned k = 0; k < WORDS; ++k) w[k] = cpu << 31 | r << 8 | i;
        }
        for (unsigned i = 0; i < n; ++i) {
            auto* w = static_cast<u32*>(held[i]);
            for (unsigned k = 0; k < WORDS; ++k)
                if (w[k] != (cpu << 31 | r << 8 | i)) corrupt[cpu]++;
            poison(held[i]);
            kmem_cache_free(poisoned, held[i]);
        }
    }
}

void tp1_churn(void*) {
    while (!go) {
    }
    churn(1);
}

}  // namespace

// Objects are poisoned by the constructor and before every free, so an
// allocation must always find the poison: an object handed to both CPUs,
// or allocator bookkeeping written into an object, shows at once. After
// both CPUs' arrays are returned the cache accounts for every object.
KTEST_SUITE(slab_churn_poisoned) {
    poisoned = kmem_cache_create("poisoned", WORDS * 4, 0, 0, poison);
    KT_ASSERT(t, poisoned);
    go = 0;
    corrupt[0] = corrupt[1] = failed[0] = failed[1] = 0;
    {
        second_thread tp1;
        KT_ASSERT(t, tp1.start(tp1_churn, nullptr, tp1_stack, sizeof(tp1_stack)));
        KT_ASSERT(t, tp1.wait_running(10000000));
        go = 1;
        churn(0);
        KT_EXPECT_EQ(t, tp1.wait(200000000), static_cast<u32>(TP1_DONE));
    }
    KT_EXPECT_EQ(t, corrupt[0] + corrupt[1], 0u);
    KT_EXPECT_EQ(t, failed[0] + failed[1], 0u);
    unsigned long counts[5];
    KT_EXPECT(t, get_slabinfo(poisoned, counts) == nullptr);
    // Shrinking returns both CPUs' arrays (CPU 1 is stopped) and the
    // empty slabs: nothing is in use any more.
    KT_EXPECT_EQ(t, kmem_cache_shrink(poisoned), 0);
    KT_EXPECT(t, get_slabinfo(poisoned, counts) == nullptr);
    KT_EXPECT_EQ(t, counts[0], 0ul);
    kmem_cache_destroy(poisoned);
}

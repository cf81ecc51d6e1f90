// kmalloc and slab caches used from both CPUs at once: no object may be
// handed to both (each stamps what it holds and checks the stamp before
// freeing), and both free lists survive the traffic.
#include <ulvek/gfp.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/swap.h>

#include "mm/slab.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/second-thread.h"

namespace {

constexpr u32 ROUNDS = 1500;
constexpr unsigned HELD = 4;  // objects of each kind held at once
constexpr unsigned WORDS = 6; // 24-byte objects

constinit kmem_cache* cache;
constinit volatile u32 go;
constinit u32 errors[2];
constinit u32 failed_allocs[2];

alignas(8) constinit u8 tp1_stack[8192] = {};

void stamp(void* p, u32 tag) {
    auto* w = static_cast<volatile u32*>(p);
    for (unsigned i = 0; i < WORDS; ++i) w[i] = tag + i;
}

bool stamped(const void* p, u32 tag) {
    auto* w = static_cast<const volatile u32*>(p);
    for (unsigned i = 0; i < WORDS; ++i)
        if (w[i] != tag + i) return false;
    return true;
}

void churn(unsigned cpu) {
    for (u32 r = 0; r < ROUNDS; ++r) {
        void* k[HELD];
        void* c[HELD];
        const u32 tag = (cpu + 1) << 24 | r << 4;
        for (unsigned i = 0; i < HELD; ++i) {
            k[i] = kmalloc(WORDS * 4, GFP_KERNEL);
            c[i] = kmem_cache_alloc(cache, GFP_KERNEL);
            if (!k[i] || !c[i]) {
                failed_allocs[cpu]++;
                return;
            }
            stamp(k[i], tag);
            stamp(c[i], tag | 8);
        }
        for (unsigned i = 0; i < HELD; ++i) {
            if (!stamped(k[i], tag) || !stamped(c[i], tag | 8)) errors[cpu]++;
            kfree(k[i]);
            kmem_cache_free(cache, c[i]);
        }
    }
}

void tp1_churn(void*) {
    while (!go) second_thread_pause();
    churn(1);
}

}  // namespace

KTEST_SUITE(slab_two_cpus) {
    cache = kmem_cache_create("slab_two_cpus", WORDS * 4, 0, 0, nullptr);
    KT_ASSERT(t, cache != nullptr);
    go = 0;
    errors[0] = errors[1] = failed_allocs[0] = failed_allocs[1] = 0;

    second_thread tp1;
    KT_ASSERT(t, tp1.start(tp1_churn, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(10000000));
    go = 1;
    churn(0);
    u32 state = tp1.wait(100000000);
    if (!KT_EXPECT_EQ(t, state, static_cast<u32>(TP1_DONE)))
        pr_err("slab_two_cpus: TP1 cause %08x epc %08x bad address %08x\n", tp1.job().cause,
               tp1.job().epc, tp1.job().badvaddr);
    KT_EXPECT_EQ(t, errors[0] + errors[1], 0u);
    KT_EXPECT_EQ(t, failed_allocs[0] + failed_allocs[1], 0u);

    // The lists are whole afterwards: what was freed comes back, once each.
    void* a = kmalloc(WORDS * 4, GFP_KERNEL);
    void* b = kmalloc(WORDS * 4, GFP_KERNEL);
    KT_EXPECT(t, a && b && a != b);
    kfree(a);
    kfree(b);
    kmem_cache_destroy(cache);
}

// krealloc to size 0 frees and returns the zero-size pointer, which every
// entry point takes back without touching memory.
KTEST_SUITE(krealloc_zero_size) {
    char* p = static_cast<char*>(kmalloc(10, GFP_KERNEL));
    KT_ASSERT(t, p != nullptr);
    for (int i = 0; i < 10; ++i) p[i] = static_cast<char>('a' + i);
    char* q = static_cast<char*>(krealloc(p, 100, GFP_KERNEL));
    KT_ASSERT(t, q != nullptr);
    KT_EXPECT(t, ksize(q) >= 100);
    KT_EXPECT_EQ(t, q[9], 'j');
    void* z = krealloc(q, 0, GFP_KERNEL);
    KT_EXPECT(t, z == ZERO_SIZE_PTR);
    KT_EXPECT_EQ(t, ksize(z), 0u);
    void* again = krealloc(z, 8, GFP_KERNEL);
    KT_EXPECT(t, !ZERO_OR_NULL_PTR(again));
    kfree(again);
    kfree(z);
    kfree(nullptr);
}

// A reclaiming task is told how many slab frames were given back while it
// reclaimed: that, not the caches' object counts, is what reclaim reports.
KTEST_SUITE(slab_frames_freed_count_for_reclaim) {
    // Frames are counted for the task that frees them: stay on one CPU, so
    // that no other CPU's array holds (and later frees) some of them.
    cpu_pin on_first(0);
    KT_ASSERT(t, on_first.pinned());
    // A constructor keeps the cache its own: merged with kmalloc-512, its
    // objects would share slabs that other users keep.
    kmem_cache* c = kmem_cache_create("tally_test", 512, 0, 0, [](void*) {});
    KT_ASSERT(t, c);
    static void* objs[64];
    for (void*& o : objs) o = kmem_cache_alloc(c, gfp_kernel);
    for (void* o : objs) KT_ASSERT(t, o);
    reclaim_tally tally = {0};
    current->reclaim_state = &tally;
    // The periodic reaper gives up while the cache list's mutex is held:
    // every frame goes back from this task.
    mutex_lock(&slab_mutex);
    for (void* o : objs) kmem_cache_free(c, o);
    ignore_result(__kmem_cache_shrink(c));
    mutex_unlock(&slab_mutex);
    kmem_cache_destroy(c);
    current->reclaim_state = nullptr;
    // 64 objects of 512 bytes filled eight frames or a few more.
    KT_EXPECT(t, tally.reclaimed_slab >= 8 && tally.reclaimed_slab <= 16);
    if (t->failures) printk("  frames counted: %lu\n", static_cast<unsigned long>(tally.reclaimed_slab));
}

// The reaper leaves an array that was used since its last round alone, and
// then takes a fifth of its capacity, or half of what it holds if less.
KTEST_SUITE(slab_reap_takes_the_smaller_share) {
    cpu_pin on_first(0);
    KT_ASSERT(t, on_first.pinned());
    kmem_cache* c = kmem_cache_create("reap_share", 64, 0, 0, nullptr);
    KT_ASSERT(t, c);
    cpu_obj_cache* ac = per_cpu_ptr(c->cpu_arrays, 0);
    KT_ASSERT(t, ac->limit == 120);
    static void* objs[40];
    for (void*& o : objs) o = kmem_cache_alloc(c, gfp_kernel);
    for (void* o : objs) KT_ASSERT(t, o);
    // An empty array, then 30 objects on it: more than a fifth of the
    // capacity (24), and half of them (15) less than that.
    ignore_result(kmem_cache_shrink(c));
    for (unsigned i = 0; i < 30; i++) kmem_cache_free(c, objs[i]);
    KT_ASSERT(t, ac->held == 30);
    cache_reap_local();  // recently used: only the mark goes
    KT_EXPECT_EQ(t, ac->held, 30u);
    cache_reap_local();
    KT_EXPECT_EQ(t, ac->held, 15u);
    for (unsigned i = 30; i < 40; i++) kmem_cache_free(c, objs[i]);
    kmem_cache_destroy(c);
}

// The flow cache with objects of its own: what the resolver is asked and
// when, the references the cache takes and gives back, the generation
// number, errors, flushes and the trim at the high watermark.
#include <net/flow_cache.h>
#include <net/net_namespace.h>
#include <ulvek/byteorder.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/preempt.h>
#include <ulvek/smp.h>
#include <ulvek/xfrm.h>

namespace {

// A direction no IPsec lookup uses, so the suite's entries stay its own.
constexpr u8 DIR = 9;

struct fake {
    flow_result_object flo;
    atomic_t refs;
    bool valid;
};
fake obj;
fake* fake_of(flow_result_object* flo) { return container_of(flo, fake, flo); }

flow_result_object* f_get(flow_result_object* flo) {
    if (!read_once(fake_of(flo)->valid)) return nullptr;
    atomic_inc(&fake_of(flo)->refs);
    return flo;
}
int f_check(flow_result_object* flo) { return read_once(fake_of(flo)->valid); }
void f_delete(flow_result_object* flo) { atomic_dec(&fake_of(flo)->refs); }
constexpr flow_cache_ops fake_ops = {f_get, f_check, f_delete};

enum answer { OBJECT, NOTHING, FAILURE };
answer next_answer;
int resolves;
flow_result_object* last_old;

flow_result_object* resolver(net*, const flow_desc*, u16, u8, flow_result_object* old, void*) {
    resolves++;
    last_old = old;
    if (old) f_delete(old);  // the stale object's reference comes with it
    switch (next_answer) {
    case OBJECT: atomic_add(2, &obj.refs); return &obj.flo;
    case NOTHING: return nullptr;
    default: return static_cast<flow_result_object*>(ERR_PTR(-EIO));
    }
}

flow_desc key(u32 n) {
    flow_desc k = {};
    k.daddr.a4 = htonl(0x0A300000 + n);
    k.proto = 17;
    return k;
}

flow_result_object* lookup(u32 n, u16 family = 2) {
    flow_desc k = key(n);
    return flow_cache_lookup(&init_net, &k, family, DIR, resolver, nullptr);
}

void put(flow_result_object* flo) {
    if (!IS_ERR_OR_NULL(flo)) f_delete(flo);
}

int refs() { return atomic_read(&obj.refs); }

void bump_generation() { atomic_inc(&xfrm_net(&init_net)->flow_cache_genid); }

void settle() {
    flow_cache_flush(&init_net);
    flush_work(&xfrm_net(&init_net)->flow_cache_global.gc_work);
}

}  // namespace

// Lookups against a resolver that counts: cached answers (objects and
// "nothing") are found again without it, an uncached family asks it every
// time, a generation change hands it no stale object, an error is not
// remembered, and a flush gives back the references of invalid entries.
KTEST_SUITE(flow_cache_answers) {
    obj.flo.ops = &fake_ops;
    atomic_set(&obj.refs, 0);
    obj.valid = true;
    resolves = 0;
    next_answer = OBJECT;

    // Family 17 is not cached: the cache drops its own reference at once.
    for (int i = 1; i <= 2; i++) {
        flow_result_object* flo = lookup(1, 17);
        KT_EXPECT(t, flo == &obj.flo);
        KT_EXPECT_EQ(t, resolves, i);
        KT_EXPECT_EQ(t, refs(), 1);
        put(flo);
    }

    // Cached: one resolution, then found by get.
    preempt_disable();  // one CPU's table throughout
    resolves = 0;
    flow_result_object* a = lookup(2);
    flow_result_object* b = lookup(2);
    preempt_enable();
    KT_EXPECT(t, a == &obj.flo && b == &obj.flo);
    KT_EXPECT_EQ(t, resolves, 1);
    KT_EXPECT_EQ(t, refs(), 3);  // two callers and the cache
    put(a);
    put(b);

    // A new generation: the stale object is dropped, not handed on.
    bump_generation();
    preempt_disable();
    last_old = &obj.flo;
    a = lookup(2);
    preempt_enable();
    KT_EXPECT_EQ(t, resolves, 2);
    KT_EXPECT(t, last_old == nullptr);
    KT_EXPECT_EQ(t, refs(), 2);
    put(a);

    // An object whose get refuses goes to the resolver as the stale one.
    obj.valid = false;
    preempt_disable();
    a = lookup(2);
    preempt_enable();
    KT_EXPECT(t, last_old == &obj.flo);
    KT_EXPECT_EQ(t, resolves, 3);
    obj.valid = true;
    put(a);

    // Errors are asked again; "nothing" is remembered.
    struct {
        answer first;
        int resolves_on_second;
    } const cases[] = {{FAILURE, 2}, {NOTHING, 1}};
    u32 n = 100;
    for (auto& c : cases) {
        preempt_disable();
        resolves = 0;
        next_answer = c.first;
        flow_result_object* first = lookup(n);
        next_answer = NOTHING;
        flow_result_object* second = lookup(n);
        preempt_enable();
        KT_EXPECT(t, c.first == FAILURE ? IS_ERR(first) && PTR_ERR(first) == -EIO : first == nullptr);
        KT_EXPECT(t, second == nullptr);
        KT_EXPECT_EQ(t, resolves, c.resolves_on_second);
        n++;
    }

    // A flush removes entries whose object fails its check and gives the
    // cache's reference back; valid entries stay.
    settle();
    int before = refs();
    next_answer = OBJECT;
    put(lookup(200));
    KT_EXPECT_EQ(t, refs(), before + 1);
    settle();
    KT_EXPECT_EQ(t, refs(), before + 1);
    obj.valid = false;
    settle();
    KT_EXPECT_EQ(t, refs(), 0);
    obj.valid = true;
}

// A CPU holding more than 4,096 entries trims every chain to its first two
// valid entries before adding another.
KTEST_SUITE(flow_cache_watermark) {
    settle();
    bump_generation();  // nothing cached so far counts as valid
    next_answer = NOTHING;
    preempt_disable();
    unsigned cpu = smp_processor_id();
    int start = flow_cache_count(&init_net, cpu);
    int most = 0, after_trim = -1;
    for (u32 n = 0; n < 4200; n++) {
        int before = flow_cache_count(&init_net, cpu);
        (void)lookup(1000 + n);
        int now = flow_cache_count(&init_net, cpu);
        if (now > most) most = now;
        if (now < before && after_trim < 0) after_trim = now;
    }
    preempt_enable();
    KT_EXPECT(t, start < 4096);
    KT_EXPECT_EQ(t, most, 4097);
    // At most two per chain of 1,024, plus the new one.
    KT_EXPECT(t, after_trim > 0 && after_trim <= 2 * 1024 + 1);
    settle();
}

namespace {

struct racer {
    unsigned cpu;
    completion done;
};

int race_lookups(void* data) {
    auto* r = static_cast<racer*>(data);
    for (u32 i = 0; i < 3000; i++) put(lookup(5000 + (i & 63)));
    complete(&r->done);
    return 0;
}

}  // namespace

// Both CPUs look flows up while the generation moves and flushes run; in
// the end every reference the cache took is given back.
KTEST_SUITE(flow_cache_two_cpus) {
    settle();
    obj.flo.ops = &fake_ops;
    atomic_set(&obj.refs, 0);
    obj.valid = true;
    next_answer = OBJECT;
    racer r[2];
    for (unsigned c = 0; c < 2; c++) {
        r[c].cpu = c;
        init_completion(&r[c].done);
        task_struct* k = kthread_create(race_lookups, &r[c], "flow-race%u", c);
        KT_ASSERT(t, !IS_ERR(k));
        kthread_bind(k, c);
        wake_up_process(k);
    }
    for (int round = 0; !(completion_done(&r[0].done) && completion_done(&r[1].done)); round++) {
        if (round & 1) bump_generation();
        flow_cache_flush(&init_net);
        msleep(1);
    }
    wait_for_completion(&r[0].done);
    wait_for_completion(&r[1].done);
    settle();
    KT_EXPECT(t, refs() > 0);  // the valid entries of both CPUs
    obj.valid = false;
    settle();
    KT_EXPECT_EQ(t, refs(), 0);
    obj.valid = true;
}

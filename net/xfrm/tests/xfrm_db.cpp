// The IPsec registries, the state and policy databases and the replay
// windows, driven through the exported calls as modules use them.
#include <net/inet_sock.h>
#include <net/ipv6.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/kmod.h>
#include <ulvek/net.h>
#include <ulvek/printk.h>
#include <ulvek/freezer.h>
#include <ulvek/timekeeping.h>

#include "tests/kernel/sysfs-files.h"
#include "xfrm_fixture.h"

using namespace xfrm_fixture;

namespace {

constexpr u32 A = 0x0A090001, B = 0x0A090002, C = 0x0A090003;

struct acting_as {
    const cred* saved;
    explicit acting_as(u32 uid) {
        cred* c = prepare_creds();
        c->uid = c->euid = c->suid = c->fsuid = uid;
        c->cap_effective = c->cap_permitted = {};
        saved = override_creds(c);
        put_cred(c);
    }
    ~acting_as() { revert_creds(saved); }
};

constinit net* fib6_flushed = nullptr;
void note_fib6_flush(net* ns) { fib6_flushed = ns; }

int count_cb(xfrm_policy*, int, int, void* data) {
    auto* n = static_cast<int*>(data);
    return ++*n == 3 ? -EAGAIN : 0;  // refuses the third policy once
}

}  // namespace

KTEST_SUITE(registries) {
    reset();
    // A second record for a taken slot is refused and changes nothing.
    static constinit xfrm_type dup = {"dup", nullptr, IPPROTO_ESP_, 0, t_init_state, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr};
    KT_EXPECT_EQ(t, xfrm_register_type(&dup, 2), -EEXIST);
    KT_EXPECT_EQ(t, xfrm_unregister_type(&dup, 2), -ENOENT);
    KT_EXPECT_EQ(t, xfrm_register_type(&dup, 41), -EAFNOSUPPORT);
    static constinit xfrm_mode five = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 5, 0};
    KT_EXPECT_EQ(t, xfrm_register_mode(&five, 2), -EINVAL);
    static constinit xfrm_state_afinfo other_state = {};
    other_state.family = 2;
    KT_EXPECT_EQ(t, xfrm_state_register_afinfo(&other_state), -ENOBUFS);
    KT_EXPECT_EQ(t, xfrm_state_unregister_afinfo(&other_state), -EINVAL);
    KT_EXPECT_EQ(t, xfrm_state_register_afinfo(nullptr), -EINVAL);

    // A refused policy-family registration neither fills the record's
    // operations nor touches the namespace's copy.
    static constinit dst_ops other_ops = {};
    static constinit xfrm_policy_afinfo other_policy = {};
    other_policy.family = 2;
    other_policy.dst_ops_tmpl = &other_ops;
    dst_ops before = xfrm_net(&init_net)->xfrm4_dst_ops;
    KT_EXPECT_EQ(t, xfrm_policy_register_afinfo(&other_policy), -ENOBUFS);
    KT_EXPECT(t, !other_ops.check && !other_ops.mtu && !other_policy.garbage_collect);
    KT_EXPECT(t, !memcmp(&before, &xfrm_net(&init_net)->xfrm4_dst_ops, sizeof(before)));
    static constinit xfrm_policy_afinfo bad = {};
    bad.family = 41;
    KT_EXPECT_EQ(t, xfrm_policy_register_afinfo(&bad), -EAFNOSUPPORT);
    KT_EXPECT_EQ(t, xfrm_policy_register_afinfo(nullptr), -EINVAL);

    // With the only key manager gone, nothing answers.
    KT_ASSERT(t, xfrm_unregister_km(&test_km) == 0);
    km_notice c = {};
    KT_EXPECT(t, !km_is_alive(&c));
    KT_EXPECT_EQ(t, km_query(nullptr, nullptr, nullptr), -EINVAL);
    (void)xfrm_register_km(&test_km);
}

// The socket policy options: lengths are checked before any key manager
// is asked, an unprivileged user may not set them, and what a key manager
// compiles becomes the socket's policy.
KTEST_SUITE(socket_policy_option) {
    reset();
    socket* sock;
    KT_ASSERT(t, sock_create_kern(2, 2, 0, &sock) == 0);
    char buf[4097];
    memset(buf, 0x41, sizeof(buf));
    struct {
        unsigned len;
        int expect;
    } const root_cases[] = {{0, -EMSGSIZE}, {4097, -EMSGSIZE}, {4096, -EINVAL}, {7, -EINVAL}, {0x80000000u, -EMSGSIZE}};
    for (auto& k : root_cases)
        KT_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_IP, IP_XFRM_POLICY, buf, k.len), k.expect);
    {
        acting_as user(1000);
        const unsigned lens[] = {0, 5, 4097};
        for (unsigned len : lens) KT_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_IP, IP_IPSEC_POLICY, buf, len), -EPERM);
    }
    memcpy(buf, "dir:1", 5);
    KT_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_IP, IP_IPSEC_POLICY, buf, 5), 0);
    KT_EXPECT(t, sock->sk->sk_policy[XFRM_POLICY_OUT] != nullptr);
    spd_info si;
    xfrm_spd_getinfo(&init_net, &si);
    KT_EXPECT_EQ(t, si.outscnt, 1u);
    sock_release(sock);
    xfrm_spd_getinfo(&init_net, &si);
    KT_EXPECT_EQ(t, si.outscnt, 0u);
}

KTEST_SUITE(states) {
    reset();
    xfrm_state* x = make_state(A, B, 0x100, 1);
    KT_ASSERT(t, x);
    xfrm_state_hold(x);  // ours, beyond the tables'
    KT_EXPECT_EQ(t, xfrm_state_add(x), 0);
    xfrm_state* dup = make_state(A, B, 0x100, 1);
    KT_EXPECT_EQ(t, xfrm_state_add(dup), -EEXIST);
    dup->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(dup);
    xfrm_address da = a4(A);
    xfrm_state* found = xfrm_state_lookup(&init_net, 0, &da, be(0x100), IPPROTO_ESP_, 2);
    KT_EXPECT(t, found == x);
    if (found) xfrm_state_put(found);
    KT_EXPECT(t, !xfrm_state_lookup(&init_net, 0, &da, be(0x101), IPPROTO_ESP_, 2));
    // By SPI alone, and by endpoints: only a valid state, never acquiring.
    xfrm_address sb = a4(B);
    const struct {
        xfrm_state* got;
        xfrm_state* want;
        const char* what;
    } lookups[] = {
        {xfrm_state_lookup_byspi(&init_net, be(0x100), 2), x, "by SPI"},
        {xfrm_state_lookup_byspi(&init_net, be(0x100), 10), nullptr, "by SPI, other family"},
        {xfrm_stateonly_find(&init_net, 0, &da, &sb, 2, XFRM_MODE_TRANSPORT, IPPROTO_ESP_, 1), x, "by endpoints"},
        {xfrm_stateonly_find(&init_net, 0, &da, &sb, 2, XFRM_MODE_TUNNEL, IPPROTO_ESP_, 1), nullptr, "other mode"},
        {xfrm_stateonly_find(&init_net, 0, &da, &sb, 2, XFRM_MODE_TRANSPORT, IPPROTO_ESP_, 2), nullptr, "other reqid"},
        {xfrm_stateonly_find(&init_net, 0, &sb, &da, 2, XFRM_MODE_TRANSPORT, IPPROTO_ESP_, 1), nullptr, "reversed"},
    };
    for (const auto& l : lookups) {
        if (l.got != l.want) pr_info("states: lookup %s\n", l.what);
        KT_EXPECT(t, l.got == l.want);
        if (l.got) xfrm_state_put(l.got);
    }

    // The output search prefers a state that is not dying, then the newer.
    xfrm_state* y = make_state(A, B, 0x200, 1);
    KT_ASSERT(t, y && xfrm_state_add(y) == 0);
    x->km.dying = 1;
    xfrm_policy* pol = make_policy(A, 32, B, 32, 0);
    flow_desc fl = flow(A, B);
    int err = 0;
    xfrm_address sa = a4(B);
    xfrm_state* best = xfrm_state_find(&da, &sa, &fl, &pol->xfrm_vec[0], pol, &err, 2);
    KT_EXPECT(t, best == y);
    if (best) xfrm_state_put(best);

    // Walks resume at the state whose delivery failed.
    state_walk_cursor w;
    xfrm_state_walk_init(&w, IPPROTO_ESP_, nullptr);
    int seen = 0;
    auto stop_first = [](xfrm_state*, int, void* d) { return ++*static_cast<int*>(d) == 1 ? -EAGAIN : 0; };
    KT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, stop_first, &seen), -EAGAIN);
    KT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, stop_first, &seen), 0);
    KT_EXPECT_EQ(t, seen, 3);
    xfrm_state_walk_done(&w, &init_net);

    KT_EXPECT_EQ(t, xfrm_state_delete(x), 0);
    KT_EXPECT_EQ(t, xfrm_state_delete(x), -ESRCH);
    xfrm_state_put(x);
    KT_EXPECT_EQ(t, xfrm_state_flush(&init_net, IPSEC_PROTO_ANY, true), 0);
    KT_EXPECT_EQ(t, xfrm_state_flush(&init_net, IPSEC_PROTO_ANY, true), -ESRCH);
    pol->walk.dead = 1;
    xfrm_pol_put(pol);
}

// Acquire states: one query per flow while negotiation runs, none when no
// key manager listens, and a state added later replaces the acquire state.
KTEST_SUITE(acquire) {
    reset();
    xfrm_policy* pol = make_policy(C, 32, A, 32, 0);
    flow_desc fl = flow(C, A);
    xfrm_address da = a4(C), sa = a4(A);
    int err = 0;
    klog.alive = false;
    KT_EXPECT(t, !xfrm_state_find(&da, &sa, &fl, &pol->xfrm_vec[0], pol, &err, 2));
    KT_EXPECT_EQ(t, err, -ESRCH);
    KT_EXPECT_EQ(t, klog.queries, 0);
    sad_info si;
    xfrm_sad_getinfo(&init_net, &si);
    KT_EXPECT_EQ(t, si.sadcnt, 0u);

    klog.alive = true;
    klog.accept = false;  // alive, but declines: nothing is left behind
    KT_EXPECT(t, !xfrm_state_find(&da, &sa, &fl, &pol->xfrm_vec[0], pol, &err, 2));
    KT_EXPECT_EQ(t, err, -ESRCH);
    xfrm_sad_getinfo(&init_net, &si);
    KT_EXPECT_EQ(t, si.sadcnt, 0u);

    klog.accept = true;
    xfrm_state* acq = xfrm_state_find(&da, &sa, &fl, &pol->xfrm_vec[0], pol, &err, 2);
    KT_ASSERT(t, acq);
    KT_EXPECT_EQ(t, acq->km.state, XFRM_STATE_ACQ);
    KT_EXPECT(t, !xfrm_state_find(&da, &sa, &fl, &pol->xfrm_vec[0], pol, &err, 2));
    KT_EXPECT_EQ(t, err, -EAGAIN);
    KT_EXPECT_EQ(t, klog.queries, 2);

    // The key manager's answer names the acquire's sequence number.
    acq->km.seq = xfrm_get_acqseq();
    xfrm_state* real = make_state(C, A, 0x2000, 1);
    KT_ASSERT(t, real);
    real->km.seq = acq->km.seq;
    KT_EXPECT_EQ(t, xfrm_state_add(real), 0);
    KT_EXPECT_EQ(t, acq->km.state, XFRM_STATE_DEAD);
    xfrm_state_put(acq);
    pol->walk.dead = 1;
    xfrm_pol_put(pol);
}

// SPI allocation is a bounded search: a single value, a small range with
// one free value left, and the full 32-bit range.
KTEST_SUITE(spi_allocation) {
    reset();
    for (u32 spi = 0x300; spi < 0x310; spi++) {
        if (spi == 0x30B) continue;
        xfrm_state* x = make_state(B, A, spi, 7);
        KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    }
    xfrm_mark m = {};
    xfrm_address da = a4(B), sa = a4(A);
    struct {
        u32 low, high;
        int expect;
        u32 spi;  // 0: any
    } const cases[] = {
        {0x305, 0x305, -ENOENT, 0},
        {0x300, 0x30F, 0, 0x30B},
        {0x300, 0x30F, -ENOENT, 0},
        {0, 0xFFFFFFFF, 0, 0},
        {0x10, 0x1, -ENOENT, 0},
    };
    for (auto& k : cases) {
        xfrm_state* acq = xfrm_find_acq(&init_net, &m, XFRM_MODE_TRANSPORT, 9, IPPROTO_ESP_, &da, &sa, 1, 2);
        KT_ASSERT(t, acq);
        int err = xfrm_alloc_spi(acq, k.low, k.high);
        KT_EXPECT_EQ(t, err, k.expect);
        if (!err) {
            KT_EXPECT(t, acq->id.spi != 0);
            if (k.spi) KT_EXPECT_EQ(t, be(acq->id.spi), k.spi);
        }
        if (err) {
            KT_EXPECT_EQ(t, acq->id.spi, 0u);
            xfrm_state_delete(acq);
        }
        xfrm_state_put(acq);
    }
    KT_EXPECT_EQ(t, verify_spi_info(IPPROTO_COMP_, 1, 0x10000), -EINVAL);
    KT_EXPECT_EQ(t, verify_spi_info(IPPROTO_ESP_, 5, 4), -EINVAL);
    KT_EXPECT_EQ(t, verify_spi_info(6, 1, 2), -EINVAL);
}

// Lifetimes: soft and hard events reach the key manager by the timers,
// and a hard byte limit expires a state on use.
KTEST_SUITE(state_lifetimes) {
    reset();
    xfrm_state* x = make_state(A, C, 0x400, 1);
    KT_ASSERT(t, x);
    x->lft.soft_add_expires_seconds = 1;
    x->lft.hard_add_expires_seconds = 3;
    xfrm_state_hold(x);
    KT_ASSERT(t, xfrm_state_add(x) == 0);
    xfrm_state* y = make_state(A, C, 0x401, 1);
    KT_ASSERT(t, y);
    y->lft.hard_byte_limit = 100;
    y->lft.soft_byte_limit = 50;
    xfrm_state_hold(y);
    KT_ASSERT(t, xfrm_state_add(y) == 0);
    msleep(2500);
    KT_EXPECT_EQ(t, klog.state_soft, 1);
    KT_EXPECT(t, x->km.dying);
    msleep(2000);
    KT_EXPECT_EQ(t, klog.state_hard, 1);
    KT_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);

    spin_lock_bh(&y->lock);
    y->curlft.bytes = 60;
    KT_EXPECT_EQ(t, xfrm_state_check_expire(y), 0);
    y->curlft.bytes = 100;
    KT_EXPECT_EQ(t, xfrm_state_check_expire(y), -EINVAL);
    spin_unlock_bh(&y->lock);
    KT_EXPECT_EQ(t, klog.state_soft, 2);
    msleep(20);
    KT_EXPECT_EQ(t, klog.state_hard, 2);
    KT_EXPECT_EQ(t, y->km.state, XFRM_STATE_DEAD);
    xfrm_state_put(x);
    xfrm_state_put(y);
}

// Time the box spends asleep counts towards a state's time limits: a
// state whose hard limit passed during a standby is deleted as soon as the
// box is back, not after as much waking time again.
KTEST_SUITE(state_lifetime_across_sleep) {
    reset();
    xfrm_state* x = make_state(A, C, 0x402, 1);
    KT_ASSERT(t, x);
    x->lft.hard_add_expires_seconds = 8;
    xfrm_state_hold(x);
    KT_ASSERT(t, xfrm_state_add(x) == 0);
    msleep(1200);  // the first run re-arms the timer for the remaining time
    KT_EXPECT_EQ(t, x->km.state, XFRM_STATE_VALID);
    {
        sysfs_files sys("/xfrm-sleep-sys");
        KT_ASSERT(t, sys.mounted());
        // The wake-up timer's settings are put back: power-off uses them too.
        constexpr const char* FLAGS = "devices/platform/brcmstb/standby_flags";
        constexpr const char* TIMEOUT = "devices/platform/brcmstb/standby_timeout";
        char flags[16], timeout[16];
        KT_ASSERT(t, sys.read(FLAGS, flags, sizeof flags) > 0 && sys.read(TIMEOUT, timeout, sizeof timeout) > 0);
        KT_ASSERT(t, sys.write(TIMEOUT, "20") > 0 && sys.write(FLAGS, "0x1") > 0);
        const ktime_t boot0 = ktime_get_boottime(), mono0 = ktime_get();
        freezer_do_not_count();
        long w = sys.write("power/state", "standby");
        freezer_count();
        KT_EXPECT(t, sys.write(FLAGS, flags) > 0 && sys.write(TIMEOUT, timeout) > 0);
        KT_ASSERT(t, w > 0);
        const ktime_t asleep = (ktime_get_boottime() - boot0) - (ktime_get() - mono0);
        KT_ASSERT(t, asleep >= 10LL * NSEC_PER_SEC);
    }
    msleep(50);
    KT_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);
    KT_EXPECT_EQ(t, klog.state_hard, 1);
    xfrm_state_put(x);
}

KTEST_SUITE(policies) {
    reset();
    // Same selector, type and mark: a second insertion replaces the first
    // and keeps its index, unless exclusive.
    xfrm_policy* p1 = make_policy(A, 32, B, 32, 10);
    KT_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_OUT, p1, 0) == 0);
    KT_EXPECT_EQ(t, p1->index & 7, static_cast<u32>(XFRM_POLICY_OUT));
    xfrm_policy* p2 = make_policy(A, 32, B, 32, 20);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p2, 1), -EEXIST);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p2, 0), 0);
    KT_EXPECT_EQ(t, p2->index, p1->index);
    KT_EXPECT(t, p1->walk.dead);
    xfrm_pol_put(p1);

    // Exact against inexact: the inexact one wins only when strictly
    // better; 0xFFFFFFFF inexact is never found.
    flow_desc fl = flow(A, B);
    xfrm_policy* wide = make_policy(A & 0xFFFFFF00, 24, 0, 0, 20);
    KT_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_OUT, wide, 0) == 0);
    xfrm_policy* got = xfrm_policy_lookup_bytype(&init_net, 0, &fl, 2, XFRM_POLICY_OUT);
    KT_EXPECT(t, got == p2);
    if (got) xfrm_pol_put(got);
    wide->priority = 19;
    got = xfrm_policy_lookup_bytype(&init_net, 0, &fl, 2, XFRM_POLICY_OUT);
    KT_EXPECT(t, got == wide);
    if (got) xfrm_pol_put(got);
    constexpr u32 D = 0x0B000001;  // outside the /24 above
    xfrm_policy* last = make_policy(D, 32, 0, 0, 0xFFFFFFFF);
    KT_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_OUT, last, 0) == 0);
    flow_desc fc = flow(D, A);
    KT_EXPECT(t, !xfrm_policy_lookup_bytype(&init_net, 0, &fc, 2, XFRM_POLICY_OUT));

    // By index: a direction that does not fit the index is refused.
    int err;
    KT_EXPECT(t, !xfrm_policy_byid(&init_net, 0, 0, XFRM_POLICY_IN, p2->index, 0, &err));
    KT_EXPECT_EQ(t, err, -ENOENT);
    got = xfrm_policy_byid(&init_net, 0, 0, XFRM_POLICY_OUT, p2->index, 0, &err);
    KT_EXPECT(t, got == p2);
    if (got) xfrm_pol_put(got);

    // A walk whose callback fails on the third policy resumes with it.
    policy_walk_cursor w;
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_ANY);
    int n = 0;
    KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, count_cb, &n), -EAGAIN);
    KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, count_cb, &n), 0);
    KT_EXPECT_EQ(t, n, 4);  // three, then the third again
    KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, count_cb, &n), 0);
    xfrm_policy_walk_done(&w, &init_net);
    policy_walk_cursor bad;
    xfrm_policy_walk_init(&bad, 7);
    KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &bad, count_cb, &n), -EINVAL);

    KT_EXPECT_EQ(t, xfrm_policy_delete(wide, XFRM_POLICY_OUT), 0);
    KT_EXPECT_EQ(t, xfrm_policy_delete(wide, XFRM_POLICY_OUT), -ENOENT);

    // An IPv6 policy drops the IPv6 module's cached routes, when it is there.
    xfrm_policy* v6 = make_policy(0, 0, 0, 0, 5);
    KT_ASSERT(t, v6);
    v6->family = v6->selector.family = 10;
    __fib6_flush_trees = note_fib6_flush;
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, v6, 0), 0);
    __fib6_flush_trees = nullptr;
    KT_EXPECT(t, fib6_flushed == &init_net);
    KT_EXPECT_EQ(t, xfrm_policy_flush(&init_net, 0, true), 0);
    KT_EXPECT_EQ(t, xfrm_policy_flush(&init_net, 0, true), -ESRCH);
}

// Exact policies sit in the bucket of their addresses' hash (lookup3 of
// the host-order words for IPv4, of the address words for IPv6), folded
// and masked; the hashes were worked out by hand from the algorithm.
KTEST_SUITE(policy_buckets) {
    reset();
    struct row {
        u16 family;
        u32 dst[4], src[4];
        u32 folded;
    };
    constexpr row rows[] = {
        {2, {be(0x0A090001)}, {be(0x0A090002)}, 0xfde1b03a},
        {2, {be(0xC0A80101)}, {be(0x0A000001)}, 0x65c8893c},
        {10, {be(0x20010db8), 0, 0, be(1)}, {be(0x20010db8), 0, 0, be(2)}, 0x0083fd8b},
        {10, {be(0xfe800000), 0, 0, be(0x00010002)}, {be(0x20010db8), be(1), 0, be(9)}, 0x39fa403f},
    };
    net_xfrm* nx = xfrm_net(&init_net);
    for (const row& r : rows) {
        xfrm_policy* p = make_policy(0, 0, 0, 0, 1);
        KT_ASSERT(t, p);
        p->family = p->selector.family = r.family;
        p->selector.prefixlen_d = p->selector.prefixlen_s = r.family == 2 ? 32 : 128;
        memcpy(p->selector.daddr.a6, r.dst, sizeof(r.dst));
        memcpy(p->selector.saddr.a6, r.src, sizeof(r.src));
        KT_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_IN, p, 0) == 0);
        const xfrm_policy_hash* h = &nx->policy_bydst[XFRM_POLICY_IN];
        bool found = false;
        xfrm_policy* q;
        hlist_for_each_entry(q, h->table + (r.folded & h->hmask), bydst) found |= q == p;
        KT_EXPECT(t, found);
    }
    KT_EXPECT_EQ(t, xfrm_policy_flush(&init_net, 0, true), 0);
}

// The ninth policy of a direction doubles its table; chains keep their
// priority order through the move.
KTEST_SUITE(policy_table_growth) {
    reset();
    net_xfrm* nx = xfrm_net(&init_net);
    unsigned before = nx->policy_bydst[XFRM_POLICY_IN].hmask;
    for (u32 i = 0; i < 2 * (before + 1); i++) {
        xfrm_policy* p = make_policy(0x0A0A0000 + i, 32, B, 32, 100 - i);
        KT_ASSERT(t, p && xfrm_policy_insert(XFRM_POLICY_IN, p, 0) == 0);
    }
    // Same addresses, priorities inserted out of order.
    xfrm_policy* hi = make_policy(0x0A0B0001, 32, B, 32, 50);
    xfrm_policy* lo = make_policy(0x0A0B0001, 32, B, 32, 5);
    lo->mark = {1, 1};
    KT_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_IN, hi, 0) == 0 && xfrm_policy_insert(XFRM_POLICY_IN, lo, 0) == 0);
    flush_scheduled_work();
    KT_EXPECT(t, nx->policy_bydst[XFRM_POLICY_IN].hmask > before);
    for (u32 i = 0; i < 2 * (before + 1); i++) {
        flow_desc fl = flow(0x0A0A0000 + i, B);
        xfrm_policy* p = xfrm_policy_lookup_bytype(&init_net, 0, &fl, 2, XFRM_POLICY_IN);
        KT_EXPECT(t, p && p->priority == 100 - i);
        if (p) xfrm_pol_put(p);
    }
    flow_desc fl = flow(0x0A0B0001, B);
    fl.mark = 1;
    xfrm_policy* p = xfrm_policy_lookup_bytype(&init_net, 0, &fl, 2, XFRM_POLICY_IN);
    KT_EXPECT(t, p == lo);
    if (p) xfrm_pol_put(p);

    // Thresholds of 24 bits hash /24 selectors: rebuilt, a flow inside the
    // /24 still finds its policy.
    xfrm_policy* net24 = make_policy(0x0A0C0000, 24, B, 32, 1);
    KT_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_IN, net24, 0) == 0);
    xfrm_policy_hthresh* th = &nx->policy_hthresh;
    write_seqlock(&th->lock);
    th->lbits4 = th->rbits4 = 24;
    write_sequnlock(&th->lock);
    xfrm_policy_hash_rebuild(&init_net);
    flush_scheduled_work();
    KT_EXPECT(t, hlist_empty(&nx->policy_inexact[XFRM_POLICY_IN]));
    fl = flow(0x0A0C0077, B);
    p = xfrm_policy_lookup_bytype(&init_net, 0, &fl, 2, XFRM_POLICY_IN);
    KT_EXPECT(t, p == net24);
    if (p) xfrm_pol_put(p);
    write_seqlock(&th->lock);
    th->lbits4 = th->rbits4 = 32;
    write_sequnlock(&th->lock);
    xfrm_policy_hash_rebuild(&init_net);
    flush_scheduled_work();
}

KTEST_SUITE(policy_lifetimes) {
    reset();
    xfrm_policy* p = make_policy(A, 32, C, 32, 0);
    p->lft.soft_add_expires_seconds = 1;
    p->lft.hard_add_expires_seconds = 3;
    KT_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, 0) == 0);
    msleep(2500);
    KT_EXPECT_EQ(t, klog.policy_soft, 1);
    KT_EXPECT_EQ(t, klog.policy_hard, 0);
    msleep(2000);
    KT_EXPECT_EQ(t, klog.policy_hard, 1);
    spd_info si;
    xfrm_spd_getinfo(&init_net, &si);
    KT_EXPECT_EQ(t, si.outcnt, 0u);
}

// Replay windows as tables of sequence numbers: each row is offered to
// check and, when accepted, advanced.
KTEST_SUITE(replay_windows) {
    reset();
    struct row {
        u32 seq;
        bool ok;
    };
    auto run = [&](xfrm_state* x, const row* rows, int n, const char* name) {
        for (int i = 0; i < n; i++) {
            spin_lock_bh(&x->lock);
            bool ok = x->repl->check(x, nullptr, be(rows[i].seq)) == 0;
            if (ok) x->repl->advance(x, be(rows[i].seq));
            spin_unlock_bh(&x->lock);
            if (ok != rows[i].ok) pr_info("%s: sequence %u row %d\n", name, rows[i].seq, i);
            KT_EXPECT_EQ(t, ok, rows[i].ok);
        }
    };
    // The 32-packet window, configured as 64.
    xfrm_state* x = make_state(A, B, 0x500, 1, 64);
    KT_ASSERT(t, x);
    const row legacy[] = {{0, false}, {100, true}, {68, false}, {69, true}, {69, false},
                          {101, true}, {100, false}, {70, true}, {69, false}, {133, true}, {101, false}, {102, true}};
    run(x, legacy, sizeof(legacy) / sizeof(legacy[0]), "legacy");
    KT_EXPECT_EQ(t, x->stats.replay_window, 3u);
    KT_EXPECT_EQ(t, x->stats.replay, 2u);
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);

    // Bitmap and extended windows of 64 packets (two words).
    auto esn_state = [&](u32 spi, bool esn, u32 top, u32 hi) {
        xfrm_state* s = xfrm_state_alloc(&init_net);
        s->id.daddr = a4(A);
        s->id.spi = be(spi);
        s->id.proto = IPPROTO_ESP_;
        s->props.saddr = a4(B);
        s->props.family = 2;
        s->sel.family = 2;
        if (esn) s->props.flags |= XFRM_STATE_ESN;
        auto* r = static_cast<xfrm_replay_state_esn*>(kzalloc(sizeof(xfrm_replay_state_esn) + 8, GFP_KERNEL));
        r->bmp_len = 2;
        r->replay_window = 64;
        r->seq = top;
        r->seq_hi = hi;
        s->replay_esn = r;
        s->preplay_esn = static_cast<xfrm_replay_state_esn*>(kzalloc(sizeof(xfrm_replay_state_esn) + 8, GFP_KERNEL));
        if (xfrm_init_state(s)) return static_cast<xfrm_state*>(nullptr);
        return s;
    };
    xfrm_state* b = esn_state(0x501, false, 0, 0);
    KT_ASSERT(t, b);
    const row bmp[] = {{0, false}, {1, true}, {1, false}, {64, true}, {1, false}, {2, true}, {65, true},
                       {1, false}, {2, false}, {3, true}, {200, true}, {137, true}, {136, false}, {137, false}};
    run(b, bmp, sizeof(bmp) / sizeof(bmp[0]), "bitmap");
    b->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(b);

    // Extended: top 10, so 0xFFFFFFF0 belongs to the previous span.
    xfrm_state* e = esn_state(0x502, true, 10, 5);
    KT_ASSERT(t, e);
    KT_EXPECT_EQ(t, xfrm_replay_seqhi(e, be(0xFFFFFFF0)), 4u);
    KT_EXPECT_EQ(t, xfrm_replay_seqhi(e, be(8)), 5u);
    const row esn[] = {{0xFFFFFFF0, true}, {0xFFFFFFF0, false}, {8, true}, {8, false}, {11, true},
                       {0xFFFFFF00, true}, {0xFFFFFEFF, true}, {0xFFFFFF00, false}};
    run(e, esn, sizeof(esn) / sizeof(esn[0]), "esn");
    KT_EXPECT_EQ(t, e->replay_esn->seq, 0xFFFFFF00u);
    KT_EXPECT_EQ(t, e->replay_esn->seq_hi, 5u);
    // Crossing into the next span raises the stored high half; the old
    // span's tail is still within the window.
    const row wrap[] = {{3, true}, {3, false}, {0xFFFFFFF0, true}, {0xFFFFFFF0, false}};
    run(e, wrap, sizeof(wrap) / sizeof(wrap[0]), "esn-wrap");
    KT_EXPECT_EQ(t, e->replay_esn->seq_hi, 6u);
    e->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(e);

    // A window larger than its bitmap, or an extended state without one.
    xfrm_state* bad = xfrm_state_alloc(&init_net);
    auto* r = static_cast<xfrm_replay_state_esn*>(kzalloc(sizeof(xfrm_replay_state_esn) + 4, GFP_KERNEL));
    r->bmp_len = 1;
    r->replay_window = 33;
    bad->replay_esn = r;
    KT_EXPECT_EQ(t, xfrm_init_replay(bad), -EINVAL);
    r->replay_window = 0;
    bad->props.flags = XFRM_STATE_ESN;
    KT_EXPECT_EQ(t, xfrm_init_replay(bad), -EINVAL);
    bad->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(bad);
}

// The RPC client's arithmetic and parsers: round-trip estimates, the
// congestion window and retransmission time-outs, wait-queue service
// order, AUTH_UNIX credentials, universal addresses and the TCP record
// reader fed piece by piece.
#include <asm/bitops.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/in.h>
#include <ulvek/in6.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/interrupt.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/inet_common.h>
#include <net/udp.h>
#include "net/ipv4/tests/ipv4_fixture.h"
#include "net/sunrpc/xprtsock.h"
#include "tests/kernel/sysfs-files.h"

extern "C" {
extern const rpc_auth_ops authunix_ops;
}

KTEST_SUITE(rpc_rtt_estimator) {
    rpc_rtt rt;
    rpc_init_rtt(&rt, 1100);
    KT_EXPECT_EQ(t, rt.smoothed_rtt[0], 7200);
    KT_EXPECT_EQ(t, rt.smoothed_dev[4], 200);
    for (unsigned k = 1; k <= 5; k++) KT_EXPECT_EQ(t, rpc_calc_rto(&rt, k), 1100ul);
    KT_EXPECT_EQ(t, rpc_calc_rto(&rt, 0), 1100ul);
    rpc_init_rtt(&rt, 100);
    KT_EXPECT_EQ(t, rt.smoothed_rtt[2], 0);
    KT_EXPECT_EQ(t, rpc_calc_rto(&rt, 3), 200ul);
    // A measurement of 0 counts as 1; the deviation never falls below 100.
    rpc_update_rtt(&rt, 1, 0);
    KT_EXPECT_EQ(t, rt.smoothed_rtt[0], 1);
    for (int i = 0; i < 50; i++) rpc_update_rtt(&rt, 1, 10);
    KT_EXPECT(t, rt.smoothed_dev[0] >= 100);
    for (int i = 0; i < 50; i++) rpc_update_rtt(&rt, 2, 1000000);
    KT_EXPECT_EQ(t, rpc_calc_rto(&rt, 2), 60000ul);
    // Time-out counts: capped at 8, then lowered by one per clean reply.
    rpc_set_timeo(&rt, 4, 12);
    KT_EXPECT_EQ(t, rpc_ntimeo(&rt, 4), 8);
    rpc_set_timeo(&rt, 4, 0);
    KT_EXPECT_EQ(t, rpc_ntimeo(&rt, 4), 7);
    KT_EXPECT_EQ(t, rpc_ntimeo(&rt, 0), 0);
}

namespace {

// A transport with one slot and a client record carrying a policy.
struct xprt_fixture {
    rpc_transport* xprt;
    rpc_clnt clnt = {};
    rpc_task task = {};
    rpc_proc_entry proc = {};

    explicit xprt_fixture(const rpc_retrans_policy* to) {
        xprt = xprt_alloc(&init_net, sizeof(socket_transport), 1, 16);
        clnt.timeout = to;
        clnt.rtt = &clnt.rtt_default;
        rpc_init_rtt(clnt.rtt, to->initial_timeout);
        task.client = &clnt;
        task.msg.procedure = &proc;
    }
    ~xprt_fixture() {
        if (!xprt) return;
        if (task.rqst) {
            list_del_init(&task.rqst->slot_link);
            list_add(&task.rqst->slot_link, &xprt->free_slots);
        }
        xprt_free(xprt);
    }
};

}  // namespace

KTEST_SUITE(rpc_congestion_window) {
    const rpc_retrans_policy to = {5000, 30000, 5000, 5, 0};
    xprt_fixture f(&to);
    KT_ASSERT(t, f.xprt);
    xprt_alloc_slot(f.xprt, &f.task);
    KT_ASSERT(t, f.task.rqst);
    // Each reply while the window is full grows it by about a unit per
    // window's worth of replies, up to 16 slots' worth.
    static const u32 want[] = {512, 640, 742, 830, 909, 981};
    for (u32 w : want) {
        f.task.rqst->cong_held = 1;
        f.xprt->cong_used = f.xprt->cong_window;
        xprt_adjust_cwnd(f.xprt, &f.task, 100);
        KT_EXPECT_EQ(t, f.xprt->cong_window, w);
        KT_EXPECT_EQ(t, f.task.rqst->cong_held, 0);
    }
    for (int i = 0; i < 400; i++) {
        f.xprt->cong_used = f.xprt->cong_window;
        xprt_adjust_cwnd(f.xprt, &f.task, 100);
    }
    KT_EXPECT_EQ(t, f.xprt->cong_window, 4096u);
    // A time-out halves it, never below one request.
    xprt_adjust_cwnd(f.xprt, &f.task, -ETIMEDOUT);
    KT_EXPECT_EQ(t, f.xprt->cong_window, 2048u);
    f.xprt->cong_window = 300;
    xprt_adjust_cwnd(f.xprt, &f.task, -ETIMEDOUT);
    KT_EXPECT_EQ(t, f.xprt->cong_window, 256u);
    // A reply when the window is not full leaves it.
    f.xprt->cong_used = 0;
    xprt_adjust_cwnd(f.xprt, &f.task, 100);
    KT_EXPECT_EQ(t, f.xprt->cong_window, 256u);
}

KTEST_SUITE(rpc_retransmit_timeouts) {
    struct tcase {
        rpc_retrans_policy to;
        unsigned long deadline;   // major deadline after the slot is taken
        unsigned long minor[3];   // cur_timeout after successive minor time-outs
    };
    static const tcase cases[] = {
        {{1100, 60000, 0, 3, 1}, 8800, {2200, 4400, 8800}},
        {{60000, 180000, 60000, 2, 0}, 180000, {120000, 180000, 180000}},
        {{1000, 3000, 0, 4, 1}, 3000, {2000, 3000, 3000}},
    };
    for (const tcase& c : cases) {
        xprt_fixture f(&c.to);
        KT_ASSERT(t, f.xprt);
        const unsigned long now = jiffies;
        xprt_alloc_slot(f.xprt, &f.task);
        rpc_rqst* req = f.task.rqst;
        KT_ASSERT(t, req);
        KT_EXPECT(t, req->major_deadline - now >= c.deadline && req->major_deadline - now <= c.deadline + 2);
        for (unsigned long m : c.minor) {
            KT_EXPECT_EQ(t, xprt_adjust_timeout(req), 0);
            KT_EXPECT_EQ(t, req->cur_timeout, m);
        }
        // Past the deadline: a major time-out back to the initial value.
        req->major_deadline = jiffies - 1;
        KT_EXPECT_EQ(t, xprt_adjust_timeout(req), -ETIMEDOUT);
        KT_EXPECT_EQ(t, req->cur_timeout, c.to.initial_timeout);
        KT_EXPECT_EQ(t, req->retries, 0u);
    }
    // A policy that comes out as 0 falls back to 5 seconds.
    const rpc_retrans_policy zero = {0, 0, 0, 0, 0};
    xprt_fixture f(&zero);
    KT_ASSERT(t, f.xprt);
    xprt_alloc_slot(f.xprt, &f.task);
    KT_ASSERT(t, f.task.rqst);
    xprt_adjust_timeout(f.task.rqst);
    KT_EXPECT_EQ(t, f.task.rqst->cur_timeout, 5000ul);
    // XIDs: consecutive slots take consecutive values.
    const u32 xid = f.task.rqst->xid;
    rpc_task other = {};
    other.client = &f.clnt;
    xprt_alloc_slot(f.xprt, &other);
    KT_ASSERT(t, other.rqst);
    KT_EXPECT_EQ(t, other.rqst->xid, xid + 1);
    kfree(other.rqst);
    atomic_dec(&f.xprt->slot_count);
}

namespace {

// Activated synchronous tasks on the stack, queued and woken by hand.
struct queue_fixture {
    rpc_wait_queue q;
    rpc_task tasks[24];
    queue_fixture() {
        rpc_init_priority_wait_queue(&q, "test");
        memset(tasks, 0, sizeof(tasks));
        for (auto& tk : tasks) set_bit(RS_ACTIVE, &tk.run_state);
    }
    ~queue_fixture() {
        while (rpc_wake_up_next(&q)) {
        }
        rpc_destroy_wait_queue(&q);
    }
    void sleep(int i, s32 owner, int prio) {
        tasks[i].owner = owner;
        tasks[i].priority = static_cast<u8>(prio + 1);
        rpc_sleep_on_priority(&q, &tasks[i], nullptr, prio);
    }
    int next() {
        rpc_task* tk = rpc_wake_up_next(&q);
        return tk ? static_cast<int>(tk - tasks) : -1;
    }
};

}  // namespace

KTEST_SUITE(rpc_wait_queue_order) {
    {
        // Owner A's 20 tasks and B's one at one level: 16 of A, then B,
        // then the rest of A.
        queue_fixture f;
        for (int i = 0; i < 20; i++) f.sleep(i, 100, 0);
        f.sleep(20, 200, 0);
        int order[21];
        for (int& o : order) o = f.next();
        KT_EXPECT_EQ(t, order[0], 0);
        KT_EXPECT_EQ(t, order[15], 15);
        KT_EXPECT_EQ(t, order[16], 20);
        KT_EXPECT_EQ(t, order[17], 16);
        KT_EXPECT_EQ(t, order[20], 19);
        KT_EXPECT_EQ(t, f.next(), -1);
    }
    {
        // A privileged task is served before the normal ones already
        // queued; empty levels are passed downwards, wrapping at 0.
        queue_fixture f;
        f.sleep(0, 1, 0);
        f.sleep(1, 2, 0);
        f.sleep(2, 3, 2);
        f.sleep(3, 4, -1);
        f.sleep(4, 5, 1);
        KT_EXPECT_EQ(t, f.next(), 2);
        KT_EXPECT_EQ(t, f.next(), 4);
        KT_EXPECT_EQ(t, f.next(), 0);
        KT_EXPECT_EQ(t, f.next(), 1);
        KT_EXPECT_EQ(t, f.next(), 3);
    }
    {
        // Waking through a queue the task does not sleep on does nothing;
        // a timed sleep ends with -ETIMEDOUT once it expires.
        queue_fixture f, g;
        f.sleep(0, 1, 0);
        rpc_wake_up_queued_task(&g.q, &f.tasks[0]);
        KT_EXPECT(t, rpc_is_queued(&f.tasks[0]));
        f.tasks[1].sleep_timeout = 5;
        f.sleep(1, 1, 0);
        const unsigned long end = jiffies + 100;
        while (rpc_is_queued(&f.tasks[1]) && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
        KT_EXPECT(t, !rpc_is_queued(&f.tasks[1]));
        KT_EXPECT_EQ(t, f.tasks[1].status, -ETIMEDOUT);
    }
    {
        // Waiting for an active task's end sleeps through the caller's own
        // action when one is given, and returns what it returns.
        queue_fixture f;
        KT_EXPECT_EQ(t, __rpc_wait_for_completion_task(&f.tasks[0], [](bit_wait_key*) { return -EINTR; }),
                     -EINTR);
    }
}

namespace {

group_info* make_groups(int n, u32 first) {
    group_info* gi = groups_alloc(n);
    if (gi)
        for (int i = 0; i < n; i++) gi->gid[i] = first + static_cast<u32>(i);
    return gi;
}

}  // namespace

KTEST_SUITE(rpc_auth_unix_credentials) {
    rpc_auth* auth = authunix_ops.create(nullptr, nullptr);
    KT_ASSERT(t, auth && auth->call_slack == 29);
    group_info* g20 = make_groups(20, 1000);
    group_info* g20b = make_groups(20, 1000);
    group_info* g16 = make_groups(16, 1000);
    group_info* g15 = make_groups(15, 1000);
    KT_ASSERT(t, g20 && g20b && g16 && g15);
    for (int i = 16; i < 20; i++) g20b->gid[i] = 5000 + static_cast<u32>(i);
    auth_identity id = {};
    id.uid = 1000;
    id.gid = 100;
    id.groups = g20;
    rpc_cred* c20 = auth->ops->lookup_cred(auth, &id, 0);
    id.groups = g20b;
    rpc_cred* c20b = auth->ops->lookup_cred(auth, &id, 0);
    id.groups = g16;
    rpc_cred* c16 = auth->ops->lookup_cred(auth, &id, 0);
    id.groups = g15;
    rpc_cred* c15 = auth->ops->lookup_cred(auth, &id, 0);
    id.groups = nullptr;
    rpc_cred* c0 = auth->ops->lookup_cred(auth, &id, 0);
    KT_ASSERT(t, !IS_ERR(c20) && !IS_ERR(c20b) && !IS_ERR(c16) && !IS_ERR(c15) && !IS_ERR(c0));
    // Groups past the sixteenth do not tell credentials apart.
    KT_EXPECT(t, c20 == c20b && c20 == c16);
    KT_EXPECT(t, c15 != c16 && c0 != c15);

    // The wire form: stamp, a 5-byte name padded, ids, 16 groups, and an
    // AUTH_NULL verifier.
    rpc_clnt clnt = {};
    memcpy(clnt.nodename, "abcde", 5);
    clnt.nodename_len = 5;
    rpc_rqst req = {};
    req.bound_cred = c20;
    rpc_task task = {};
    task.client = &clnt;
    task.rqst = &req;
    xdr_word buf[64];
    memset(buf, 0xff, sizeof(buf));
    xdr_word* end = c20->ops->marshal(&task, buf);
    KT_EXPECT_EQ(t, end - buf, 2 + 1 + 1 + 2 + 3 + 16 + 2);
    KT_EXPECT_EQ(t, be32_to_cpu(buf[0]), 1u);
    KT_EXPECT_EQ(t, be32_to_cpu(buf[1]), (end - buf - 4) * 4u);
    KT_EXPECT_EQ(t, be32_to_cpu(buf[3]), 5u);
    KT_EXPECT(t, !memcmp(&buf[4], "abcde\0\0\0", 8));
    KT_EXPECT_EQ(t, be32_to_cpu(buf[6]), 1000u);
    KT_EXPECT_EQ(t, be32_to_cpu(buf[7]), 100u);
    KT_EXPECT_EQ(t, be32_to_cpu(buf[8]), 16u);
    KT_EXPECT_EQ(t, be32_to_cpu(buf[24]), 1015u);
    KT_EXPECT(t, buf[25] == 0 && buf[26] == 0);
    req.bound_cred = c0;
    end = c0->ops->marshal(&task, buf);
    KT_EXPECT_EQ(t, be32_to_cpu(buf[8]), 0u);

    // Reply verifiers: flavour 2 with a 6-byte body skips 8 bytes and sets
    // the slack; a 401-byte body and an unknown flavour are refused.
    xdr_word v[8] = {cpu_to_be32(2), cpu_to_be32(6), 0, 0, cpu_to_be32(0)};
    KT_EXPECT(t, c0->ops->validate(&task, v) == v + 4);
    KT_EXPECT_EQ(t, auth->reply_slack, 4u);
    v[1] = cpu_to_be32(401);
    KT_EXPECT_EQ(t, PTR_ERR(c0->ops->validate(&task, v)), -EIO);
    v[0] = cpu_to_be32(7);
    v[1] = 0;
    KT_EXPECT_EQ(t, PTR_ERR(c0->ops->validate(&task, v)), -EIO);
    auth->reply_slack = 2;

    rpc_cred* creds[] = {c20, c20b, c16, c15, c0};
    for (rpc_cred* c : creds) put_rpccred(c);
    group_info* groups[] = {g20, g20b, g16, g15};
    for (group_info* g : groups) put_group_info(g);
    rpcauth_release(auth);
}

// Generic credentials: a lock-free lookup never creates one, and machine
// principals are told apart by their buffer, not their text.
KTEST_SUITE(rpc_generic_credentials) {
    cred* as = prepare_creds();
    KT_ASSERT(t, as);
    as->fsuid = 4242;
    as->fsgid = 4242;
    const cred* old = override_creds(as);
    rcu_read_lock();
    rpc_cred* rc = rpc_lookup_cred_nonblock();
    rcu_read_unlock();
    KT_EXPECT_EQ(t, PTR_ERR(rc), -ECHILD);
    rpc_cred* c = rpc_lookup_cred();
    KT_ASSERT(t, !IS_ERR(c));
    KT_EXPECT_EQ(t, c->uid, 4242u);
    rcu_read_lock();
    KT_EXPECT(t, rpc_lookup_cred_nonblock() == c);  // now cached, no reference taken
    rcu_read_unlock();
    put_rpccred(c);
    revert_creds(old);
    put_cred(as);

    char a[] = "nfs@box", b[] = "nfs@box";
    rpc_cred* ma = rpc_lookup_machine_cred(a);
    rpc_cred* ma2 = rpc_lookup_machine_cred(a);
    rpc_cred* mb = rpc_lookup_machine_cred(b);
    KT_ASSERT(t, !IS_ERR(ma) && !IS_ERR(ma2) && !IS_ERR(mb));
    KT_EXPECT(t, ma == ma2 && ma != mb);
    put_rpccred(ma);
    put_rpccred(ma2);
    put_rpccred(mb);
}

// The flavour list stops when the caller's array is full, even before
// empty slots; the credential-cache bucket count is a power of two from
// 4 to 16384, read back as the count.
KTEST_SUITE(rpc_auth_registry_and_buckets) {
    u32 list[8];
    KT_EXPECT_EQ(t, rpcauth_list_flavors(list, 2), -ENOMEM);
    int n = rpcauth_list_flavors(list, 8);
    KT_ASSERT(t, n >= 2);
    KT_EXPECT(t, list[0] == RPC_AUTH_NULL && list[1] == RPC_AUTH_UNIX);
    for (int i = 2; i < n; i++) KT_EXPECT(t, list[i] > RPC_AUTH_MAXFLAVOR);  // GSS pseudo-flavours
    KT_EXPECT_EQ(t, rpcauth_get_gssinfo(RPC_AUTH_MAXFLAVOR, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, rpcauth_get_pseudoflavor(9, nullptr), static_cast<u32>(RPC_AUTH_MAXFLAVOR));

    sysfs_files sys("/ktauthsys", "sysfs");
    KT_ASSERT(t, sys.mounted());
    constexpr const char* file = "module/sunrpc/parameters/auth_hashtable_size";
    char was[16];
    KT_ASSERT(t, sys.read(file, was, sizeof was) > 0);
    struct bucket_case {
        const char* text;
        bool ok;
        const char* reads;
    };
    static constexpr bucket_case cases[] = {
        {"16", true, "16\n"},        {"17", true, "32\n"},      {"3", true, "4\n"},
        {"0x4000", true, "16384\n"}, {"2", false, nullptr},     {"16385", false, nullptr},
        {"0", false, nullptr},       {"4294967295", false, nullptr}, {"2147483649", false, nullptr},
        {"12x", false, nullptr},
    };
    for (const auto& c : cases) {
        long r = sys.write(file, c.text);
        KT_EXPECT_EQ(t, r, c.ok ? static_cast<long>(strlen(c.text)) : -EINVAL);
        if (!c.reads) continue;
        char got[16];
        KT_EXPECT(t, sys.read(file, got, sizeof got) > 0);
        KT_EXPECT_STREQ(t, got, c.reads);
    }
    KT_EXPECT(t, sys.write(file, was) > 0);
}

namespace {

// A flavour of the test's own on the shared credential cache: it counts
// the credentials it frees and initialises, and can have another lookup of
// the same identity win the race while it is making one.
int toy_destroyed, toy_inits;
bool toy_make_new, toy_race;
rpc_cred* toy_winner;

void toy_free(rcu_callback* head) { kfree(container_of(head, rpc_cred, rcu)); }
void toy_destroy_cred(rpc_cred* c) {
    toy_destroyed++;
    call_rcu(&c->rcu, toy_free);
}
int toy_match(auth_identity* id, rpc_cred* c, int) { return c->uid == id->uid; }
int toy_init(rpc_auth*, rpc_cred* c) {
    toy_inits++;
    set_bit(CRED_UPTODATE, &c->cred_flags);
    clear_bit(CRED_NEW, &c->cred_flags);
    return 0;
}
const rpc_cred_ops toy_cred_ops = {.name = "toy", .init = toy_init, .destroy_cred = toy_destroy_cred,
                                   .match = toy_match};

rpc_cred* toy_create_cred(rpc_auth* auth, auth_identity* id, int flags) {
    if (toy_race) {
        toy_race = false;
        toy_winner = rpcauth_lookup_credcache(auth, id, flags);
    }
    auto* c = static_cast<rpc_cred*>(kzalloc(sizeof(rpc_cred), GFP_KERNEL));
    if (!c) return static_cast<rpc_cred*>(ERR_PTR(-ENOMEM));
    rpcauth_init_cred(c, id, auth, &toy_cred_ops);
    set_bit(toy_make_new ? CRED_NEW : CRED_UPTODATE, &c->cred_flags);
    return c;
}
rpc_cred* toy_lookup_cred(rpc_auth* auth, auth_identity* id, int flags) {
    return rpcauth_lookup_credcache(auth, id, flags);
}
const rpc_auth_ops toy_auth_ops = {.flavor = 7, .name = "toy", .lookup_cred = toy_lookup_cred,
                                   .create_cred = toy_create_cred};

rpc_cred* toy_lookup(rpc_auth* auth, u32 uid, int flags = 0) {
    auth_identity id = {};
    id.uid = uid;
    return rpcauth_lookup_credcache(auth, &id, flags);
}

// Unused credentials of n identities from first on, released and (but
// for the first `recent`) last used 70 s ago.
bool toy_unused(rpc_auth* auth, u32 first, u32 n, u32 recent) {
    for (u32 k = 0; k < n; k++) {
        rpc_cred* c = toy_lookup(auth, first + k);
        if (IS_ERR(c)) return false;
        put_rpccred(c);
        if (k >= recent) c->unused_since = jiffies - 70000;  // still cached: no reference needed
    }
    return true;
}

}  // namespace

// The shared credential cache: a lookup that creates trims the unused list
// by at most 100 above the size limit and never a credential used in the
// last 60 s (nor anything behind it); two lookups of one identity that
// both miss end with the winner's credential, the loser's freed; a
// lock-free lookup takes no credential that is not yet initialised.
KTEST_SUITE(rpc_credential_cache) {
    // Only the test's credentials on the unused list: the start-up caches
    // let go of theirs.
    rpc_auth* unix_auth = authunix_ops.create(nullptr, nullptr);
    KT_ASSERT(t, !IS_ERR(unix_auth));
    rpcauth_release(unix_auth);
    rpc_cred* g = rpc_lookup_cred();
    KT_ASSERT(t, !IS_ERR(g));
    rpc_auth* generic = g->auth;
    put_rpccred(g);
    rpcauth_clear_credcache(generic->cred_cache);

    static rpc_auth toy = {};
    toy.ops = &toy_auth_ops;
    atomic_set(&toy.refcount, 1);
    KT_ASSERT(t, rpcauth_init_credcache(&toy) == 0);
    sysfs_files sys("/ktcredsys", "sysfs");
    KT_ASSERT(t, sys.mounted());
    constexpr const char* limit = "module/sunrpc/parameters/auth_max_cred_cachesize";
    char was[24];
    KT_ASSERT(t, sys.read(limit, was, sizeof was) > 0);

    // 250 old unused credentials, a limit of 10: one creating lookup frees
    // 100, a lookup that finds its credential frees none.
    KT_ASSERT(t, toy_unused(&toy, 1, 250, 0));
    KT_EXPECT(t, sys.write(limit, "10") > 0);
    toy_destroyed = 0;
    rpc_cred* c = toy_lookup(&toy, 1000);
    KT_EXPECT(t, !IS_ERR(c));
    KT_EXPECT_EQ(t, toy_destroyed, 100);
    rpc_cred* again = toy_lookup(&toy, 1000);
    KT_EXPECT(t, again == c);
    KT_EXPECT_EQ(t, toy_destroyed, 100);
    put_rpccred(again);
    put_rpccred(c);

    // One recently used at the head of the list holds back the old ones
    // behind it.
    KT_EXPECT(t, sys.write(limit, "4294967295") > 0);
    rpcauth_clear_credcache(toy.cred_cache);
    KT_ASSERT(t, toy_unused(&toy, 1, 50, 1));
    KT_EXPECT(t, sys.write(limit, "10") > 0);
    toy_destroyed = 0;
    c = toy_lookup(&toy, 2000);
    KT_EXPECT(t, !IS_ERR(c));
    KT_EXPECT_EQ(t, toy_destroyed, 0);
    put_rpccred(c);
    KT_EXPECT(t, sys.write(limit, "4294967295") > 0);

    // Another lookup inserts the identity while this one makes its own.
    toy_destroyed = 0;
    toy_race = true;
    c = toy_lookup(&toy, 3000);
    KT_EXPECT(t, !IS_ERR(c) && c == toy_winner);
    KT_EXPECT_EQ(t, toy_destroyed, 1);
    KT_EXPECT_EQ(t, atomic_read(&c->refcount), 2);
    put_rpccred(toy_winner);
    put_rpccred(c);

    // A credential still to be initialised: the lock-free lookup refuses
    // it without initialising it; an ordinary lookup initialises it once.
    toy_make_new = true;
    toy_inits = 0;
    c = toy_lookup(&toy, 4000, LOOKUP_NEW);
    KT_ASSERT(t, !IS_ERR(c) && test_bit(CRED_NEW, &c->cred_flags));
    rcu_read_lock();
    KT_EXPECT_EQ(t, PTR_ERR(toy_lookup(&toy, 4000, LOOKUP_RCU)), -ECHILD);
    rcu_read_unlock();
    KT_EXPECT_EQ(t, toy_inits, 0);
    rpc_cred* ready = toy_lookup(&toy, 4000);
    KT_EXPECT(t, ready == c && !test_bit(CRED_NEW, &c->cred_flags));
    KT_EXPECT_EQ(t, toy_inits, 1);
    rcu_read_lock();
    KT_EXPECT(t, toy_lookup(&toy, 4000, LOOKUP_RCU) == c);
    rcu_read_unlock();
    toy_make_new = false;
    put_rpccred(ready);
    put_rpccred(c);

    rpcauth_destroy_credcache(&toy);
    KT_EXPECT(t, sys.write(limit, was) > 0);
    rcu_barrier();
}

KTEST_SUITE(rpc_universal_addresses) {
    u8 store[sizeof(sockaddr_in6)];
    auto* sa = reinterpret_cast<sockaddr*>(store);
    auto* sin = reinterpret_cast<sockaddr_in*>(store);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(store);
    struct ucase {
        const char* text;
        size_t want;  // 0: refused
        u16 port;
    };
    static const ucase cases[] = {
        {"192.0.2.7.8.1", sizeof(sockaddr_in), 2049},
        {"192.0.2.7.256.1", 0, 0},
        {"192.0.2.7.8", 0, 0},
        {"fe80::1%2.0.111", sizeof(sockaddr_in6), 111},
        {"2001:db8::1%2.0.111", 0, 0},
        {"2001:db8::5.4.1", sizeof(sockaddr_in6), 1025},
    };
    for (const ucase& c : cases) {
        memset(store, 0, sizeof(store));
        const size_t got = rpc_uaddr2sockaddr(&init_net, c.text, strlen(c.text), sa, sizeof(store));
        KT_EXPECT_EQ(t, got, c.want);
        if (got == sizeof(sockaddr_in)) KT_EXPECT_EQ(t, ntohs(sin->sin_port), c.port);
        if (got == sizeof(sockaddr_in6)) KT_EXPECT_EQ(t, ntohs(sin6->sin6_port), c.port);
    }
    char longest[58];
    memset(longest, '1', sizeof(longest));
    KT_EXPECT_EQ(t, rpc_uaddr2sockaddr(&init_net, longest, 58, sa, sizeof(store)), 0u);
    memset(store, 0, sizeof(store));
    KT_ASSERT(t, rpc_uaddr2sockaddr(&init_net, "fe80::1%2.0.111", 15, sa, sizeof(store)));
    KT_EXPECT_EQ(t, sin6->sin6_scope_id, 2u);

    char text[64];
    sin6->sin6_scope_id = 3;
    KT_EXPECT(t, rpc_ntop(sa, text, sizeof(text)) && !strcmp(text, "fe80::1%3"));
    sin6->sin6_scope_id = 0;
    KT_EXPECT(t, rpc_ntop(sa, text, sizeof(text)) && !strcmp(text, "fe80::1"));
    memset(&sin6->sin6_addr, 0, 16);
    sin6->sin6_addr.s6_addr[10] = sin6->sin6_addr.s6_addr[11] = 0xff;
    const u8 v4[4] = {192, 0, 2, 7};
    memcpy(&sin6->sin6_addr.s6_addr[12], v4, 4);
    KT_EXPECT(t, rpc_ntop(sa, text, sizeof(text)) && !strcmp(text, "::ffff:192.0.2.7"));
    memset(store, 0, sizeof(store));
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr.s_addr, v4, 4);
    sin->sin_port = htons(2049);
    char* ua = rpc_sockaddr2uaddr(sa, GFP_KERNEL);
    KT_EXPECT(t, ua && !strcmp(ua, "192.0.2.7.8.1"));
    kfree(ua);
}

namespace {

void noop_close(rpc_transport*) {}
const rpc_transport_ops reader_ops = {nullptr, xprt_reserve_xprt, xprt_release_xprt, xprt_alloc_slot,
                                      nullptr, nullptr, nullptr, rpc_malloc, rpc_free, nullptr,
                                      nullptr, nullptr, nullptr, noop_close, nullptr, nullptr};

// A TCP transport's reader with one request waiting for XID 0x11223344,
// fed byte streams cut into pieces of chosen sizes.
struct reader_fixture {
    rpc_transport* xprt;
    socket_transport* st;
    xprt_fixture f;
    u8 reply[64];
    static constexpr rpc_retrans_policy to = {60000, 60000, 0, 2, 0};

    reader_fixture() : f(&to) {
        xprt = f.xprt;
        if (!xprt) return;
        st = to_sock_xprt(xprt);
        xprt->ops = &reader_ops;
        xs_tcp_reset_reader(st);
        set_bit(TS_LOCKED, &xprt->state_bits);  // a disconnect only marks TS_CLOSE_WAIT
        xprt_alloc_slot(xprt, &f.task);
        arm(0x11223344, 64);
    }
    void arm(u32 xid, u32 cap) {
        rpc_rqst* req = f.task.rqst;
        req->xid = cpu_to_be32(xid);
        req->reply_len = 0;
        memset(reply, 0, sizeof(reply));
        memset(&req->landing_buf, 0, sizeof(req->landing_buf));
        req->landing_buf.head_seg = {reply, cap};
        req->landing_buf.capacity = cap;
        if (list_empty(&req->slot_link)) list_add_tail(&req->slot_link, &xprt->reply_waiters);
    }
    // Feeds the stream in pieces whose lengths cycle through `pieces`.
    template <size_t N>
    void feed(const u8* data, u32 len, const u32 (&pieces)[N]) {
        u32 at = 0;
        size_t i = 0;
        while (at < len) {
            u32 n = min(pieces[i], len - at);
            i = (i + 1) % N;
            skbuff* skb = alloc_skb(n, GFP_KERNEL);
            if (!skb) return;
            memcpy(skb_put(skb, n), data + at, n);
            read_descriptor rd = {n, xprt, 0};
            local_bh_disable();  // the reader runs with soft interrupts off
            xs_tcp_data_recv(&rd, skb, 0, n);
            local_bh_enable();
            kfree_skb(skb);
            at += n;
        }
    }
};

u32 put_be(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
    return 4;
}

// A record of `body` split into fragments of the given lengths.
template <size_t N>
u32 make_record(u8* out, const u8* body, u32 len, const u32 (&frags)[N]) {
    u32 o = 0, at = 0;
    for (u32 f : frags) {
        const u32 n = min(f, len - at);
        o += put_be(out + o, (at + n == len ? 0x80000000u : 0) | n);
        memcpy(out + o, body + at, n);
        o += n;
        at += n;
    }
    return o;
}

}  // namespace

KTEST_SUITE(rpc_tcp_record_reader) {
    u8 body[40], stream[200];
    put_be(body, 0x11223344);
    put_be(body + 4, 1);
    for (u32 i = 8; i < sizeof(body); i++) body[i] = static_cast<u8>(i);
    {
        // One fragment, the marker split 1 + 3 and the rest a byte at a time.
        reader_fixture r;
        KT_ASSERT(t, r.xprt);
        const u32 n = make_record(stream, body, 40, {40});
        r.feed(stream, n, {1, 3, 1});
        KT_EXPECT_EQ(t, r.f.task.rqst->reply_len, 40u);
        KT_EXPECT(t, !memcmp(r.reply + 4, body + 4, 36));
    }
    {
        // Three fragments of one record complete only with the last; a
        // record for an unknown XID before it is skipped whole.
        reader_fixture r;
        KT_ASSERT(t, r.xprt);
        u8 other[24];
        memcpy(other, body, 24);
        put_be(other, 0x55555555);
        u32 n = make_record(stream, other, 24, {10, 14});
        const u32 first = n;
        n += make_record(stream + n, body, 40, {8, 20, 12});
        r.feed(stream, first + 30, {7});
        KT_EXPECT_EQ(t, r.f.task.rqst->reply_len, 0u);
        r.feed(stream + first + 30, n - first - 30, {64});
        KT_EXPECT_EQ(t, r.f.task.rqst->reply_len, 40u);
        KT_EXPECT(t, !memcmp(r.reply + 8, body + 8, 32));
        KT_EXPECT_EQ(t, r.xprt->stats.unmatched_xids, 1u);
    }
    {
        // A reply longer than the buffer completes at the buffer's size;
        // the next record is read normally.
        reader_fixture r;
        KT_ASSERT(t, r.xprt);
        r.arm(0x11223344, 16);
        u32 n = make_record(stream, body, 40, {40});
        r.feed(stream, n, {100});
        KT_EXPECT_EQ(t, r.f.task.rqst->reply_len, 16u);
        r.arm(0x11223344, 64);
        n = make_record(stream, body, 40, {40});
        r.feed(stream, n, {100});
        KT_EXPECT_EQ(t, r.f.task.rqst->reply_len, 40u);
    }
    {
        // A fragment shorter than 8 bytes and a direction word other than
        // call or reply each force a disconnect; nothing completes.
        reader_fixture r;
        KT_ASSERT(t, r.xprt);
        u32 n = put_be(stream, 0x80000004);
        n += put_be(stream + n, 0x11223344);
        r.feed(stream, n, {8});
        KT_EXPECT(t, test_bit(TS_CLOSE_WAIT, &r.xprt->state_bits));
        reader_fixture s;
        KT_ASSERT(t, s.xprt);
        u8 bad[16];
        memcpy(bad, body, 16);
        put_be(bad + 4, 7);
        n = make_record(stream, bad, 16, {16});
        s.feed(stream, n, {16});
        KT_EXPECT(t, test_bit(TS_CLOSE_WAIT, &s.xprt->state_bits));
        KT_EXPECT_EQ(t, s.f.task.rqst->reply_len, 0u);
        // An absurd length swallows what follows without copying it.
        reader_fixture a;
        KT_ASSERT(t, a.xprt);
        n = put_be(stream, 0xffffffff);
        n += make_record(stream + n, body, 40, {40});
        a.feed(stream, n, {13});
        KT_EXPECT_EQ(t, a.f.task.rqst->reply_len, 0u);
    }
}

namespace {
u32 count_links(const list_link* head) {
    u32 n = 0;
    for (const list_link* p = head->next; p != head; p = p->next) n++;
    return n;
}
}  // namespace

// Calls from the server land in the preallocated backchannel pool and reach
// the callback service's list; a full pool disconnects, and requests the
// service still holds when the pool is torn down are freed on release.
KTEST_SUITE(rpc_backchannel_pool) {
    reader_fixture r;
    KT_ASSERT(t, r.xprt);
    static svc_serv serv;
    memset(&serv, 0, sizeof(serv));
    INIT_LIST_HEAD(&serv.callback_requests);
    spin_lock_init(&serv.callback_lock);
    init_waitqueue_head(&serv.callback_wait);
    r.xprt->bc_service = &serv;
    KT_ASSERT(t, xprt_setup_backchannel(r.xprt, 2) == 0);
    KT_EXPECT_EQ(t, r.xprt->bc_prealloc_count, 2u);
    KT_EXPECT_EQ(t, count_links(&r.xprt->bc_free_list), 2u);

    u8 body[32], stream[64];
    put_be(body + 4, 0);  // a call
    for (u32 i = 8; i < sizeof(body); i++) body[i] = static_cast<u8>(i);
    const u32 xids[] = {0xa1, 0xa2, 0xa3};
    for (u32 xid : xids) {
        put_be(body, xid);
        const u32 n = make_record(stream, body, sizeof(body), {sizeof(body)});
        // The first call comes in three pieces and must still be one call.
        if (xid == 0xa1)
            r.feed(stream, n, {5, 9, 64});
        else
            r.feed(stream, n, {64});
    }
    KT_EXPECT_EQ(t, count_links(&serv.callback_requests), 2u);
    KT_EXPECT(t, list_empty(&r.xprt->bc_free_list));
    KT_EXPECT(t, test_bit(TS_CLOSE_WAIT, &r.xprt->state_bits));  // the third found no slot
    // The newest call is at the front of the service's list.
    rpc_rqst* req = list_first_entry(&serv.callback_requests, rpc_rqst, bc_link);
    KT_EXPECT_EQ(t, req->xid, cpu_to_be32(0xa2));
    rpc_rqst* old = list_last_entry(&serv.callback_requests, rpc_rqst, bc_link);
    KT_EXPECT_EQ(t, old->xid, cpu_to_be32(0xa1));
    KT_EXPECT_EQ(t, old->landing_buf.msg_len, static_cast<u32>(sizeof(body)));
    KT_EXPECT(t, test_bit(BC_IN_USE, &old->bc_state));
    KT_EXPECT(t, !memcmp(static_cast<u8*>(old->landing_buf.head_seg.iov_base) + 4, body + 4, sizeof(body) - 4));

    // Handed back while the pool is still wanted: it rejoins the free list.
    list_del_init(&req->bc_link);
    xprt_free_bc_request(req);
    KT_EXPECT_EQ(t, count_links(&r.xprt->bc_free_list), 1u);
    KT_EXPECT(t, !test_bit(BC_IN_USE, &req->bc_state));
    // The session goes: the free one is freed now, the held one on release.
    xprt_destroy_backchannel(r.xprt, 2);
    KT_EXPECT_EQ(t, r.xprt->bc_prealloc_count, 0u);
    KT_EXPECT(t, list_empty(&r.xprt->bc_free_list));
    list_del_init(&old->bc_link);
    xprt_free_bc_request(old);
    KT_EXPECT(t, list_empty(&r.xprt->bc_free_list));
}

namespace {

// A reply over UDP reaches the transport without passing through the
// socket's receive call, so the transport itself counts it as the
// protocol's received datagram.
constinit volatile int udp_call_status = 1;
void udp_call_done(rpc_task* task, void*) { udp_call_status = task->status; }
constexpr rpc_call_ops udp_call_ops = {nullptr, udp_call_done, nullptr, nullptr};
constinit rpc_program_stats udp_stats;
constinit rpc_version udp_v1 = {1, 0, nullptr, nullptr};
constinit const rpc_version* const udp_versions1[] = {nullptr, &udp_v1};
constinit rpc_program udp_prog = {"ktudp", 400210, 2, udp_versions1, &udp_stats, nullptr};

// A UDP socket on the loopback standing in for the server.
socket* udp_server(sockaddr_in* sin) {
    socket* srv = nullptr;
    if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &srv)) return nullptr;
    if (kernel_bind(srv, reinterpret_cast<sockaddr*>(sin), sizeof(*sin))) {
        sock_release(srv);
        return nullptr;
    }
    srv->sk->sk_rcvtimeo = 2000;
    return srv;
}

int receive_call(socket* srv, u32* call, u32 size, sockaddr_in* from) {
    msghdr m = {};
    m.msg_name = from;
    m.msg_namelen = sizeof(*from);
    kvec v = {call, size};
    return kernel_recvmsg(srv, &m, &v, 1, size, 0);
}

// Answers a call: same XID, accepted, a null verifier, success.
int answer_call(socket* srv, u32 xid, sockaddr_in* to) {
    u32 reply[6] = {xid, cpu_to_be32(1), 0, 0, 0, 0};
    msghdr r = {};
    r.msg_name = to;
    r.msg_namelen = sizeof(*to);
    kvec rv = {reply, sizeof(reply)};
    return kernel_sendmsg(srv, &r, &rv, 1, sizeof(reply));
}

void wait_call_done() {
    const unsigned long end = jiffies + 3000;
    while (udp_call_status == 1 && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
}

// A UDP client of the test program, made without a ping.
rpc_clnt* udp_client(sockaddr_in* sin, const char* server) {
    rpc_create_params args = {};
    args.net_ns = &init_net;
    args.protocol = XPRT_TRANSPORT_UDP;
    args.address = reinterpret_cast<sockaddr*>(sin);
    args.address_len = sizeof(*sin);
    args.server_name = server;
    args.program = &udp_prog;
    args.version = 1;
    args.auth_flavor = RPC_AUTH_NULL;
    args.create_flags = CREATE_NO_PING | CREATE_NONPRIV_PORT;
    return rpc_create(&args);
}

}  // namespace

KTEST_SUITE(rpc_udp_reply_counted) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    sockaddr_in sin = ipv4_fixture::sockaddr_of(0x7f000001, 40210);
    socket* srv = udp_server(&sin);
    KT_ASSERT(t, srv != nullptr);

    rpc_clnt* clnt = udp_client(&sin, "ktudp");
    KT_ASSERT(t, !IS_ERR(clnt));
    // The largest message a datagram carries, headers of the lower layers
    // left room.
    KT_EXPECT_EQ(t, rpc_max_payload(clnt), 64384u);

    const unsigned long before = udp_stats_read(false, UDP_MIB_INDATAGRAMS);
    rpc_cred* cred = null_auth.ops->lookup_cred(&null_auth, nullptr, 0);
    rpc_message msg = {&rpcproc_null, nullptr, nullptr, cred};
    udp_call_status = 1;
    KT_EXPECT_EQ(t, rpc_call_async(clnt, &msg, TF_SOFT, &udp_call_ops, nullptr), 0);

    u32 call[32];
    sockaddr_in from = {};
    const int n = receive_call(srv, call, sizeof(call), &from);
    KT_EXPECT(t, n >= 24);
    if (n >= 24) {
        KT_EXPECT_EQ(t, answer_call(srv, call[0], &from), 24);
    }
    wait_call_done();
    KT_EXPECT_EQ(t, udp_call_status, 0);
    // The server's own receive and the client's reply.
    KT_EXPECT_EQ(t, udp_stats_read(false, UDP_MIB_INDATAGRAMS) - before, 2ul);
    put_rpccred(cred);
    rpc_shutdown_client(clnt);
    sock_release(srv);
}

namespace {

constinit volatile int bind_status[2] = {1, 1};
void bind_call_done(rpc_task* task, void* data) { *static_cast<volatile int*>(data) = task->status; }
constexpr rpc_call_ops bind_call_ops = {nullptr, bind_call_done, nullptr, nullptr};

bool wait_status(volatile int* s, unsigned long ms) {
    const unsigned long end = jiffies + ms;
    while (*s == 1 && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
    return *s != 1;
}

int send_words(socket* srv, const u32* words, u32 n, sockaddr_in* to) {
    msghdr r = {};
    r.msg_name = to;
    r.msg_namelen = sizeof(*to);
    kvec v = {const_cast<u32*>(words), n * 4};
    return kernel_sendmsg(srv, &r, &v, 1, n * 4);
}

// A GETPORT call of rpcbind version 2 at a stand-in rpcbind: its XID, or 0
// when none came or it is not one; the mapping asked for in map[4].
u32 receive_getport(socket* rpcbind, sockaddr_in* from, u32* map) {
    static u32 call[64];
    const int n = receive_call(rpcbind, call, sizeof(call), from);
    if (n < 40 || be32_to_cpu(call[3]) != 100000 || be32_to_cpu(call[4]) != 2 || be32_to_cpu(call[5]) != 3) return 0;
    const u32 cred_words = (be32_to_cpu(call[7]) + 3) / 4;
    const u32 args = 8 + cred_words + 2 + (be32_to_cpu(call[9 + cred_words]) + 3) / 4;
    if ((args + 4) * 4 > static_cast<u32>(n)) return 0;
    for (int k = 0; k < 4; k++) map[k] = be32_to_cpu(call[args + k]);
    return call[0];
}

}  // namespace

// Port lookups through a stand-in rpcbind on the loopback: two tasks that
// need the port of one transport cause one GETPORT and both go on with its
// answer; an rpcbind that refuses version 2 fails the lookup, the next one
// finds no version left for an IPv4 server, the call ends with EIO and the
// transport starts again at version 2.
KTEST_SUITE(rpc_rpcbind_lookups) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    sockaddr_in rpcb_addr = ipv4_fixture::sockaddr_of(0x7f000001, 111);
    sockaddr_in prog_addr = ipv4_fixture::sockaddr_of(0x7f000001, 40213);
    sockaddr_in unbound = ipv4_fixture::sockaddr_of(0x7f000001, 0);
    socket* rpcbind = udp_server(&rpcb_addr);
    socket* prog = udp_server(&prog_addr);
    KT_ASSERT(t, rpcbind && prog);
    rpc_cred* cred = null_auth.ops->lookup_cred(&null_auth, nullptr, 0);
    rpc_message msg = {&rpcproc_null, nullptr, nullptr, cred};

    rpc_clnt* clnt = udp_client(&unbound, "ktrpcb");
    KT_ASSERT(t, !IS_ERR(clnt));
    rpc_transport* xprt = clnt->transport;
    KT_EXPECT(t, !xprt_bound(xprt));
    bind_status[0] = 1;
    bind_status[1] = 1;
    for (int k = 0; k < 2; k++)
        KT_EXPECT_EQ(t, rpc_call_async(clnt, &msg, TF_SOFT, &bind_call_ops, const_cast<int*>(&bind_status[k])), 0);
    sockaddr_in from = {};
    u32 map[4] = {};
    const u32 xid = receive_getport(rpcbind, &from, map);
    KT_ASSERT(t, xid != 0);
    KT_EXPECT(t, map[0] == 400210 && map[1] == 1 && map[2] == IPPROTO_UDP && map[3] == 0);
    const u32 port_reply[] = {xid, cpu_to_be32(1), 0, 0, 0, 0, cpu_to_be32(40213)};
    KT_EXPECT_EQ(t, send_words(rpcbind, port_reply, 7, &from), 28);
    for (int k = 0; k < 2; k++) {
        u32 call[32];
        sockaddr_in peer = {};
        if (KT_EXPECT(t, receive_call(prog, call, sizeof(call), &peer) >= 24)) answer_call(prog, call[0], &peer);
    }
    KT_EXPECT(t, wait_status(&bind_status[0], 5000) && wait_status(&bind_status[1], 5000));
    KT_EXPECT(t, bind_status[0] == 0 && bind_status[1] == 0);
    KT_EXPECT(t, xprt_bound(xprt));
    KT_EXPECT_EQ(t, xprt->stats.binds, 1u);
    rpcbind->sk->sk_rcvtimeo = 200;
    u32 junk[16];
    KT_EXPECT(t, receive_call(rpcbind, junk, sizeof(junk), &from) < 0);  // no second lookup
    rpc_shutdown_client(clnt);

    // Version 2 refused (program version mismatch: 3 to 4 only).
    rpcbind->sk->sk_rcvtimeo = 2000;
    clnt = udp_client(&unbound, "ktrpcb2");
    KT_ASSERT(t, !IS_ERR(clnt));
    xprt = clnt->transport;
    bind_status[0] = 1;
    KT_EXPECT_EQ(t, rpc_call_async(clnt, &msg, TF_SOFT, &bind_call_ops, const_cast<int*>(&bind_status[0])), 0);
    const u32 xid2 = receive_getport(rpcbind, &from, map);
    KT_ASSERT(t, xid2 != 0);
    const u32 mismatch[] = {xid2, cpu_to_be32(1), 0, 0, 0, cpu_to_be32(2), cpu_to_be32(3), cpu_to_be32(4)};
    KT_EXPECT_EQ(t, send_words(rpcbind, mismatch, 8, &from), 32);
    KT_EXPECT(t, wait_status(&bind_status[0], 30000));
    KT_EXPECT_EQ(t, bind_status[0], -EIO);
    KT_EXPECT_EQ(t, xprt->bind_index, 0u);
    KT_EXPECT(t, !xprt_bound(xprt));
    rpcbind->sk->sk_rcvtimeo = 200;
    KT_EXPECT(t, receive_call(rpcbind, junk, sizeof(junk), &from) < 0);  // the second lookup sent nothing
    rpc_shutdown_client(clnt);
    put_rpccred(cred);
    sock_release(prog);
    sock_release(rpcbind);
}

// Tasks on a transport that serves swap draw on the reserves; the same
// client's tasks stop doing so once swapping over it ends.
KTEST_SUITE(rpc_swap_transport_tasks) {
    sockaddr_in sin = ipv4_fixture::sockaddr_of(0x7f000001, 40211);
    rpc_clnt* clnt = udp_client(&sin, "ktswap");
    KT_ASSERT(t, !IS_ERR(clnt));
    rpc_transport* xprt = clnt->transport;
    auto task_flags = [&] {
        rpc_task_params p = {};
        rpc_task* task = rpc_new_task(&p);
        if (IS_ERR(task)) return static_cast<u16>(0xffff);
        rpc_task_set_client(task, clnt);
        const u16 flags = task->flags;
        rpc_put_task(task);
        return flags;
    };
    KT_EXPECT_EQ(t, task_flags() & TF_SWAPPER, 0);
    KT_EXPECT_EQ(t, xs_swapper(xprt, 1), 0);
    KT_EXPECT_EQ(t, task_flags() & TF_SWAPPER, TF_SWAPPER);
    // The socket the first call connects is made after swapping began: it
    // gets the reserves too.
    rpc_cred* cred = null_auth.ops->lookup_cred(&null_auth, nullptr, 0);
    rpc_message msg = {&rpcproc_null, nullptr, nullptr, cred};
    udp_call_status = 1;
    KT_EXPECT_EQ(t, rpc_call_async(clnt, &msg, TF_SOFT, &udp_call_ops, nullptr), 0);
    const unsigned long end = jiffies + 3000;
    while (!to_sock_xprt(xprt)->conn_sock && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
    struct sock* sk = to_sock_xprt(xprt)->conn_sock;
    KT_EXPECT(t, sk && sock_flag(sk, SOCK_MEMALLOC));
    put_rpccred(cred);
    KT_EXPECT_EQ(t, xs_swapper(xprt, 0), 0);
    KT_EXPECT_EQ(t, task_flags() & TF_SWAPPER, 0);
    rpc_shutdown_client(clnt);
}

// Source ports: the reserved range is walked down and wrapped twice before
// the bind gives up; a port bound once is reused; a transport without
// reserved ports whose old port was taken lets the stack pick one.
KTEST_SUITE(rpc_source_port_binding) {
    sysfs_files sys("/ktresvport", "sysfs");
    KT_ASSERT(t, sys.mounted());
    constexpr const char* min_file = "module/sunrpc/parameters/min_resvport";
    constexpr const char* max_file = "module/sunrpc/parameters/max_resvport";
    struct param_case {
        const char* file;
        const char* text;
    };
    static constexpr param_case refused[] = {
        {"module/sunrpc/parameters/tcp_slot_table_entries", "1"},
        {"module/sunrpc/parameters/tcp_slot_table_entries", "65537"},
        {min_file, "0"},
        {max_file, "65536"},
        {min_file, "12x"},
    };
    for (const auto& c : refused) {
        char was[16], now[16];
        KT_ASSERT(t, sys.read(c.file, was, sizeof was) > 0);
        KT_EXPECT_EQ(t, sys.write(c.file, c.text), static_cast<long>(-EINVAL));
        KT_EXPECT(t, sys.read(c.file, now, sizeof now) > 0);
        KT_EXPECT_STREQ(t, now, was);
    }
    KT_ASSERT(t, sys.write(min_file, "700") == 3 && sys.write(max_file, "703") == 3);

    // Every port of the range held by another socket.
    socket* holders[4] = {};
    for (unsigned i = 0; i < 4; i++) {
        sockaddr_in any = ipv4_fixture::sockaddr_of(0, static_cast<u16>(700 + i));
        holders[i] = udp_server(&any);
        KT_EXPECT(t, holders[i] != nullptr);
    }
    sockaddr_in sin = ipv4_fixture::sockaddr_of(0x7f000001, 40213);
    rpc_clnt* clnt = udp_client(&sin, "ktport");
    KT_ASSERT(t, !IS_ERR(clnt));
    socket_transport* tr = to_sock_xprt(clnt->transport);
    tr->xprt.reserved_port = 1;
    auto bind_new = [&](socket** out) {
        *out = nullptr;
        if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, out)) return -ENOMEM;
        return xs_bind(tr, *out);
    };
    socket* s = nullptr;
    KT_EXPECT_EQ(t, bind_new(&s), -EADDRINUSE);
    KT_EXPECT_EQ(t, tr->src_port, 0);
    sock_release(s);
    // One port freed: wherever the walk starts it reaches it.
    sock_release(holders[1]);
    holders[1] = nullptr;
    KT_EXPECT_EQ(t, bind_new(&s), 0);
    KT_EXPECT_EQ(t, tr->src_port, 701);
    sock_release(s);
    KT_EXPECT_EQ(t, bind_new(&s), 0);
    KT_EXPECT_EQ(t, tr->src_port, 701);
    sock_release(s);

    // Without reserved ports, a learned port now taken gives way to the
    // stack's choice.
    tr->xprt.reserved_port = 0;
    tr->src_port = 702;
    KT_EXPECT_EQ(t, bind_new(&s), 0);
    KT_EXPECT_EQ(t, tr->src_port, 0);
    sock_release(s);
    rpc_shutdown_client(clnt);
    for (socket* h : holders)
        if (h) sock_release(h);
    KT_EXPECT(t, sys.write(min_file, "665") == 3 && sys.write(max_file, "1023") == 4);
}

namespace {

// A flavour whose first wrap fails for want of memory after the arguments
// went into the message in the clear, as a privacy wrap can: the call
// waits, then encodes afresh, and never sends the clear text.
constinit int wraps = 0;
int wrap_once_eagain(rpc_task*, kxdreproc_t encode, void* rqstp, xdr_word* p, void* obj) {
    auto* req = static_cast<rpc_rqst*>(rqstp);
    xdr_stream xdr;
    xdr_init_encode(&xdr, &req->send_buf, p);
    encode(req, &xdr, obj);
    return wraps++ ? 0 : -EAGAIN;
}
constinit rpc_cred_ops eagain_credops = {};
constinit rpc_cred eagain_cred = {{}, {&eagain_cred.lru_link, &eagain_cred.lru_link}, {}, &null_auth,
                                  &eagain_credops, 0, 1UL << CRED_UPTODATE, {100}, 0};

void encode_word(rpc_rqst*, xdr_stream* xdr, const void*) {
    xdr_word* p = xdr_reserve_space(xdr, 4);
    if (p) *p = cpu_to_be32(0x5a5a5a5a);
}
int decode_nothing(rpc_rqst*, xdr_stream*, void*) { return 0; }
constexpr rpc_proc_entry word_proc = {1, encode_word, decode_nothing, 1, 1, 0, 0, 0, "word"};

}  // namespace

KTEST_SUITE(rpc_encode_again_after_wrap_failure) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    sockaddr_in sin = ipv4_fixture::sockaddr_of(0x7f000001, 40212);
    socket* srv = udp_server(&sin);
    KT_ASSERT(t, srv != nullptr);
    rpc_clnt* clnt = udp_client(&sin, "ktwrap");
    KT_ASSERT(t, !IS_ERR(clnt));

    rpc_cred* nul = null_auth.ops->lookup_cred(&null_auth, nullptr, 0);
    eagain_credops = *nul->ops;
    put_rpccred(nul);
    eagain_credops.wrap_req = wrap_once_eagain;
    wraps = 0;
    rpc_message msg = {&word_proc, nullptr, nullptr, &eagain_cred};
    udp_call_status = 1;
    KT_EXPECT_EQ(t, rpc_call_async(clnt, &msg, TF_SOFT, &udp_call_ops, nullptr), 0);

    u32 call[32];
    sockaddr_in from = {};
    const int n = receive_call(srv, call, sizeof(call), &from);
    // What went out was wrapped by the second, successful attempt.
    KT_EXPECT_EQ(t, wraps, 2);
    KT_EXPECT_EQ(t, n, 44);
    if (n == 44) {
        KT_EXPECT_EQ(t, be32_to_cpu(call[10]), 0x5a5a5a5au);
        KT_EXPECT_EQ(t, answer_call(srv, call[0], &from), 24);
    }
    wait_call_done();
    KT_EXPECT_EQ(t, udp_call_status, 0);
    rpc_shutdown_client(clnt);
    sock_release(srv);
}

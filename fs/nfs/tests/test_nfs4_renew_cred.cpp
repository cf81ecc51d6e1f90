// The credential a lease is renewed under, chosen from two mounted server
// records and their open owners without a server: the machine's when
// there is one; on 4.0 else that of the first owner with an open state,
// records taken in list order before owners in theirs; on 4.1 the
// machine's or none. And what the renewer does when there is none.
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/sunrpc/auth.h>

#include "fs/nfs/nfs4_fs.h"

using namespace nfs;

namespace {

// Two records A (listed first) and B; owners made in the order B1, A1,
// A2, so that owner order alone would pick B's.
struct fixture {
    nfs_client clp;
    nfs4_client c4;
    nfs_server srv[2];
    nfs4_state_owner owners[3];
    nfs4_state states[3];
    rpc_cred machine, cred[3];
};

fixture* setup(u32 minor, bool machine, const bool (&open)[3]) {
    auto* f = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    if (!f) return nullptr;
    f->clp.minor_version = minor;
    f->clp.v4 = &f->c4;
    f->c4.clp = &f->clp;
    spin_lock_init(&f->c4.lock);
    INIT_LIST_HEAD(&f->clp.servers);
    INIT_LIST_HEAD(&f->c4.owners);
    for (nfs_server& s : f->srv) {
        s.owner_client = &f->clp;
        s.super = reinterpret_cast<super_block*>(&f->srv);  // mounted; never looked into
        list_add_tail(&s.client_servers_link, &f->clp.servers);
    }
    atomic_set(&f->machine.refcount, 10);
    if (machine) f->clp.machine_cred = &f->machine;
    nfs_server* const of[3] = {&f->srv[1], &f->srv[0], &f->srv[0]};
    for (int i = 0; i < 3; i++) {
        nfs4_state_owner* sp = &f->owners[i];
        atomic_set(&f->cred[i].refcount, 10);
        sp->server = of[i];
        sp->cred = &f->cred[i];
        INIT_LIST_HEAD(&sp->states);
        if (open[i]) list_add_tail(&f->states[i].owner_link, &sp->states);
        list_add_tail(&sp->link, &f->c4.owners);
    }
    return f;
}

}  // namespace

KTEST_SUITE(nfs4_renewal_credential) {
    // Expected: -1 none, 3 the machine's, else the owner's index.
    static const struct {
        const char* what;
        u32 minor;
        bool machine;
        bool open[3];
        int want;
    } cases[] = {
        {"4.0 machine first", 0, true, {true, true, true}, 3},
        {"4.0 first record's owner with state", 0, false, {true, false, true}, 2},
        {"4.0 other record when first has none", 0, false, {true, false, false}, 0},
        {"4.0 no open state", 0, false, {false, false, false}, -1},
        {"4.1 machine", 1, true, {true, true, true}, 3},
        {"4.1 never an owner", 1, false, {true, true, true}, -1},
        {"4.2 as 4.1", 2, false, {true, true, true}, -1},
    };
    for (const auto& c : cases) {
        fixture* f = setup(c.minor, c.machine, c.open);
        KT_ASSERT(t, f != nullptr);
        spin_lock(&f->c4.lock);
        rpc_cred* got = nfs4_renewal_ops(&f->c4)->get_state_renewal_cred_locked(&f->c4);
        spin_unlock(&f->c4.lock);
        rpc_cred* want = c.want < 0 ? nullptr : c.want == 3 ? &f->machine : &f->cred[c.want];
        ktest_check(t, got == want, c.what, __FILE__, __LINE__);
        // A new reference for the caller, which it drops.
        if (want) ktest_check(t, atomic_read(&want->refcount) == 11, c.what, __FILE__, __LINE__);
        put_rpccred(got);
        kfree(f);
    }
}

// A lease due for renewal with nobody to renew it as (no machine
// credential, no owner with state) and no delegation: the renewer marks
// the lease expired for the state manager and does not come again.
KTEST_SUITE(nfs4_renewer_without_credential) {
    static constexpr bool none_open[3] = {false, false, false};
    static constexpr u32 minors[] = {0, 1};
    for (const u32 minor : minors) {
        fixture* f = setup(minor, false, none_open);
        KT_ASSERT(t, f != nullptr);
        INIT_LIST_HEAD(&f->c4.delegations);
        INIT_DELAYED_WORK(&f->c4.renewd, nfs4_renew_state);
        f->c4.lease_time = 90;
        f->c4.last_renewal = jiffies - 90 * HZ;
        nfs4_renew_state(&f->c4.renewd.work);
        ktest_check(t, test_bit(CL_LEASE_EXPIRED, &f->c4.cl_state), minor ? "4.1 lease expired" : "4.0 lease expired",
                    __FILE__, __LINE__);
        ktest_check(t, !delayed_work_pending(&f->c4.renewd), minor ? "4.1 not re-armed" : "4.0 not re-armed", __FILE__,
                    __LINE__);
        kfree(f);
    }
}

// A forced unmount of record A gives up on the server: A's closes and the
// client's teardown no longer ask it, B's closes still do; the first
// reply that renews the lease takes it back, and a later forced unmount
// gives it up again.
KTEST_SUITE(nfs4_forced_unmount_gives_up_server) {
    static constexpr bool none_open[3] = {false, false, false};
    fixture* f = setup(1, false, none_open);
    KT_ASSERT(t, f != nullptr);
    nfs4_server_info info[2] = {};
    f->srv[0].v4 = &info[0];
    f->srv[1].v4 = &info[1];
    KT_EXPECT(t, !nfs4_client_given_up(&f->c4) && !nfs4_server_given_up(&f->srv[0]));
    nfs4_give_up_server(&f->srv[0]);
    KT_EXPECT(t, nfs4_client_given_up(&f->c4));
    KT_EXPECT(t, nfs4_server_given_up(&f->srv[0]));
    KT_EXPECT(t, !nfs4_server_given_up(&f->srv[1]));
    nfs4_renew_done(&f->c4, jiffies);
    KT_EXPECT(t, !nfs4_client_given_up(&f->c4) && !nfs4_server_given_up(&f->srv[0]));
    nfs4_give_up_server(&f->srv[0]);
    KT_EXPECT(t, nfs4_server_given_up(&f->srv[0]));
    kfree(f);
}

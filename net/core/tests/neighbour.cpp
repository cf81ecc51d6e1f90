// The neighbour cache on a table of the tests' own: reachability timing,
// resolution with its probes and pending queue, the update rules, the
// collection thresholds, flushes of referenced entries and proxy answers.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>

#include "neigh_fixture.h"

using namespace neigh_test;

namespace {

constexpr u8 MAC_A[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0xaa};
constexpr u8 MAC_B[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0xbb};

neighbour* entry(net_device* dev, u32 i) {
    key k = key_of(i);
    neighbour* n = neigh_create(&table, k.b, dev);
    return IS_ERR(n) ? nullptr : n;
}

// Sends one packet through the entry's current output.
int send(neighbour* n, dst* rt, u32 payload = 100) { return n->output(n, packet(n->dev, rt, payload)); }

}  // namespace

// REACHABLE becomes STALE once the randomised reachable time after the
// confirmation has passed; a use of a STALE entry delays, a confirmation in
// the delay window makes it REACHABLE again, silence makes it probe the
// known address three times, 0.5 s apart, and then fail.
KTEST_SUITE(neigh_reachability) {
    env e;
    KT_ASSERT(t, e.ok());
    net_device* dev = e.dev;
    dst* rt = e.rt;
    neighbour* n = entry(dev, 1);
    KT_ASSERT(t, n);
    KT_EXPECT_EQ(t, n->nud_state, NUD_NONE);

    int reach = table.parms.reachable_time;
    KT_EXPECT(t, reach >= HZ / 2 && reach < HZ * 3 / 2);
    KT_EXPECT_EQ(t, neigh_update(n, MAC_A, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
    KT_EXPECT(t, n->output == neigh_connected_output);
    n->used = jiffies - 10 * HZ;  // not used lately: no DELAY on the way
    KT_ASSERT(t, wait_state(n, NUD_STALE | NUD_DELAY, 2 * HZ) >= 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_STALE);
    long held = static_cast<long>(n->updated - n->confirmed);
    KT_EXPECT(t, held >= reach && held <= reach + 20);
    KT_EXPECT(t, n->output == neigh_resolve_output);

    // A use: DELAY, the packet goes out to the known address.
    seen.sent = 0;
    KT_EXPECT_EQ(t, send(n, rt), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_DELAY);
    KT_EXPECT_EQ(t, seen.sent, 1);
    KT_EXPECT(t, !memcmp(seen.last_dest, MAC_A, ETH_ALEN));
    msleep(200);
    neigh_confirm(n);  // within the delay window
    KT_ASSERT(t, wait_state(n, NUD_REACHABLE | NUD_PROBE, HZ) >= 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);

    // Unconfirmed this time: PROBE with unicast solicitations, then FAILED.
    n->used = jiffies - 10 * HZ;
    KT_ASSERT(t, wait_state(n, NUD_STALE, 2 * HZ) >= 0);
    KT_EXPECT_EQ(t, send(n, rt), 0);
    KT_ASSERT(t, wait_state(n, NUD_PROBE, HZ) >= 0);
    unsigned long probe_start = jiffies;
    KT_ASSERT(t, wait_state(n, NUD_FAILED, 3 * HZ) >= 0);
    long probing = static_cast<long>(jiffies - probe_start);
    KT_EXPECT_EQ(t, seen.solicit_ucast, 3);
    KT_EXPECT_EQ(t, seen.solicit_mcast, 0);
    KT_EXPECT(t, probing >= 3 * HZ / 2 - 20 && probing <= 3 * HZ / 2 + 40);

    neigh_release(n);
}

// An unknown address: INCOMPLETE with broadcast solicitations 0.5 s apart
// (the retransmission time of 0.2 s is raised to the timers' floor), the
// pending queue bounded by bytes, and every queued packet reported when
// resolution fails; a reply sends what waited to the new address.
KTEST_SUITE(neigh_resolution) {
    env e;
    KT_ASSERT(t, e.ok());
    net_device* dev = e.dev;
    dst* rt = e.rt;

    neighbour* n = entry(dev, 2);
    KT_ASSERT(t, n);
    unsigned long start = jiffies;
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, send(n, rt), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
    KT_EXPECT_EQ(t, seen.solicit_mcast, 1);
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 3u);
    KT_EXPECT_EQ(t, seen.sent, 0);
    unsigned long failed_before = stat_sum(&neigh_statistics::res_failed);
    KT_ASSERT(t, wait_state(n, NUD_FAILED, 3 * HZ) >= 0);
    long took = static_cast<long>(jiffies - start);
    KT_EXPECT_EQ(t, seen.solicit_mcast, 3);
    KT_EXPECT_EQ(t, seen.solicit_ucast, 0);
    KT_EXPECT(t, took >= 3 * HZ / 2 - 20 && took <= 3 * HZ / 2 + 40);
    KT_EXPECT_EQ(t, seen.errors, 3);
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0u);
    KT_EXPECT_EQ(t, stat_sum(&neigh_statistics::res_failed), failed_before + 1);
    neigh_release(n);

    // The pending queue keeps within its bytes: the oldest go first.
    n = entry(dev, 3);
    KT_ASSERT(t, n);
    unsigned long discards = stat_sum(&neigh_statistics::unres_discards);
    skbuff* probe = packet(dev, rt, 9000);
    KT_ASSERT(t, probe);
    u32 truesize = probe->mem_charge;
    kfree_skb(probe);
    u32 fits = 65536 / truesize;
    for (u32 i = 0; i < fits + 2; i++) KT_EXPECT_EQ(t, send(n, rt, 9000), 0);
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), fits);
    KT_EXPECT(t, n->arp_queue_len_bytes <= 65536u);
    KT_EXPECT_EQ(t, stat_sum(&neigh_statistics::unres_discards), discards + 2);
    // The answer: everything waiting leaves for the resolved address.
    seen.sent = 0;
    KT_EXPECT_EQ(t, neigh_update(n, MAC_B, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
    KT_EXPECT_EQ(t, seen.sent, static_cast<int>(fits));
    KT_EXPECT(t, !memcmp(seen.last_dest, MAC_B, ETH_ALEN));
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0u);
    KT_EXPECT_EQ(t, n->arp_queue_len_bytes, 0u);
    neigh_release(n);

    // Nothing may be solicited: the entry fails at once.
    table.parms.data[NEIGH_VAR_MCAST_PROBES] = 0;
    n = entry(dev, 4);
    KT_ASSERT(t, n);
    seen.errors = 0;
    KT_EXPECT_EQ(t, send(n, rt), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_FAILED);
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0u);
    KT_EXPECT(t, !timer_pending(&n->timer));
    // One more probe round for a failed entry.
    table.parms.data[NEIGH_VAR_MCAST_PROBES] = 3;
    write_lock_bh(&n->lock);
    __neigh_set_probe_once(n);
    write_unlock_bh(&n->lock);
    KT_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
    int mcast = seen.solicit_mcast;
    KT_ASSERT(t, wait_state(n, NUD_FAILED, 2 * HZ) >= 0);
    KT_EXPECT_EQ(t, seen.solicit_mcast, mcast);  // the counter was at its maximum already
    neigh_release(n);

}

// What neigh_update accepts and refuses.
KTEST_SUITE(neigh_update_rules) {
    env e;
    KT_ASSERT(t, e.ok());
    net_device* dev = e.dev;
    constexpr u32 ADMIN = NEIGH_UPDATE_F_ADMIN, OVERRIDE = NEIGH_UPDATE_F_OVERRIDE,
                  WEAK = NEIGH_UPDATE_F_WEAK_OVERRIDE;

    neighbour* n = entry(dev, 10);
    KT_ASSERT(t, n);
    // A valid state needs an address to use.
    KT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_REACHABLE, ADMIN), -EINVAL);
    KT_EXPECT_EQ(t, neigh_update(n, MAC_A, NUD_REACHABLE, ADMIN | OVERRIDE), 0);
    // REACHABLE to STALE with the same address and no flags: stays.
    KT_EXPECT_EQ(t, neigh_update(n, MAC_A, NUD_STALE, 0), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
    // Another address without override: nothing changes, and no error.
    KT_EXPECT_EQ(t, neigh_update(n, MAC_B, NUD_STALE, 0), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
    KT_EXPECT(t, !memcmp(n->ha, MAC_A, ETH_ALEN));
    // Weak override of a connected entry keeps the address, goes STALE.
    KT_EXPECT_EQ(t, neigh_update(n, MAC_B, NUD_REACHABLE, WEAK), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_STALE);
    KT_EXPECT(t, !memcmp(n->ha, MAC_A, ETH_ALEN));
    // Override changes the address and the cached header follows it.
    KT_EXPECT_EQ(t, neigh_update(n, MAC_A, NUD_REACHABLE, OVERRIDE), 0);
    dst* rt = e.rt;
    // One trip through the resolving output fills the header cache.
    KT_EXPECT_EQ(t, neigh_resolve_output(n, packet(dev, rt)), 0);
    KT_EXPECT_EQ(t, n->hh.hh_len, ETH_HLEN);
    KT_EXPECT_EQ(t, neigh_update(n, MAC_B, NUD_REACHABLE, OVERRIDE), 0);
    const auto* cached = reinterpret_cast<const u8*>(n->hh.hh_data) + HH_DATA_ALIGN(ETH_HLEN) - ETH_HLEN;
    KT_EXPECT(t, !memcmp(cached, MAC_B, ETH_ALEN));
    KT_EXPECT(t, !memcmp(cached + ETH_ALEN, dev->dev_addr, ETH_ALEN));
    seen.sent = 0;
    KT_EXPECT_EQ(t, neigh_output(n, packet(dev, rt)), 0);  // through the cached header
    KT_EXPECT_EQ(t, seen.sent, 1);
    KT_EXPECT(t, !memcmp(seen.last_dest, MAC_B, ETH_ALEN));

    // PERMANENT: only administrative changes.
    KT_EXPECT_EQ(t, neigh_update(n, MAC_A, NUD_PERMANENT, ADMIN | OVERRIDE), 0);
    KT_EXPECT_EQ(t, neigh_update(n, MAC_B, NUD_REACHABLE, OVERRIDE), -EPERM);
    KT_EXPECT_EQ(t, n->nud_state, NUD_PERMANENT);
    KT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_FAILED, ADMIN | OVERRIDE), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_FAILED);
    // The router flag follows is-router only with its override flag.
    KT_EXPECT_EQ(t, neigh_update(n, MAC_A, NUD_STALE,
                                 OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER),
                 0);
    KT_EXPECT(t, n->flags & NTF_ROUTER);
    KT_EXPECT_EQ(t, neigh_update(n, MAC_A, NUD_STALE, OVERRIDE), 0);
    KT_EXPECT(t, n->flags & NTF_ROUTER);

    // neigh_event_ns: a heard address makes a STALE entry.
    key k = key_of(11);
    neighbour* heard = neigh_event_ns(&table, const_cast<u8*>(MAC_B), k.b, dev);
    KT_ASSERT(t, heard);
    KT_EXPECT_EQ(t, heard->nud_state, NUD_STALE);
    KT_EXPECT(t, neigh_lookup(&table, k.b, dev) == heard);
    neigh_release(heard);
    neigh_release(heard);

    neigh_release(n);
}

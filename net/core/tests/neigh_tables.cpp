// Neighbour tables as wholes: the collection thresholds under a stream of
// new keys, device flushes of entries routes still hold, proxy entries and
// the delayed proxy answers.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>

#include "neigh_fixture.h"

using namespace neigh_test;

// With ARP's thresholds 128/512/1024: 1,100 distinct keys never grow the
// table past 1,024 entries; with every entry held, the 1,025th fails; at
// 512 or more a forced collection runs only when none ran for 5 seconds.
KTEST_SUITE(neigh_thresholds) {
    env e;
    KT_ASSERT(t, e.ok());
    net_device* dev = e.dev;

    int most = 0, failures = 0;
    for (u32 i = 0; i < 1100; i++) {
        key k = key_of(1000 + i);
        neighbour* n = neigh_create(&table, k.b, dev);
        if (IS_ERR(n)) {
            failures++;
            continue;
        }
        neigh_release(n);  // only the table holds it: collectable
        int entries = atomic_read(&table.entries);
        if (entries > most) most = entries;
    }
    KT_EXPECT_EQ(t, failures, 0);
    KT_EXPECT(t, most <= 1024);
    KT_EXPECT(t, stat_sum(&neigh_statistics::forced_gc_runs) >= 1);
    KT_EXPECT(t, table.nht->hash_shift >= 8);  // grew with the entries
    KT_EXPECT(t, stat_sum(&neigh_statistics::hash_grows) >= 5);

    neigh_ifdown(&table, dev);
    KT_EXPECT_EQ(t, atomic_read(&table.entries), 0);

    // Held entries cannot be collected.
    static neighbour* held[1024];
    table.last_flush = jiffies;
    unsigned long forced = stat_sum(&neigh_statistics::forced_gc_runs);
    int made = 0;
    for (u32 i = 0; i < 600; i++) {
        key k = key_of(5000 + i);
        neighbour* n = neigh_create(&table, k.b, dev);
        if (IS_ERR(n)) break;
        held[made++] = n;
    }
    KT_EXPECT_EQ(t, made, 600);
    // The last flush was recent: no forced collection between 512 and 1024.
    KT_EXPECT_EQ(t, stat_sum(&neigh_statistics::forced_gc_runs), forced);
    table.last_flush = jiffies - 6 * HZ;
    {
        key k = key_of(5600);
        neighbour* n = neigh_create(&table, k.b, dev);
        KT_EXPECT(t, !IS_ERR(n));  // nothing freed, but below threshold 3
        if (!IS_ERR(n)) held[made++] = n;
    }
    KT_EXPECT_EQ(t, stat_sum(&neigh_statistics::forced_gc_runs), forced + 1);
    for (u32 i = 601; made < 1024; i++) {
        key k = key_of(5000 + i);
        neighbour* n = neigh_create(&table, k.b, dev);
        if (IS_ERR(n)) break;
        held[made++] = n;
    }
    KT_EXPECT_EQ(t, made, 1024);
    key k = key_of(9999);
    neighbour* over = neigh_create(&table, k.b, dev);
    KT_EXPECT(t, IS_ERR(over) && PTR_ERR(over) == -ENOBUFS);
    KT_EXPECT_EQ(t, atomic_read(&table.entries), 1024);
    // Lookups find what is there and nothing else.
    key k0 = key_of(5000);
    neighbour* found = neigh_lookup(&table, k0.b, dev);
    KT_EXPECT(t, found == held[0]);
    if (found) neigh_release(found);
    KT_EXPECT(t, !neigh_lookup(&table, k.b, dev));
    for (int i = 0; i < made; i++) neigh_release(held[i]);

    neigh_ifdown(&table, nullptr);
    KT_EXPECT_EQ(t, atomic_read(&table.entries), 0);
}

// Periodic collection frees failed and long-unused entries once the table
// holds gc_thresh1 or more, and keeps permanent and held ones.
KTEST_SUITE(neigh_periodic_gc) {
    env e;
    KT_ASSERT(t, e.ok());
    net_device* dev = e.dev;
    table.gc_thresh1 = 4;
    static const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1};
    neighbour* keep = nullptr;
    for (u32 i = 0; i < 8; i++) {
        key k = key_of(i);
        neighbour* n = neigh_create(&table, k.b, dev);
        KT_ASSERT(t, !IS_ERR(n));
        if (i == 0) ignore_result(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN));
        if (i == 1) ignore_result(neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN));
        if (i >= 2) ignore_result(neigh_update(n, mac, NUD_STALE, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE));
        if (i >= 2) n->used = n->confirmed = jiffies - 120 * HZ;  // long unused
        if (i == 7) {
            keep = n;  // held by a route
            continue;
        }
        neigh_release(n);
    }
    unsigned long runs = stat_sum(&neigh_statistics::periodic_gc_runs);
    // The work runs every half base reachable time (0.5 s here).
    unsigned long start = jiffies;
    while (stat_sum(&neigh_statistics::periodic_gc_runs) == runs && time_before(jiffies, start + 2 * HZ)) msleep(20);
    msleep(20);
    KT_EXPECT_EQ(t, atomic_read(&table.entries), 2);  // the permanent one and the held one
    key k0 = key_of(0);
    neighbour* perm = neigh_lookup(&table, k0.b, dev);
    KT_EXPECT(t, perm != nullptr);
    if (perm) neigh_release(perm);
    neigh_release(keep);
}

// A device's entries flushed while a route still holds one: it discards
// from then on, NOARP if it had an address, and goes when released.
KTEST_SUITE(neigh_flush_held) {
    env e;
    KT_ASSERT(t, e.ok());
    net_device* dev = e.dev;
    dst* rt = e.rt;
    static const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 2};
    key k = key_of(7);
    neighbour* n = neigh_create(&table, k.b, dev);
    KT_ASSERT(t, !IS_ERR(n));
    KT_EXPECT_EQ(t, neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
    key k2 = key_of(8);
    neighbour* unheld = neigh_create(&table, k2.b, dev);
    KT_ASSERT(t, !IS_ERR(unheld));
    neigh_release(unheld);
    KT_EXPECT_EQ(t, atomic_read(&table.entries), 2);

    neigh_changeaddr(&table, dev);
    KT_EXPECT_EQ(t, atomic_read(&table.entries), 1);
    KT_EXPECT(t, n->dead);
    KT_EXPECT_EQ(t, n->nud_state, NUD_NOARP);
    KT_EXPECT(t, !timer_pending(&n->timer));
    KT_EXPECT(t, !neigh_lookup(&table, k.b, dev));
    seen.sent = 0;
    KT_EXPECT_EQ(t, n->output(n, packet(dev, rt)), -ENETDOWN);
    KT_EXPECT_EQ(t, seen.sent, 0);
    neigh_release(n);
    KT_EXPECT_EQ(t, atomic_read(&table.entries), 0);
}

// Proxy entries: any-device entries match every device, deletion is by
// exact device; delayed answers come within the proxy delay, at once when
// the delay is 0 (no remainder by zero), and a full queue drops.
KTEST_SUITE(neigh_proxy) {
    env e;
    KT_ASSERT(t, e.ok());
    net_device* dev = e.dev;
    key k = key_of(42);
    rtnl_lock();
    pneigh_entry* any = pneigh_lookup(&table, k.b, nullptr, 1);
    rtnl_unlock();
    KT_ASSERT(t, any);
    KT_EXPECT(t, pneigh_lookup(&table, k.b, dev, 0) == any);
    KT_EXPECT(t, __pneigh_lookup(&table, k.b, dev) == any);
    key other = key_of(43);
    KT_EXPECT(t, !pneigh_lookup(&table, other.b, dev, 0));
    KT_EXPECT_EQ(t, pneigh_delete(&table, k.b, dev), -ENOENT);
    KT_EXPECT_EQ(t, pneigh_delete(&table, k.b, nullptr), 0);
    KT_EXPECT(t, !pneigh_lookup(&table, k.b, dev, 0));

    dst* rt = e.rt;
    // Delay 0: answered at the next tick.
    table.parms.data[NEIGH_VAR_PROXY_DELAY] = 0;
    seen.redo = 0;
    pneigh_enqueue(&table, &table.parms, packet(dev, rt));
    msleep(3);
    KT_EXPECT_EQ(t, seen.redo, 1);
    KT_EXPECT_EQ(t, skb_queue_len(&table.proxy_queue), 0u);

    // Delay 0.3 s: every answer within it.
    table.parms.data[NEIGH_VAR_PROXY_DELAY] = 3 * HZ / 10;
    for (int i = 0; i < 4; i++) pneigh_enqueue(&table, &table.parms, packet(dev, rt));
    KT_EXPECT(t, !skb_dst(skb_peek(&table.proxy_queue)));  // the route is dropped while waiting
    msleep(3 * 1000 / 10 + 10);
    KT_EXPECT_EQ(t, seen.redo, 5);

    // The queue holds proxy_qlen + 1 at most.
    table.parms.data[NEIGH_VAR_PROXY_QLEN] = 2;
    table.parms.data[NEIGH_VAR_PROXY_DELAY] = 10 * HZ;
    for (int i = 0; i < 5; i++) pneigh_enqueue(&table, &table.parms, packet(dev, rt));
    KT_EXPECT_EQ(t, skb_queue_len(&table.proxy_queue), 3u);
    // Tear-down empties the queue and drops the device references.
    neigh_ifdown(&table, nullptr);
    KT_EXPECT_EQ(t, skb_queue_len(&table.proxy_queue), 0u);
    KT_EXPECT_EQ(t, seen.redo, 5);
}

// Neighbour-cache costs in simulator instructions: a lookup in a table of
// 1,000 entries, and a frame sent through a resolved entry by the header
// cache and by the connected output (each less the frame's allocation and
// freeing). Prints figures; never fails on speed.
#include <ulvek/err.h>

#include "neigh_fixture.h"
#include "tests/kernel/instruction-count.h"

using namespace neigh_test;

KTEST_LONG_SUITE(bench_neigh) {
    env e;
    KT_ASSERT(t, e.ok());
    constexpr int kEntries = 1000, kBatch = 64;
    static neighbour* held[kEntries];
    static const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x42};
    for (int i = 0; i < kEntries; i++) {
        key k = key_of(static_cast<u32>(i));
        held[i] = neigh_create(&table, k.b, e.dev);
        KT_ASSERT(t, !IS_ERR(held[i]));
    }
    key k = key_of(500);
    unsigned lookup = instructions([&] {
        neighbour* n = neigh_lookup(&table, k.b, e.dev);
        if (n) neigh_release(n);
    });
    neighbour* n = held[500];
    KT_ASSERT(t, neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE) == 0);
    KT_EXPECT_EQ(t, neigh_resolve_output(n, packet(e.dev, e.rt)), 0);  // fills the header cache
    KT_EXPECT_EQ(t, n->hh.hh_len, ETH_HLEN);
    static skbuff* frames[kBatch];
    auto batch = [&] {
        for (auto& f : frames) f = packet(e.dev, e.rt, 46);
    };
    int i = 0;
    batch();
    unsigned free_only = instructions_sleeping([&] { kfree_skb(frames[i++]); }, kBatch);
    batch();
    i = 0;
    unsigned cached = instructions_sleeping([&] { neigh_output(n, frames[i++]); }, kBatch);
    batch();
    i = 0;
    unsigned connected = instructions_sleeping([&] { neigh_connected_output(n, frames[i++]); }, kBatch);
    KT_EXPECT(t, seen.sent >= 2 * kBatch);
    pr_info("bench: neighbour lookup in a table of %d entries: %u instructions\n", kEntries, lookup);
    pr_info("bench: frame through a resolved neighbour to the driver, header cache: %u instructions (freeing the frame %u)\n",
            cached - free_only, free_only);
    pr_info("bench: frame through a resolved neighbour to the driver, connected output: %u instructions\n",
            connected - free_only);
    for (neighbour* h : held) neigh_release(h);
}

// The 11n receive reordering window against a table of arrivals: holes
// filled late, duplicates, frames from before the window (refused, or
// passed when they were sent before the agreement), the wrap of the
// sequence space, block-ack requests moving the window, a sender that
// started over, the host-sleep no-drop flag, and the flush timer giving
// up on a hole. Released frames are collected in order by sequence number.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/11n_rxreorder.h"

namespace {

constexpr u8 ta[6] = {0x02, 0x41, 0x50, 0, 0, 1};
constexpr u16 DATA = 0;

u16 got[64];
int n_got;

int collect(mwifiex_bss_priv*, skbuff* skb) {
    if (n_got < 64) got[n_got++] = get_le16(skb->data);
    kfree_skb(skb);
    return 0;
}

skbuff* frame(u16 seq) {
    skbuff* skb = alloc_skb(16, GFP_KERNEL);
    if (skb) put_le16(static_cast<u8*>(skb_put(skb, 2)), seq);
    return skb;
}

struct fixture {
    mwifiex_adapter_state* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    mwifiex_bss_priv* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    fixture() {
        if (!adapter || !priv) {
            kfree(adapter);
            kfree(priv);
            priv = nullptr;
            return;
        }
        // A window's deletion holds the adapter's receive work.
        spin_lock_init(&adapter->rx_proc_lock);
        priv->adapter = adapter;
        INIT_LIST_HEAD(&priv->rx_reorder_tbl_ptr);
        spin_lock_init(&priv->rx_reorder_tbl_lock);
        spin_lock_init(&priv->rx_pkt_lock);
        for (u16& s : priv->rx_seq) s = 0xffff;
        priv->rx_deliver = collect;
        n_got = 0;
    }
    ~fixture() {
        if (!priv) return;
        priv->rx_deliver = nullptr;
        mwifiex_11n_cleanup_reorder_tbl(priv);
        kfree(priv);
        kfree(adapter);
    }
    // -1 when dropped (freed here, as the receive path frees it).
    int feed(u16 seq, u8 type = DATA) {
        skbuff* skb = frame(seq);
        int ret = mwifiex_11n_rx_reorder_pkt(priv, seq, 0, ta, type, skb);
        if (ret || type == PKT_TYPE_BAR) kfree_skb(skb);
        return ret;
    }
};

struct arrival {
    u16 seq;
    u8 type;
    int want;  // the call's result
};
struct reorder_case {
    const char* what;
    u16 ssn, win;
    u16 last_seen;  // the TID's last sequence before the window (0xffff: none)
    bool no_drop;
    arrival in[6];
    int n_in;
    u16 out[8];  // released, in order
    int n_out;
    u16 start_after;
};

constexpr reorder_case cases[] = {
    {"holes filled late", 0, 8, 0xffff, false, {{2, DATA, 0}, {1, DATA, 0}, {0, DATA, 0}}, 3, {0, 1, 2}, 3, 3},
    {"a duplicate is dropped", 0, 8, 0xffff, false, {{1, DATA, 0}, {1, DATA, -1}, {0, DATA, 0}}, 3, {0, 1}, 2, 2},
    {"a frame from before the window is dropped", 100, 8, 0xffff, false, {{50, DATA, -1}, {100, DATA, 0}}, 2,
     {100}, 1, 101},
    {"the sequence space wraps", 4094, 8, 0xffff, false, {{4095, DATA, 0}, {0, DATA, 0}, {4094, DATA, 0}}, 3,
     {4094, 4095, 0}, 3, 1},
    {"past the end: the window slides", 4000, 64, 0xffff, false, {{4001, DATA, 0}, {4005, DATA, 0}, {10, DATA, 0}},
     3, {4001, 4005}, 2, 4043},
    {"a block-ack request moves the window", 90, 32, 0xffff, false,
     {{95, DATA, 0}, {100, DATA, 0}, {101, DATA, 0}, {100, PKT_TYPE_BAR, 0}}, 4, {95, 100, 101}, 3, 102},
    {"a sender that started over", 150, 16, 200, false, {{160, DATA, 0}, {161, DATA, 0}}, 2, {160, 161}, 2, 162},
    {"after host sleep an old frame is taken", 100, 8, 0xffff, true, {{50, DATA, 0}}, 1, {}, 0, 43},
    // The peer's request overtook frames it sent before it (they queued
    // on the data path): those newer than the last one seen pass at once,
    // until the agreement's first frame; an older one is still refused.
    {"frames sent before the agreement pass at once", 65, 64, 40, false,
     {{41, DATA, 0}, {64, DATA, 0}, {66, DATA, 0}, {63, DATA, -1}, {65, DATA, 0}}, 5, {41, 64, 65, 66}, 4, 67},
    // A new start past 4095 releases the slots before it only: 20 stays
    // held behind the hole at 7.
    {"the window slides across the wrap", 4090, 64, 0xffff, false,
     {{4091, DATA, 0}, {4095, DATA, 0}, {20, DATA, 0}, {70, DATA, 0}}, 4, {4091, 4095}, 2, 7},
};

KTEST_SUITE(mwifiex_rx_reorder) {
    for (const reorder_case& c : cases) {
        fixture f;
        KT_ASSERT(t, f.priv);
        f.priv->rx_seq[0] = c.last_seen;
        KT_ASSERT(t, mwifiex_11n_create_rx_reorder_tbl(f.priv, ta, 0, c.win, c.ssn) == 0);
        mwifiex_rx_reorder_tbl* w = mwifiex_11n_get_rx_reorder_tbl(f.priv, 0, ta);
        KT_ASSERT(t, w);
        if (c.no_drop) w->flags = RXREOR_FORCE_NO_DROP;
        for (int i = 0; i < c.n_in; i++) KT_EXPECT_EQ(t, f.feed(c.in[i].seq, c.in[i].type), c.in[i].want);
        KT_EXPECT_EQ(t, n_got, c.n_out);
        for (int i = 0; i < c.n_out && i < n_got; i++) KT_EXPECT_EQ(t, got[i], c.out[i]);
        KT_EXPECT_EQ(t, w->start_win, static_cast<u32>(c.start_after));
        if (n_got != c.n_out || w->start_win != c.start_after) pr_err("mwifiex_rx_reorder: case %s\n", c.what);
    }
}

// Frames of an agreement without a window pass at once; a block-ack
// request without one is not delivered.
KTEST_SUITE(mwifiex_rx_reorder_no_window) {
    fixture f;
    KT_ASSERT(t, f.priv);
    KT_EXPECT_EQ(t, f.feed(7), 0);
    KT_EXPECT_EQ(t, f.feed(3, PKT_TYPE_BAR), 0);
    KT_EXPECT_EQ(t, n_got, 1);
    KT_EXPECT_EQ(t, got[0], 7);
}

// A hole is given up on after the window's time: 16 slots x 50 ms.
KTEST_SUITE(mwifiex_rx_reorder_flush) {
    fixture f;
    KT_ASSERT(t, f.priv);
    KT_ASSERT(t, mwifiex_11n_create_rx_reorder_tbl(f.priv, ta, 0, 16, 0) == 0);
    KT_EXPECT_EQ(t, f.feed(3), 0);
    KT_EXPECT_EQ(t, f.feed(5), 0);
    msleep(700);
    KT_EXPECT_EQ(t, n_got, 0);
    msleep(200);
    KT_EXPECT_EQ(t, n_got, 2);
    KT_EXPECT_EQ(t, got[0], 3);
    KT_EXPECT_EQ(t, got[1], 5);
    KT_EXPECT_EQ(t, mwifiex_11n_get_rx_reorder_tbl(f.priv, 0, ta)->start_win, 6u);
}

// Where a new window learns the last sequence number seen before it: a
// micro-AP from the station's entry (0 for a station it does not know), a
// station from a direct-link peer's entry, else from its own record of
// the AP's frames.
struct last_seen_case {
    const char* what;
    bool uap, entry;
    u16 entry_seq, own_seq, ssn, start_after;
};
constexpr last_seen_case last_seen_cases[] = {
    {"station: the AP's frames", false, false, 0, 150, 100, 151},
    {"station: a direct-link peer's own sequence", false, true, 120, 0xffff, 100, 121},
    {"station: a peer not heard from is not the AP", false, true, 0xffff, 150, 100, 100},
    {"micro-AP: the station's sequence", true, true, 130, 0xffff, 100, 131},
    {"micro-AP: a station it does not know", true, false, 0, 0xffff, 0, 1},
};

KTEST_SUITE(mwifiex_rx_reorder_last_seen) {
    for (const last_seen_case& c : last_seen_cases) {
        fixture f;
        KT_ASSERT(t, f.priv);
        INIT_LIST_HEAD(&f.priv->sta_list);
        spin_lock_init(&f.priv->sta_list_spinlock);
        f.priv->bss_role = c.uap ? MWIFIEX_BSS_ROLE_UAP : MWIFIEX_BSS_ROLE_STA;
        f.priv->rx_seq[0] = c.own_seq;
        auto* n = static_cast<mwifiex_sta_entry*>(kzalloc(sizeof(mwifiex_sta_entry), GFP_KERNEL));
        KT_ASSERT(t, n);
        memcpy(n->mac_addr, ta, 6);
        for (u16& s : n->rx_seq) s = 0xffff;
        n->rx_seq[0] = c.entry_seq;
        if (c.entry) list_add_tail(&n->list, &f.priv->sta_list);
        KT_ASSERT(t, mwifiex_11n_create_rx_reorder_tbl(f.priv, ta, 0, 16, c.ssn) == 0);
        mwifiex_rx_reorder_tbl* w = mwifiex_11n_get_rx_reorder_tbl(f.priv, 0, ta);
        KT_ASSERT(t, w);
        KT_EXPECT_EQ(t, w->start_win, static_cast<u32>(c.start_after));
        if (w->start_win != c.start_after) pr_err("mwifiex_rx_reorder_last_seen: case %s\n", c.what);
        if (c.entry) list_del(&n->list);
        kfree(n);
    }
}

}  // namespace

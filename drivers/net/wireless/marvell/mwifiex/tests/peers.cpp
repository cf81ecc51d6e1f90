// The peers an interface keeps for stations of its network, against more
// stations than it keeps: station entries (those only a set-up frame made
// give way, oldest first; those a link uses never do, and with every entry
// in use a new peer gets none) and the automatic direct-link peers (the
// oldest without a running link gives way).
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"

namespace {

struct fixture {
    mwifiex_adapter* adapter = static_cast<mwifiex_adapter*>(kzalloc(sizeof(mwifiex_adapter), GFP_KERNEL));
    mwifiex_private* priv = static_cast<mwifiex_private*>(kzalloc(sizeof(mwifiex_private), GFP_KERNEL));
    bool ok() const { return adapter && priv; }
    fixture() {
        if (!ok()) return;
        priv->adapter = adapter;
        priv->bss_type = MWIFIEX_BSS_TYPE_STA;
        adapter->fw_cap_info = 0x4000;
        adapter->auto_tdls = true;
        mwifiex_uap_init(priv);
        INIT_LIST_HEAD(&priv->auto_tdls_list);
        spin_lock_init(&priv->auto_tdls_lock);
    }
    ~fixture() {
        if (priv) {
            mwifiex_del_all_sta_list(priv);
            while (!list_empty(&priv->auto_tdls_list)) {
                list_link* l = priv->auto_tdls_list.next;
                list_del(l);
                kfree(l);  // the link is the record's first member
            }
        }
        kfree(priv);
        kfree(adapter);
    }
    mwifiex_sta_node* from_frame(u32 i) {
        unsigned long flags;
        spin_lock_irqsave(&priv->sta_list_spinlock, flags);
        mwifiex_sta_node* n = mwifiex_add_sta_entry_locked(priv, mac(i), true);
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        return n;
    }
    static const u8* mac(u32 i) {
        static u8 m[6];
        const u8 v[6] = {0x02, 0x50, 0x45, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)};
        memcpy(m, v, 6);
        return m;
    }
};

int length(list_link* head) {
    int n = 0;
    for (list_link* l = head->next; l != head; l = l->next) n++;
    return n;
}

}  // namespace

KTEST_SUITE(mwifiex_sta_entries_bounded) {
    fixture f;
    KT_ASSERT(t, f.ok());
    // Two peers with links, one the user asked for: neither gives way.
    mwifiex_sta_node* linked = f.from_frame(0);
    KT_ASSERT(t, linked);
    linked->tdls_status = TDLS_LINK_ACTIVE;
    KT_ASSERT(t, mwifiex_add_sta_entry(f.priv, fixture::mac(1)));
    u32 made = 0;
    for (u32 i = 2; i < 1000; i++) made += f.from_frame(i) != nullptr;
    KT_EXPECT_EQ(t, made, 998u);
    KT_EXPECT_EQ(t, f.priv->sta_count, MWIFIEX_MAX_STA_ENTRIES);
    KT_EXPECT_EQ(t, length(&f.priv->sta_list), MWIFIEX_MAX_STA_ENTRIES);
    KT_EXPECT(t, mwifiex_get_sta_entry(f.priv, fixture::mac(0)) == linked);
    KT_EXPECT(t, mwifiex_get_sta_entry(f.priv, fixture::mac(1)));
    KT_EXPECT(t, mwifiex_get_sta_entry(f.priv, fixture::mac(999)));
    KT_EXPECT(t, !mwifiex_get_sta_entry(f.priv, fixture::mac(2)));
    // Every entry in use by a link: a new peer gets none.
    mwifiex_sta_node* n;
    list_for_each_entry(n, &f.priv->sta_list, list) n->tdls_status = TDLS_LINK_ACTIVE;
    KT_EXPECT(t, !f.from_frame(5000));
    KT_EXPECT(t, !mwifiex_add_sta_entry(f.priv, fixture::mac(5001)));
    KT_EXPECT_EQ(t, f.priv->sta_count, MWIFIEX_MAX_STA_ENTRIES);
}

KTEST_SUITE(mwifiex_auto_tdls_peers_bounded) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_add_auto_tdls_peer(f.priv, fixture::mac(0));
    mwifiex_auto_tdls_update_peer_status(f.priv, fixture::mac(0), TDLS_LINK_ACTIVE);
    for (u32 i = 1; i < 1000; i++) mwifiex_add_auto_tdls_peer(f.priv, fixture::mac(i));
    KT_EXPECT_EQ(t, length(&f.priv->auto_tdls_list), MWIFIEX_MAX_STA_ENTRIES);
    // The running link stayed first; the newest is last (a peer record
    // begins with its list link, then its address).
    KT_EXPECT(t, !memcmp(reinterpret_cast<u8*>(f.priv->auto_tdls_list.next + 1), fixture::mac(0), 6));
    KT_EXPECT(t, !memcmp(reinterpret_cast<u8*>(f.priv->auto_tdls_list.prev + 1), fixture::mac(999), 6));
}

// The link-key store's bookkeeping, which no controller of the test bed
// varies: how a changed combination key is stored, and which keys user
// space is told to keep, by the two sides' bonding requirements.
#include <net/bluetooth/hci_core.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../hci_internal.h"
#include "../smp.h"

namespace {

constexpr bdaddr_t peer = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
constexpr u8 key_val[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

KTEST_SUITE(link_key_store) {
    hci_dev* hdev = hci_alloc_dev();
    KT_ASSERT(t, hdev);
    // key type, link (0: none, 1: ACL), local and peer requirement, stored type, persistent
    struct row {
        u8 type;
        bool link;
        u8 auth, peer_auth;
        u8 stored;
        bool persistent;
    } static constexpr rows[] = {
        {HCI_LK_CHANGED_COMBINATION, false, 0, 0, HCI_LK_COMBINATION, true},   // nothing known before it
        {HCI_LK_CHANGED_COMBINATION, true, 0x04, 0xff, HCI_LK_COMBINATION, true},
        {HCI_LK_AUTH_COMBINATION_P192, true, 0x00, 0x01, HCI_LK_AUTH_COMBINATION_P192, false},  // no bonding
        {HCI_LK_AUTH_COMBINATION_P192, true, 0x02, 0x00, HCI_LK_AUTH_COMBINATION_P192, true},   // dedicated
        {HCI_LK_AUTH_COMBINATION_P192, true, 0x01, 0x03, HCI_LK_AUTH_COMBINATION_P192, true},
        {HCI_LK_UNAUTH_COMBINATION_P256, true, 0x04, 0x05, HCI_LK_UNAUTH_COMBINATION_P256, true},  // both bond
        {HCI_LK_DEBUG_COMBINATION, true, 0x04, 0x04, HCI_LK_DEBUG_COMBINATION, false},
        {HCI_LK_COMBINATION, false, 0, 0, HCI_LK_COMBINATION, true},
    };
    for (const row& r : rows) {
        hci_link_keys_clear(hdev);
        hci_conn conn = {};
        conn.key_type = 0xff;
        conn.type = ACL_LINK;
        conn.auth_req = r.auth;
        conn.peer_auth_req = r.peer_auth;
        bool persistent = !r.persistent;
        link_key* k = hci_add_link_key(hdev, r.link ? &conn : nullptr, &peer, key_val, r.type, 4, &persistent);
        KT_ASSERT(t, k);
        KT_EXPECT_EQ(t, k->type, r.stored);
        KT_EXPECT_EQ(t, persistent, r.persistent);
        KT_EXPECT(t, hci_find_link_key(hdev, &peer) == k && !memcmp(k->val, key_val, 16) && k->pin_len == 4);
    }
    // A changed key over a stored one keeps the stored type; one address,
    // one key.
    hci_link_keys_clear(hdev);
    KT_EXPECT(t, hci_add_link_key(hdev, nullptr, &peer, key_val, HCI_LK_AUTH_COMBINATION_P256, 0, nullptr));
    link_key* k = hci_add_link_key(hdev, nullptr, &peer, key_val, HCI_LK_CHANGED_COMBINATION, 0, nullptr);
    KT_EXPECT(t, k && k->type == HCI_LK_AUTH_COMBINATION_P256);
    KT_EXPECT_EQ(t, hci_remove_link_key(hdev, &peer), 0);
    KT_EXPECT_EQ(t, hci_remove_link_key(hdev, &peer), -ENOENT);
    KT_EXPECT(t, !hci_find_link_key(hdev, &peer));
    hci_free_dev(hdev);
}

// The LE stores: a key of each role is found only by its role, but
// Secure Connections keys by either, and removal takes all of an
// address's; a private address seen before resolves to the key that
// resolved it last, before any other is tried; parameters are kept only
// for identity addresses.
KTEST_SUITE(le_key_and_param_stores) {
    hci_dev* hdev = hci_alloc_dev();
    KT_ASSERT(t, hdev);
    mutex_lock(&hdev->lock);
    KT_EXPECT(t, hci_add_ltk(hdev, &peer, 0, SMP_LTK, 0, key_val, 16, 1, 2));
    KT_EXPECT(t, hci_find_ltk(hdev, &peer, 0, 1) == nullptr);
    KT_EXPECT(t, hci_add_ltk(hdev, &peer, 0, SMP_LTK_SLAVE, 0, key_val, 16, 3, 4));
    smp_ltk* slave = hci_find_ltk(hdev, &peer, 0, 1);
    KT_EXPECT(t, slave && slave->type == SMP_LTK_SLAVE);
    smp_ltk* master = hci_find_ltk(hdev, &peer, 0, 0);
    KT_EXPECT(t, master && master->type == SMP_LTK);
    KT_EXPECT_EQ(t, hci_remove_ltk(hdev, &peer, 0), 0);
    KT_EXPECT(t, !hci_find_ltk(hdev, &peer, 0, 0) && !hci_find_ltk(hdev, &peer, 0, 1));
    KT_EXPECT_EQ(t, hci_remove_ltk(hdev, &peer, 0), -ENOENT);
    KT_EXPECT(t, hci_add_ltk(hdev, &peer, 0, SMP_LTK_P256, 1, key_val, 16, 0, 0));
    KT_EXPECT(t, hci_find_ltk(hdev, &peer, 0, 0) && hci_find_ltk(hdev, &peer, 0, 1));
    hci_smp_ltks_clear(hdev);

    // `seen` resolved `rpa` last; `owner` is the key that makes it, put
    // ahead of `seen` in the store.
    constexpr bdaddr_t seen_id = {{0x10, 0x20, 0x30, 0x40, 0x50, 0xc0}};
    constexpr bdaddr_t owner_id = {{0x11, 0x21, 0x31, 0x41, 0x51, 0xc1}};
    constexpr u8 owner_val[16] = {0x9b, 0x7d, 0x39, 0x0a, 0xa6, 0x10, 0x10, 0x34,
                                  0x05, 0xad, 0xc8, 0x57, 0xa3, 0x34, 0x02, 0xec};
    bdaddr_t rpa;
    KT_ASSERT(t, smp_generate_rpa(owner_val, &rpa) == 0);
    const bdaddr_t none = {};
    KT_EXPECT(t, hci_add_irk(hdev, &seen_id, 1, key_val, &rpa));
    KT_EXPECT(t, hci_add_irk(hdev, &owner_id, 1, owner_val, &none));
    smp_irk* k = hci_find_irk_by_rpa(hdev, &rpa);
    KT_EXPECT(t, k && bacmp_eq(&k->bdaddr, &seen_id));
    // Once the other's cache is gone, the cipher finds the owner and
    // remembers the address for it.
    KT_EXPECT(t, hci_find_irk_by_addr(hdev, &owner_id, 1));
    hci_remove_le_identity(hdev, &seen_id, 1);
    k = hci_find_irk_by_rpa(hdev, &rpa);
    KT_EXPECT(t, k && bacmp_eq(&k->bdaddr, &owner_id) && bacmp_eq(&k->rpa, &rpa));
    // A private address is no identity, whatever key was stored for it.
    KT_EXPECT(t, hci_add_irk(hdev, &rpa, 1, key_val, &none));
    KT_EXPECT(t, !hci_find_irk_by_addr(hdev, &rpa, 1));
    hci_smp_irks_clear(hdev);

    // address type, top byte, kept
    struct row {
        u8 type, top;
        bool kept;
    } static constexpr rows[] = {
        {0, 0x06, true},   // public
        {1, 0xc6, true},   // static random
        {1, 0x46, false},  // resolvable private
        {1, 0x06, false},  // non-resolvable private
    };
    for (const row& r : rows) {
        bdaddr_t a = peer;
        a.b[5] = r.top;
        hci_conn_params* p = hci_conn_params_add(hdev, &a, r.type);
        KT_EXPECT_EQ(t, p != nullptr, r.kept);
        KT_EXPECT_EQ(t, hci_conn_params_lookup(hdev, &a, r.type) != nullptr, r.kept);
        if (p) {
            list_add(&p->action, &hdev->pend_le_conns);
            KT_EXPECT(t, hci_pend_le_action_lookup(&hdev->pend_le_conns, &a, r.type) == p);
        }
    }
    hci_conn_params_clear_all(hdev);
    KT_EXPECT(t, list_empty(&hdev->pend_le_conns));
    mutex_unlock(&hdev->lock);
    hci_free_dev(hdev);
}

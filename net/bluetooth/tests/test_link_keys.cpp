// The link-key store's bookkeeping, which no controller of the test bed
// varies: how a changed combination key is stored, and which keys user
// space is told to keep, by the two sides' bonding requirements.
#include <net/bluetooth/hci_core.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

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

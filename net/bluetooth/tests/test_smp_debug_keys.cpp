// The published P-256 debug key pair: it is a pair of the curve, it is
// what we send when debug keys are switched on, and a Secure Connections
// pairing in which either side used it leaves a debug key, which is
// dropped at the end unless debug keys are to be kept. The BR/EDR link key
// the pairing derives from its long-term key follows the same rule.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../ecc.h"
#include "../smp.h"
#include "scripted_controller.h"

namespace {

constexpr u8 pairing_request = 0x01, pairing_random = 0x04, public_key = 0x0c, dhkey_check = 0x0d;

const sent_frame* sent_smp(u8 code) {
    for (unsigned i = 0; i < ctl.nout; i++)
        if (ctl.out[i].cid == L2CAP_CID_SMP && ctl.out[i].data[0] == code) return &ctl.out[i];
    return nullptr;
}

unsigned ltks(hci_dev* hdev, u8* type) {
    unsigned n = 0;
    for (smp_ltk* k : list_entries<&smp_ltk::list>(&hdev->long_term_keys)) {
        *type = k->type;
        ++n;
    }
    return n;
}

void smp_in(hci_dev* hdev, u16 handle, u8 code, const u8* data, unsigned len) {
    u8 f[65] = {code};
    memcpy(f + 1, data, len);
    ctl_acl_in(hdev, handle, L2CAP_CID_SMP, f, static_cast<u16>(1 + len));
}

}  // namespace

KTEST_SUITE(smp_debug_keys) {
    u8 pk[64];
    KT_ASSERT(t, ecc_public_key(smp_debug_sk, pk));
    KT_EXPECT(t, !memcmp(pk, smp_debug_pk, 64));
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    set_bit(HCI_SC_ENABLED, &hdev->dev_flags);
    set_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
    // We use the debug pair, the peer does, or neither; debug keys kept:
    // the long-term keys left and the type of the one left.
    static constexpr struct {
        bool ours, peers, keep;
        unsigned left;
        u8 type;
    } rows[] = {
        {false, false, false, 1, SMP_LTK_P256},
        {false, true, false, 0, 0},
        {false, true, true, 1, SMP_LTK_P256_DEBUG},
        {true, false, false, 0, 0},
    };
    u16 handle = 0x0090;
    for (const auto& r : rows) {
        if (test_bit(HCI_USE_DEBUG_KEYS, &hdev->dev_flags) != r.ours) change_bit(HCI_USE_DEBUG_KEYS, &hdev->dev_flags);
        if (test_bit(HCI_KEEP_DEBUG_KEYS, &hdev->dev_flags) != r.keep) change_bit(HCI_KEEP_DEBUG_KEYS, &hdev->dev_flags);
        hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{0x91, 9, 9, 9, 9, static_cast<u8>(0xc0 | handle)}}, ++handle, 1);
        KT_ASSERT(t, hcon);
        hcon->io_cap = 3;
        ctl.nout = 0;
        // Just works, Secure Connections, only the link key asked for.
        const u8 preq[7] = {pairing_request, 3, 0, 0x08, 16, 0x08, 0x08};
        smp_in(hdev, handle, pairing_request, preq + 1, 6);
        u8 peer_pk[64], peer_sk[32];
        if (r.peers) {
            memcpy(peer_pk, smp_debug_pk, 64);
            memcpy(peer_sk, smp_debug_sk, 32);
        } else {
            KT_ASSERT(t, ecc_make_key(peer_pk, peer_sk));
        }
        smp_in(hdev, handle, public_key, peer_pk, 64);
        const sent_frame* ours = sent_smp(public_key);
        KT_ASSERT(t, ours && ours->len >= 65);
        KT_EXPECT_EQ(t, !memcmp(ours->data + 1, smp_debug_pk, 64), r.ours);
        u8 our_pk[64];
        memcpy(our_pk, ours->data + 1, 64);
        const u8 na[16] = {1, 2, 3, 4};
        smp_in(hdev, handle, pairing_random, na, 16);
        const sent_frame* rnd = sent_smp(pairing_random);
        KT_ASSERT(t, rnd);
        u8 nb[16], dhkey[32], mackey[16], ltk[16], ea[16];
        memcpy(nb, rnd->data + 1, 16);
        KT_ASSERT(t, ecdh_shared_secret(our_pk, peer_sk, dhkey));
        // The addresses as the link shows them, with their types.
        u8 a[7], b[7];
        memcpy(a, &hcon->air_dst, 6), a[6] = hcon->air_dst_type;
        memcpy(b, &hcon->src, 6), b[6] = hcon->src_type;
        const u8 r0[16] = {};
        KT_ASSERT(t, !smp_f5(dhkey, na, nb, a, b, mackey, ltk));
        KT_ASSERT(t, !smp_f6(mackey, na, nb, r0, preq + 1, a, b, ea));
        smp_in(hdev, handle, dhkey_check, ea, 16);
        KT_ASSERT(t, sent_smp(dhkey_check));
        u8 ev[4] = {0, 0, 0, 1};
        put_le16(handle, ev + 1);
        ctl_event(hdev, HCI_EV_ENCRYPT_CHANGE, ev, sizeof ev);
        KT_EXPECT(t, hcon->smp_data == nullptr);
        u8 type = 0xff;
        KT_EXPECT_EQ(t, ltks(hdev, &type), r.left);
        if (r.left) KT_EXPECT_EQ(t, type, r.type);
        // The link key: h6(h6(LTK, "tmp1"), "lebr"), of the debug kind
        // when the long-term key is.
        static constexpr u8 tmp1[4] = {'1', 'p', 'm', 't'}, lebr[4] = {'r', 'b', 'e', 'l'};
        u8 tk[16], lk[16];
        KT_ASSERT(t, !smp_h6(ltk, tmp1, tk) && !smp_h6(tk, lebr, lk));
        const link_key* k = hci_find_link_key(hdev, &hcon->dst);
        KT_EXPECT_EQ(t, k != nullptr, r.left != 0);
        if (k && r.left) {
            KT_EXPECT(t, !memcmp(k->val, lk, 16));
            KT_EXPECT_EQ(t, k->type, r.type == SMP_LTK_P256 ? HCI_LK_UNAUTH_COMBINATION_P256 : HCI_LK_DEBUG_COMBINATION);
        }
        mutex_lock(&hdev->lock);
        hci_link_keys_clear(hdev);
        hci_smp_ltks_clear(hdev);
        hci_conn_hash_flush(hdev);
        mutex_unlock(&hdev->lock);
    }
    clear_bit(HCI_USE_DEBUG_KEYS, &hdev->dev_flags);
    clear_bit(HCI_KEEP_DEBUG_KEYS, &hdev->dev_flags);
    scripted_controller_down(hdev);
}

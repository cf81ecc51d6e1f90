// Pairing over BR/EDR (fixed channel 0x0007): on a link encrypted with
// Secure Connections the two sides derive the LE long-term key from the
// link key and hand over the other LE keys; elsewhere the peer is told
// the derivation is not allowed.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../smp.h"
#include "scripted_controller.h"

namespace {

constexpr u8 pairing_request = 0x01, pairing_response = 0x02, pairing_failed = 0x05, signing_info = 0x0a;
constexpr u8 link_key_val[16] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 1, 2, 3, 4, 5, 6, 7, 8};

// The SMP commands the host sent on the BR/EDR channel since the
// counters were cleared, by code (the last of each).
const sent_frame* sent(u8 code) {
    const sent_frame* f = nullptr;
    for (unsigned i = 0; i < ctl.nout; i++)
        if (ctl.out[i].cid == L2CAP_CID_SMP_BREDR && ctl.out[i].data[0] == code) f = &ctl.out[i];
    return f;
}

// The LE key both sides derive from the link key.
void expected_ltk(u8 out[16]) {
    static constexpr u8 tmp2[4] = {'2', 'p', 'm', 't'}, brle[4] = {'e', 'l', 'r', 'b'};
    u8 t[16];
    smp_h6(link_key_val, tmp2, t);
    smp_h6(t, brle, out);
}

hci_conn* bredr_link(hci_dev* hdev, u8 last, u16 handle, u8 role) {
    const bdaddr_t peer = {{last, 7, 7, 7, 7, 0x07}};
    hci_conn* hcon = ctl_link_up(hdev, ACL_LINK, peer, handle, role);
    if (!hcon) return nullptr;
    mutex_lock(&hdev->lock);
    hci_add_link_key(hdev, nullptr, &peer, link_key_val, HCI_LK_AUTH_COMBINATION_P256, 0, nullptr);
    mutex_unlock(&hdev->lock);
    return hcon;
}

bool ltk_stored(hci_dev* hdev, const bdaddr_t* peer) {
    u8 want[16];
    expected_ltk(want);
    rcu_read_guard g;
    const smp_ltk* k = hci_find_ltk(hdev, peer, 0, 0);
    return k && k->type == SMP_LTK_P256 && !memcmp(k->val, want, 16);
}

// The peer's answer to our information request.
void info_rsp(hci_dev* hdev, u16 handle, u8 ident, u16 type, u32 value) {
    u8 c[12] = {L2CAP_INFO_RSP, ident, 8, 0};
    put_le16(type, c + 4);
    put_le32(value, c + 8);
    ctl_acl_in(hdev, handle, L2CAP_CID_SIGNALING, c, sizeof c);
}

void controller_settings(hci_dev* hdev) {
    set_bit(HCI_LE_ENABLED, &hdev->dev_flags);
    set_bit(HCI_SC_ENABLED, &hdev->dev_flags);
    set_bit(HCI_BONDABLE, &hdev->dev_flags);
}

void down(hci_dev* hdev) {
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    clear_bit(DF_FORCE_BREDR_SMP, &hdev->debug_flags);
    scripted_controller_down(hdev);
}

}  // namespace

// As peripheral: the peer's request is answered only on a Secure
// Connections link (or when forced); then our keys go at once, the LE key
// is derived, and the peer's signing key ends the pairing.
KTEST_SUITE(smp_bredr_responder) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    controller_settings(hdev);
    static constexpr struct {
        bool aes_ccm, forced;
        u8 reason;  // pairing failed with it, or 0: a response
    } rows[] = {
        {false, false, 0x0e},
        {true, false, 0},
        {false, true, 0},
    };
    u16 h = 0x0080;
    for (const auto& r : rows) {
        ++h;
        hci_conn* hcon = bredr_link(hdev, static_cast<u8>(h), h, 1);
        KT_ASSERT(t, hcon);
        if (r.aes_ccm) set_bit(LF_AES_CCM, &hcon->link_flags);
        if (r.forced != test_bit(DF_FORCE_BREDR_SMP, &hdev->debug_flags)) change_bit(DF_FORCE_BREDR_SMP, &hdev->debug_flags);
        ctl.nout = 0;
        // BR/EDR requests carry no IO capability, OOB flag or AuthReq.
        const u8 req[7] = {pairing_request, 0, 0, 0, 16, 0x0f, 0x0f};
        ctl_acl_in(hdev, h, L2CAP_CID_SMP_BREDR, req, sizeof req);
        if (r.reason) {
            const sent_frame* f = sent(pairing_failed);
            KT_ASSERT(t, f);
            KT_EXPECT_EQ(t, f->data[1], r.reason);
            KT_EXPECT(t, hcon->smp_data == nullptr);
            continue;
        }
        const sent_frame* rsp = sent(pairing_response);
        KT_ASSERT(t, rsp);
        static constexpr u8 want[7] = {pairing_response, 0, 0, 0, 16, 0x05, 0x05};
        KT_EXPECT(t, !memcmp(rsp->data, want, 7));
        KT_EXPECT(t, sent(signing_info) != nullptr);
        KT_EXPECT(t, ltk_stored(hdev, &hcon->dst));
        KT_ASSERT(t, hcon->smp_data);
        const u8 csrk[17] = {signing_info, 9};
        ctl_acl_in(hdev, h, L2CAP_CID_SMP_BREDR, csrk, sizeof csrk);
        KT_EXPECT(t, hcon->smp_data == nullptr);
    }
    down(hdev);
}

// As central: a link newly encrypted with a new link key, whose peer has
// LE and serves the channel, starts the pairing (at the encryption, or at
// the end of the information exchange when that comes later); the
// responder's keys come first, then ours and the derived key.
KTEST_SUITE(smp_bredr_initiator) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    controller_settings(hdev);
    constexpr u16 h = 0x0090;
    hci_conn* hcon = bredr_link(hdev, 0x90, h, 0);
    KT_ASSERT(t, hcon);
    set_bit(LF_NEW_LINK_KEY, &hcon->link_flags);
    hcon->peer_features[1][0] |= 0x02;  // LE on the peer's host
    static_cast<l2cap_conn*>(hcon->l2cap_data)->peer_fixed_mask |= L2CAP_FC_SMP_BREDR;
    ctl.nout = 0;
    u8 ev[4] = {0, 0, 0, 0x02};  // encrypted with AES-CCM
    put_le16(h, ev + 1);
    ctl_event(hdev, HCI_EV_ENCRYPT_CHANGE, ev, sizeof ev);
    settle(hdev);
    const sent_frame* req = sent(pairing_request);
    KT_ASSERT(t, req);
    static constexpr u8 want[7] = {pairing_request, 0, 0, 0, 16, 0x05, 0x05};
    KT_EXPECT(t, !memcmp(req->data, want, 7));
    ctl.nout = 0;
    const u8 rsp[7] = {pairing_response, 0, 0, 0, 16, 0x05, 0x05};
    ctl_acl_in(hdev, h, L2CAP_CID_SMP_BREDR, rsp, sizeof rsp);
    KT_EXPECT(t, sent(signing_info) == nullptr);  // the responder's keys first
    const u8 csrk[17] = {signing_info, 9};
    ctl_acl_in(hdev, h, L2CAP_CID_SMP_BREDR, csrk, sizeof csrk);
    KT_EXPECT(t, sent(signing_info) != nullptr);
    KT_EXPECT(t, ltk_stored(hdev, &hcon->dst));
    KT_EXPECT(t, hcon->smp_data == nullptr);
    // Encrypted before the peer's channels are known: the request waits
    // for the end of the information exchange.
    constexpr u16 h2 = 0x0091;
    hci_conn* late = bredr_link(hdev, 0x91, h2, 0);
    KT_ASSERT(t, late);
    set_bit(LF_NEW_LINK_KEY, &late->link_flags);
    late->peer_features[1][0] |= 0x02;
    ctl.nout = 0;
    put_le16(h2, ev + 1);
    ctl_event(hdev, HCI_EV_ENCRYPT_CHANGE, ev, sizeof ev);
    settle(hdev);
    KT_EXPECT(t, sent(pairing_request) == nullptr);
    l2cap_conn* conn = static_cast<l2cap_conn*>(late->l2cap_data);
    KT_ASSERT(t, conn);
    info_rsp(hdev, h2, conn->info_req_ident, L2CAP_IT_FEAT_MASK, L2CAP_FEAT_FIXED_CHAN);
    info_rsp(hdev, h2, conn->info_req_ident, L2CAP_IT_FIXED_CHAN, L2CAP_FC_SIG_BREDR | L2CAP_FC_SMP_BREDR);
    settle(hdev);
    KT_EXPECT(t, sent(pairing_request) != nullptr);
    KT_EXPECT(t, late->smp_data != nullptr);
    down(hdev);
}

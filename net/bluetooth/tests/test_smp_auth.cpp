// A pairing request that asks for protection against a man in the middle
// is refused when the two sides' input and output leave no way for the
// user to take part: a response would let the peer settle for a key it
// could have been tricked into.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../smp.h"
#include "scripted_controller.h"

namespace {

constexpr u16 handle = 0x0045;
constexpr u8 pairing_request = 0x01, pairing_response = 0x02, pairing_failed = 0x05;
constexpr u8 MITM = 0x04, SC = 0x08;

// The first SMP command the host answered with since the counters were cleared.
const sent_frame* answer() {
    for (unsigned i = 0; i < ctl.nout; i++)
        if (ctl.out[i].cid == L2CAP_CID_SMP) return &ctl.out[i];
    return nullptr;
}

}  // namespace

KTEST_SUITE(smp_responder_auth) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{9, 9, 9, 9, 9, 0xc9}}, handle, 1);
    KT_ASSERT(t, hcon);
    // Our IO capability, the peer's, its AuthReq, Secure Connections
    // enabled here or only them allowed: pairing failed with its reason,
    // or 0 for a pairing response with the AuthReq given (the request's,
    // with bonding as this controller allows it).
    static constexpr struct {
        u8 local_io, peer_io, auth;
        bool sc_enabled, sc_only;
        u8 reason, rsp_auth;
    } rows[] = {
        {4, 3, MITM, false, false, 0x03, 0},  // the peer can neither show nor type
        {4, 5, MITM, false, false, 0x03, 0},  // a capability with no method
        {4, 0, MITM, false, false, 0, MITM},  // it shows, we type
        {3, 3, MITM, false, false, 0, MITM},  // neither side can: MITM cannot be asked of us
        {4, 3, 0, false, false, 0, 0},        // nothing asked
        {4, 4, 0, false, false, 0, 0},        // nothing asked of a side that could: just works
        {1, 1, MITM | SC, true, false, 0, MITM | SC},  // numbers compared
        {4, 0, MITM | SC, false, false, 0, MITM},      // no Secure Connections here
        {1, 3, MITM | SC, true, false, 0x03, 0},
        {1, 1, MITM, true, true, 0x03, 0},  // a legacy request where only the new pairing is allowed
    };
    for (const auto& r : rows) {
        hcon->io_cap = r.local_io;
        hcon->pending_security_level = SECURITY_LOW;
        if (test_bit(HCI_SC_ENABLED, &hdev->dev_flags) != r.sc_enabled) change_bit(HCI_SC_ENABLED, &hdev->dev_flags);
        if (test_bit(HCI_SC_ONLY, &hdev->dev_flags) != r.sc_only) change_bit(HCI_SC_ONLY, &hdev->dev_flags);
        ctl.nout = 0;
        const u8 req[7] = {pairing_request, r.peer_io, 0, r.auth, 16, 0, 0};
        ctl_acl_in(hdev, handle, L2CAP_CID_SMP, req, sizeof req);
        const sent_frame* a = answer();
        KT_ASSERT(t, a);
        if (r.reason) {
            KT_EXPECT(t, a->data[0] == pairing_failed && a->data[1] == r.reason);
            KT_EXPECT(t, hcon->smp_data == nullptr);
        } else {
            KT_EXPECT_EQ(t, a->data[0], pairing_response);
            KT_EXPECT_EQ(t, a->data[3], r.rsp_auth);
            // The peer gives up: the next request starts a new pairing.
            const u8 failed[2] = {pairing_failed, 0x08};
            ctl_acl_in(hdev, handle, L2CAP_CID_SMP, failed, sizeof failed);
            hcon->state = BT_CONN_CONNECTED;  // the link's end asked for is never carried out here
        }
    }
    clear_bit(HCI_SC_ONLY, &hdev->dev_flags);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// A peripheral's security request: the level it asks for decides whether
// a stored key will do or a new pairing must start; only a central may be
// asked.
KTEST_SUITE(smp_security_request) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    constexpr u8 security_request = 0x0b;
    static constexpr struct {
        u8 role, local_io, auth;
        u8 answer;  // the SMP command sent: pairing request or failed, or 0
        bool encrypts;  // the stored, unauthenticated key is used
        u8 level;   // the level the link now waits for
    } rows[] = {
        {0, 4, MITM, pairing_request, false, SECURITY_HIGH},
        {0, 4, 0x01, 0, true, SECURITY_MEDIUM},
        {0, 3, MITM, 0, true, SECURITY_MEDIUM},  // no way to protect: the key will do
        {1, 4, MITM, pairing_failed, false, SECURITY_LOW},
    };
    u16 h = 0x0050;
    for (const auto& r : rows) {
        const bdaddr_t peer = {{0x50, 9, 9, 9, 9, static_cast<u8>(0xc0 | h)}};
        hci_conn* hcon = ctl_link_up(hdev, LE_LINK, peer, ++h, r.role);
        KT_ASSERT(t, hcon);
        hcon->io_cap = r.local_io;
        hcon->pending_security_level = SECURITY_LOW;
        const u8 key[16] = {1, 2, 3};
        mutex_lock(&hdev->lock);
        KT_ASSERT(t, hci_add_ltk(hdev, &hcon->dst, hcon->dst_type, SMP_LTK, 0, key, 16, 0x1234, 99));
        mutex_unlock(&hdev->lock);
        ctl.nout = 0;
        ctl.ncmds = 0;
        const u8 sr[2] = {security_request, r.auth};
        ctl_acl_in(hdev, h, L2CAP_CID_SMP, sr, sizeof sr);
        const sent_frame* a = answer();
        KT_EXPECT_EQ(t, a ? a->data[0] : 0, r.answer);
        if (a && r.answer == pairing_failed) KT_EXPECT_EQ(t, a->data[1], 0x07);
        if (a && r.answer == pairing_request) KT_EXPECT(t, a->data[3] & MITM);
        bool enc = false;
        for (unsigned i = 0; i < ctl.ncmds; i++) enc |= ctl.cmds[i].opcode == HCI_OP_LE_START_ENC;
        KT_EXPECT_EQ(t, enc, r.encrypts);
        KT_EXPECT_EQ(t, hcon->pending_security_level, r.level);
    }
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// The peer giving up a pairing ends the link as well: what it had started
// to learn is not left on an open link.
KTEST_SUITE(smp_peer_fails_pairing) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{0x51, 9, 9, 9, 9, 0xc9}}, 0x0060, 1);
    KT_ASSERT(t, hcon);
    hcon->io_cap = 3;
    const u8 req[7] = {pairing_request, 3, 0, 0, 16, 0, 0};
    ctl_acl_in(hdev, 0x0060, L2CAP_CID_SMP, req, sizeof req);
    KT_ASSERT(t, hcon->smp_data);
    ctl.ncmds = 0;
    const u8 failed[2] = {pairing_failed, 0x08};
    ctl_acl_in(hdev, 0x0060, L2CAP_CID_SMP, failed, sizeof failed);
    KT_EXPECT(t, hcon->smp_data == nullptr);
    const sent_cmd* d = nullptr;
    for (unsigned i = 0; i < ctl.ncmds; i++)
        if (ctl.cmds[i].opcode == HCI_OP_DISCONNECT) d = &ctl.cmds[i];
    KT_ASSERT(t, d);
    KT_EXPECT_EQ(t, d->params[2], 0x05);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// A legacy pairing in which the user takes part gives an authenticated
// key: the level the link waits for rises to high with it.
KTEST_SUITE(smp_passkey_raises_level) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    clear_bit(HCI_SC_ENABLED, &hdev->dev_flags);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{0x52, 9, 9, 9, 9, 0xc9}}, 0x0061, 0);
    KT_ASSERT(t, hcon);
    hcon->io_cap = 4;  // keyboard and display
    KT_EXPECT_EQ(t, smp_conn_security(hcon, SECURITY_MEDIUM), 0);
    KT_EXPECT_EQ(t, hcon->pending_security_level, SECURITY_MEDIUM);
    // The peer can only display: we type the passkey it shows.
    const u8 rsp[7] = {pairing_response, 0, 0, 0x01 | MITM, 16, 0, 0};
    ctl_acl_in(hdev, 0x0061, L2CAP_CID_SMP, rsp, sizeof rsp);
    KT_ASSERT(t, hcon->smp_data);
    KT_EXPECT_EQ(t, hcon->pending_security_level, SECURITY_HIGH);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// With LE switched off, a link that is still up pairs no more: the
// peer's request is refused as not supported and no pairing starts, and
// a central starts none either.
KTEST_SUITE(smp_le_disabled) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{0x53, 9, 9, 9, 9, 0xc9}}, 0x0062, 1);
    KT_ASSERT(t, hcon);
    clear_bit(HCI_LE_ENABLED, &hdev->dev_flags);
    ctl.nout = 0;
    const u8 req[7] = {pairing_request, 3, 0, 0, 16, 0, 0};
    ctl_acl_in(hdev, 0x0062, L2CAP_CID_SMP, req, sizeof req);
    const sent_frame* a = answer();
    KT_ASSERT(t, a);
    KT_EXPECT(t, a->data[0] == pairing_failed && a->data[1] == 0x05);
    KT_EXPECT(t, hcon->smp_data == nullptr);
    // Nor does a central start one for a level asked of the link.
    hci_conn* central = ctl_link_up(hdev, LE_LINK, {{0x54, 9, 9, 9, 9, 0xc9}}, 0x0063, 0);
    KT_ASSERT(t, central);
    clear_bit(HCI_LE_ENABLED, &hdev->dev_flags);
    ctl.nout = 0;
    KT_EXPECT_EQ(t, smp_conn_security(central, SECURITY_MEDIUM), 1);
    settle(hdev);
    KT_EXPECT(t, answer() == nullptr);
    KT_EXPECT(t, central->smp_data == nullptr);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// What a pairing hands out follows the controller's settings, as central
// (its request) and as peripheral (its response to a request asking for
// everything): long-term and signing keys only when bondable, our
// identity only with privacy, the peer's only when we resolve private
// addresses.
KTEST_SUITE(smp_key_distribution) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    static constexpr struct {
        u8 role;
        bool bondable, privacy, resolving;
        u8 init_keys, resp_keys;  // the command's two distribution fields
        bool bonding;             // its AuthReq's bonding bit
    } rows[] = {
        {1, true, false, false, 0x05, 0x05, true},  {1, true, true, false, 0x05, 0x07, true},
        {1, true, false, true, 0x07, 0x05, true},   {1, true, true, true, 0x07, 0x07, true},
        {1, false, false, false, 0x00, 0x00, false}, {1, false, true, true, 0x02, 0x02, false},
        {0, true, false, false, 0x05, 0x05, true},  {0, false, true, false, 0x02, 0x00, false},
        {0, false, false, true, 0x00, 0x02, false},  {0, true, true, true, 0x07, 0x07, true},
    };
    u16 h = 0x0070;
    for (const auto& r : rows) {
        const bdaddr_t peer = {{0x70, 9, 9, 9, 9, static_cast<u8>(0xc0 | h)}};
        hci_conn* hcon = ctl_link_up(hdev, LE_LINK, peer, ++h, r.role);
        KT_ASSERT(t, hcon);
        hcon->io_cap = 3;
        auto set = [&](int bit, bool on) {
            if (on)
                set_bit(bit, &hdev->dev_flags);
            else
                clear_bit(bit, &hdev->dev_flags);
        };
        set(HCI_BONDABLE, r.bondable);
        set(HCI_PRIVACY, r.privacy);
        set(HCI_RPA_RESOLVING, r.resolving);
        ctl.nout = 0;
        if (r.role) {
            const u8 req[7] = {pairing_request, 3, 0, static_cast<u8>(r.bondable ? 0x01 : 0), 16, 0x07, 0x07};
            ctl_acl_in(hdev, h, L2CAP_CID_SMP, req, sizeof req);
        } else {
            KT_EXPECT_EQ(t, smp_conn_security(hcon, SECURITY_MEDIUM), 0);
            settle(hdev);
        }
        const sent_frame* a = answer();
        KT_ASSERT(t, a);
        KT_EXPECT_EQ(t, a->data[0], r.role ? pairing_response : pairing_request);
        KT_EXPECT_EQ(t, a->data[5], r.init_keys);
        KT_EXPECT_EQ(t, a->data[6], r.resp_keys);
        KT_EXPECT_EQ(t, (a->data[3] & 0x01) != 0, r.bonding);
    }
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    clear_bit(HCI_PRIVACY, &hdev->dev_flags);
    clear_bit(HCI_RPA_RESOLVING, &hdev->dev_flags);
    scripted_controller_down(hdev);
}

// A legacy pairing's short-term key is not started on a link that is
// being encrypted already: the central fails the pairing, unspecified.
KTEST_SUITE(smp_stk_while_encrypting) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    clear_bit(HCI_SC_ENABLED, &hdev->dev_flags);
    constexpr u16 h = 0x0064;
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{0x55, 9, 9, 9, 9, 0xc9}}, h, 0);
    KT_ASSERT(t, hcon);
    hcon->io_cap = 3;
    ctl.nout = 0;
    KT_EXPECT_EQ(t, smp_conn_security(hcon, SECURITY_MEDIUM), 0);
    settle(hdev);
    const sent_frame* a = answer();
    KT_ASSERT(t, a && a->data[0] == pairing_request);
    u8 preq[7], prsp[7] = {pairing_response, 3, 0, 0, 16, 0, 0};
    memcpy(preq, a->data, 7);
    ctl_acl_in(hdev, h, L2CAP_CID_SMP, prsp, sizeof prsp);
    // Just works: the temporary key is zero. The peer's confirm on its
    // random value, with our address as the initiator's.
    const u8 tk[16] = {}, rnd[16] = {9, 8, 7};
    u8 cfm[17] = {0x03};
    KT_ASSERT(t, smp_c1(tk, rnd, preq, prsp, hcon->src_type, &hcon->src, hcon->air_dst_type, &hcon->air_dst,
                        cfm + 1) == 0);
    ctl_acl_in(hdev, h, L2CAP_CID_SMP, cfm, sizeof cfm);
    set_bit(LF_ENCRYPT_PENDING, &hcon->link_flags);
    ctl.nout = 0;
    ctl.ncmds = 0;
    u8 random[17] = {0x04};
    memcpy(random + 1, rnd, 16);
    ctl_acl_in(hdev, h, L2CAP_CID_SMP, random, sizeof random);
    a = answer();
    KT_ASSERT(t, a);
    KT_EXPECT(t, a->data[0] == pairing_failed && a->data[1] == 0x08);
    for (unsigned i = 0; i < ctl.ncmds; i++) KT_EXPECT(t, ctl.cmds[i].opcode != HCI_OP_LE_START_ENC);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

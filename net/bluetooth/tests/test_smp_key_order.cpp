// Keys a peer sends during pairing count only on the link the pairing
// encrypted, after ours and in order: a peer that skips the confirm and
// random exchange and sends a key at once neither finishes the pairing
// nor gets our keys in the clear. Our own identity goes out as the
// controller's identity address.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

constexpr u16 handle = 0x0044;
constexpr u8 pairing_request = 0x01, pairing_failed = 0x05, encryption_info = 0x06, master_ident = 0x07,
             ident_addr_info = 0x09, signing_info = 0x0a;

unsigned count(const list_link* head) {
    unsigned n = 0;
    for (const list_link* l = head->next; l != head; l = l->next) ++n;
    return n;
}

// A legacy just-works request from the peer: it gives `init_keys` and
// asks us for `resp_keys`.
void request(hci_dev* hdev, u8 init_keys, u8 resp_keys = 0x01) {
    const u8 req[7] = {pairing_request, 3, 0, 0, 16, init_keys, resp_keys};
    ctl_acl_in(hdev, handle, L2CAP_CID_SMP, req, sizeof req);
}

// The peer gives up: the pairing ends, and the next request starts anew.
void give_up(hci_dev* hdev) {
    const u8 failed[2] = {pairing_failed, 0x08};
    ctl_acl_in(hdev, handle, L2CAP_CID_SMP, failed, sizeof failed);
    // That asks to end the link too; this controller never does.
    if (hci_conn* hcon = hci_conn_hash_lookup_handle(hdev, handle)) hcon->state = BT_CONN_CONNECTED;
}

void encryption_on(hci_dev* hdev) {
    u8 ev[4] = {0, 0, 0, 1};
    put_le16(handle, ev + 1);
    ctl_event(hdev, HCI_EV_ENCRYPT_CHANGE, ev, sizeof ev);
}

}  // namespace

KTEST_SUITE(smp_key_order) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{8, 8, 8, 8, 8, 0xc8}}, handle, 1);
    KT_ASSERT(t, hcon);
    // Keys sent before the link is encrypted: each is dropped, the
    // pairing stays where it was and none of our keys goes out.
    static constexpr struct {
        u8 init_keys, code, len;
    } early[] = {
        {0x04, signing_info, 16},
        {0x01, master_ident, 10},
        {0x01, encryption_info, 16},
    };
    for (const auto& e : early) {
        request(hdev, e.init_keys);
        const unsigned failed = ctl.smp[pairing_failed], sent = ctl.smp[encryption_info];
        u8 key[17] = {e.code};
        ctl_acl_in(hdev, handle, L2CAP_CID_SMP, key, static_cast<u16>(1 + e.len));
        KT_EXPECT_EQ(t, ctl.smp[pairing_failed], failed);
        KT_EXPECT_EQ(t, ctl.smp[encryption_info], sent);
        KT_EXPECT(t, hcon->smp_data != nullptr);
        KT_EXPECT_EQ(t, count(&hdev->signing_keys), 0u);
        KT_EXPECT_EQ(t, count(&hdev->long_term_keys), 0u);
        give_up(hdev);
    }
    // Once encrypted, ours go first and the peer's key in turn ends it.
    // A controller with a static address and no public one gives the
    // static address as its identity.
    static constexpr bdaddr_t static_addr = {{0x11, 0x22, 0x33, 0x44, 0x55, 0xc6}};
    const bdaddr_t public_addr = hdev->bdaddr;
    hdev->bdaddr = {};
    hdev->static_addr = static_addr;
    // Bondable and private: our long-term key and identity go out.
    set_bit(HCI_BONDABLE, &hdev->dev_flags);
    set_bit(HCI_PRIVACY, &hdev->dev_flags);
    request(hdev, 0x04, 0x03);
    ctl.nout = 0;
    encryption_on(hdev);
    KT_EXPECT(t, ctl.smp[encryption_info] > 0);
    const sent_frame* id = nullptr;
    for (unsigned i = 0; i < ctl.nout; i++)
        if (ctl.out[i].cid == L2CAP_CID_SMP && ctl.out[i].data[0] == ident_addr_info) id = &ctl.out[i];
    KT_ASSERT(t, id);
    KT_EXPECT_EQ(t, id->data[1], 1);
    KT_EXPECT(t, !memcmp(id->data + 2, &static_addr, 6));
    hdev->bdaddr = public_addr;
    clear_bit(HCI_PRIVACY, &hdev->dev_flags);
    u8 csrk[17] = {signing_info};
    ctl_acl_in(hdev, handle, L2CAP_CID_SMP, csrk, sizeof csrk);
    KT_EXPECT_EQ(t, count(&hdev->signing_keys), 1u);
    KT_EXPECT(t, hcon->smp_data == nullptr);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// Every command of a pairing, not only the keys, is taken only in its
// turn: after a legacy request the responder waits for the initiator's
// confirm, and anything else is dropped without ending the pairing. The
// confirm, when it comes, is taken once.
KTEST_SUITE(smp_out_of_turn) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{7, 8, 8, 8, 8, 0xc8}}, handle, 1);
    KT_ASSERT(t, hcon);
    hcon->io_cap = 3;
    request(hdev, 0, 0);
    void* pairing = hcon->smp_data;
    KT_ASSERT(t, pairing);
    constexpr u8 pairing_response = 0x02, pairing_confirm = 0x03, pairing_random = 0x04, security_request = 0x0b,
                 public_key = 0x0c, dhkey_check = 0x0d;
    static constexpr struct {
        u8 code, len;
    } early[] = {
        {pairing_random, 16}, {pairing_response, 6}, {dhkey_check, 16},     {public_key, 64},
        {pairing_request, 6}, {security_request, 1}, {encryption_info, 16}, {0x0e, 1},
    };
    const unsigned failed = ctl.smp[pairing_failed];
    for (const auto& e : early) {
        u8 cmd[65] = {e.code, 3, 0, 0, 16};
        ctl_acl_in(hdev, handle, L2CAP_CID_SMP, cmd, static_cast<u16>(1 + e.len));
        KT_EXPECT_EQ(t, ctl.smp[pairing_failed], failed);
        KT_EXPECT(t, hcon->smp_data == pairing);
    }
    const unsigned confirms = ctl.smp[pairing_confirm];
    u8 cfm[17] = {pairing_confirm, 1, 2, 3};
    ctl_acl_in(hdev, handle, L2CAP_CID_SMP, cfm, sizeof cfm);
    KT_EXPECT_EQ(t, ctl.smp[pairing_confirm], confirms + 1);
    ctl_acl_in(hdev, handle, L2CAP_CID_SMP, cfm, sizeof cfm);
    KT_EXPECT_EQ(t, ctl.smp[pairing_confirm], confirms + 1);
    KT_EXPECT_EQ(t, ctl.smp[pairing_failed], failed);
    KT_EXPECT(t, hcon->smp_data == pairing);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

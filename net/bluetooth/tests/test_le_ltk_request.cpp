// The controller asks for the key of a link the central encrypts: a stored
// key matching the request's EDIV and random number is given, and the
// link is no longer marked as running on a pairing's short-term key.
#include <net/bluetooth/hci_core.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

constexpr u16 handle = 0x0061;

void ltk_request(hci_dev* hdev, u16 ediv, u64 rand) {
    u8 ev[13] = {HCI_EV_LE_LTK_REQ};
    put_le16(handle, ev + 1);
    for (int i = 0; i < 8; ++i) ev[3 + i] = static_cast<u8>(rand >> (8 * i));
    put_le16(ediv, ev + 11);
    ctl_event(hdev, HCI_EV_LE_META, ev, sizeof ev);
}

u16 last_opcode() { return ctl.ncmds ? ctl.cmds[ctl.ncmds - 1].opcode : 0; }

}  // namespace

KTEST_SUITE(le_ltk_request) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    const bdaddr_t peer = {{1, 2, 3, 4, 5, 0x61}};
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, peer, handle, 1);
    KT_ASSERT(t, hcon);
    hcon->dst_type = 0;
    const u8 val[16] = {0x11, 0x22};
    mutex_lock(&hdev->lock);
    KT_ASSERT(t, hci_add_ltk(hdev, &peer, 0, SMP_LTK_SLAVE, 0, val, 16, 0x1234, 0x55));
    mutex_unlock(&hdev->lock);
    // The link last ran on a legacy pairing's short-term key.
    set_bit(LF_STK_ENCRYPT, &hcon->link_flags);
    // EDIV and random number must match the stored legacy key.
    ltk_request(hdev, 0, 0);
    KT_EXPECT_EQ(t, last_opcode(), HCI_OP_LE_LTK_NEG_REPLY);
    KT_EXPECT(t, test_bit(LF_STK_ENCRYPT, &hcon->link_flags));
    ltk_request(hdev, 0x1234, 0x55);
    KT_EXPECT_EQ(t, last_opcode(), HCI_OP_LE_LTK_REPLY);
    KT_EXPECT(t, !test_bit(LF_STK_ENCRYPT, &hcon->link_flags));
    mutex_lock(&hdev->lock);
    hci_smp_ltks_clear(hdev);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
